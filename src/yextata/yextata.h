/*
 * Offers ATA commands at two levels and the readers for the data they return. A fill function only
 * builds the record, for a caller that wants to inspect or send it itself; the execute function of
 * the same name builds it, sends it and checks the status in one call. The parse and check
 * functions then take one field each from a buffer, without touching the device. Results come back
 * through pointers, and the int return value is 0 on success.
 */
#pragma once
// The ATA command set: the commands the tool sends, the status check and the fields
// it takes out of IDENTIFY DEVICE data and the IDENTIFY DEVICE data log.
#include <cstdint>

#include "common/error.h"
#include "yadl/yadl_cmd.h"
#include "yadl/yadl_dev.h"

// In milliseconds. Every record built here gets this one limit, firmware transfers as well as
// short reads.
constexpr uint32_t YEXTATA_TIMEOUT_MS = 30000;

constexpr uint8_t ATA_CMD_IDENTIFY_DEVICE = 0xEC;
constexpr uint8_t ATA_CMD_READ_LOG_EXT = 0x2F;
constexpr uint8_t ATA_CMD_DOWNLOAD_MICROCODE = 0x92;
constexpr uint8_t ATA_CMD_SMART = 0xB0;
// These two are not opcodes: they go in the feature register of ATA_CMD_SMART.
constexpr uint8_t ATA_SMART_READ_LOG = 0xD5;
constexpr uint8_t ATA_SMART_WRITE_LOG = 0xD6;

// DOWNLOAD MICROCODE subcommands (feature register).
constexpr uint8_t ATA_DM_OFFSETS_ACTIVATE_IMMEDIATE = 0x03;
constexpr uint8_t ATA_DM_DOWNLOAD_ONE_STEP = 0x07;
// Segments sent with this subcommand are kept by the device until ATA_DM_ACTIVATE, or in general a
// power cycle, puts them to use.
constexpr uint8_t ATA_DM_OFFSETS_DEFERRED = 0x0E;
constexpr uint8_t ATA_DM_ACTIVATE = 0x0F;

// IDENTIFY DEVICE data log and its Supported Capabilities page.
constexpr uint8_t ATA_LOG_IDENTIFY_DEVICE_DATA = 0x30;
constexpr uint16_t ATA_ID_DATA_LOG_SUPPORTED_CAPABILITIES = 0x03;
// Byte offset of one qword in that page: bits 15:0 hold the minimum and bits 31:16 the maximum
// block count, bits 32 to 34 the supported modes, and bit 63 marks it valid.
constexpr uint32_t ATA_ID_DATA_LOG_DM_CAPABILITIES_OFFSET = 16;

// Needs a record whose command has already run. The error detail joins both registers: status 51h
// with error 04h gives 5104h.
int yextata_check_error(error_record* err, const yadl_ata_cmd* cmd);

// Builders: each fills a zeroed command record; the executes send it and check it.
void yextata_fill_identify(yadl_ata_cmd* cmd, void* buffer, uint32_t length);
// Pass length as a multiple of 512, since the page count is worked out from it.
void yextata_fill_read_log_ext(yadl_ata_cmd* cmd, uint16_t features, uint8_t log_address,
                               uint16_t page, void* buffer, uint32_t length);
// Here sector_count is sent as given and not checked against length, so the caller keeps the two
// in step.
void yextata_fill_smart_read_log(yadl_ata_cmd* cmd, uint8_t sector_count, uint8_t log_address,
                                 void* buffer, uint32_t length);
void yextata_fill_download_microcode(yadl_ata_cmd* cmd, uint8_t subcommand, uint16_t block_count,
                                     uint16_t block_offset, void* buffer, uint32_t length);
void yextata_fill_smart_write_log(yadl_ata_cmd* cmd, uint8_t sector_count, uint8_t log_address,
                                  void* buffer, uint32_t length);

// A non-zero return means either that the command could not be sent or that the device set ERR;
// the error record tells which.
int yextata_execute_identify(error_record* err, yadl_dev* dev, void* buffer, uint32_t length);
int yextata_execute_read_log_ext(error_record* err, yadl_dev* dev, uint16_t features,
                                 uint8_t log_address, uint16_t page, void* buffer, uint32_t length);
int yextata_execute_download_microcode(error_record* err, yadl_dev* dev, uint8_t subcommand,
                                       uint16_t block_count, uint16_t block_offset, void* buffer,
                                       uint32_t length);
int yextata_execute_smart_read_log(error_record* err, yadl_dev* dev, uint8_t sector_count,
                                   uint8_t log_address, void* buffer, uint32_t length);
int yextata_execute_smart_write_log(error_record* err, yadl_dev* dev, uint8_t sector_count,
                                    uint8_t log_address, void* buffer, uint32_t length);

int yextata_identify_parse_serial(error_record* err, char* dst, uint32_t dst_size,
                                  const uint8_t* src, uint32_t src_len);
int yextata_identify_parse_firmware(error_record* err, char* dst, uint32_t dst_size,
                                    const uint8_t* src, uint32_t src_len);
int yextata_identify_parse_model(error_record* err, char* dst, uint32_t dst_size,
                                 const uint8_t* src, uint32_t src_len);
// These two read IDENTIFY DEVICE words, which have no valid bit. The data log versions below
// refuse the qword when its bit 63 is clear.
int yextata_identify_parse_dlmc_min_blocks(error_record* err, uint16_t* dst, const uint8_t* src,
                                           uint32_t src_len);
int yextata_identify_parse_dlmc_max_blocks(error_record* err, uint16_t* dst, const uint8_t* src,
                                           uint32_t src_len);
int yextata_id_data_log_parse_dm_min_blocks(error_record* err, uint16_t* dst, const uint8_t* src,
                                            uint32_t src_len);
int yextata_id_data_log_parse_dm_max_blocks(error_record* err, uint16_t* dst, const uint8_t* src,
                                            uint32_t src_len);

// Tests one bit of a little-endian qword whose bit 63 marks it valid.
int __check_bit(error_record* err, uint8_t* result, unsigned bit, uint32_t offset,
                const uint8_t* buffer, uint32_t length);
// Check the return value before result, which is written only on success; a 0 there means the
// device reports the mode as unsupported.
int yextata_id_data_log_check_dm_offsets_immediate(error_record* err, uint8_t* result,
                                                   const uint8_t* buffer, uint32_t length);
int yextata_id_data_log_check_dm_immediate(error_record* err, uint8_t* result,
                                           const uint8_t* buffer, uint32_t length);
int yextata_id_data_log_check_dm_offsets_deferred(error_record* err, uint8_t* result,
                                                  const uint8_t* buffer, uint32_t length);

/*
 * Pairs five SCSI commands with two functions each: a builder that lays out the command record,
 * and an execute that takes the same arguments plus an error record and a device. The executes
 * return nonzero on failure, so callers can chain steps and stop at the first one that fails. The
 * INQUIRY parsers take no device: they work on bytes that an earlier INQUIRY brought back, so the
 * fetch has to come first.
 */
#pragma once
// The SCSI commands the tool sends (INQUIRY, WRITE BUFFER, READ BUFFER, the
// diagnostic pair), the status and sense check, and the INQUIRY field parsers.
#include <cstdint>

#include "common/error.h"
#include "yadl/yadl_cmd.h"
#include "yadl/yadl_dev.h"

constexpr uint32_t YEXTSCSI_TIMEOUT_MS = 30000;
constexpr uint32_t YEXTSCSI_SENSE_LEN = 32;

// An operation code is the first byte of the command block, and its group fixes the block's
// length. The two ATA PASS-THROUGH codes wrap an ATA command for a drive reached through a SCSI
// layer.
constexpr uint8_t SCSI_OP_INQUIRY = 0x12;
constexpr uint8_t SCSI_OP_RECEIVE_DIAGNOSTIC_RESULTS = 0x1C;
constexpr uint8_t SCSI_OP_SEND_DIAGNOSTIC = 0x1D;
constexpr uint8_t SCSI_OP_WRITE_BUFFER = 0x3B;
constexpr uint8_t SCSI_OP_READ_BUFFER = 0x3C;
constexpr uint8_t SCSI_OP_ATA_PASS_THROUGH_12 = 0xA1;
constexpr uint8_t SCSI_OP_ATA_PASS_THROUGH_16 = 0x85;

constexpr uint8_t SCSI_STATUS_GOOD = 0x00;
// CHECK CONDITION says only that something needs attention; the cause is in the sense data.
constexpr uint8_t SCSI_STATUS_CHECK_CONDITION = 0x02;

// WRITE BUFFER modes of the firmware download.
constexpr uint8_t SCSI_WB_MODE_VENDOR = 0x01;
// Mode 0x0E stores the image piece by piece without running it, so mode 0x0F has to follow once
// the last piece is in.
constexpr uint8_t SCSI_WB_MODE_DOWNLOAD_OFFSETS_SAVE_DEFER = 0x0E;
constexpr uint8_t SCSI_WB_MODE_ACTIVATE_DEFERRED = 0x0F;

constexpr uint8_t SCSI_VPD_UNIT_SERIAL_NUMBER = 0x80;

int yextscsi_check_error(error_record* err, const yadl_scsi_cmd* cmd);

// Builders: each fills a zeroed command record; the executes send it and check it.
void yextscsi_fill_inquiry(yadl_scsi_cmd* cmd, uint8_t evpd, uint8_t page_code, void* buffer,
                           uint16_t allocation_length);
// The command block has 24 bits each for offset and length, so the uint32_t arguments can hold
// values that the command cannot carry.
void yextscsi_fill_read_buffer(yadl_scsi_cmd* cmd, uint8_t mode_specific, uint8_t mode,
                               uint8_t buffer_id, uint32_t buffer_offset, void* buffer,
                               uint32_t allocation_length);
// page_code counts only when pcv is 1; the vendor channel passes 1 for this reason.
void yextscsi_fill_receive_diagnostic_results(yadl_scsi_cmd* cmd, uint8_t pcv, uint8_t page_code,
                                              void* buffer, uint16_t allocation_length);
void yextscsi_fill_send_diagnostic(yadl_scsi_cmd* cmd, uint8_t self_test_code, uint8_t pf,
                                   uint8_t selftest, uint8_t devoffl, uint8_t unitoffl,
                                   void* buffer, uint16_t parameter_list_length);
void yextscsi_fill_write_buffer(yadl_scsi_cmd* cmd, uint8_t mode, uint32_t parameter_list_length,
                                uint32_t buffer_offset, void* buffer, uint32_t length);

int yextscsi_execute_inquiry(error_record* err, yadl_dev* dev, uint8_t evpd, uint8_t page_code,
                             void* buffer, uint16_t allocation_length);
int yextscsi_execute_read_buffer(error_record* err, yadl_dev* dev, uint8_t mode_specific,
                                 uint8_t mode, uint8_t buffer_id, uint32_t buffer_offset,
                                 void* buffer, uint32_t allocation_length);
int yextscsi_execute_receive_diagnostic_results(error_record* err, yadl_dev* dev, uint8_t pcv,
                                                uint8_t page_code, void* buffer,
                                                uint16_t allocation_length);
int yextscsi_execute_send_diagnostic(error_record* err, yadl_dev* dev, uint8_t self_test_code,
                                     uint8_t pf, uint8_t selftest, uint8_t devoffl,
                                     uint8_t unitoffl, void* buffer,
                                     uint16_t parameter_list_length);
int yextscsi_execute_write_buffer(error_record* err, yadl_dev* dev, uint8_t mode,
                                  uint32_t parameter_list_length, uint32_t buffer_offset,
                                  void* buffer, uint32_t length);

int yextscsi_inquiry_parse_product_identification(error_record* err, char* dst, uint32_t dst_size,
                                                  const uint8_t* src, uint32_t src_len);
int yextscsi_inquiry_parse_product_revision(error_record* err, char* dst, uint32_t dst_size,
                                            const uint8_t* src, uint32_t src_len);
// Expects the answer to an INQUIRY with evpd 1 and page 0x80, not the standard INQUIRY data that
// the two parsers above read.
int yextscsi_inquiry_vpd80_parse_serial(error_record* err, char* dst, uint32_t dst_size,
                                        const uint8_t* src, uint32_t src_len);

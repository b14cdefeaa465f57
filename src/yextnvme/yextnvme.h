#pragma once
// The NVMe admin commands the tool sends, the completion status check and the fields
// it takes out of the Identify Controller data structure.
#include <cstdint>

#include "common/error.h"
#include "yadl/yadl_cmd.h"
#include "yadl/yadl_dev.h"

constexpr uint32_t YEXTNVME_TIMEOUT_MS = 30000;

// Firmware Commit actions (CDW10 bits 5:3).
constexpr uint8_t NVME_COMMIT_REPLACE = 0;
constexpr uint8_t NVME_COMMIT_REPLACE_ACTIVATE_AT_RESET = 1;
constexpr uint8_t NVME_COMMIT_ACTIVATE_AT_RESET = 2;
constexpr uint8_t NVME_COMMIT_ACTIVATE_NOW = 3;

constexpr uint8_t NVME_CNS_NAMESPACE = 0;
constexpr uint8_t NVME_CNS_CONTROLLER = 1;
constexpr uint32_t NVME_IDENTIFY_SIZE = 4096;

constexpr uint8_t NVME_FEATURE_TEMPERATURE_THRESHOLD = 0x04;
constexpr uint8_t NVME_FEATURE_APST = 0x0C;
// 32 power state entries of 8 bytes each.
constexpr uint32_t NVME_APST_DATA_SIZE = 256;

int yextnvme_check_error(error_record* err, const yadl_nvme_cmd* cmd);

// Builders: each fills a zeroed command record; the executes send it and check it.
void yextnvme_fill_identify(yadl_nvme_cmd* cmd, uint32_t nsid, uint8_t cns, uint16_t controller_id,
                            void* buffer, uint32_t length);
void yextnvme_fill_get_features(yadl_nvme_cmd* cmd, uint8_t feature_id, uint32_t nsid,
                                uint8_t select, void* buffer, uint32_t length);
// A set save bit asks the controller to keep the value across resets and power cycles.
void yextnvme_fill_set_features(yadl_nvme_cmd* cmd, uint8_t save, uint8_t feature_id, uint32_t nsid,
                                uint32_t value, void* buffer, uint32_t length);
// NVMe counts both fields in dwords and NUMD from zero: 4096 bytes are 1024 dwords, which the
// field holds as 1023.
void yextnvme_fill_firmware_image_download(yadl_nvme_cmd* cmd, uint32_t numd, uint32_t ofst,
                                           void* buffer, uint32_t length);
// In NVMe, slot 0 leaves the choice of slot to the controller.
void yextnvme_fill_firmware_commit(yadl_nvme_cmd* cmd, uint8_t boot_partition_id,
                                   uint8_t commit_action, uint8_t slot);

int yextnvme_execute_identify(error_record* err, yadl_dev* dev, uint32_t nsid, uint8_t cns,
                              uint16_t controller_id, void* buffer, uint32_t length);
int yextnvme_execute_identify_controller(error_record* err, yadl_dev* dev, void* buffer,
                                         uint32_t length);
// NVMe returns a feature's value in completion dword 0 and larger structures, such as the APST
// table, in the data buffer, hence two outputs.
int yextnvme_execute_get_features(error_record* err, yadl_dev* dev, uint8_t feature_id,
                                  uint32_t nsid, uint8_t select, void* buffer, uint32_t length,
                                  uint32_t* result);
int yextnvme_execute_set_features(error_record* err, yadl_dev* dev, uint8_t save,
                                  uint8_t feature_id, uint32_t nsid, uint32_t value, void* buffer,
                                  uint32_t length);
int yextnvme_execute_firmware_image_download(error_record* err, yadl_dev* dev, uint32_t numd,
                                             uint32_t ofst, void* buffer, uint32_t length);
int yextnvme_execute_firmware_commit(error_record* err, yadl_dev* dev, uint8_t boot_partition_id,
                                     uint8_t commit_action, uint8_t slot);

// The NVMe field is 20 characters padded with spaces and has no terminator, so a full one needs 21
// bytes in dst.
int yextnvme_identify_controller_parse_serial(error_record* err, char* dst, uint32_t dst_size,
                                              const uint8_t* src, uint32_t src_len);
int yextnvme_identify_controller_parse_model(error_record* err, char* dst, uint32_t dst_size,
                                             const uint8_t* src, uint32_t src_len);
int yextnvme_identify_controller_parse_firmware_revision(error_record* err, char* dst,
                                                         uint32_t dst_size, const uint8_t* src,
                                                         uint32_t src_len);
int yextnvme_identify_controller_parse_firmware_update_granularity(error_record* err, uint8_t* dst,
                                                                   const uint8_t* src,
                                                                   uint32_t src_len);
int yextnvme_identify_controller_parse_apst_support(error_record* err, uint8_t* dst,
                                                    const uint8_t* src, uint32_t src_len);
int yextnvme_identify_controller_parse_slot1_read_only(error_record* err, uint8_t* dst,
                                                       const uint8_t* src, uint32_t src_len);
// The NVMe firmware updates byte holds the slot count in bits 3:1 and the slot 1 read-only flag in
// bit 0: 0x07 means three slots with the first read-only.
int yextnvme_identify_controller_parse_slot_count(error_record* err, uint8_t* dst,
                                                  const uint8_t* src, uint32_t src_len);

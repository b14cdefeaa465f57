#pragma once
// The three command records every command of the system is expressed in, and the NVMe
// opcodes both the transports and the command sets name.
#include <cstdint>

#include "common/error.h"
#include "yadl/yadl_record.h"

enum : uint32_t {
    DIR_NONE = 0,
    DIR_TO_DEVICE = 1,
    DIR_FROM_DEVICE = 2,
};

constexpr uint32_t YADL_PROBE_TIMEOUT_MS = 500;

// A firmware activation the device took, whose new firmware runs only after a reset or
// a power cycle. A transport whose driver answers an activation that way
// (FIRMWARE_STATUS_POWER_CYCLE_REQUIRED) fails the command with ERROR_CODE_DEVICE and
// this subcode, numbered as the NVMe status that says the same (SCT 1, SC 0Bh,
// Firmware Activation Requires Conventional Reset), so that the firmware operations
// read it as they read that status from a pass-through.
constexpr uint32_t YADL_ACTIVATION_PENDING = 0x10B;

struct yadl_ata_cmd {
    uint8_t protocol;   // SAT PROTOCOL numbering: 3 non-data, 4 PIO in, 5 PIO out, 6 DMA, ...
    uint8_t extend;     // 1 for a 48-bit command
    uint8_t t_length;   // SAT T_LENGTH: 0 none, 1 feature, 2 count, 3 transport length
    uint32_t xfer_type; // 1 or 2 blocks, anything else bytes
    uint16_t feature;
    uint16_t count;
    uint64_t lba;
    uint8_t device;
    uint8_t command;
    uint8_t status;
    uint8_t error;
    void* data;
    uint32_t data_len;
    uint32_t timeout_ms;
    uint32_t direction;
    uint32_t check_condition;
};

// Admin opcodes (the low byte of CDW0 on queue 0), and Flush, the one NVM command set
// opcode (on an I/O queue) a transport treats apart.
constexpr uint8_t NVME_ADMIN_GET_LOG_PAGE = 0x02;
constexpr uint8_t NVME_ADMIN_IDENTIFY = 0x06;
constexpr uint8_t NVME_ADMIN_SET_FEATURES = 0x09;
constexpr uint8_t NVME_ADMIN_GET_FEATURES = 0x0A;
constexpr uint8_t NVME_ADMIN_FIRMWARE_COMMIT = 0x10;
constexpr uint8_t NVME_ADMIN_FIRMWARE_IMAGE_DOWNLOAD = 0x11;
constexpr uint8_t NVME_ADMIN_FORMAT_NVM = 0x80;
constexpr uint8_t NVME_ADMIN_SECURITY_SEND = 0x81;
constexpr uint8_t NVME_ADMIN_SECURITY_RECEIVE = 0x82;
constexpr uint8_t NVME_NVM_FLUSH = 0x00;

struct yadl_nvme_cmd {
    uint32_t cdw0; // the opcode is the low byte
    uint32_t nsid;
    uint32_t cdw10;
    uint32_t cdw11;
    uint32_t cdw12;
    uint32_t cdw13;
    uint32_t cdw14;
    uint32_t cdw15;
    uint32_t cpl_dw0;
    uint32_t cpl_dw1;
    uint32_t cpl_dw2;
    uint32_t cpl_dw3; // status field in the upper 16 bits
    void* data;
    uint32_t data_len;
    uint32_t direction;
    uint32_t timeout_ms;
    uint32_t queue; // 0 admin
};

struct yadl_scsi_cmd {
    uint8_t cdb[16];
    uint32_t cdb_len;
    void* data;
    uint32_t data_len;
    uint32_t transferred;
    uint8_t scsi_status;
    uint8_t sense[32];
    uint32_t sense_len;
    uint32_t timeout_ms;
    uint32_t direction;
};

#pragma once
// The three command records every command of the system is expressed in, and the
// dispatchers that route them by the device's access interface.
#include <cstdint>

#include "common/error.h"
#include "yadl/yadl_dev.h"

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

int yadl_dev_probe(error_record* err, yadl_dev* dev);
int yadl_ata_execute(error_record* err, yadl_dev* dev, yadl_ata_cmd* cmd);
int yadl_nvme_execute(error_record* err, yadl_dev* dev, yadl_nvme_cmd* cmd);
int yadl_scsi_execute(error_record* err, yadl_dev* dev, yadl_scsi_cmd* cmd);

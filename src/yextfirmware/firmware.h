#pragma once
// The operations a firmware update is made of: read the running revision, size the
// transfers, pick a safe NVMe slot, check ATA download modes, send an image in chunks
// with a progress fraction, and activate it.
#include <cstdint>

#include "common/error.h"
#include "yadl/yadl_dev.h"

constexpr uint32_t YEXTFIRMWARE_TRANSFER_SIZE = 8192;

// Results besides 0 and 1. A download that refuses the image before its first chunk
// (an empty image, a size or transfer size the command's units cannot carry, an image
// beyond the offset fields) returns YEXTFIRMWARE_IMAGE_REFUSED: nothing was sent. An
// activation the drive took but runs only after a reset or a power cycle returns
// YEXTFIRMWARE_ACTIVATION_PENDING with the drive's answer in the error record.
constexpr int YEXTFIRMWARE_IMAGE_REFUSED = 2;
constexpr int YEXTFIRMWARE_ACTIVATION_PENDING = 3;

int yextfirmware_get_current_firmware_revision(error_record* err, yadl_dev* dev, char* dst,
                                               uint32_t dst_size);
int yextfirmware_activate(error_record* err, yadl_dev* dev, double* progress);

// 0 supported, -1 not supported, 1 capability data unreadable.
int yextfirmware_ata_check_download_mode_support(error_record* err, yadl_dev* dev,
                                                 uint8_t subcommand);
int yextfirmware_ata_get_min_transfer_size(error_record* err, yadl_dev* dev, uint32_t* bytes);
int yextfirmware_ata_get_safe_transfer_size(error_record* err, yadl_dev* dev, uint32_t* bytes);
int yextfirmware_ata_download(error_record* err, yadl_dev* dev, const uint8_t* image, uint32_t size,
                              uint8_t subcommand, uint32_t transfer_size, double* progress);
int yextfirmware_ata_activate(error_record* err, yadl_dev* dev, double* progress);

int yextfirmware_nvme_get_safe_transfer_size(error_record* err, yadl_dev* dev, uint32_t* bytes);
int yextfirmware_nvme_get_safe_firmware_slot(error_record* err, yadl_dev* dev, uint8_t* slot);
int yextfirmware_nvme_download(error_record* err, yadl_dev* dev, const uint8_t* image,
                               uint32_t size, uint32_t transfer_size, double* progress);
int yextfirmware_nvme_activate(error_record* err, yadl_dev* dev, uint8_t slot,
                               uint8_t commit_action, uint8_t boot_partition_id, double* progress);

int yextfirmware_scsi_download(error_record* err, yadl_dev* dev, const uint8_t* image,
                               uint32_t size, uint8_t mode, uint32_t transfer_size,
                               double* progress);

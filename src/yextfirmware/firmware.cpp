#include "yextfirmware/firmware.h"

#include <atomic>
#include <cstring>

#include "common/log.h"
#include "common/parse.h"
#include "yadl/yadl_cmd.h"
#include "yextata/yextata.h"
#include "yextbasics/identification.h"
#include "yextnvme/yextnvme.h"
#include "yextscsi/yextscsi.h"

namespace {
constexpr const char* kv_source = "yextfirmware/firmware";

constexpr uint32_t ATA_BLOCK = 512;
constexpr uint32_t NVME_DWORD = 4;
constexpr uint32_t NVME_GRANULARITY_UNIT = 4096;
// DOWNLOAD MICROCODE block offsets are 16-bit, WRITE BUFFER offsets 24-bit.
constexpr uint64_t ATA_MAX_BLOCK_OFFSET = 0xFFFF;
// ATA PASS-THROUGH states a DOWNLOAD MICROCODE transfer in the COUNT field alone
// (T_LENGTH 2), while the command spreads its block count over COUNT and LBA 7:0: a
// chunk of 256 blocks or more would state a shorter transfer than it carries.
constexpr uint32_t SAT_MAX_DM_BLOCKS = 255;
constexpr uint64_t SCSI_MAX_FIELD = 0xFFFFFF;
// The standard INQUIRY data the revision is read from.
constexpr uint16_t SCSI_REVISION_INQUIRY_LENGTH = 512;

// An activation names no data: no blocks or bytes, at offset 0.
constexpr uint16_t NO_BLOCKS = 0;
constexpr uint32_t NO_LENGTH = 0;
constexpr uint16_t NO_OFFSET = 0;
// yextfirmware_activate on NVMe: the image replaces slot 1's and runs from the next
// controller reset; no boot partition is named.
constexpr uint8_t ACTIVATE_BOOT_PARTITION = 0;
constexpr uint8_t ACTIVATE_SLOT = 1;

// NVMe statuses as the command set reports them ((SCT << 8) | SC): Firmware Activation
// Requires NVM Subsystem Reset and Firmware Activation Requires Reset.
constexpr uint32_t NVME_SUBSYSTEM_RESET_REQUIRED = 0x110;
constexpr uint32_t NVME_RESET_REQUIRED = 0x111;

// The progress is read by another thread while the operation runs (the update
// engine publishes it), so it is written as an atomic word.
void set_progress(double* progress, double value) {
    if (progress)
        std::atomic_ref<double>(*progress).store(value, std::memory_order_release);
}

// An empty image has nothing to send, and a commit or activation after its "successful"
// download would run whatever an earlier download left staged on the drive.
int refuse_empty(error_record* err, const char* function, uint32_t size) {
    if (size != 0)
        return 0;
    error_set(err, ERROR_CODE_GENERAL, 0, kv_source, function, __LINE__,
              "an empty image cannot be downloaded");
    return YEXTFIRMWARE_IMAGE_REFUSED;
}

// The drive or its driver took the activation, and says the new firmware runs only
// after a reset or a power cycle: NVMe Firmware Activation Requires Conventional
// Reset (1/0Bh), NVM Subsystem Reset (1/10h) or Reset (1/11h), as the drive answers
// a pass-through, or the same status as a firmware request's driver reports it.
int activation_result(const error_record* err, int rc) {
    if (rc == 0)
        return 0;
    if (err != nullptr && err->code == ERROR_CODE_DEVICE &&
        (err->subcode == YADL_ACTIVATION_PENDING || err->subcode == NVME_SUBSYSTEM_RESET_REQUIRED ||
         err->subcode == NVME_RESET_REQUIRED))
        return YEXTFIRMWARE_ACTIVATION_PENDING;
    return rc;
}

// Where the last chunk of an image starts.
uint32_t last_chunk_offset(uint32_t size, uint32_t transfer_size) {
    return (size - 1) / transfer_size * transfer_size;
}

double fraction(uint32_t done, uint32_t total) {
    return static_cast<double>(done) / static_cast<double>(total);
}

// Sends an image of `size` bytes in chunks of `transfer` bytes (the last one may be
// shorter), in order, through send_one(offset, length), and sets the progress to the
// share sent after each chunk. Stops at the first chunk that fails. The callers have
// checked the image and the chunk size against their command's fields before this.
template <typename SendOne>
int send_in_chunks(uint32_t size, uint32_t transfer, double* progress, SendOne send_one) {
    for (uint32_t p = 0; p < size;) {
        const uint32_t chunk = min_u32(transfer, size - p);
        if (send_one(p, chunk))
            return 1;
        p += chunk;
        set_progress(progress, fraction(p, size));
    }
    return 0;
}

// Before any command is sent: a chunk that is not a whole number of the command's
// units would have its count rounded down while its byte length stays exact, and an
// offset beyond the command's field would wrap onto the start of the image. Either
// writes a different image than the package holds.
int check_chunking(error_record* err, const char* function, uint32_t size, uint32_t transfer_size,
                   uint32_t unit, const char* unit_name) {
    if (transfer_size == 0 || transfer_size % unit != 0)
        return error_set(err, ERROR_CODE_GENERAL, transfer_size, kv_source, function, __LINE__,
                         "transfer size %u is not a non-zero multiple of %u bytes (%s)",
                         transfer_size, unit, unit_name);
    if (size % unit != 0)
        return error_set(err, ERROR_CODE_GENERAL, size, kv_source, function, __LINE__,
                         "image size %u is not a multiple of %u bytes (%s): its last chunk "
                         "cannot be sent whole",
                         size, unit, unit_name);
    return error_clear(err);
}

int read_id_data_log(error_record* err, yadl_dev* dev, uint8_t (&page)[512]) {
    std::memset(page, 0, sizeof page);
    return yextata_execute_read_log_ext(err, dev, 0, ATA_LOG_IDENTIFY_DEVICE_DATA,
                                        ATA_ID_DATA_LOG_SUPPORTED_CAPABILITIES, page, sizeof page);
}

void log_data_log_fallback(const error_record* err) {
    if (log_level >= LOG_DETAIL) {
        log_printf("capture id data log failed, fall back to id\n");
        error_print(err);
    }
}

// The data-log and IDENTIFY parsers of a block limit share one shape.
using LimitParser = int (*)(error_record*, uint16_t*, const uint8_t*, uint32_t);

// A DOWNLOAD MICROCODE limit in blocks: the data log first, IDENTIFY DEVICE after it.
int ata_transfer_limit(error_record* err, yadl_dev* dev, LimitParser from_log,
                       LimitParser from_identify, uint16_t* blocks) {
    uint8_t page[512];
    if (read_id_data_log(err, dev, page) == 0 && from_log(err, blocks, page, sizeof page) == 0)
        return error_clear(err);
    log_data_log_fallback(err);
    uint8_t id[512] = {};
    if (yextata_execute_identify(err, dev, id, sizeof id))
        return 1;
    return from_identify(err, blocks, id, sizeof id);
}
} // namespace

int yextfirmware_get_current_firmware_revision(error_record* err, yadl_dev* dev, char* dst,
                                               uint32_t dst_size) {
    static constexpr yextbasics_text_source REVISION = {
        .nvme = yextnvme_identify_controller_parse_firmware_revision,
        .ata = yextata_identify_parse_firmware,
        .scsi_evpd = 0,
        .scsi_page = 0,
        .scsi_length = SCSI_REVISION_INQUIRY_LENGTH,
        .scsi = yextscsi_inquiry_parse_product_revision,
    };
    const int rc = yextbasics_read_text(err, dev, dst, dst_size, REVISION);
    if (rc >= 0)
        return rc;
    return ERROR_SET(err, ERROR_CODE_NOT_SUPPORTED, 0, "unsupported device interface");
}

int yextfirmware_activate(error_record* err, yadl_dev* dev, double* progress) {
    int rc;
    switch (yadl_dev_command_set(dev)) {
    case YADL_COMMAND_SET_NVME:
        set_progress(progress, 0.0);
        rc = yextnvme_execute_firmware_commit(err, dev, ACTIVATE_BOOT_PARTITION,
                                              NVME_COMMIT_REPLACE_ACTIVATE_AT_RESET, ACTIVATE_SLOT);
        break;
    case YADL_COMMAND_SET_ATA:
        set_progress(progress, 0.0);
        rc = yextata_execute_download_microcode(err, dev, ATA_DM_ACTIVATE, NO_BLOCKS, NO_OFFSET,
                                                nullptr, 0);
        break;
    case YADL_COMMAND_SET_SCSI:
        set_progress(progress, 0.0);
        rc = yextscsi_execute_write_buffer(err, dev, SCSI_WB_MODE_ACTIVATE_DEFERRED, NO_LENGTH,
                                           NO_OFFSET, nullptr, 0);
        break;
    default:
        return ERROR_SET(err, ERROR_CODE_NOT_SUPPORTED, 0, "unsupported device interface");
    }
    rc = activation_result(err, rc);
    if (rc == 0 || rc == YEXTFIRMWARE_ACTIVATION_PENDING)
        set_progress(progress, 1.0);
    return rc;
}

int yextfirmware_ata_check_download_mode_support(error_record* err, yadl_dev* dev,
                                                 uint8_t subcommand) {
    uint8_t page[512];
    if (read_id_data_log(err, dev, page))
        return 1;
    using Check = int (*)(error_record*, uint8_t*, const uint8_t*, uint32_t);
    Check check = nullptr;
    switch (subcommand) {
    case ATA_DM_OFFSETS_ACTIVATE_IMMEDIATE:
        check = yextata_id_data_log_check_dm_offsets_immediate;
        break;
    case ATA_DM_DOWNLOAD_ONE_STEP:
        check = yextata_id_data_log_check_dm_immediate;
        break;
    case ATA_DM_OFFSETS_DEFERRED:
    case ATA_DM_ACTIVATE:
        check = yextata_id_data_log_check_dm_offsets_deferred;
        break;
    default:
        return -1;
    }
    uint8_t supported = 0;
    if (check(err, &supported, page, sizeof page))
        return 1;
    if (!supported)
        return -1;
    return error_clear(err);
}

int yextfirmware_ata_get_min_transfer_size(error_record* err, yadl_dev* dev, uint32_t* bytes) {
    uint16_t blocks = 0;
    if (ata_transfer_limit(err, dev, yextata_id_data_log_parse_dm_min_blocks,
                           yextata_identify_parse_dlmc_min_blocks, &blocks))
        return 1;
    *bytes = static_cast<uint32_t>(blocks) * ATA_BLOCK;
    return error_clear(err);
}

int yextfirmware_ata_get_safe_transfer_size(error_record* err, yadl_dev* dev, uint32_t* bytes) {
    uint32_t minimum = 0;
    if (yextfirmware_ata_get_min_transfer_size(err, dev, &minimum))
        minimum = 0;
    uint16_t max_blocks = 0;
    if (ata_transfer_limit(err, dev, yextata_id_data_log_parse_dm_max_blocks,
                           yextata_identify_parse_dlmc_max_blocks, &max_blocks))
        max_blocks = 0;
    // A maximum of 0, or none at all, sets no limit.
    uint32_t maximum =
        max_blocks ? static_cast<uint32_t>(max_blocks) * ATA_BLOCK : YEXTFIRMWARE_TRANSFER_SIZE;
    if (minimum > YEXTFIRMWARE_TRANSFER_SIZE)
        *bytes = minimum;
    else
        *bytes = min_u32(maximum, YEXTFIRMWARE_TRANSFER_SIZE);
    return error_clear(err);
}

int yextfirmware_ata_download(error_record* err, yadl_dev* dev, const uint8_t* image, uint32_t size,
                              uint8_t subcommand, uint32_t transfer_size, double* progress) {
    set_progress(progress, 0.0);
    if (refuse_empty(err, __func__, size))
        return YEXTFIRMWARE_IMAGE_REFUSED;
    if (check_chunking(err, __func__, size, transfer_size, ATA_BLOCK, "ATA block"))
        return YEXTFIRMWARE_IMAGE_REFUSED;
    if (last_chunk_offset(size, transfer_size) / ATA_BLOCK > ATA_MAX_BLOCK_OFFSET ||
        transfer_size / ATA_BLOCK > ATA_MAX_BLOCK_OFFSET) {
        ERROR_SET(err, ERROR_CODE_GENERAL, size,
                  "image of %u bytes does not fit the 16-bit block offsets and counts of "
                  "DOWNLOAD MICROCODE",
                  size);
        return YEXTFIRMWARE_IMAGE_REFUSED;
    }
    if (dev->iface == WINDOWS_SCSI_SAT_ATA && transfer_size / ATA_BLOCK > SAT_MAX_DM_BLOCKS) {
        ERROR_SET(err, ERROR_CODE_GENERAL, transfer_size,
                  "transfer size %u is more than the %u blocks an ATA PASS-THROUGH "
                  "DOWNLOAD MICROCODE can state",
                  transfer_size, SAT_MAX_DM_BLOCKS);
        return YEXTFIRMWARE_IMAGE_REFUSED;
    }

    if (send_in_chunks(size, transfer_size, progress, [&](uint32_t p, uint32_t chunk) {
            return yextata_execute_download_microcode(
                err, dev, subcommand, static_cast<uint16_t>(chunk / ATA_BLOCK),
                static_cast<uint16_t>(p / ATA_BLOCK), const_cast<uint8_t*>(image + p), chunk);
        }))
        return 1;
    return error_clear(err);
}

int yextfirmware_ata_activate(error_record* err, yadl_dev* dev, double* progress) {
    set_progress(progress, 0.0);
    const int rc =
        activation_result(err, yextata_execute_download_microcode(
                                   err, dev, ATA_DM_ACTIVATE, NO_BLOCKS, NO_OFFSET, nullptr, 0));
    if (rc != 0 && rc != YEXTFIRMWARE_ACTIVATION_PENDING)
        return rc;
    set_progress(progress, 1.0);
    return rc == 0 ? error_clear(err) : rc;
}

int yextfirmware_nvme_get_safe_transfer_size(error_record* err, yadl_dev* dev, uint32_t* bytes) {
    uint32_t granularity = YEXTFIRMWARE_TRANSFER_SIZE;
    uint8_t id[NVME_IDENTIFY_SIZE] = {};
    uint8_t fwug = 0;
    if (yextnvme_execute_identify_controller(err, dev, id, sizeof id) == 0 &&
        yextnvme_identify_controller_parse_firmware_update_granularity(err, &fwug, id, sizeof id) ==
            0) {
        if (fwug == 0xFF)
            granularity = NVME_GRANULARITY_UNIT; // no restriction
        else if (fwug != 0)
            granularity = static_cast<uint32_t>(fwug) * NVME_GRANULARITY_UNIT;
    }
    if (granularity > YEXTFIRMWARE_TRANSFER_SIZE)
        *bytes = granularity;
    else
        *bytes = YEXTFIRMWARE_TRANSFER_SIZE - (YEXTFIRMWARE_TRANSFER_SIZE % granularity);
    return error_clear(err);
}

int yextfirmware_nvme_get_safe_firmware_slot(error_record* err, yadl_dev* dev, uint8_t* slot) {
    uint8_t id[NVME_IDENTIFY_SIZE] = {};
    uint8_t count = 0, slot1_read_only = 0;
    if (yextnvme_execute_identify_controller(err, dev, id, sizeof id) ||
        yextnvme_identify_controller_parse_slot_count(err, &count, id, sizeof id) ||
        yextnvme_identify_controller_parse_slot1_read_only(err, &slot1_read_only, id, sizeof id))
        return 1;
    if (!slot1_read_only)
        *slot = 1;
    else if (count >= 2)
        *slot = 2;
    else
        return ERROR_SET(err, ERROR_CODE_GENERAL, 0, "no read/write slot exists");
    return error_clear(err);
}

int yextfirmware_nvme_download(error_record* err, yadl_dev* dev, const uint8_t* image,
                               uint32_t size, uint32_t transfer_size, double* progress) {
    set_progress(progress, 0.0);
    if (refuse_empty(err, __func__, size))
        return YEXTFIRMWARE_IMAGE_REFUSED;
    if (check_chunking(err, __func__, size, transfer_size, NVME_DWORD, "NVMe dword"))
        return YEXTFIRMWARE_IMAGE_REFUSED;

    if (send_in_chunks(size, transfer_size, progress, [&](uint32_t p, uint32_t chunk) {
            return yextnvme_execute_firmware_image_download(err, dev, chunk / NVME_DWORD - 1,
                                                            p / NVME_DWORD,
                                                            const_cast<uint8_t*>(image + p), chunk);
        }))
        return 1;
    return error_clear(err);
}

int yextfirmware_nvme_activate(error_record* err, yadl_dev* dev, uint8_t slot,
                               uint8_t commit_action, uint8_t boot_partition_id, double* progress) {
    set_progress(progress, 0.0);
    const int rc = activation_result(
        err, yextnvme_execute_firmware_commit(err, dev, boot_partition_id, commit_action, slot));
    if (rc != 0 && rc != YEXTFIRMWARE_ACTIVATION_PENDING)
        return rc;
    set_progress(progress, 1.0);
    return rc == 0 ? error_clear(err) : rc;
}

int yextfirmware_scsi_download(error_record* err, yadl_dev* dev, const uint8_t* image,
                               uint32_t size, uint8_t mode, uint32_t transfer_size,
                               double* progress) {
    set_progress(progress, 0.0);
    if (refuse_empty(err, __func__, size))
        return YEXTFIRMWARE_IMAGE_REFUSED;
    if (transfer_size == 0) {
        ERROR_SET(err, ERROR_CODE_GENERAL, 0, "transfer size 0 cannot carry an image");
        return YEXTFIRMWARE_IMAGE_REFUSED;
    }
    if (last_chunk_offset(size, transfer_size) > SCSI_MAX_FIELD || transfer_size > SCSI_MAX_FIELD) {
        ERROR_SET(err, ERROR_CODE_GENERAL, size,
                  "image of %u bytes does not fit the 24-bit buffer offsets of WRITE BUFFER", size);
        return YEXTFIRMWARE_IMAGE_REFUSED;
    }

    if (send_in_chunks(size, transfer_size, progress, [&](uint32_t p, uint32_t chunk) {
            return yextscsi_execute_write_buffer(err, dev, mode, chunk, p,
                                                 const_cast<uint8_t*>(image + p), chunk);
        }))
        return 1;
    return error_clear(err);
}

/*
 * Reads a device's model or serial number through a table that pairs each command set with its
 * parser. The public getters pass their table to the shared reader, which picks the command set,
 * issues one identify or inquiry command into a zeroed stack buffer and hands that buffer to the
 * matching parser. The reader reports an unknown command set as -1, and the getters' helper turns
 * that into an error record.
 */
#include "yextbasics/identification.h"

#include <cstring>

#include "yextata/yextata.h"
#include "yextnvme/yextnvme.h"
#include "yextscsi/yextscsi.h"

namespace {
constexpr const char* kv_source = "yextbasics/identification";

constexpr uint16_t SCSI_INQUIRY_BUFFER = 4096;
constexpr uint32_t ATA_IDENTIFY_SIZE = 512;

constexpr yextbasics_text_source MODEL = {
    .nvme = yextnvme_identify_controller_parse_model,
    .ata = yextata_identify_parse_model,
    .scsi_evpd = 0,
    .scsi_page = 0,
    .scsi_length = SCSI_INQUIRY_BUFFER,
    .scsi = yextscsi_inquiry_parse_product_identification,
};
constexpr yextbasics_text_source SERIAL = {
    .nvme = yextnvme_identify_controller_parse_serial,
    .ata = yextata_identify_parse_serial,
    .scsi_evpd = 1,
    .scsi_page = SCSI_VPD_UNIT_SERIAL_NUMBER,
    .scsi_length = SCSI_INQUIRY_BUFFER,
    .scsi = yextscsi_inquiry_vpd80_parse_serial,
};

// The caller's __func__ comes in as function, so the record names the public getter and not this
// helper. Results of 0 and 1 pass through with the record untouched.
int read_identity(error_record* err, yadl_dev* dev, char* dst, uint32_t dst_size,
                  const yextbasics_text_source& source, const char* function) {
    const int rc = yextbasics_read_text(err, dev, dst, dst_size, source);
    if (rc >= 0)
        return rc;
    return error_set(err, ERROR_CODE_NOT_SUPPORTED, 0, kv_source, function, __LINE__,
                     "unsupported device interface\n");
}
} // namespace

int yextbasics_read_text(error_record* err, yadl_dev* dev, char* dst, uint32_t dst_size,
                         const yextbasics_text_source& source) {
    if (dst_size > 0)
        std::memset(dst, 0, dst_size);
    switch (yadl_dev_command_set(dev)) {
    case YADL_COMMAND_SET_NVME: {
        uint8_t id[NVME_IDENTIFY_SIZE] = {};
        // Any nonzero command result becomes 1, so a negative one cannot be mistaken for the -1
        // that means no command set.
        if (yextnvme_execute_identify_controller(err, dev, id, sizeof id))
            return 1;
        return source.nvme(err, dst, dst_size, id, sizeof id);
    }
    case YADL_COMMAND_SET_ATA: {
        uint8_t id[ATA_IDENTIFY_SIZE] = {};
        if (yextata_execute_identify(err, dev, id, sizeof id))
            return 1;
        return source.ata(err, dst, dst_size, id, sizeof id);
    }
    case YADL_COMMAND_SET_SCSI: {
        // The data buffer is as large as any allocation length asked for.
        uint8_t data[SCSI_INQUIRY_BUFFER] = {};
        // The request is capped at the buffer size: a source asking for 512 gets 512, one asking
        // for 8192 gets 4096. The parser is given the same length, not the size of the buffer.
        const uint16_t length = source.scsi_length < SCSI_INQUIRY_BUFFER
                                    ? source.scsi_length
                                    : static_cast<uint16_t>(SCSI_INQUIRY_BUFFER);
        if (yextscsi_execute_inquiry(err, dev, source.scsi_evpd, source.scsi_page, data, length))
            return 1;
        return source.scsi(err, dst, dst_size, data, length);
    }
    case YADL_COMMAND_SET_NONE:
        break;
    }
    return -1;
}

int yextbasics_get_model(error_record* err, yadl_dev* dev, char* dst, uint32_t dst_size) {
    return read_identity(err, dev, dst, dst_size, MODEL, __func__);
}

int yextbasics_get_serial(error_record* err, yadl_dev* dev, char* dst, uint32_t dst_size) {
    return read_identity(err, dev, dst, dst_size, SERIAL, __func__);
}

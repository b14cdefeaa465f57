#include "yextbasics/identification.h"

#include <cstring>

#include "yextata/yextata.h"
#include "yextnvme/yextnvme.h"
#include "yextscsi/yextscsi.h"

namespace {
constexpr const char* kv_source = "yextbasics/identification";

constexpr uint32_t SCSI_INQUIRY_BUFFER = 4096;
constexpr uint32_t ATA_IDENTIFY_SIZE = 512;

enum class Field { Model, Serial };

int read_identity(error_record* err, yadl_dev* dev, char* dst, uint32_t dst_size, Field field,
                  const char* function) {
    if (dst_size > 0)
        std::memset(dst, 0, dst_size);
    switch (yadl_dev_command_set(dev)) {
    case YADL_COMMAND_SET_NVME: {
        uint8_t id[NVME_IDENTIFY_SIZE] = {};
        if (yextnvme_execute_identify_controller(err, dev, id, sizeof id))
            return 1;
        return field == Field::Model
                   ? yextnvme_identify_controller_parse_model(err, dst, dst_size, id, sizeof id)
                   : yextnvme_identify_controller_parse_serial(err, dst, dst_size, id, sizeof id);
    }
    case YADL_COMMAND_SET_ATA: {
        uint8_t id[ATA_IDENTIFY_SIZE] = {};
        if (yextata_execute_identify(err, dev, id, sizeof id))
            return 1;
        return field == Field::Model
                   ? yextata_identify_parse_model(err, dst, dst_size, id, sizeof id)
                   : yextata_identify_parse_serial(err, dst, dst_size, id, sizeof id);
    }
    case YADL_COMMAND_SET_SCSI: {
        uint8_t data[SCSI_INQUIRY_BUFFER] = {};
        if (field == Field::Model) {
            if (yextscsi_execute_inquiry(err, dev, 0, 0, data, SCSI_INQUIRY_BUFFER))
                return 1;
            return yextscsi_inquiry_parse_product_identification(err, dst, dst_size, data,
                                                                 sizeof data);
        }
        if (yextscsi_execute_inquiry(err, dev, 1, SCSI_VPD_UNIT_SERIAL_NUMBER, data,
                                     SCSI_INQUIRY_BUFFER))
            return 1;
        return yextscsi_inquiry_vpd80_parse_serial(err, dst, dst_size, data, sizeof data);
    }
    case YADL_COMMAND_SET_NONE:
        break;
    }
    return error_set(err, ERROR_CODE_NOT_SUPPORTED, 0, kv_source, function, __LINE__,
                     "unsupported device interface\n");
}
} // namespace

int yextbasics_get_model(error_record* err, yadl_dev* dev, char* dst, uint32_t dst_size) {
    return read_identity(err, dev, dst, dst_size, Field::Model, __func__);
}

int yextbasics_get_serial(error_record* err, yadl_dev* dev, char* dst, uint32_t dst_size) {
    return read_identity(err, dev, dst, dst_size, Field::Serial, __func__);
}

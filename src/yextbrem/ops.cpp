#include <cstring>

#include "common/parse.h"
#include "yextata/yextata.h"
#include "yextbrem/yextbrem.h"
#include "yextnvme/yextnvme.h"

namespace {
constexpr const char* kv_source = "yextbrem/ops";

constexpr uint32_t COMPONENT_ID_WIDTH = 8;
// In the vendor-specific area of Identify Controller, which starts at 3072.
constexpr uint32_t NVME_COMPONENT_ID_OFFSET = 3126;
// IDENTIFY DEVICE words 137 to 140, vendor specific.
constexpr uint32_t ATA_COMPONENT_ID_OFFSET = 274;
constexpr uint32_t ATA_IDENTIFY_SIZE = 512;

// The field is not a C string: eight bytes, padded with blanks or zeros.
void take_component_id(char* dst, uint32_t dst_size, const uint8_t* src, bool ata_string) {
    std::memset(dst, 0, dst_size);
    uint32_t n = min_u32(dst_size - 1, COMPONENT_ID_WIDTH);
    std::memcpy(dst, src, n);
    if (ata_string)
        ata_swap_bytes(dst);
    trim(dst);
}
} // namespace

int yextbrem_get_component_id(error_record* err, yadl_dev* dev, char* dst, uint32_t dst_size) {
    if (dst_size == 0)
        return ERROR_SET(err, ERROR_CODE_GENERAL, 0, "component id destination is empty");
    if (yadl_dev_is_nvme(dev)) {
        uint8_t id[NVME_IDENTIFY_SIZE] = {};
        if (yextnvme_execute_identify_controller(err, dev, id, sizeof id))
            return 1;
        take_component_id(dst, dst_size, id + NVME_COMPONENT_ID_OFFSET, false);
        return error_clear(err);
    }
    if (yadl_dev_is_ata(dev)) {
        uint8_t id[ATA_IDENTIFY_SIZE] = {};
        if (yextata_execute_identify(err, dev, id, sizeof id))
            return 1;
        take_component_id(dst, dst_size, id + ATA_COMPONENT_ID_OFFSET, true);
        return error_clear(err);
    }
    return ERROR_SET(err, ERROR_CODE_GENERAL, 0, "device is not supported");
}

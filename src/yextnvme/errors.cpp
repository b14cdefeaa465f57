#include "common/error.h"
#include "yextnvme/yextnvme.h"

namespace {
constexpr const char* kv_source = "yextnvme/errors";
}

int yextnvme_check_error(error_record* err, const yadl_nvme_cmd* cmd) {
    // Decoded by its fields: the phase tag (bit 0), More and Do Not Retry say nothing
    // about success.
    uint32_t status = cmd->cpl_dw3 >> 16;
    uint32_t sct = (status >> 9) & 0x7;
    uint32_t sc = (status >> 1) & 0xFF;
    if (sct == 0 && sc == 0)
        return error_clear(err);
    return ERROR_SET(err, ERROR_CODE_DEVICE, (sct << 8) | sc,
                     "device error detected, sct %xh, sc %xh", sct, sc);
}

#include "common/error.h"
#include "yextata/yextata.h"

namespace {
constexpr const char* kv_source = "yextata/errors";
}

int yextata_check_error(error_record* err, const yadl_ata_cmd* cmd) {
    // Only ERR counts: DF and the other bits say nothing the tool acts on.
    if (cmd->status & 0x01)
        return ERROR_SET(err, ERROR_CODE_DEVICE,
                         (static_cast<uint32_t>(cmd->status) << 8) | cmd->error,
                         "device error detected, status %xh, error %xh", cmd->status, cmd->error);
    return error_clear(err);
}

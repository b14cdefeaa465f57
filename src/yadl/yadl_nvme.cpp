// NVMe command dispatch by the record's access interface.
#include "common/error.h"
#include "yadl/windows/yadl_nvme_windows.h"
#include "yadl/windows/yadl_nvme_windows_rst.h"
#include "yadl/windows/yadl_nvme_windows_rste.h"
#include "yadl/yadl_cmd.h"

namespace {
constexpr const char* kv_source = "yadl/yadl_nvme";
} // namespace

int yadl_nvme_execute(error_record* err, yadl_dev* dev, yadl_nvme_cmd* cmd) {
    switch (dev->iface) {
    case WINDOWS_NVME:
        return yadl_nvme_windows_execute(err, dev, cmd);
    case WINDOWS_NVME_INTEL_RST:
        return yadl_nvme_windows_rst_execute(err, dev, cmd);
    case WINDOWS_NVME_INTEL_RSTE:
        return yadl_nvme_windows_rste_execute(err, dev, cmd);
    default:
        // The maker's miniport and Marvell NevoX transports are not
        // built yet; their interfaces are refused here until they are.
        return ERROR_SET(err, ERROR_CODE_NOT_SUPPORTED, dev->iface,
                         "nvme execute not supported on device %s", dev->name);
    }
}

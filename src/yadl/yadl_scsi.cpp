// SCSI command dispatch by the record's access interface.
#include "common/error.h"
#include "yadl/thirdparty/yadl_adaptec.h"
#include "yadl/thirdparty/yadl_megaraid.h"
#include "yadl/windows/yadl_scsi_windows.h"
#include "yadl/yadl_cmd.h"

namespace {
constexpr const char* kv_source = "yadl/yadl_scsi";
} // namespace

// The interface alone picks the backend, and the backend's result is returned unchanged. An
// interface not listed is refused before anything is sent, with its number as the error detail.
int yadl_scsi_execute(error_record* err, yadl_dev* dev, yadl_scsi_cmd* cmd) {
    switch (dev->iface) {
    case WINDOWS_NVME:
    case WINDOWS_NVME_INTEL_RST:
    case WINDOWS_SCSI:
    case WINDOWS_SCSI_SAT_ATA:
    case WINDOWS_ATA:
        // The Windows storage stack translates SCSI for NVMe and ATA disks.
        return yadl_scsi_windows_execute(err, dev, cmd);
    case ADAPTEC_SCSI:
        return yadl_adaptec_scsi_execute(err, dev, cmd);
    case MEGARAID_SCSI:
        return yadl_megaraid_scsi_execute(err, dev, cmd);
    default:
        return ERROR_SET(err, ERROR_CODE_NOT_SUPPORTED, dev->iface,
                         "scsi execute not supported on device %s", dev->name);
    }
}

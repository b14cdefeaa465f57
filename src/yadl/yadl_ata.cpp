// ATA command dispatch by the record's access interface.
#include "common/error.h"
#include "yadl/thirdparty/yadl_adaptec.h"
#include "yadl/thirdparty/yadl_megaraid.h"
#include "yadl/windows/yadl_ata_windows.h"
#include "yadl/windows/yadl_ata_windows_csmi.h"
#include "yadl/windows/yadl_scsi_windows.h"
#include "yadl/yadl_cmd.h"

namespace {
constexpr const char* kv_source = "yadl/yadl_ata";

int not_supported(error_record* err, const yadl_dev* dev) {
    return error_set(err, ERROR_CODE_NOT_SUPPORTED, dev->iface, kv_source, "yadl_ata_execute",
                     __LINE__, "interface is not supported by ata execute");
}

} // namespace

int yadl_ata_execute(error_record* err, yadl_dev* dev, yadl_ata_cmd* cmd) {
    switch (dev->iface) {
    case WINDOWS_SCSI_SAT_ATA:
        return yadl_scsi_windows_execute_sat(err, dev, cmd);
    case WINDOWS_ATA:
        if (dev->conn.type == CONN_CSMI)
            return execute_stp_passthru(err, dev, cmd);
        return yadl_ata_windows_execute(err, dev, cmd);
    case ADAPTEC_ATA:
        return yadl_adaptec_ata_execute(err, dev, cmd);
    case MEGARAID_ATA:
        return yadl_megaraid_ata_execute(err, dev, cmd);
    default:
        return not_supported(err, dev);
    }
}

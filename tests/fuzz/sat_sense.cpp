// The answer of an ATA PASS-THROUGH command as a SAT layer gives it: SCSI status and
// sense data in any format, read back into the ATA registers, and the status and sense
// check of the SCSI command set over the same command.
#include <algorithm>
#include <cstring>

#include "fuzz_util.h"
#include "yadl/yadl_sat.h"
#include "yextscsi/yextscsi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::log_everything();
    // The fields front to back: CDB, CDB length, SCSI status, sense length, bytes
    // transferred, sense data; what the input lacks stays zero.
    yadl_scsi_cmd scsi{};
    size_t at = 0;
    auto take = [&](void* to, size_t n) {
        n = std::min(n, size - at);
        std::memcpy(to, data + at, n);
        at += n;
    };
    take(scsi.cdb, sizeof scsi.cdb);
    take(&scsi.cdb_len, sizeof scsi.cdb_len);
    take(&scsi.scsi_status, sizeof scsi.scsi_status);
    take(&scsi.sense_len, sizeof scsi.sense_len);
    take(&scsi.transferred, sizeof scsi.transferred);
    take(scsi.sense, sizeof scsi.sense);
    yadl_ata_cmd ata{};
    yadl_scsi_fill_ata_result_from_sat(&scsi, &ata);
    error_record err{};
    yextscsi_check_error(&err, &scsi);
    return 0;
}

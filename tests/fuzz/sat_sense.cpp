// The answer of an ATA PASS-THROUGH command as a SAT layer gives it: SCSI status and
// sense data in any format, read back into the ATA registers, and the status and sense
// check of the SCSI command set over the same command.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>

#include "fuzz_util.h"
#include "yadl/yadl_scsi.h"
#include "yextscsi/yextscsi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::log_everything();
    FuzzedDataProvider in(data, size);
    yadl_scsi_cmd scsi{};
    in.ConsumeData(scsi.cdb, sizeof scsi.cdb);
    scsi.cdb_len = in.ConsumeIntegral<uint32_t>();
    scsi.scsi_status = in.ConsumeIntegral<uint8_t>();
    scsi.sense_len = in.ConsumeIntegral<uint32_t>();
    scsi.transferred = in.ConsumeIntegral<uint32_t>();
    in.ConsumeData(scsi.sense, sizeof scsi.sense);
    yadl_ata_cmd ata{};
    yadl_scsi_fill_ata_result_from_sat(&scsi, &ata);
    error_record err{};
    yextscsi_check_error(&err, &scsi);
    return 0;
}

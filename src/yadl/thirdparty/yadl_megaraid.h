#pragma once
// Drives on MegaRAID controllers, reached through the vendor's wrapper library
// "megaraid_wrapper.DLL" (docs/vendor-libraries.md).
#include "common/error.h"
#include "yadl/yadl_command.h"
#include "yadl/yadl_record.h"

// Discovery: loads the library when it is not loaded, initialises it and appends one
// record per drive it lists. Reports nothing outward; it logs.
void yadl_megaraid_enumerate(yadl_dev_enumeration* list);

// One CDB (or an ATA command as ATA PASS-THROUGH (16)) to the record's drive: 0 when
// the library carried it, else 1 with family 5 and the library's result.
int yadl_megaraid_scsi_execute(error_record* err, yadl_dev* dev, yadl_scsi_cmd* cmd);
int yadl_megaraid_ata_execute(error_record* err, yadl_dev* dev, yadl_ata_cmd* cmd);

// 1 when the library still answers for the record's drive, else 0. Changes nothing.
int yadl_megaraid_probe(yadl_dev* dev);

// The record no longer uses the library: the last one unloads it. Returns 0.
int yadl_megaraid_dev_cleanup(yadl_dev* dev);
// A copy of a record uses the library as well.
void yadl_megaraid_dev_copy(const yadl_dev* dev);

// Inspection for tests: the records holding the library, and whether it is loaded.
uint32_t yadl_megaraid_reference_count();
bool yadl_megaraid_loaded();
// Test support: a discovery that keeps no record leaves the library loaded until the
// process ends, as the scan's records do; this unloads it as the last clean-up would.
void yadl_megaraid_reset_for_tests();

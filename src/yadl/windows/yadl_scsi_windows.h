#pragma once
// SCSI commands through IOCTL_SCSI_PASS_THROUGH, and the probes for SCSI targets and
// for SCSI-to-ATA translators. On Windows 8.1 a WRITE BUFFER to a drive on the in-box
// NVMe driver travels as the miniport firmware request instead.
#include "common/error.h"
#include "yadl/yadl_command.h"

// 0 when the request was carried (status and sense are the caller's to read), 1 with
// the error record filled otherwise.
int yadl_scsi_windows_execute(error_record* err, yadl_dev* dev, yadl_scsi_cmd* cmd);
// 1 when the device answers INQUIRY through the pass-through, else 0.
int yadl_scsi_windows_probe(yadl_dev* dev);
// 1 when an ATA IDENTIFY DEVICE inside ATA PASS-THROUGH completes with GOOD status.
int yadl_scsi_windows_probe_sat(yadl_dev* dev);
// Sends the ATA command as ATA PASS-THROUGH (16) through this transport and reads the
// registers back from the sense data: 0 when the command reached the drive.
int yadl_scsi_windows_execute_sat(error_record* err, yadl_dev* dev, yadl_ata_cmd* cmd);

#pragma once
// ATA commands to SATA drives on CSMI-capable SAS and RAID ports (STP pass-through).
#include "yadl/yadl_dev.h"

// 1 when the drive answers IDENTIFY DEVICE through CSMI STP pass-through, else 0.
int yadl_ata_windows_probe_csmi(yadl_dev* dev);

#include "yadl/windows/yadl_ata_windows_csmi.h"

int yadl_ata_windows_probe_csmi(yadl_dev*) {
    // This build carries no CSMI STP transport: the probe accepts no device.
    return 0;
}

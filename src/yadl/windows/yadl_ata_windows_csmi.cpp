#include "yadl/windows/yadl_ata_windows_csmi.h"

int yadl_ata_windows_probe_csmi(yadl_dev*) {
    return 0; // The CSMI STP transport is not built yet, so it accepts no device.
}

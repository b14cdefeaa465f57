#include "yadl/windows/yadl_nvme_windows_rst.h"

int yadl_nvme_windows_rst_probe(yadl_dev*) {
    return 0; // The Intel RST NVMe transport is not built yet, so it accepts no device.
}

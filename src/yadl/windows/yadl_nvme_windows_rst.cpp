#include "yadl/windows/yadl_nvme_windows_rst.h"

int yadl_nvme_windows_rst_probe(yadl_dev*) {
    // This build carries no Intel RST NVMe transport: the probe accepts no device.
    return 0;
}

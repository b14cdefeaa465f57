#include "yadl/windows/yadl_nvme_windows_kv.h"

int yadl_nvme_windows_kv_probe(yadl_dev*) {
    return 0; // The maker's NVMe miniport transport is not built yet, so it accepts no device.
}

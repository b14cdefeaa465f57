#include "yadl/windows/yadl_nvme_windows_kv.h"

int yadl_nvme_windows_kv_probe(yadl_dev*) {
    // This build carries no maker's NVMe miniport transport: the probe accepts no device.
    return 0;
}

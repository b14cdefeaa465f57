#pragma once
// NVMe commands to drives on the maker's own NVMe miniport.
#include "yadl/yadl_dev.h"

// 1 when the drive answers Identify Controller through the miniport, else 0.
int yadl_nvme_windows_kv_probe(yadl_dev* dev);

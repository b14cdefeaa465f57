#pragma once
// NVMe commands to drives behind the Intel RST driver, carried on the RST port handle.
#include "yadl/yadl_dev.h"

// 1 when the drive answers Identify Controller through the RST driver, else 0.
int yadl_nvme_windows_rst_probe(yadl_dev* dev);

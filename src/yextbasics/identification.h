#pragma once
// Model and serial number of any device, read with the command set its interface
// class speaks (NVMe first, then ATA, then SCSI).
#include <cstdint>

#include "common/error.h"
#include "yadl/yadl_dev.h"

int yextbasics_get_model(error_record* err, yadl_dev* dev, char* dst, uint32_t dst_size);
int yextbasics_get_serial(error_record* err, yadl_dev* dev, char* dst, uint32_t dst_size);

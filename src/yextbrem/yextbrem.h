#pragma once
// The customer component id that Brem's drives carry in the vendor-specific part of
// their identify data.
#include <cstdint>

#include "common/error.h"
#include "yadl/yadl_dev.h"

// Clears the destination and fills it with the trimmed component id; NVMe and ATA
// devices only.
int yextbrem_get_component_id(error_record* err, yadl_dev* dev, char* dst, uint32_t dst_size);

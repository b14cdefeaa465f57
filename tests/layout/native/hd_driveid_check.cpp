// Compile-only: the IDENTIFY DEVICE text fields the simulated ATA drive fills, against
// struct hd_driveid of linux/hdreg.h.
#include <linux/hdreg.h>

#include <cstddef>

#include "sim/layouts/ata.h"

namespace L = kvsim::layout;

static_assert(sizeof(hd_driveid) == L::kIdentifySize);
static_assert(offsetof(hd_driveid, serial_no) == L::kIdentifySerial);
static_assert(sizeof(hd_driveid::serial_no) == L::kIdentifySerialLen);
static_assert(offsetof(hd_driveid, fw_rev) == L::kIdentifyFirmware);
static_assert(sizeof(hd_driveid::fw_rev) == L::kIdentifyFirmwareLen);
static_assert(offsetof(hd_driveid, model) == L::kIdentifyModel);
static_assert(sizeof(hd_driveid::model) == L::kIdentifyModelLen);
// Words 137 to 140 and 142 lie in the vendor-specific words.
static_assert(offsetof(hd_driveid, words130_155) + (137 - 130) * 2 == L::kIdentifyComponentId);
static_assert(offsetof(hd_driveid, words130_155) + (142 - 130) * 2 == L::kIdentifyImplLevel);
static_assert(offsetof(hd_driveid, integrity_word) == L::kIdentifyIntegrity);

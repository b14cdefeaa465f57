#pragma once
// The Intel RST firmware miniport interface ("IntelFw "): an SRB_IO_CONTROL header,
// the addressed drive and the firmware request block of layouts/firmware_request.h,
// which points at the storage firmware structure. 32-bit layout.
#include <cstddef>
#include <cstdint>

#include "sim/layouts/firmware_request.h"
#include "sim/layouts/srb.h"

namespace kvsim::layout {

constexpr uint32_t kIntelFwControlCode = 0xF0000040u;
constexpr char kIntelFwSignature[8] = {'I', 'n', 't', 'e', 'l', 'F', 'w', ' '};

#pragma pack(push, 1)
struct IntelFwRequest {
    SrbIoControl Header;
    uint8_t Version; // 1
    uint8_t PathId;
    uint8_t TargetId;
    uint8_t Lun;
    FirmwareRequestBlock Block;
};
#pragma pack(pop)

static_assert(sizeof(IntelFwRequest) == 56);
static_assert(offsetof(IntelFwRequest, Block) == 32);

} // namespace kvsim::layout

#pragma once
// The values that switch one of our drives into its vendor-specific mode and back.
// They are the drive's own protocol, not a secret of this tool: every drive of the
// family answers to the same values, so they live here once and nowhere else.
#include <cstdint>

// Level 4: one vendor-specific non-data ATA command. The feature register says which
// way, the LBA register carries the key the drive checks before it switches.
constexpr uint8_t YEXTVUC_KV_VSC4_MODE_SWITCH_COMMAND = 0xFA;
constexpr uint16_t YEXTVUC_KV_VSC4_ENABLE_FEATURE = 0x00C5;
constexpr uint16_t YEXTVUC_KV_VSC4_DISABLE_FEATURE = 0x00D4;
constexpr uint64_t YEXTVUC_KV_VSC4_ENABLE_LBA = 0x4B5645ull;
constexpr uint64_t YEXTVUC_KV_VSC4_DISABLE_LBA = 0x4B5644ull;

// Level 5: the mode switch is a request sector of its own, sent like any request.
// The enable sector also carries three key words at bytes 258 to 263.
constexpr uint16_t YEXTVUC_KV_VSC5_MODE_ACTION_CODE = 0x0F01;
constexpr uint16_t YEXTVUC_KV_VSC5_ENABLE_FUNCTION_CODE = 0x0001;
constexpr uint16_t YEXTVUC_KV_VSC5_DISABLE_FUNCTION_CODE = 0x0002;
constexpr uint32_t YEXTVUC_KV_VSC5_KEY_OFFSET = 258;
constexpr uint16_t YEXTVUC_KV_VSC5_KEY_WORDS[3] = {0x5AC3, 0x17E9, 0x8D24};

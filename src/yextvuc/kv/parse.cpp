#include <cstring>

#include "common/parse.h"
#include "yextvuc/kv/yextvuc_kv.h"

namespace {
constexpr const char* kv_source = "yextvuc/kv/parse";

constexpr uint32_t IDENTIFY_LEVEL_WORD = 142;
constexpr uint32_t REVISION_BUFFER = 9; // 8 characters and the terminator
constexpr uint32_t CONTROLLER_OFFSET = 2;
constexpr uint32_t SERVO_OFFSET = 10;
constexpr uint32_t OVERLAY_OFFSET = 18;
constexpr uint32_t GLOBAL_PRODUCT_ID_OFFSET = 366;

enum Revision { C, S, O };

// Which character of which revision lands at each position of the native firmware
// string (characters counted from 1, as the maker writes them; 0 is the blank that
// separates the two halves). The first half is the short form the maker prints on
// labels, the second the full middle of each revision.
struct native_position {
    Revision revision;
    uint8_t character;
};
constexpr native_position NATIVE_LAYOUT[YEXTVUC_KV_NATIVE_FIRMWARE_SIZE - 1] = {
    {C, 1}, {C, 2}, {C, 3}, {S, 1}, {S, 2}, {O, 6}, {O, 1}, {O, 2}, {C, 0}, {C, 3},
    {C, 4}, {C, 5}, {S, 3}, {S, 4}, {S, 5}, {O, 3}, {O, 4}, {O, 5}, {O, 6},
};
} // namespace

int yextvuc_kv_identify_parse_vsc_implementation_level(error_record* err, uint16_t* dst,
                                                       const uint8_t* src, uint32_t src_len) {
    if (src_len < IDENTIFY_LEVEL_WORD * 2 + 2)
        return ERROR_SET(err, ERROR_CODE_GENERAL, 0,
                         "buffer not large enough to parse word %u (%s)\n", IDENTIFY_LEVEL_WORD,
                         "vsc implementation level");
    *dst = get_le16(src + IDENTIFY_LEVEL_WORD * 2);
    return error_clear(err);
}

int yextvuc_kv_vscid_parse_native_firmware(error_record* err, char* dst, uint32_t dst_size,
                                           const uint8_t* src, uint32_t src_len) {
    if (dst_size < YEXTVUC_KV_NATIVE_FIRMWARE_SIZE)
        return ERROR_SET(err, ERROR_CODE_GENERAL, 0,
                         "native firmware size <20 bytes, cannot create native firmware string");
    char revisions[3][REVISION_BUFFER] = {};
    if (parsecstr(err, kv_source, revisions[C], REVISION_BUFFER, CONTROLLER_OFFSET,
                  "controller firmware", src, src_len) ||
        parsecstr(err, kv_source, revisions[S], REVISION_BUFFER, SERVO_OFFSET, "servo firmware",
                  src, src_len) ||
        parsecstr(err, kv_source, revisions[O], REVISION_BUFFER, OVERLAY_OFFSET, "overlay firmware",
                  src, src_len))
        return 1;
    std::memset(dst, 0, dst_size);
    for (uint32_t i = 0; i < YEXTVUC_KV_NATIVE_FIRMWARE_SIZE - 1; ++i) {
        const native_position& p = NATIVE_LAYOUT[i];
        // A revision shorter than the position it supplies leaves its terminator
        // there, so the string ends early rather than carrying a gap.
        dst[i] = p.character == 0 ? ' ' : revisions[p.revision][p.character - 1];
    }
    return error_clear(err);
}

int yextvuc_kv_vscid_parse_global_product_id(error_record* err, uint16_t* dst, const uint8_t* src,
                                             uint32_t src_len) {
    return parsew(err, kv_source, dst, GLOBAL_PRODUCT_ID_OFFSET, "global product id", src, src_len);
}

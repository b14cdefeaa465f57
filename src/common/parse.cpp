/*
 * Takes integers and text fields out of raw device bytes, independent of the host's byte order and
 * alignment. The parsers that get a source length check it before reading, report a short buffer
 * through error_set and end with error_clear, so their result is 1 or 0 and a success also wipes
 * an earlier error code. Text is copied, terminated and then cleaned in place by trim, after
 * ata_swap_bytes where the field needs it. The plain get, put and copy helpers check no source
 * length; their callers must have done so.
 */
#include "common/parse.h"

#include <cstring>

uint16_t get_le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t get_le32(const uint8_t* p) {
    // Each byte is widened to unsigned before its shift: as a plain int, a top byte of 80h or more
    // shifted by 24 would reach the sign bit.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t get_le64(const uint8_t* p) {
    return static_cast<uint64_t>(get_le32(p)) | (static_cast<uint64_t>(get_le32(p + 4)) << 32);
}

void put_le16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value & 0xFF);
    p[1] = static_cast<uint8_t>(value >> 8);
}

bool test_bit64(uint64_t value, unsigned n) {
    // The range test comes first because shifting a 64-bit value by 64 or more is undefined.
    return n <= 63 && ((value >> n) & 1u) != 0;
}

uint32_t min_u32(uint32_t a, uint32_t b) {
    return a < b ? a : b;
}

// "BADC" becomes "ABCD", and "abc" becomes "ba". The loop condition keeps i below the current
// length, so text[i + 1] is at most the terminator and the exchange stays inside the string.
void ata_swap_bytes(char* text) {
    // The text is measured again after every exchange: for an odd length the last
    // character trades places with the terminator and so drops out of the text.
    for (size_t i = 0; i + 1 <= std::strlen(text); i += 2) {
        char c = text[i];
        text[i] = text[i + 1];
        text[i + 1] = c;
    }
}

static bool is_trailing_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void trim(char* text) {
    size_t lead = 0;
    while (text[lead] == ' ')
        ++lead;
    // The ranges overlap, so memmove is needed; the extra byte carries the terminator along. For a
    // text of blanks only, lead stops at the terminator and the result is empty.
    if (lead > 0)
        std::memmove(text, text + lead, std::strlen(text + lead) + 1);
    size_t len = std::strlen(text);
    while (len > 0 && is_trailing_space(text[len - 1]))
        text[--len] = '\0';
}

int wildcard_compare(const char* a, const char* b) {
    size_t la = std::strlen(a);
    size_t lb = std::strlen(b);
    size_t n = la < lb ? la : lb;
    for (size_t i = 0; i < n; ++i) {
        // A "*" in either text ends the compare as equal at once, so "AB*" matches "ABCD", and
        // whatever follows the star is not looked at.
        if (a[i] == '*' || b[i] == '*')
            return 0;
        if (a[i] == b[i] || a[i] == '?' || b[i] == '?')
            continue;
        // Characters compare as signed, so bytes from 80h up sort before ASCII whatever the
        // platform's plain char is.
        return static_cast<signed char>(a[i]) < static_cast<signed char>(b[i]) ? -1 : 1;
    }
    // The common part matched, so the shorter text sorts first: "AB" against "ABC" gives -1.
    if (la < lb)
        return -1;
    return la > lb ? 1 : 0;
}

void copy_text_trimmed(char* dst, uint32_t dst_size, const uint8_t* src, uint32_t n) {
    // Leaves room for the terminator. The source needs none of its own, but a zero byte inside it
    // ends the text early.
    n = min_u32(dst_size - 1, n);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
    trim(dst);
}

int parse_text_field(error_record* err, const char* source_path, const char* function, char* dst,
                     uint32_t dst_size, const uint8_t* src, uint32_t src_len, uint32_t offset,
                     uint32_t width, bool ata_string, const char* too_short) {
    // Cleared before the length check, so a failed call leaves an empty text and not an old value.
    if (dst_size > 0)
        std::memset(dst, 0, dst_size);
    // The sum is taken in 64 bits: offset FFFFFFFFh plus width 2 would wrap to 1 in 32 bits and
    // pass the check.
    if (static_cast<uint64_t>(src_len) < static_cast<uint64_t>(offset) + width)
        return error_set(err, ERROR_CODE_GENERAL, 0, source_path, function, __LINE__, "%s",
                         too_short);
    if (dst_size > 0) {
        uint32_t n = min_u32(dst_size - 1, width);
        std::memcpy(dst, src + offset, n);
        dst[n] = '\0';
        // The exchange must come before trim: removing a leading blank first would shift the text
        // by one and pair the wrong bytes.
        if (ata_string)
            ata_swap_bytes(dst);
        trim(dst);
    }
    return error_clear(err);
}

int parsecstr(error_record* err, const char* source_path, char* dst, uint32_t dst_size,
              uint32_t offset, const char* label, const uint8_t* src, uint32_t src_len) {
    // dst_size is both the room in dst and the length required of the source; one byte less is
    // copied, to leave room for the terminator. On failure dst keeps its old content, unlike in
    // parse_text_field.
    if (static_cast<uint64_t>(src_len) < static_cast<uint64_t>(offset) + dst_size)
        return error_set(err, ERROR_CODE_GENERAL, 0, source_path, __func__, __LINE__,
                         "buffer not large enough to parse %u bytes at offset %u (%s)", dst_size,
                         offset, label);
    if (dst_size > 0) {
        std::memset(dst, 0, dst_size);
        std::memcpy(dst, src + offset, dst_size - 1);
        dst[dst_size - 1] = '\0';
        trim(dst);
    }
    return error_clear(err);
}

int parsew(error_record* err, const char* source_path, uint16_t* dst, uint32_t offset,
           const char* label, const uint8_t* src, uint32_t src_len) {
    // A short buffer leaves *dst as it was, so callers must look at the result before using the
    // value.
    if (static_cast<uint64_t>(src_len) < static_cast<uint64_t>(offset) + 2)
        return error_set(err, ERROR_CODE_GENERAL, 0, source_path, __func__, __LINE__,
                         "buffer not large enough to parse word at offset %u (%s)", offset, label);
    *dst = get_le16(src + offset);
    return error_clear(err);
}

int parseb(error_record* err, const char* source_path, uint8_t* dst, uint32_t offset,
           const char* label, const uint8_t* src, uint32_t src_len) {
    if (static_cast<uint64_t>(src_len) < static_cast<uint64_t>(offset) + 1)
        return error_set(err, ERROR_CODE_GENERAL, 0, source_path, __func__, __LINE__,
                         "buffer not large enough to parse byte at offset %u (%s)", offset, label);
    *dst = src[offset];
    return error_clear(err);
}

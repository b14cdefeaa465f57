/*
 * Checks the helpers that turn raw device bytes into values: little-endian access, a bounded bit
 * test, text clean-up, wildcard comparison and field parsers that check their offsets. The byte
 * swap and the trim work in place, so small wrappers give them a zeroed buffer and return the
 * result as a string. The field parsers return 0 or 1 and describe a source that is too short in
 * an error record.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/parse.h"

namespace {

TEST(ParseIntegers, LittleEndianReadsAndWrites) {
    const uint8_t b[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
    EXPECT_EQ(get_le16(b), 0x0201);
    EXPECT_EQ(get_le32(b), 0x04030201u);
    EXPECT_EQ(get_le64(b), 0x8807060504030201ull);
    uint8_t w[2] = {};
    put_le16(w, 0xBEEF);
    EXPECT_EQ(w[0], 0xEF);
    EXPECT_EQ(w[1], 0xBE);
    EXPECT_EQ(min_u32(7, 3), 3u);
    EXPECT_EQ(min_u32(3, 7), 3u);
}

TEST(ParseIntegers, BitTestStopsAt63) {
    EXPECT_TRUE(test_bit64(1ull << 63, 63));
    EXPECT_TRUE(test_bit64(1, 0));
    // Shifting a 64-bit value by 64 or more is undefined in C++, so positions from 64 up must give
    // false even with every bit set.
    EXPECT_FALSE(test_bit64(~0ull, 64));
    EXPECT_FALSE(test_bit64(~0ull, 200));
    EXPECT_FALSE(test_bit64(0x2, 0));
}

std::string swapped(const char* in) {
    char buf[64] = {};
    std::strcpy(buf, in);
    ata_swap_bytes(buf);
    return buf;
}

TEST(ParseText, AtaByteSwap) {
    // Characters change places in pairs: OK VR LA becomes KO RV AL.
    EXPECT_EQ(swapped("OKVRLA"), "KORVAL");
    EXPECT_EQ(swapped(""), "");
    // An odd length loses its last character behind the terminator.
    EXPECT_EQ(swapped("BADCE"), "ABCD");
    // Bytes after the first terminator are never touched.
    char buf[8] = {'B', 'A', '\0', 'X', 'Y', '\0', 0, 0};
    ata_swap_bytes(buf);
    EXPECT_EQ(std::string(buf), "AB");
    EXPECT_EQ(buf[3], 'X');
    EXPECT_EQ(buf[4], 'Y');
}

std::string trimmed(const char* in) {
    char buf[64] = {};
    std::strcpy(buf, in);
    trim(buf);
    return buf;
}

TEST(ParseText, Trim) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"  KV-N800  ", "KV-N800"}, {"\tKV", "\tKV"}, // only blanks are removed at the front
        {"KV \t\r\n\v\f", "KV"},    {"    ", ""},     {"", ""}, {"A B", "A B"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trimmed(c.in), c.out) << "input '" << c.in << "'";
}

TEST(ParseText, WildcardCompare) {
    // Wildcards count on either side. Without a match the sign gives the order, and a text that is
    // the beginning of the other sorts first. A star does not match an empty text: "*" against ""
    // gives 1.
    struct Case {
        const char* a;
        const char* b;
        int result;
    } cases[] = {
        {"KV*", "KVABC", 0}, {"KVABC", "KV*", 0}, {"K?V", "KXV", 0}, {"KXV", "K?V", 0},
        {"ABC", "ABCD", -1}, {"ABCD", "ABC", 1},  {"", "", 0},       {"", "A", -1},
        {"ABC", "ABD", -1},  {"ABD", "ABC", 1},   {"abc", "ABC", 1}, {"*", "", 1},
        {"\x80", "A", -1}, // signed comparison: 0x80 is below 'A'
    };
    for (const auto& c : cases)
        EXPECT_EQ(wildcard_compare(c.a, c.b), c.result) << c.a << " vs " << c.b;
}

TEST(ParseFields, BoundedParsers) {
    const uint8_t src[] = {'x', ' ', 'K', 'V', ' ', ' ', 0x34, 0x12};
    error_record err{};
    char dst[5];
    // The field starts at offset 1 with a blank before KV and blanks after it, so the result also
    // shows the trimming.
    ASSERT_EQ(parsecstr(&err, "yextnvme/parse", dst, sizeof dst, 1, "model", src, sizeof src), 0);
    EXPECT_STREQ(dst, "KV");
    EXPECT_EQ(err.code, 0u);

    // A one-byte destination has room for the terminator only.
    char one[1] = {'z'};
    ASSERT_EQ(parsecstr(&err, "yextnvme/parse", one, 1, 0, "model", src, sizeof src), 0);
    EXPECT_STREQ(one, "");

    uint16_t w = 0;
    ASSERT_EQ(parsew(&err, "yextnvme/parse", &w, 6, "word", src, sizeof src), 0);
    EXPECT_EQ(w, 0x1234);
    uint8_t b = 0;
    ASSERT_EQ(parseb(&err, "yextnvme/parse", &b, 7, "byte", src, sizeof src), 0);
    EXPECT_EQ(b, 0x12);
}

TEST(ParseFields, TooShortSourcesReportTheirField) {
    const uint8_t src[8] = {};
    char dst[8];
    uint16_t w;
    uint8_t b;
    struct Case {
        int rc;
        const char* function;
        const char* message;
    };
    error_record e1{}, e2{}, e3{};
    // The parsers run inside these initializers, each with its own record, and errs below must
    // keep the same order. The whole destination size counts against the source: 8 bytes from
    // offset 1 end at 9, past the 8 available. A word at 7 also ends at 9, and a byte at 8 is one
    // past the last.
    Case cases[] = {
        {parsecstr(&e1, "yextvuc/kv/parse", dst, 8, 1, "serial", src, sizeof src), "parsecstr",
         "buffer not large enough to parse 8 bytes at offset 1 (serial)"},
        {parsew(&e2, "yextvuc/kv/parse", &w, 7, "level", src, sizeof src), "parsew",
         "buffer not large enough to parse word at offset 7 (level)"},
        {parseb(&e3, "yextvuc/kv/parse", &b, 8, "flags", src, sizeof src), "parseb",
         "buffer not large enough to parse byte at offset 8 (flags)"},
    };
    const error_record* errs[] = {&e1, &e2, &e3};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(cases[i].rc, 1);
        EXPECT_EQ(errs[i]->code, ERROR_CODE_GENERAL);
        EXPECT_EQ(errs[i]->subcode, 0u);
        // The file is the name the caller passed in, while the function is the parser's own.
        EXPECT_STREQ(errs[i]->file, "yextvuc/kv/parse");
        EXPECT_STREQ(errs[i]->function, cases[i].function);
        EXPECT_STREQ(errs[i]->message, cases[i].message);
    }
}

} // namespace

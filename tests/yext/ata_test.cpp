/*
 * Checks the ATA command builders, the completion check and the parsers of identify and log data
 * against values written out by hand. For the builders, a table keeps each filled command beside
 * its expected fields, and one loop compares them at the end. The parsers get raw 512-byte buffers
 * in which the tests place bytes at fixed offsets, once with valid contents and once with a length
 * just too short. The tests share only a transfer buffer and two small writers for test bytes, so
 * they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "yextata/yextata.h"

namespace {

// One builder case: the command as the builder left it, followed by the values it must hold. The
// rows are made by positional initialization, so a new field has to be added at the same place
// there.
struct AtaExpect {
    const char* name;
    yadl_ata_cmd cmd;
    uint8_t protocol, extend, t_length;
    uint32_t xfer_type;
    uint16_t feature, count;
    uint64_t lba;
    uint8_t command;
    uint32_t direction;
};

// At namespace scope so that the lambdas can use it without a capture. The builder test compares
// its address, not its contents.
uint8_t buf[1024];

// The LBA column shows how arguments are packed. A log read puts the log address in bits 0-7, the
// low page byte in bits 8-15 and the high page byte in bits 32-39, so log 30h, page 1234h gives
// 1200003430h. A microcode download of 300 blocks (12Ch) at offset 5 puts 2Ch in the count and the
// remaining 01h in LBA bits 0-7, with the offset above it: 000501h. SMART log commands carry C24Fh
// above the log address.
TEST(YextataBuilders, TaskFiles) {
    std::vector<AtaExpect> cases;
    // Takes the builder call as a callable, so that every case starts from the same dirty command
    // whatever arguments its builder needs.
    auto add = [&](const char* name, auto&& fill, uint8_t protocol, uint8_t extend,
                   uint8_t t_length, uint32_t xfer_type, uint16_t feature, uint16_t count,
                   uint64_t lba, uint8_t command, uint32_t direction) {
        AtaExpect e{name,    {},    protocol, extend,  t_length, xfer_type,
                    feature, count, lba,      command, direction};
        std::memset(&e.cmd, 0xA5, sizeof e.cmd); // builders must zero what they do not set
        fill(&e.cmd);
        // The row is copied, but the data pointer inside it still refers to the shared buffer, so
        // the address check in the loop holds.
        cases.push_back(e);
    };
    add(
        "identify", [](yadl_ata_cmd* c) { yextata_fill_identify(c, buf, 512); }, 4, 0, 2, 1, 0, 1,
        0, 0xEC, DIR_FROM_DEVICE);
    add(
        "read log ext 30h/03h",
        [](yadl_ata_cmd* c) { yextata_fill_read_log_ext(c, 0, 0x30, 0x03, buf, 512); }, 4, 1, 2, 1,
        0, 1, 0x0330, 0x2F, DIR_FROM_DEVICE);
    add(
        "read log ext wide page",
        [](yadl_ata_cmd* c) { yextata_fill_read_log_ext(c, 0, 0x30, 0x1234, buf, 1024); }, 4, 1, 2,
        1, 0, 2, 0x1200003430ull, 0x2F, DIR_FROM_DEVICE);
    add(
        "download 300 blocks at 5",
        [](yadl_ata_cmd* c) { yextata_fill_download_microcode(c, 0x0E, 300, 5, buf, 1024); }, 5, 0,
        2, 1, 0x0E, 0x2C, 0x000501, 0x92, DIR_TO_DEVICE);
    add(
        "download offsets immediate",
        [](yadl_ata_cmd* c) { yextata_fill_download_microcode(c, 0x03, 0x80, 0x1234, buf, 1024); },
        5, 0, 2, 1, 0x03, 0x80, 0x123400, 0x92, DIR_TO_DEVICE);
    add(
        "activate sends no data",
        [](yadl_ata_cmd* c) { yextata_fill_download_microcode(c, 0x0F, 0, 0, buf, 1024); }, 3, 0, 0,
        0, 0x0F, 0, 0, 0x92, DIR_NONE);
    add(
        "smart read log",
        [](yadl_ata_cmd* c) { yextata_fill_smart_read_log(c, 2, 0xC0, buf, 1024); }, 4, 0, 2, 1,
        0xD5, 2, 0xC24FC0, 0xB0, DIR_FROM_DEVICE);
    add(
        "smart write log",
        [](yadl_ata_cmd* c) { yextata_fill_smart_write_log(c, 1, 0xC1, buf, 512); }, 5, 0, 2, 1,
        0xD6, 1, 0xC24FC1, 0xB0, DIR_TO_DEVICE);

    for (const auto& e : cases) {
        SCOPED_TRACE(e.name);
        const yadl_ata_cmd& c = e.cmd;
        EXPECT_EQ(c.protocol, e.protocol);
        EXPECT_EQ(c.extend, e.extend);
        EXPECT_EQ(c.t_length, e.t_length);
        EXPECT_EQ(c.xfer_type, e.xfer_type);
        EXPECT_EQ(c.feature, e.feature);
        EXPECT_EQ(c.count, e.count);
        EXPECT_EQ(c.lba, e.lba);
        // The same value is expected for each case, so there is no column for it. The same goes
        // for status, error, timeout, check condition and data pointer.
        EXPECT_EQ(c.device, 0);
        EXPECT_EQ(c.command, e.command);
        EXPECT_EQ(c.status, 0);
        EXPECT_EQ(c.error, 0);
        EXPECT_EQ(c.direction, e.direction);
        EXPECT_EQ(c.timeout_ms, 30000u);
        EXPECT_EQ(c.check_condition, 0u);
        // Holds for the activation case too: it has no transfer direction and a zero transfer
        // length, yet the builder still stores the pointer it was given.
        EXPECT_EQ(c.data, static_cast<void*>(buf));
    }
}

// The result depends on bit 0 of the status: 51h and 01h fail, 50h and 70h pass, even with a
// nonzero error register. The subcode is the status in the high byte and the error in the low one,
// so 51h and 04h give 5104h.
TEST(YextataErrors, OnlyErrCounts) {
    struct Case {
        uint8_t status, error;
        int rc;
        uint32_t subcode;
        const char* message;
    } cases[] = {
        {0x51, 0x04, 1, 0x5104, "device error detected, status 51h, error 4h"},
        {0x01, 0x00, 1, 0x0100, "device error detected, status 1h, error 0h"},
        {0x50, 0x00, 0, 0, nullptr},
        {0x70, 0x04, 0, 0, nullptr}, // DF set, ERR clear: not an error
    };
    for (const auto& c : cases) {
        yadl_ata_cmd cmd{};
        cmd.status = c.status;
        cmd.error = c.error;
        error_record err{};
        // A leftover code that matches no expected result: a success must reset it to 0 and a
        // failure must overwrite it.
        err.code = 9;
        EXPECT_EQ(yextata_check_error(&err, &cmd), c.rc);
        if (c.rc) {
            EXPECT_EQ(err.code, ERROR_CODE_DEVICE);
            EXPECT_EQ(err.subcode, c.subcode);
            EXPECT_STREQ(err.message, c.message);
            EXPECT_STREQ(err.file, "yextata/errors");
            EXPECT_STREQ(err.function, "yextata_check_error");
        } else {
            EXPECT_EQ(err.code, 0u);
        }
    }
}

// IDENTIFY text fields as a drive stores them: every byte pair exchanged.
void put_ata_string(uint8_t* id, int offset, const char* text, int width) {
    // Covers the whole field, not just the text, because the remainder must be blanks for the
    // parser to trim.
    for (int i = 0; i < width; ++i) {
        int n = static_cast<int>(std::strlen(text));
        char c = i < n ? text[i] : ' ';
        // Flipping the lowest index bit swaps neighbours: 'K' at index 0 lands at offset + 1 and
        // 'V' at index 1 at offset + 0. The width has to be even, or the last character would fall
        // outside the field.
        id[offset + (i ^ 1)] = static_cast<uint8_t>(c);
    }
}

// The fields occupy bytes 20-39, 46-53 and 54-93. Each text is shorter than its field, so the
// results also show that the trailing blanks are cut while those inside the model name stay.
TEST(YextataParsers, IdentifyTexts) {
    uint8_t id[512] = {};
    put_ata_string(id, 20, "KV2024SERIAL0001", 20);
    put_ata_string(id, 46, "KS11B7", 8);
    put_ata_string(id, 54, "KORVALE KV-S500 1TB", 40);
    error_record err{};
    // Room for the longest field, the 40-character model, and its terminator.
    char text[41];
    ASSERT_EQ(yextata_identify_parse_serial(&err, text, sizeof text, id, sizeof id), 0);
    EXPECT_STREQ(text, "KV2024SERIAL0001");
    ASSERT_EQ(yextata_identify_parse_firmware(&err, text, sizeof text, id, sizeof id), 0);
    EXPECT_STREQ(text, "KS11B7");
    ASSERT_EQ(yextata_identify_parse_model(&err, text, sizeof text, id, sizeof id), 0);
    EXPECT_STREQ(text, "KORVALE KV-S500 1TB");
    // A short destination receives what fits, still swapped pair by pair.
    char small[5];
    ASSERT_EQ(yextata_identify_parse_model(&err, small, sizeof small, id, sizeof id), 0);
    EXPECT_STREQ(small, "KORV");
    // With room for the terminator alone the call still succeeds and gives an empty string.
    char one[1] = {'x'};
    ASSERT_EQ(yextata_identify_parse_serial(&err, one, 1, id, sizeof id), 0);
    EXPECT_STREQ(one, "");
}

// Each length is one byte less than the end of the field: the serial ends at byte 39 and needs 40,
// the word at 468 needs 470, and the qword at 16 needs 24.
TEST(YextataParsers, TooShortBuffers) {
    uint8_t id[512] = {};
    // The first row must be a text parser. It clears this text, and the check after every row,
    // numeric ones included, expects it to be empty.
    char text[41] = "stale";
    uint16_t w = 0;
    struct Case {
        const char* function;
        uint32_t len;
        const char* message;
    } cases[] = {
        {"yextata_identify_parse_serial", 39,
         "buffer not large enough to parse ata identify serial"},
        {"yextata_identify_parse_firmware", 53,
         "buffer not large enough to parse ata identify firmware"},
        {"yextata_identify_parse_model", 93, "buffer not large enough to parse ata identify model"},
        {"yextata_identify_parse_dlmc_min_blocks", 469,
         "buffer not large enough to parse dlmc min blocks"},
        {"yextata_identify_parse_dlmc_max_blocks", 471,
         "buffer not large enough to parse dlmc max blocks"},
        {"yextata_id_data_log_parse_dm_min_blocks", 23, "buffer not large enough"},
        {"yextata_id_data_log_parse_dm_max_blocks", 23, "buffer not large enough"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        error_record err{};
        std::string f = c.function;
        int rc;
        // The name selects the call and is also the function expected in the error record. A row
        // for a new parser needs its own branch here, since an unmatched name falls through to the
        // last one.
        if (f == "yextata_identify_parse_serial")
            rc = yextata_identify_parse_serial(&err, text, sizeof text, id, c.len);
        else if (f == "yextata_identify_parse_firmware")
            rc = yextata_identify_parse_firmware(&err, text, sizeof text, id, c.len);
        else if (f == "yextata_identify_parse_model")
            rc = yextata_identify_parse_model(&err, text, sizeof text, id, c.len);
        else if (f == "yextata_identify_parse_dlmc_min_blocks")
            rc = yextata_identify_parse_dlmc_min_blocks(&err, &w, id, c.len);
        else if (f == "yextata_identify_parse_dlmc_max_blocks")
            rc = yextata_identify_parse_dlmc_max_blocks(&err, &w, id, c.len);
        else if (f == "yextata_id_data_log_parse_dm_min_blocks")
            rc = yextata_id_data_log_parse_dm_min_blocks(&err, &w, id, c.len);
        else
            rc = yextata_id_data_log_parse_dm_max_blocks(&err, &w, id, c.len);
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(err.code, ERROR_CODE_GENERAL);
        EXPECT_STREQ(err.file, "yextata/parse");
        EXPECT_STREQ(err.function, c.function);
        EXPECT_STREQ(err.message, c.message);
        // Text parsers clear their destination before anything else.
        EXPECT_STREQ(text, "");
    }
}

TEST(YextataParsers, DownloadMicrocodeLimits) {
    uint8_t id[512] = {};
    // Words are stored low byte first. The maximum has a zero low byte, so a parser that read a
    // single byte would return 0 instead of 256.
    id[468] = 0x01; // word 234 = 1
    id[470] = 0x00;
    id[471] = 0x01; // word 235 = 0100h: a whole word, not a byte
    error_record err{};
    uint16_t v = 0;
    ASSERT_EQ(yextata_identify_parse_dlmc_min_blocks(&err, &v, id, sizeof id), 0);
    EXPECT_EQ(v, 1);
    ASSERT_EQ(yextata_identify_parse_dlmc_max_blocks(&err, &v, id, sizeof id), 0);
    EXPECT_EQ(v, 256);
}

// Writes the value low byte first, so bit 63 ends up in the top bit of the eighth byte.
void put_qword(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The qword at byte 16 has the minimum in bits 0-15, the maximum in bits 16-31, the support flags
// in bits 32-34 and its valid flag in bit 63.
TEST(YextataParsers, DataLogCapabilities) {
    uint8_t page[512] = {};
    // valid, offsets-deferred supported, immediate not, min 1 block, max 0x200 blocks
    put_qword(page + 16, (1ull << 63) | (1ull << 34) | (1ull << 32) | (0x0200ull << 16) | 0x0001);
    error_record err{};
    uint16_t v = 0;
    ASSERT_EQ(yextata_id_data_log_parse_dm_min_blocks(&err, &v, page, sizeof page), 0);
    EXPECT_EQ(v, 1);
    ASSERT_EQ(yextata_id_data_log_parse_dm_max_blocks(&err, &v, page, sizeof page), 0);
    EXPECT_EQ(v, 0x200);
    // Neither 0 nor 1, so the first check must really write its result. The expected values then
    // alternate, which exposes a call that leaves the previous one in place.
    uint8_t bit = 9;
    ASSERT_EQ(yextata_id_data_log_check_dm_offsets_immediate(&err, &bit, page, sizeof page), 0);
    EXPECT_EQ(bit, 1);
    ASSERT_EQ(yextata_id_data_log_check_dm_immediate(&err, &bit, page, sizeof page), 0);
    EXPECT_EQ(bit, 0);
    ASSERT_EQ(yextata_id_data_log_check_dm_offsets_deferred(&err, &bit, page, sizeof page), 0);
    EXPECT_EQ(bit, 1);

    // Without bit 63 nothing of the qword may be believed.
    put_qword(page + 16, (1ull << 34) | (1ull << 33) | (1ull << 32) | 0x00FF00FF);
    // The qword now holds plausible limits of 255 and all three support flags, so only the missing
    // valid flag can make these calls fail.
    EXPECT_EQ(yextata_id_data_log_parse_dm_min_blocks(&err, &v, page, sizeof page), 1);
    EXPECT_STREQ(err.message, "identify device data log dlmc cap invalid");
    EXPECT_EQ(yextata_id_data_log_parse_dm_max_blocks(&err, &v, page, sizeof page), 1);
    EXPECT_STREQ(err.message, "identify device data log dlmc cap invalid");
    using Check = int (*)(error_record*, uint8_t*, const uint8_t*, uint32_t);
    // The three checks have one signature and report the same helper as the failing function, so a
    // single loop covers them.
    for (Check check :
         {yextata_id_data_log_check_dm_offsets_immediate, yextata_id_data_log_check_dm_immediate,
          yextata_id_data_log_check_dm_offsets_deferred}) {
        EXPECT_EQ(check(&err, &bit, page, sizeof page), 1);
        EXPECT_STREQ(err.function, "__check_bit");
        EXPECT_STREQ(err.message, "qword invalid");
        // The qword is still invalid here, yet the length message is expected: the size is tested
        // before the contents, as byte 23 holds the valid flag.
        EXPECT_EQ(check(&err, &bit, page, 23), 1);
        EXPECT_STREQ(err.message, "buffer not large enough");
    }
}

} // namespace

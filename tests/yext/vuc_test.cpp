// The vendor-unique channel's parsers, its phase status decoding and its chunked
// data-in, against hand-made answers. The paths that reach a drive are tested
// against simulated drives in tests/scan.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "yextvuc/kv/yextvuc_kv.h"

namespace {

// The vendor identify answer as the drive lays it out: three 8-character revisions
// at bytes 2, 10 and 18, blank-padded, and the product id at byte 366.
std::vector<uint8_t> vscid_answer(const char* controller, const char* servo, const char* overlay,
                                  uint16_t product_id = 0, size_t length = 512) {
    // Bytes outside the three fields and the product id stay zero. The length may cut through a
    // field: what lies beyond it is simply not written, which is how the tests make truncated
    // answers.
    std::vector<uint8_t> a(length, 0);
    // Lays down eight blanks first and the text over them, so "AB" becomes 'A', 'B' and six blanks
    // with no terminator. Text past eight characters is dropped, and both loops stop at the end of
    // the answer, so a 10-byte answer holds the controller field alone.
    auto put = [&](size_t at, const char* text) {
        for (size_t i = 0; i < 8 && at + i < length; ++i)
            a[at + i] = ' ';
        for (size_t i = 0; text[i] && i < 8 && at + i < length; ++i)
            a[at + i] = static_cast<uint8_t>(text[i]);
    };
    put(2, controller);
    put(10, servo);
    put(18, overlay);
    // The product id takes bytes 366 and 367, so it needs at least 368 bytes. The low byte goes
    // first: 0x1234 is stored as 0x34, 0x12.
    if (length >= 368) {
        a[366] = static_cast<uint8_t>(product_id);
        a[367] = static_cast<uint8_t>(product_id >> 8);
    }
    return a;
}

// One row of the composition table. The three revisions are given without trailing padding, which
// vscid_answer adds.
struct NativeCase {
    const char* name;
    const char* controller;
    const char* servo;
    const char* overlay;
    const char* expected; // written out by hand from the maker's position table
};

// Needs no state of its own. It exists so that each row runs and is reported as a separate test.
class NativeFirmware : public ::testing::TestWithParam<NativeCase> {};

// The full row shows where each character goes. Controller 1-3, servo 1-2, overlay 6 and overlay
// 1-2 give "123" "AB" "f" "ab". After a blank, controller 3-5, servo 3-5 and overlay 3-6 give
// "345" "CDE" "cdef". That is 19 characters, and the terminator makes 20.
TEST_P(NativeFirmware, ComposedFromTheThreeRevisions) {
    const NativeCase& c = GetParam();
    std::vector<uint8_t> answer = vscid_answer(c.controller, c.servo, c.overlay);
    char out[20];
    // A non-zero fill, so that a terminator found later must have been written by the parser.
    std::memset(out, 'x', sizeof out);
    error_record err{};
    ASSERT_EQ(yextvuc_kv_vscid_parse_native_firmware(&err, out, sizeof out, answer.data(),
                                                     static_cast<uint32_t>(answer.size())),
              0)
        << err.message;
    EXPECT_STREQ(out, c.expected);
    // Checked for short results too: with "AB" the string ends at position 2, yet the last byte of
    // the buffer must still have been set to zero.
    EXPECT_EQ(out[19], '\0');
}

// Blanks are trimmed on both sides before positions are counted: "  KC2A7R" counts from its K. A
// revision that is too short does not shift the characters after it. Its position holds a
// terminator instead, so the visible string ends there, and with blank revisions it ends at
// position 0.
INSTANTIATE_TEST_SUITE_P(
    SampleRevisions, NativeFirmware,
    ::testing::Values(
        NativeCase{"full", "12345678", "ABCDEFGH", "abcdefgh", "123ABfab 345CDEcdef"},
        NativeCase{"short servo and overlay", "HDC12345", "SRV678", "OVL90Z",
                   "HDCSRZOV C12V67L90Z"},
        NativeCase{"blank padding trimmed", "  KC2A7R", " SV10B3", "OV1234", "KC2SV4OV 2A710B1234"},
        // C3 is missing: position 2 holds the terminator and cuts the string there.
        NativeCase{"two-character controller", "AB", "ABCDEFGH", "abcdefgh", "AB"},
        // O6 is missing: position 5 cuts the string.
        NativeCase{"five-character overlay", "12345678", "ABCDEFGH", "abcde", "123AB"},
        NativeCase{"all blank", "", "", "", ""}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in parameter names, so
        // "two-character controller" becomes "two_character_controller". The results must stay
        // unique within the suite.
        std::string n = info.param.name;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

// Each revision needs nine bytes from its offset, one more than its eight characters. The fields
// therefore end at 11, 19 and 27, and answers of 10, 18 and 26 bytes each fall one short. They are
// parsed in the order controller, servo, overlay, so the first field that does not fit is the one
// named.
TEST(VucParsers, NativeFirmwareRefusals) {
    struct Case {
        const char* name;
        uint32_t dst_size;
        size_t answer_len;
        // Names the function that noticed the problem: the size check sits in the parser itself,
        // the field bounds in the helper parsecstr.
        const char* function;
        const char* message;
    } cases[] = {
        {"destination of 19 bytes", 19, 512, "yextvuc_kv_vscid_parse_native_firmware",
         "native firmware size <20 bytes, cannot create native firmware string"},
        // The destination is checked before the answer, which here is empty.
        {"19 bytes and no answer", 19, 0, "yextvuc_kv_vscid_parse_native_firmware",
         "native firmware size <20 bytes, cannot create native firmware string"},
        {"controller cut", 20, 10, "parsecstr",
         "buffer not large enough to parse 9 bytes at offset 2 (controller firmware)"},
        {"servo cut", 20, 18, "parsecstr",
         "buffer not large enough to parse 9 bytes at offset 10 (servo firmware)"},
        {"overlay cut", 20, 26, "parsecstr",
         "buffer not large enough to parse 9 bytes at offset 18 (overlay firmware)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> answer =
            vscid_answer("12345678", "ABCDEFGH", "abcdefgh", 0, c.answer_len);
        // Larger than any size claimed in the rows, so the refusal can depend only on the dst_size
        // argument.
        char out[32] = {};
        error_record err{};
        EXPECT_EQ(yextvuc_kv_vscid_parse_native_firmware(&err, out, c.dst_size, answer.data(),
                                                         static_cast<uint32_t>(answer.size())),
                  1);
        EXPECT_EQ(err.code, 1u);
        EXPECT_STREQ(err.file, "yextvuc/kv/parse");
        EXPECT_STREQ(err.function, c.function);
        EXPECT_STREQ(err.message, c.message);
    }
    // 27 bytes is exactly enough.
    std::vector<uint8_t> answer = vscid_answer("12345678", "ABCDEFGH", "abcdefgh", 0, 27);
    char out[20];
    error_record err{};
    // The overlay starts at 18 and takes nine bytes, so 27 is the shortest answer that parses. The
    // result equals that of the full 512-byte answer.
    EXPECT_EQ(yextvuc_kv_vscid_parse_native_firmware(&err, out, sizeof out, answer.data(), 27), 0);
    EXPECT_STREQ(out, "123ABfab 345CDEcdef");
}

// Both parsers read a 16-bit word and need its two bytes inside the length. Word 142 starts at
// byte 284 and needs 286 bytes; the product id at byte 366 needs 368. Each is tried at its exact
// length and at one byte less.
TEST(VucParsers, WordsAndTheirBounds) {
    struct Case {
        const char* name;
        bool level; // else the global product id
        uint32_t length;
        int rc;
        uint16_t value;
        const char* function;
        // Compared exactly, including the line end that the level parser's message carries and the
        // product id parser's does not.
        const char* message;
    } cases[] = {
        {"level, 286 bytes", true, 286, 0, 0x0405, nullptr, nullptr},
        {"level, 285 bytes", true, 285, 1, 0, "yextvuc_kv_identify_parse_vsc_implementation_level",
         "buffer not large enough to parse word 142 (vsc implementation level)\n"},
        {"product id, 368 bytes", false, 368, 0, 0x1234, nullptr, nullptr},
        {"product id, 367 bytes", false, 367, 1, 0, "parsew",
         "buffer not large enough to parse word at offset 366 (global product id)"},
    };
    // The buffer stays at 512 bytes for each row and only the length passed in changes, so a
    // refusal comes from the stated length and not from the contents.
    std::vector<uint8_t> data(512, 0);
    data[284] = 0x05; // word 142, little-endian
    data[285] = 0x04;
    data[366] = 0x34;
    data[367] = 0x12;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A marker neither parser would produce from this data. Finding it again after a refusal
        // shows that the output was left untouched.
        uint16_t value = 0xEEEE;
        error_record err{};
        int rc =
            c.level ? yextvuc_kv_identify_parse_vsc_implementation_level(&err, &value, data.data(),
                                                                         c.length)
                    : yextvuc_kv_vscid_parse_global_product_id(&err, &value, data.data(), c.length);
        EXPECT_EQ(rc, c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(err.code, 0u);
        } else {
            EXPECT_EQ(value, 0xEEEE);
            EXPECT_EQ(err.code, 1u);
            EXPECT_STREQ(err.file, "yextvuc/kv/parse");
            EXPECT_STREQ(err.function, c.function);
            EXPECT_STREQ(err.message, c.message);
        }
    }
}

// ---- phase status -------------------------------------------------------------------

void put32(uint8_t* p, uint32_t v) {
    // Least significant byte first: 513, or 0x201, is stored as 01 02 00 00. Writing byte by byte
    // needs no alignment, which matters because the status words start at offset 2.
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// One phase status and what decoding it must give. The three decoded values are compared only when
// rc is 0, the logged lines in either case.
struct PhaseCase {
    const char* name;
    uint16_t version;
    uint32_t at2, at6, at10; // the three words after the version, as the drive writes them
    int rc;
    uint32_t principal, supplemental, blocks;
    std::vector<std::string> lines;
};

// Version 1 carries the principal status, the supplemental status and a block count in its three
// words. Version 2 has a byte count in the first word, which is rounded up to 512-byte blocks: 513
// bytes give 2 blocks, 0 bytes give 0. For 0xFFFFFFFF the answer is 0x800000; adding 511 in 32
// bits before dividing would wrap and give 0.
TEST(VucPhaseStatus, BothVersions) {
    const PhaseCase cases[] = {
        {"v1",
         0x0100,
         0x11223344,
         0x55667788,
         3,
         0,
         0x11223344,
         0x55667788,
         3,
         {"principalGEC:    0x11223344\n", "supplementalGEC: 0x55667788\n",
          "block count:     0x0003\n"}},
        {"v1 success",
         0x0100,
         0,
         0,
         1,
         0,
         0,
         0,
         1,
         {"principalGEC:    0x00000000\n", "supplementalGEC: 0x00000000\n",
          "block count:     0x0001\n"}},
        // Version 2 counts bytes and says nothing of the statuses.
        {"v2 513 bytes",
         0x0200,
         513,
         0xFFFFFFFF,
         0xFFFFFFFF,
         0,
         0,
         0,
         2,
         {"block count:     0x0002\n"}},
        {"v2 512 bytes", 0x0200, 512, 0, 0, 0, 0, 0, 1, {"block count:     0x0001\n"}},
        {"v2 no bytes", 0x0200, 0, 0, 0, 0, 0, 0, 0, {"block count:     0x0000\n"}},
        {"v2 near 4 GiB",
         0x0200,
         0xFFFFFFFF,
         0,
         0,
         0,
         0,
         0,
         0x800000,
         {"block count:     0x800000\n"}},
        {"version 3", 0x0300, 0, 0, 0, 1, 0, 0, 0, {}},
        {"version 0", 0x0000, 0, 0, 0, 1, 0, 0, 0, {}},
        {"version bytes swapped", 0x0001, 0, 0, 0, 1, 0, 0, 0, {}},
    };
    for (const PhaseCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each row, because the comparison at the end of the loop expects this row's
        // lines and no others.
        log_capture capture;
        log_level = LOG_DETAIL;
        error_record err{};
        // Starts zeroed, and decoding gets no device: it works from the status bytes and the error
        // record alone.
        yextvuc_kv_cmd_context ctx{};
        ctx.err = &err;
        ctx.phase_status[0] = static_cast<uint8_t>(c.version);
        ctx.phase_status[1] = static_cast<uint8_t>(c.version >> 8);
        put32(ctx.phase_status + 2, c.at2);
        put32(ctx.phase_status + 6, c.at6);
        put32(ctx.phase_status + 10, c.at10);
        EXPECT_EQ(_decode_phase_status(&ctx), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(ctx.principal_status, c.principal);
            EXPECT_EQ(ctx.supplemental_status, c.supplemental);
            EXPECT_EQ(ctx.block_count, c.blocks);
            EXPECT_EQ(err.code, 0u);
        } else {
            EXPECT_EQ(err.code, 2u);
            // The subcode carries the version as it was read, low byte first. A drive sending the
            // two bytes of 0x0100 in the other order is reported as 0x0001 and refused.
            EXPECT_EQ(err.subcode, c.version);
            char message[64];
            std::snprintf(message, sizeof message, "version 0x%04x not supported", c.version);
            EXPECT_STREQ(err.message, message);
            EXPECT_STREQ(err.file, "yextvuc/kv/fill_and_execute");
        }
        // Holds for refused versions as well: they log nothing, so no half-decoded status appears
        // in the log.
        EXPECT_EQ(log_capture::lines(), c.lines);
    }
}

// ---- initialisation -----------------------------------------------------------------

TEST(VucInitialize, VariantsByDeviceClassAndLevel) {
    // ATA and SAT devices take levels 4 and 5 and keep the level given. SCSI ignores the argument
    // and stores 5. The ATA line is logged before the level is judged, so levels 3 and 6 expect
    // both the line and a refusal, while an interface without a variant logs no such line.
    struct Case {
        const char* name;
        uint32_t iface;
        uint16_t level;
        int rc;
        uint16_t stored_level;
        const char* line;
    } cases[] = {
        {"ATA level 4", WINDOWS_ATA, 4, 0, 4, "initializing ATA VSC (4)\n"},
        {"ATA level 5", WINDOWS_ATA, 5, 0, 5, "initializing ATA VSC (5)\n"},
        {"SAT level 4", WINDOWS_SCSI_SAT_ATA, 4, 0, 4, "initializing ATA VSC (4)\n"},
        {"ATA level 3", WINDOWS_ATA, 3, 1, 0, "initializing ATA VSC (3)\n"},
        {"ATA level 6", WINDOWS_ATA, 6, 1, 0, "initializing ATA VSC (6)\n"},
        {"SCSI takes level 5", WINDOWS_SCSI, 4, 0, 5, "initializing SCSI VSC\n"},
        {"NVMe", WINDOWS_NVME, 4, 1, 0, nullptr},
        {"no interface", IFACE_NONE, 4, 1, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_capture capture;
        log_level = LOG_DETAIL;
        yadl_dev dev{};
        dev.iface = c.iface;
        error_record err{};
        yextvuc_kv_cmd_context ctx;
        // Filled with rubbish so that the values checked below must have been set by the
        // initialiser. This covers refused devices too, whose context still gets its err, dev,
        // chunk size and empty buffer.
        std::memset(&ctx, 0xA5, sizeof ctx);
        EXPECT_EQ(yextvuc_kv_vsc_initialize_cmd(&err, &dev, c.level, &ctx), c.rc);
        EXPECT_EQ(ctx.err, &err);
        EXPECT_EQ(ctx.dev, &dev);
        EXPECT_EQ(ctx.chunk_size, 128u);
        EXPECT_EQ(ctx.data, nullptr);
        EXPECT_EQ(ctx.buffer_offset, 0u);
        if (c.rc == 0) {
            EXPECT_EQ(ctx.implementation_level, c.stored_level);
            // A supported device gets all seven operations, so callers need not test for null. An
            // operation that a level lacks, such as data-out at level 4, is still present and
            // refuses when called.
            EXPECT_NE(ctx.ops.enable, nullptr);
            EXPECT_NE(ctx.ops.disable, nullptr);
            EXPECT_NE(ctx.ops.send_request, nullptr);
            EXPECT_NE(ctx.ops.read_phase_status, nullptr);
            EXPECT_NE(ctx.ops.data_in_chunk, nullptr);
            EXPECT_NE(ctx.ops.data_out_chunk, nullptr);
            EXPECT_NE(ctx.ops.read_response, nullptr);
        } else {
            EXPECT_EQ(err.code, 2u);
            EXPECT_STREQ(err.message, "device is not supported");
            EXPECT_STREQ(err.file, "yextvuc/kv/fill_and_execute");
            // After a refusal the slot is null rather than left with the earlier contents of the
            // context.
            EXPECT_EQ(ctx.ops.enable, nullptr);
        }
        std::string expected = c.line ? c.line : "";
        std::string logged;
        // Picks out the lines that begin with "initializing", so other detail lines may come and
        // go without breaking this test.
        for (const std::string& l : log_capture::lines())
            if (l.rfind("initializing", 0) == 0)
                logged += l;
        EXPECT_EQ(logged, expected);
    }
}

// ---- chunked data-in, over stand-in operations ---------------------------------------

struct chunk_seen {
    size_t at;       // bytes from the buffer's start
    uint32_t blocks; // block count of the chunk
    uint32_t length;
    uint32_t offset; // buffer offset
};

struct fake_drive {
    uint32_t announce = 0;
    int fail_chunk = -1; // index of the chunk that fails; -1 none
    bool fail_send = false;
    uint8_t* base = nullptr;
    std::vector<chunk_seen> chunks;
};
// Global because the operations are plain functions that receive only the context, with no place
// for test state.
fake_drive fake;

int fake_send(yextvuc_kv_cmd_context* ctx) {
    if (fake.fail_send)
        return error_set(ctx->err, 6, 0x5104, "fake", "fake_send", 1, "refused");
    // The announced count is handed over through the context, where the data-in command reads it
    // to size the buffer and split the transfer.
    ctx->block_count = fake.announce;
    return 0;
}

int fake_chunk(yextvuc_kv_cmd_context* ctx) {
    // The first chunk starts at the beginning of the buffer, so its pointer serves as the base for
    // later positions. A test that runs a second transfer must clear the chunks first, or
    // positions would be measured from the earlier buffer.
    if (fake.chunks.empty())
        fake.base = ctx->data;
    size_t at = static_cast<size_t>(ctx->data - fake.base);
    // Recorded before the failure check, so a failing chunk is counted as well: failing index 1
    // leaves two entries.
    fake.chunks.push_back({at, ctx->block_count, ctx->data_len, ctx->buffer_offset});
    if (static_cast<int>(fake.chunks.size()) - 1 == fake.fail_chunk)
        return error_set(ctx->err, 6, 0x5104, "fake", "fake_chunk", 1, "transfer failed");
    // Every block carries its own number, so the assembled answer shows where each
    // chunk landed.
    for (uint32_t b = 0; b < ctx->block_count; ++b)
        std::memset(ctx->data + b * 512, static_cast<int>((at / 512 + b) & 0xFF), 512);
    return 0;
}

// Counts allocations made through the yextvuc_kv_calloc hook, so that a test can show a refusal
// came before any allocation.
size_t calloc_calls = 0;
bool calloc_fails = false;
// Counts the call even when told to fail. Successful calls still come from std::calloc, so the
// normal release works on them.
void* counting_calloc(size_t count, size_t size) {
    ++calloc_calls;
    return calloc_fails ? nullptr : std::calloc(count, size);
}

// Runs the real data-in command with only the request and the chunk transfer replaced. Splitting,
// allocation and release are thus the code under test, and no device is needed.
class VucDataIn : public ::testing::Test {
  protected:
    void SetUp() override {
        fake = fake_drive{};
        calloc_calls = 0;
        calloc_fails = false;
        yextvuc_kv_calloc = counting_calloc;
        dev.iface = WINDOWS_ATA;
        ASSERT_EQ(yextvuc_kv_vsc_initialize_cmd(&err, &dev, 5, &ctx), 0);
        // The slots are replaced after initialisation, which fills in the operations and would
        // overwrite them.
        ctx.ops.send_request = fake_send;
        ctx.ops.data_in_chunk = fake_chunk;
    }
    void TearDown() override {
        // Runs after each test, including those that already released their buffer: a second
        // release does nothing. Tests may therefore stop at a failed assertion without leaking.
        yextvuc_kv_vsc_cleanup_data_in_command(&ctx);
        yextvuc_kv_calloc = std::calloc;
    }
    yadl_dev dev{};
    error_record err{};
    yextvuc_kv_cmd_context ctx{};
};

// 300 blocks split into 128 + 128 + 44. At 512 bytes a block the chunks start at 0, 65536 and
// 131072, and the last one is 44 * 512 = 22528 bytes long. The buffer offset advances together
// with the data pointer.
TEST_F(VucDataIn, ThreeHundredBlocksIn128_128_44) {
    fake.announce = 300;
    ASSERT_EQ(yextvuc_kv_vsc_execute_data_in_command(&ctx), 0) << err.message;
    ASSERT_EQ(fake.chunks.size(), 3u);
    const chunk_seen expected[] = {
        {0, 128, 65536, 0}, {65536, 128, 65536, 65536}, {131072, 44, 22528, 131072}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fake.chunks[i].at, expected[i].at);
        EXPECT_EQ(fake.chunks[i].blocks, expected[i].blocks);
        EXPECT_EQ(fake.chunks[i].length, expected[i].length);
        EXPECT_EQ(fake.chunks[i].offset, expected[i].offset);
    }
    // The context describes the whole answer again.
    EXPECT_EQ(ctx.data, fake.base);
    // 300 * 512 = 153600, not the 22528 bytes of the last chunk. The data pointer must likewise be
    // back at the start, since the cleanup frees through it and only the allocation's own address
    // may be freed.
    EXPECT_EQ(ctx.data_len, 300u * 512);
    EXPECT_EQ(ctx.block_count, 300u);
    EXPECT_EQ(ctx.buffer_offset, 0u);
    // Looks at the last byte of each block, which holds the block number modulo 256; block 299
    // carries 43. A chunk written to the wrong place or cut short would show here.
    for (uint32_t b = 0; b < 300; ++b)
        ASSERT_EQ(ctx.data[b * 512 + 511], b & 0xFF) << b;
    yextvuc_kv_vsc_cleanup_data_in_command(&ctx);
    EXPECT_EQ(ctx.data, nullptr);
    EXPECT_EQ(ctx.data_len, 0u);
}

// Counts on either side of a multiple of 128. An exact multiple must not be followed by an empty
// chunk: 256 gives two chunks, while 129 gives a second chunk of one block.
TEST_F(VucDataIn, ChunkBoundaries) {
    struct Case {
        uint32_t announce;
        std::vector<uint32_t> chunks;
    } cases[] = {
        {0, {}}, {1, {1}}, {127, {127}}, {128, {128}}, {129, {128, 1}}, {256, {128, 128}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.announce);
        // Empties the record so that fake_chunk takes its base from this round's buffer.
        fake.chunks.clear();
        fake.announce = c.announce;
        ASSERT_EQ(yextvuc_kv_vsc_execute_data_in_command(&ctx), 0) << err.message;
        std::vector<uint32_t> seen;
        for (const chunk_seen& s : fake.chunks)
            seen.push_back(s.blocks);
        EXPECT_EQ(seen, c.chunks);
        EXPECT_EQ(ctx.data_len, c.announce * 512);
        // Also true for an answer of zero blocks: no chunk is requested, yet the caller gets a
        // pointer that is not null, with a length of 0.
        EXPECT_NE(ctx.data, nullptr);
        // The next round stores a new buffer in the same context, so this one has to be released
        // first.
        yextvuc_kv_vsc_cleanup_data_in_command(&ctx);
    }
}

// A context whose chunk size was cleared still reads in pieces the count register
// can carry, rather than looping without end.
TEST_F(VucDataIn, AClearedChunkSizeFallsBackTo128) {
    ctx.chunk_size = 0;
    fake.announce = 200;
    ASSERT_EQ(yextvuc_kv_vsc_execute_data_in_command(&ctx), 0) << err.message;
    // 200 blocks become 128 + 72, the same split as with the initial chunk size.
    ASSERT_EQ(fake.chunks.size(), 2u);
    EXPECT_EQ(fake.chunks[0].blocks, 128u);
    EXPECT_EQ(fake.chunks[1].blocks, 72u);
}

TEST_F(VucDataIn, TheLogTellsTheAllocationAndItsRelease) {
    log_capture capture;
    log_level = LOG_DETAIL;
    fake.announce = 2;
    ASSERT_EQ(yextvuc_kv_vsc_execute_data_in_command(&ctx), 0);
    // Both expected lines are built while the buffer is still held, because the cleanup sets the
    // pointer to null and its address could not be printed afterwards. Two blocks make the 1024
    // bytes.
    char allocated[64];
    std::snprintf(allocated, sizeof allocated, "allocated 1024 bytes at %p\n",
                  static_cast<void*>(ctx.data));
    char freed[64];
    std::snprintf(freed, sizeof freed, "free 1024 bytes at %p\n", static_cast<void*>(ctx.data));
    yextvuc_kv_vsc_cleanup_data_in_command(&ctx);
    EXPECT_EQ(log_capture::lines(), (std::vector<std::string>{allocated, freed}));
    // A second release has nothing to free and says nothing.
    yextvuc_kv_vsc_cleanup_data_in_command(&ctx);
    EXPECT_EQ(log_capture::lines().size(), 2u);
}

// The drive's block count sizes the buffer: a count the channel cannot answer with
// is refused before anything is allocated, including those whose byte length would
// wrap 32 bits.
TEST_F(VucDataIn, BlockCountsBeyondTheChannelAreRefused) {
    // 0x10000 is the first count beyond the limit. In 32 bits, 0x800000 * 512 wraps to 0 and
    // 0x800001 * 512 to 512, so sizing the buffer from the wrapped product would make it far too
    // small for the chunks.
    const uint32_t counts[] = {0x10000, 0x800000, 0x800001, 0xFFFFFFFF};
    for (uint32_t count : counts) {
        SCOPED_TRACE(count);
        fake.announce = count;
        calloc_calls = 0;
        EXPECT_EQ(yextvuc_kv_vsc_execute_data_in_command(&ctx), 1);
        EXPECT_EQ(calloc_calls, 0u);
        EXPECT_TRUE(fake.chunks.empty());
        EXPECT_EQ(err.code, 1u);
        EXPECT_EQ(err.subcode, count);
        char message[96];
        std::snprintf(message, sizeof message,
                      "vsc answer of %u blocks exceeds the channel's 65535", count);
        EXPECT_STREQ(err.message, message);
        // Nothing was stored in the context, so the next count can be tried without a cleanup in
        // between.
        EXPECT_EQ(ctx.data, nullptr);
    }
    // The largest count the channel can describe is read.
    fake.announce = 0xFFFF;
    EXPECT_EQ(yextvuc_kv_vsc_execute_data_in_command(&ctx), 0) << err.message;
    // 65535 blocks are 33553920 bytes, which still fits 32 bits. They take 511 chunks of 128 and a
    // last one of 127, hence 512 chunks.
    EXPECT_EQ(ctx.data_len, 0xFFFFu * 512);
    EXPECT_EQ(fake.chunks.size(), 512u);
}

// Three failures in a row on one context: at the allocation, at the request and during the
// transfer. Each must leave the context without a buffer, or the next step would start from a
// stale pointer.
TEST_F(VucDataIn, FailuresLeaveNoBuffer) {
    // Out of memory.
    calloc_fails = true;
    fake.announce = 3;
    EXPECT_EQ(yextvuc_kv_vsc_execute_data_in_command(&ctx), 1);
    EXPECT_STREQ(err.message, "out of memory");
    EXPECT_EQ(err.code, 1u);
    EXPECT_EQ(ctx.data, nullptr);
    // The length is cleared along with the pointer, so the context never describes bytes it does
    // not have.
    EXPECT_EQ(ctx.data_len, 0u);
    EXPECT_TRUE(fake.chunks.empty());
    calloc_fails = false;

    // A refused request reads nothing and allocates nothing.
    fake.fail_send = true;
    // Reset because the failed allocation of the step before was counted too.
    calloc_calls = 0;
    EXPECT_EQ(yextvuc_kv_vsc_execute_data_in_command(&ctx), 1);
    EXPECT_STREQ(err.message, "refused");
    EXPECT_EQ(calloc_calls, 0u);
    EXPECT_TRUE(fake.chunks.empty());
    fake.fail_send = false;

    // A failed second chunk releases the buffer (ASan sees a leak otherwise) and
    // reports the transfer's own failure.
    fake.announce = 300;
    // Index 1 is the second of three chunks: the first has already been copied and the third must
    // not be asked for, so two are recorded.
    fake.fail_chunk = 1;
    EXPECT_EQ(yextvuc_kv_vsc_execute_data_in_command(&ctx), 1);
    EXPECT_STREQ(err.message, "transfer failed");
    // The code set by the transfer survives the release of the buffer; the cleanup must not
    // overwrite the error record.
    EXPECT_EQ(err.code, 6u);
    EXPECT_EQ(fake.chunks.size(), 2u);
    EXPECT_EQ(ctx.data, nullptr);
    EXPECT_EQ(ctx.data_len, 0u);
}

// The slots refuse, before anything is sent, what the commands that carry them cannot
// express or what the buffer they were handed cannot hold.
TEST(VucSlots, RefuseWhatTheirCommandsCannotCarry) {
    // Chooses which of the three operations a row calls.
    enum Slot { DataIn, DataOut, Response };
    struct Case {
        const char* name;
        uint32_t iface;
        uint16_t level;
        Slot slot;
        // What the context claims: blocks to transfer, size of the buffer in bytes, and offset of
        // the chunk. Most rows lie just past a limit: two blocks need 1024 bytes and get 1023, and
        // 0x1000000 is the first offset that does not fit 24 bits.
        uint32_t blocks, length, offset;
        // Code 1 marks a size or offset that does not fit, code 2 an operation the level does not
        // have. The subcode carries the number that caused the refusal: the blocks, the buffer
        // length, the offset or the level.
        uint32_t code, subcode;
        const char* message;
    } cases[] = {
        {"ATA chunk beyond the count register", WINDOWS_ATA, 4, DataIn, 256, 256 * 512, 0, 1, 256,
         "vsc data transfer of 256 blocks beyond the count register"},
        {"ATA chunk beyond its buffer", WINDOWS_ATA, 5, DataIn, 2, 1023, 0, 1, 2,
         "vsc data transfer of 2 blocks does not fit 1023 bytes"},
        {"ATA data-out beyond its buffer", WINDOWS_ATA, 5, DataOut, 1, 511, 0, 1, 1,
         "vsc data transfer of 1 blocks does not fit 511 bytes"},
        {"ATA data-out beyond the count register", WINDOWS_ATA, 5, DataOut, 300, 300 * 512, 0, 1,
         300, "vsc data transfer of 300 blocks beyond the count register"},
        {"level 4 has no data-out", WINDOWS_ATA, 4, DataOut, 1, 512, 0, 2, 4,
         "vsc data out not supported at level 4"},
        {"level 4 response into a short buffer", WINDOWS_ATA, 4, Response, 0, 100, 0, 1, 100,
         "vsc response needs 512 bytes, buffer holds 100"},
        {"level 5 response into a short buffer", WINDOWS_ATA, 5, Response, 0, 511, 0, 1, 511,
         "vsc response needs 512 bytes, buffer holds 511"},
        {"SCSI read beyond the 24-bit offset", WINDOWS_SCSI, 5, DataIn, 1, 512, 0x1000000, 1,
         0x1000000, "vsc buffer offset 16777216 beyond the buffer commands' reach"},
        {"SCSI write beyond the 24-bit offset", WINDOWS_SCSI, 5, DataOut, 1, 512, 0x1000000, 1,
         0x1000000, "vsc buffer offset 16777216 beyond the buffer commands' reach"},
        {"SCSI response beyond the page length", WINDOWS_SCSI, 5, Response, 0, 0x10000, 0, 1,
         0x10000, "vsc response of 65536 bytes beyond the diagnostic page's reach"},
    };
    // Holds the longest length in the table, 300 * 512 = 153600 bytes, so the lengths that the
    // rows claim are really there.
    std::vector<uint8_t> buffer(300 * 512);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        yadl_dev dev{};
        dev.iface = c.iface;
        error_record err{};
        yextvuc_kv_cmd_context ctx;
        ASSERT_EQ(yextvuc_kv_vsc_initialize_cmd(&err, &dev, c.level, &ctx), 0);
        // Set after the initialiser, which resets the data pointer and the buffer offset.
        ctx.data = buffer.data();
        ctx.data_len = c.length;
        ctx.block_count = c.blocks;
        ctx.buffer_offset = c.offset;
        // Taken from the context after initialisation, so a row tests the operation that its
        // interface and level really select.
        yextvuc_kv_op op = c.slot == DataIn    ? ctx.ops.data_in_chunk
                           : c.slot == DataOut ? ctx.ops.data_out_chunk
                                               : ctx.ops.read_response;
        // The device has no interface a command could reach: any command sent would
        // fail with another message.
        EXPECT_EQ(op(&ctx), 1);
        EXPECT_EQ(err.code, c.code);
        EXPECT_EQ(err.subcode, c.subcode);
        EXPECT_STREQ(err.message, c.message);
        EXPECT_STREQ(err.file, "yextvuc/kv/fill_and_execute");
    }
}

// The vendor identify is defined for ATA drives only; anything else is refused
// before a command could be built.
TEST(VucIdentify, OtherInterfacesAreNotSupported) {
    // One interface of each other kind, including none at all. The refusal depends on the
    // interface alone, since the output buffer is large enough for a full 512-byte answer.
    const uint32_t ifaces[] = {WINDOWS_SCSI, WINDOWS_NVME, IFACE_NONE};
    for (uint32_t iface : ifaces) {
        SCOPED_TRACE(iface);
        yadl_dev dev{};
        dev.iface = iface;
        error_record err{};
        uint8_t out[512];
        EXPECT_EQ(yextvuc_kv_vsc_execute_vsc_id(&err, &dev, out, sizeof out), 1);
        EXPECT_EQ(err.code, 2u);
        EXPECT_STREQ(err.message, "not supported on this interface");
        EXPECT_STREQ(err.file, "yextvuc/kv/fill_and_execute");
        // The refusal is reported under the name of the called function itself, not of a helper
        // further down.
        EXPECT_STREQ(err.function, "yextvuc_kv_vsc_execute_vsc_id");
    }
}

} // namespace

/*
 * Checks the NVMe command builders, the completion status check and the parsers of identify
 * controller data against literal values. Builder results are collected in a table and compared
 * dword by dword in one loop. The status test feeds made-up completions to the checker, and the
 * parser tests read a zeroed 4096-byte structure in which a few fields are filled in. Each test
 * sets up its own data and error records, so none depends on another having run.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "yextnvme/yextnvme.h"

namespace {

// Gives the builders a nonnull address that the test can look for in the finished command.
uint8_t buf[4096];

// One builder case: the filled command and the dwords, pointer, length and direction expected of
// it. Positional initialization ties the order of the fields to the one in the test.
struct NvmeExpect {
    const char* name;
    yadl_nvme_cmd cmd;
    uint32_t cdw0, nsid, cdw10, cdw11;
    void* data;
    uint32_t data_len, direction;
};

// Arguments share dword 10. Controller 5 goes into the upper half of an identify (50000h),
// selector 2 sits above feature 04h (204h), and the save flag is bit 31 (80000004h). A commit
// combines action << 3 with the slot, so action 1 and slot 2 give 0Ah. The boot partition flag is
// bit 31, so with action 3 the result is 80000018h. The download count is zero-based in dwords:
// 8192 / 4 - 1 = 2047.
TEST(YextnvmeBuilders, CommandDwords) {
    std::vector<NvmeExpect> cases;
    auto add = [&](const char* name, auto&& fill, uint32_t cdw0, uint32_t nsid, uint32_t cdw10,
                   uint32_t cdw11, void* data, uint32_t data_len, uint32_t direction) {
        NvmeExpect e{name, {}, cdw0, nsid, cdw10, cdw11, data, data_len, direction};
        // A nonzero fill, so that a field the builder forgets shows up as 5A5A5A5Ah rather than as
        // an innocent zero.
        std::memset(&e.cmd, 0x5A, sizeof e.cmd);
        fill(&e.cmd);
        cases.push_back(e);
    };
    add(
        "identify controller",
        [](yadl_nvme_cmd* c) { yextnvme_fill_identify(c, 0, 1, 0, buf, 4096); }, 0x06, 0, 1, 0, buf,
        4096, DIR_FROM_DEVICE);
    add(
        "identify namespace of controller 5",
        [](yadl_nvme_cmd* c) { yextnvme_fill_identify(c, 1, 0, 5, buf, 4096); }, 0x06, 1, 0x50000,
        0, buf, 4096, DIR_FROM_DEVICE);
    add(
        "get features APST current",
        [](yadl_nvme_cmd* c) { yextnvme_fill_get_features(c, 0x0C, 0, 0, buf, 256); }, 0x0A, 0,
        0x0C, 0, buf, 256, DIR_FROM_DEVICE);
    add(
        "get features saved, no buffer",
        [](yadl_nvme_cmd* c) { yextnvme_fill_get_features(c, 0x04, 0, 2, nullptr, 64); }, 0x0A, 0,
        0x204, 0, nullptr, 0, DIR_NONE);
    add(
        "set features save",
        [](yadl_nvme_cmd* c) { yextnvme_fill_set_features(c, 1, 0x04, 0, 0x155, nullptr, 0); },
        0x09, 0, 0x80000004u, 0x155, nullptr, 0, DIR_NONE);
    add(
        "set features APST off",
        [](yadl_nvme_cmd* c) { yextnvme_fill_set_features(c, 0, 0x0C, 0, 0, buf, 256); }, 0x09, 0,
        0x0C, 0, buf, 256, DIR_TO_DEVICE);
    add(
        "firmware image download",
        [](yadl_nvme_cmd* c) { yextnvme_fill_firmware_image_download(c, 2047, 4096, buf, 8192); },
        0x11, 0, 2047, 4096, buf, 8192, DIR_TO_DEVICE);
    add(
        "firmware commit slot 2 action 1",
        [](yadl_nvme_cmd* c) { yextnvme_fill_firmware_commit(c, 0, 1, 2); }, 0x10, 0, 0x0A, 0,
        nullptr, 0, DIR_NONE);
    add(
        "firmware commit boot partition, action 3",
        [](yadl_nvme_cmd* c) { yextnvme_fill_firmware_commit(c, 1, 3, 0); }, 0x10, 0, 0x80000018u,
        0, nullptr, 0, DIR_NONE);
    for (const auto& e : cases) {
        SCOPED_TRACE(e.name);
        const yadl_nvme_cmd& c = e.cmd;
        EXPECT_EQ(c.cdw0, e.cdw0);
        EXPECT_EQ(c.nsid, e.nsid);
        EXPECT_EQ(c.cdw10, e.cdw10);
        EXPECT_EQ(c.cdw11, e.cdw11);
        // No builder here uses these command dwords, and the completion dwords must start at zero
        // so that old contents can't pass for a device's answer.
        for (uint32_t v :
             {c.cdw12, c.cdw13, c.cdw14, c.cdw15, c.cpl_dw0, c.cpl_dw1, c.cpl_dw2, c.cpl_dw3})
            EXPECT_EQ(v, 0u);
        EXPECT_EQ(c.data, e.data);
        // A null buffer overrides the length: the case that passes 64 bytes without a buffer
        // expects length 0 and no direction.
        EXPECT_EQ(c.data_len, e.data_len);
        EXPECT_EQ(c.direction, e.direction);
        EXPECT_EQ(c.timeout_ms, 30000u);
        EXPECT_EQ(c.queue, 0u);
    }
}

// Bit 0 of the status field is the phase tag, bits 1-8 are the status code and bits 9-11 its type.
// The subcode is the field shifted right by one and cut to 11 bits: 0213h gives 109h, type 1 and
// code 9. For 8004h the shift leaves 4002h and the cut drops Do Not Retry, giving 002h.
TEST(YextnvmeErrors, StatusDecodedByFields) {
    struct Case {
        uint16_t status_field;
        int rc;
        uint32_t subcode;
        const char* message;
    } cases[] = {
        {0x0000, 0, 0, nullptr},
        {0x0001, 0, 0, nullptr}, // phase tag only
        {0xC001, 0, 0, nullptr}, // Do Not Retry and More are not errors by themselves
        {0x0213, 1, 0x109, "device error detected, sct 1h, sc 9h"},
        {0x0214, 1, 0x10A, "device error detected, sct 1h, sc ah"},
        {0x8004, 1, 0x002, "device error detected, sct 0h, sc 2h"},
        {0x0E00, 1, 0x700, "device error detected, sct 7h, sc 0h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status_field);
        yadl_nvme_cmd cmd{};
        // The status is the upper half of the dword. The lower half, the command identifier, is
        // all ones to show that it does not leak into the result.
        cmd.cpl_dw3 = (static_cast<uint32_t>(c.status_field) << 16) | 0xFFFF;
        error_record err{};
        // A leftover error that success must clear to 0 and a device error must replace.
        err.code = ERROR_CODE_NO_INTERFACE;
        EXPECT_EQ(yextnvme_check_error(&err, &cmd), c.rc);
        if (c.rc) {
            EXPECT_EQ(err.code, ERROR_CODE_DEVICE);
            EXPECT_EQ(err.subcode, c.subcode);
            EXPECT_STREQ(err.message, c.message);
            EXPECT_STREQ(err.file, "yextnvme/errors");
            EXPECT_STREQ(err.function, "yextnvme_check_error");
        } else {
            EXPECT_EQ(err.code, 0u);
        }
    }
}

void put_text(uint8_t* id, int offset, const char* text, int width) {
    // Blanks first, then the text without its terminator, so the field stays padded to its full
    // width. The text must not be longer than the width, or it would run into the next field.
    // Unlike ATA strings, the bytes stay in order.
    std::memset(id + offset, ' ', width);
    std::memcpy(id + offset, text, std::strlen(text));
}

// The serial fills bytes 4-23, the model 24-63 and the firmware revision 64-71, with no gap
// between them, so a parser that read past its field would pick up text from the next.
TEST(YextnvmeParsers, IdentifyController) {
    uint8_t id[4096] = {};
    put_text(id, 4, "KVN0000000042", 20);
    put_text(id, 24, "KORVALE KV-N800 960GB", 40);
    put_text(id, 64, "KN12A3", 8);
    // Bit 0 is the read-only flag of slot 1 and bits 1-3 are the slot count: 07h is 0111b, so the
    // flag is 1 and the count 3.
    id[260] = 0x07; // slot 1 read-only, 3 slots
    id[265] = 0x01;
    id[319] = 0x10;
    error_record err{};
    char text[41];
    ASSERT_EQ(yextnvme_identify_controller_parse_serial(&err, text, sizeof text, id, 4096), 0);
    EXPECT_STREQ(text, "KVN0000000042");
    ASSERT_EQ(yextnvme_identify_controller_parse_model(&err, text, sizeof text, id, 4096), 0);
    EXPECT_STREQ(text, "KORVALE KV-N800 960GB");
    ASSERT_EQ(
        yextnvme_identify_controller_parse_firmware_revision(&err, text, sizeof text, id, 4096), 0);
    EXPECT_STREQ(text, "KN12A3");
    uint8_t v = 0;
    ASSERT_EQ(yextnvme_identify_controller_parse_firmware_update_granularity(&err, &v, id, 340), 0);
    EXPECT_EQ(v, 0x10);
    ASSERT_EQ(yextnvme_identify_controller_parse_slot1_read_only(&err, &v, id, 4096), 0);
    EXPECT_EQ(v, 1);
    ASSERT_EQ(yextnvme_identify_controller_parse_slot_count(&err, &v, id, 4096), 0);
    EXPECT_EQ(v, 3);
    ASSERT_EQ(yextnvme_identify_controller_parse_apst_support(&err, &v, id, 4096), 0);
    EXPECT_EQ(v, 1);

    // An all-blank field is valid: the call succeeds and trimming leaves an empty string.
    put_text(id, 64, "", 8); // eight blanks
    ASSERT_EQ(
        yextnvme_identify_controller_parse_firmware_revision(&err, text, sizeof text, id, 4096), 0);
    EXPECT_STREQ(text, "");
    // 1110b turns both results around: the flag is 0 and the count takes its largest value, 7. A
    // parser that failed to shift out the flag would return 14.
    id[260] = 0x0E;
    ASSERT_EQ(yextnvme_identify_controller_parse_slot_count(&err, &v, id, 4096), 0);
    EXPECT_EQ(v, 7);
    ASSERT_EQ(yextnvme_identify_controller_parse_slot1_read_only(&err, &v, id, 4096), 0);
    EXPECT_EQ(v, 0);
}

// The parsers of single bytes report a shared helper, "parseb", as the function and name the
// offset in the message. Byte 265 needs a length of at least 266, so 265 is refused.
TEST(YextnvmeParsers, TooShortBuffers) {
    uint8_t id[4096] = {};
    char text[41];
    uint8_t v;
    struct Case {
        const char* function;
        int rc;
        const char* message;
    };
    // One record per row, because all the calls run while the table is being built and a shared
    // record would keep just the last error.
    error_record e[7] = {};
    // Must come before the table, whose initializers already run the text parsers.
    std::strcpy(text, "stale");
    Case cases[] = {
        {"yextnvme_identify_controller_parse_serial",
         yextnvme_identify_controller_parse_serial(&e[0], text, sizeof text, id, 23),
         "buffer not large enough to parse nvme controller serial\n"},
        {"yextnvme_identify_controller_parse_model",
         yextnvme_identify_controller_parse_model(&e[1], text, sizeof text, id, 63),
         "buffer not large enough to parse nvme controller model\n"},
        {"yextnvme_identify_controller_parse_firmware_revision",
         yextnvme_identify_controller_parse_firmware_revision(&e[2], text, sizeof text, id, 71),
         "buffer not large enough to parse nvme controller firmware\n"},
        {"yextnvme_identify_controller_parse_firmware_update_granularity",
         yextnvme_identify_controller_parse_firmware_update_granularity(&e[3], &v, id, 339),
         "buffer not large enough to parse nvme controller fwug\n"},
        {"parseb", yextnvme_identify_controller_parse_apst_support(&e[4], &v, id, 265),
         "buffer not large enough to parse byte at offset 265 (autonomous power state transition "
         "attributes)"},
        {"parseb", yextnvme_identify_controller_parse_slot1_read_only(&e[5], &v, id, 260),
         "buffer not large enough to parse byte at offset 260 (firmware updates)"},
        {"parseb", yextnvme_identify_controller_parse_slot_count(&e[6], &v, id, 100),
         "buffer not large enough to parse byte at offset 260 (firmware updates)"},
    };
    // The bound has to match both the number of rows and the number of error records.
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(cases[i].function);
        EXPECT_EQ(cases[i].rc, 1);
        EXPECT_EQ(e[i].code, ERROR_CODE_GENERAL);
        EXPECT_STREQ(e[i].file, "yextnvme/parse");
        EXPECT_STREQ(e[i].function, cases[i].function);
        EXPECT_STREQ(e[i].message, cases[i].message);
    }
    // Looked at once, after the loop: failed text parsers must leave an empty string, not the old
    // contents.
    EXPECT_STREQ(text, "");
}

} // namespace

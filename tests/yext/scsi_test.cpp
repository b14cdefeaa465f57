#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "yextscsi/yextscsi.h"

namespace {

uint8_t buf[8192];

// One builder case: the filled command and the CDB bytes, data length, direction and sense length
// it must have. The CDB is given without padding, so its size is also the expected CDB length.
struct ScsiExpect {
    const char* name;
    yadl_scsi_cmd cmd;
    std::vector<uint8_t> cdb;
    uint32_t data_len, direction, sense_len;
};

TEST(YextscsiBuilders, Cdbs) {
    std::vector<ScsiExpect> cases;
    auto add = [&](const char* name, auto&& fill, std::vector<uint8_t> cdb, uint32_t data_len,
                   uint32_t direction, uint32_t sense_len) {
        ScsiExpect e{name, {}, std::move(cdb), data_len, direction, sense_len};
        std::memset(&e.cmd, 0x3C, sizeof e.cmd);
        fill(&e.cmd);
        cases.push_back(std::move(e));
    };
    add(
        "standard inquiry 4096",
        [](yadl_scsi_cmd* c) { yextscsi_fill_inquiry(c, 0, 0x80, buf, 4096); },
        {0x12, 0x00, 0x00, 0x10, 0x00, 0x00}, 4096, DIR_FROM_DEVICE, 32);
    add(
        "vpd 80", [](yadl_scsi_cmd* c) { yextscsi_fill_inquiry(c, 1, 0x80, buf, 255); },
        {0x12, 0x01, 0x80, 0x00, 0xFF, 0x00}, 255, DIR_FROM_DEVICE, 32);
    add(
        "read buffer",
        [](yadl_scsi_cmd* c) {
            yextscsi_fill_read_buffer(c, 0x5, 0x01, 0x07, 0x123456, buf, 0x2000);
        },
        {0x3C, 0xA1, 0x07, 0x12, 0x34, 0x56, 0x00, 0x20, 0x00, 0x00}, 0x2000, DIR_FROM_DEVICE, 0);
    add(
        "receive diagnostic results",
        [](yadl_scsi_cmd* c) { yextscsi_fill_receive_diagnostic_results(c, 1, 0x3F, buf, 0x0102); },
        {0x1C, 0x01, 0x3F, 0x01, 0x02, 0x00}, 0x0102, DIR_FROM_DEVICE, 32);
    add(
        "receive diagnostic without PCV",
        [](yadl_scsi_cmd* c) { yextscsi_fill_receive_diagnostic_results(c, 0, 0x3F, buf, 8); },
        {0x1C, 0x00, 0x00, 0x00, 0x08, 0x00}, 8, DIR_FROM_DEVICE, 32);
    add(
        "send diagnostic",
        [](yadl_scsi_cmd* c) { yextscsi_fill_send_diagnostic(c, 0x6, 1, 1, 1, 1, buf, 0x0200); },
        {0x1D, 0xD7, 0x00, 0x02, 0x00, 0x00}, 0x0200, DIR_TO_DEVICE, 32);
    add(
        "write buffer chunk",
        [](yadl_scsi_cmd* c) {
            yextscsi_fill_write_buffer(c, 0x0E, 0x2000, 0x012345, buf, 0x2000);
        },
        {0x3B, 0x0E, 0x00, 0x01, 0x23, 0x45, 0x00, 0x20, 0x00, 0x00}, 0x2000, DIR_TO_DEVICE, 32);
    add(
        "write buffer activation",
        [](yadl_scsi_cmd* c) { yextscsi_fill_write_buffer(c, 0x0F, 0, 0, nullptr, 0); },
        {0x3B, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0}, 0, DIR_TO_DEVICE, 32);
    add(
        "write buffer, download microcode and save",
        [](yadl_scsi_cmd* c) { yextscsi_fill_write_buffer(c, 0x05, 0x200, 0, buf, 0x200); },
        {0x3B, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00}, 0x200, DIR_TO_DEVICE, 32);
    add(
        "write buffer, vendor channel's data mode asks for no sense",
        [](yadl_scsi_cmd* c) { yextscsi_fill_write_buffer(c, 0x01, 0x200, 0, buf, 0x200); },
        {0x3B, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00}, 0x200, DIR_TO_DEVICE, 0);
    add(
        "write buffer cuts wide values to the field",
        [](yadl_scsi_cmd* c) {
            yextscsi_fill_write_buffer(c, 0x21, 0x1000000, 0x1ABCDEF, buf, 16);
        },
        {0x3B, 0x01, 0x00, 0xAB, 0xCD, 0xEF, 0x00, 0x00, 0x00, 0x00}, 16, DIR_TO_DEVICE, 0);
    for (const auto& e : cases) {
        SCOPED_TRACE(e.name);
        const yadl_scsi_cmd& c = e.cmd;
        ASSERT_EQ(c.cdb_len, e.cdb.size());
        std::vector<uint8_t> cdb(c.cdb, c.cdb + 16);
        std::vector<uint8_t> want = e.cdb;
        want.resize(16, 0);
        EXPECT_EQ(cdb, want);
        EXPECT_EQ(c.data_len, e.data_len);
        EXPECT_EQ(c.direction, e.direction);
        EXPECT_EQ(c.sense_len, e.sense_len);
        EXPECT_EQ(c.timeout_ms, 30000u);
        EXPECT_EQ(c.transferred, 0u);
        EXPECT_EQ(c.scsi_status, 0);
    }
}

// Makes a finished command from a status and a list of sense index and value pairs. Byte 2 of the
// CDB can be set because the checker looks there for the flag that asks for ATA registers.
yadl_scsi_cmd completed(uint8_t status, std::initializer_list<std::pair<int, uint8_t>> sense,
                        uint8_t opcode = 0x12, uint8_t cdb2 = 0) {
    yadl_scsi_cmd c{};
    c.cdb[0] = opcode;
    c.cdb[2] = cdb2;
    // 16 for opcode 85h, the ATA pass-through; other opcodes get 6, since their CDB is not what
    // these cases are about.
    c.cdb_len = opcode == 0x85 ? 16 : 6;
    c.scsi_status = status;
    c.sense_len = 32;
    // Bytes not listed stay 0, so a case without pairs stands for a check condition with no sense
    // data.
    for (auto [i, v] : sense)
        c.sense[i] = v;
    return c;
}

// Status 2 leads to the sense data. Fixed format has the key in the low half of byte 2 and the
// codes in bytes 12 and 13; descriptor format has them in bytes 1, 2 and 3. The top bit of the
// response code is ignored, so F0h is read like 70h, and key byte 83h gives 03. Other nonzero
// statuses are device errors with the status as subcode.
TEST(YextscsiErrors, StatusAndSense) {
    // In the ATA rows a descriptor starts at sense byte 8, with the error register at byte 11 and
    // the status at byte 21. When opcode 85h comes with 20h in CDB byte 2, those registers decide:
    // ATA status 50h means success although the SCSI status is 2, and 51h with error 04h gives
    // 5104h. Without that bit the same opcode is judged by its sense key and codes.
    struct Case {
        const char* name;
        yadl_scsi_cmd cmd;
        int rc;
        uint32_t code, subcode;
        const char* function;
        const char* message;
    } cases[] = {
        {"good", completed(0, {}), 0, 0, 0, nullptr, nullptr},
        {"busy", completed(0x08, {}), 1, ERROR_CODE_DEVICE, 8, "yextscsi_check_error",
         "device error detected, scsi status 8h"},
        {"fixed sense", completed(2, {{0, 0x70}, {2, 0x05}, {12, 0x24}, {13, 0x00}}), 1,
         ERROR_CODE_GENERAL, 0, "yextscsi_check_error",
         "SCSI Error: Status: 2H Sense Code: 05/24/00H\n"},
        {"fixed sense with VALID (F0h)",
         completed(2, {{0, 0xF0}, {2, 0x83}, {12, 0x26}, {13, 0x02}}), 1, ERROR_CODE_GENERAL, 0,
         "yextscsi_check_error", "SCSI Error: Status: 2H Sense Code: 03/26/02H\n"},
        {"descriptor sense", completed(2, {{0, 0x72}, {1, 0x0B}, {2, 0x47}, {3, 0x03}}), 1,
         ERROR_CODE_GENERAL, 0, "yextscsi_check_error",
         "SCSI Error: Status: 2H Sense Code: 0B/47/03H\n"},
        {"no sense requested", completed(2, {}, 0x3B), 1, ERROR_CODE_GENERAL, 0,
         "yextscsi_check_error", "SCSI Error: Status: 2H Sense Code: 00/00/00H\n"},
        {"ATA registers back, status 50h",
         completed(2,
                   {{0, 0x72},
                    {1, 0x01},
                    {2, 0x00},
                    {3, 0x1D},
                    {7, 14},
                    {8, 0x09},
                    {9, 0x0C},
                    {21, 0x50}},
                   0x85, 0x20),
         0, 0, 0, nullptr, nullptr},
        {"ATA registers back, ERR",
         completed(2,
                   {{0, 0x72},
                    {1, 0x01},
                    {2, 0x00},
                    {3, 0x1D},
                    {7, 14},
                    {8, 0x09},
                    {9, 0x0C},
                    {11, 0x04},
                    {21, 0x51}},
                   0x85, 0x20),
         1, ERROR_CODE_DEVICE, 0x5104, "ata_check_error",
         "device error detected, status 51h, error 4h"},
        {"ATA pass-through without CK_COND decodes sense",
         completed(2, {{0, 0x70}, {2, 0x0B}, {12, 0x00}, {13, 0x00}}, 0x85, 0x00), 1,
         ERROR_CODE_GENERAL, 0, "yextscsi_check_error",
         "SCSI Error: Status: 2H Sense Code: 0B/00/00H\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        error_record err{};
        // A leftover that must not survive: the good rows expect 0 here, the others their own
        // code.
        err.code = ERROR_CODE_OS;
        EXPECT_EQ(yextscsi_check_error(&err, &c.cmd), c.rc);
        EXPECT_EQ(err.code, c.code);
        if (c.rc) {
            EXPECT_EQ(err.subcode, c.subcode);
            // The same file name is expected for ATA errors, although the function name is then a
            // different one.
            EXPECT_STREQ(err.file, "yextscsi/errors");
            EXPECT_STREQ(err.function, c.function);
            EXPECT_STREQ(err.message, c.message);
        }
    }
}

// The product name fills bytes 16-31 and the revision 32-35, so lengths of 31 and 35 each miss the
// last byte, while 36 is just enough for both.
TEST(YextscsiParsers, InquiryFields) {
    uint8_t inq[36];
    // Blanks everywhere: the 14-character name leaves two at the end of its field, which the
    // parser has to trim.
    std::memset(inq, ' ', sizeof inq);
    std::memcpy(inq + 8, "KORVALE ", 8);
    std::memcpy(inq + 16, "KV-S1200 1.2TB", 14);
    std::memcpy(inq + 32, "KS03", 4);
    error_record err{};
    char text[41];
    ASSERT_EQ(yextscsi_inquiry_parse_product_identification(&err, text, sizeof text, inq, 36), 0);
    EXPECT_STREQ(text, "KV-S1200 1.2TB");
    ASSERT_EQ(yextscsi_inquiry_parse_product_revision(&err, text, sizeof text, inq, 36), 0);
    EXPECT_STREQ(text, "KS03");
    EXPECT_EQ(yextscsi_inquiry_parse_product_identification(&err, text, sizeof text, inq, 31), 1);
    EXPECT_STREQ(err.message,
                 "buffer not large enough to parse scsi inquiry product identification");
    EXPECT_STREQ(err.function, "yextscsi_inquiry_parse_product_identification");
    EXPECT_STREQ(err.file, "yextscsi/parse");
    EXPECT_EQ(yextscsi_inquiry_parse_product_revision(&err, text, sizeof text, inq, 35), 1);
    EXPECT_STREQ(err.message, "buffer not large enough to parse scsi inquiry product revision");
}

// Returns the serial, or the message behind "error: ", so one comparison tells an empty serial
// from a failure. The destination size may be at most 64, the size of the local array.
std::string vpd80(std::vector<uint8_t> page, uint32_t dst_size = 41, int* rc_out = nullptr) {
    error_record err{};
    char text[64];
    // Filled with a visible letter, so that a missing or misplaced terminator changes the returned
    // string.
    std::memset(text, 'z', sizeof text);
    int rc = yextscsi_inquiry_vpd80_parse_serial(&err, text, dst_size, page.data(),
                                                 static_cast<uint32_t>(page.size()));
    if (rc_out)
        *rc_out = rc;
    if (rc)
        return std::string("error: ") + err.message;
    return text;
}

// The length in the header, the text and the real size of the buffer are independent, so a page
// can claim more or less than it holds. The total must be at least 4: the header is written
// without a check, and total - 4 is unsigned and would wrap around.
std::vector<uint8_t> page(uint16_t len, const char* serial, size_t total) {
    std::vector<uint8_t> p(total, 0);
    p[1] = 0x80;
    // The page length is big-endian and does not count the four header bytes.
    p[2] = static_cast<uint8_t>(len >> 8);
    p[3] = static_cast<uint8_t>(len);
    std::memcpy(p.data() + 4, serial, std::min(std::strlen(serial), total - 4));
    return p;
}

// The first serial has two leading blanks, which are removed. In the 20-byte page with length 0
// the call succeeds with an empty serial, unlike the bare header at the end, which is an error.
TEST(YextscsiParsers, UnitSerialNumber) {
    EXPECT_EQ(vpd80(page(12, "  SAS0000123", 16)), "SAS0000123");
    // A page that claims more than the buffer holds is read only as far as it goes.
    EXPECT_EQ(vpd80(page(40, "ABCDEFGHIJKLMNOP", 20)), "ABCDEFGHIJKLMNOP");
    // Length 0 but the field filled: the first 16 bytes are read anyway.
    EXPECT_EQ(vpd80(page(0, "KVSERIAL00000007XYZ", 24)), "KVSERIAL00000007");
    // ... but only from a buffer of at least 21 bytes.
    EXPECT_EQ(vpd80(page(0, "KVSERIAL0000000", 20)), "");
    // Five bytes hold four characters and the terminator; the serial is cut without an error.
    EXPECT_EQ(vpd80(page(8, "ABCDEFGH", 12), 5), "ABCD");
    EXPECT_EQ(vpd80(page(8, "ABCDEFGH", 12), 1), "");
    int rc = 0;
    // Four bytes are the header alone, with no room for a serial.
    EXPECT_EQ(vpd80(page(0, "", 4), 41, &rc),
              "error: buffer not large enough to parse scsi inquiry vpd 80 serial");
    EXPECT_EQ(rc, 1);
}

} // namespace

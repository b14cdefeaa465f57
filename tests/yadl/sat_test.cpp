// ATA commands inside ATA PASS-THROUGH (16): the CDB byte for byte, and the ATA
// registers read back from hand-made sense data.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "support/log_capture.h"
#include "yadl/yadl_sat.h"

namespace {

using Cdb = std::array<uint8_t, 16>;

// One row of the encoder table: the values copied into a yadl_ata_cmd and the 16 CDB bytes they
// must give. The rows are initialised by position, so a field added or moved here shifts every row
// below.
struct EncodeCase {
    const char* name;
    uint8_t protocol, extend, t_length;
    uint32_t xfer_type;
    uint16_t feature, count;
    uint64_t lba;
    uint8_t device, command;
    uint32_t direction, check_condition;
    Cdb cdb;
};

// Byte 1 is the protocol shifted left by one, with extend in bit 0: protocol 4 gives 0x08, and
// 0x09 with extend. Byte 2 for the plain IDENTIFY is direction 0x08 + BYT_BLOK 0x04 + t_length 2 =
// 0x0E; CK_COND adds 0x20, giving 0x2E. In the last row, protocol 0x13 keeps its low four bits (3,
// so 0x06), t_length 7 becomes 3, and the LBA bits above 47 vanish. Extend 2 and check_condition 2
// both count as 0, since their lowest bit is clear.
TEST(SatEncode, CdbByteForByte) {
    // Expected CDBs written from the SAT layout of ATA PASS-THROUGH (16).
    // clang-format off
    const EncodeCase cases[] = {
        {"identify device", 4, 0, 2, 1, 0, 1, 0, 0, 0xEC, DIR_FROM_DEVICE, 0,
         {0x85, 0x08, 0x0E, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0xEC, 0}},
        {"identify device with CK_COND", 4, 0, 2, 1, 0, 1, 0, 0, 0xEC, DIR_FROM_DEVICE, 1,
         {0x85, 0x08, 0x2E, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0xEC, 0}},
        {"48-bit read log, every register", 4, 1, 2, 2, 0x1234, 0xABCD, 0x123456789ABCull, 0xE0,
         0x2F, DIR_FROM_DEVICE, 0,
         {0x85, 0x09, 0x0E, 0x12, 0x34, 0xAB, 0xCD, 0x56, 0xBC, 0x34, 0x9A, 0x12, 0x78, 0xE0, 0x2F,
          0}},
        {"download microcode to the device", 5, 0, 2, 1, 0x0E, 0x2C, 0x000501, 0, 0x92,
         DIR_TO_DEVICE, 0,
         {0x85, 0x0A, 0x06, 0, 0x0E, 0, 0x2C, 0, 0x01, 0, 0x05, 0, 0x00, 0, 0x92, 0}},
        {"non-data", 3, 0, 0, 0, 0x0F, 0, 0, 0, 0x92, DIR_NONE, 0,
         {0x85, 0x06, 0x00, 0, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x92, 0}},
        {"byte counts carry no BYT_BLOK", 4, 0, 2, 3, 0xD5, 1, 0xC24FC0, 0, 0xB0, DIR_FROM_DEVICE,
         0, {0x85, 0x08, 0x0A, 0, 0xD5, 0, 0x01, 0, 0xC0, 0, 0x4F, 0, 0xC2, 0, 0xB0, 0}},
        {"fields cut to their widths", 0x13, 0x02, 0x07, 0, 0, 0, 0xFFFF000000000000ull, 0, 0xEC,
         DIR_FROM_DEVICE, 2, {0x85, 0x06, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xEC, 0}},
    };
    // clang-format on
    uint8_t data[512];
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        yadl_ata_cmd ata{};
        ata.protocol = c.protocol;
        ata.extend = c.extend;
        ata.t_length = c.t_length;
        ata.xfer_type = c.xfer_type;
        ata.feature = c.feature;
        ata.count = c.count;
        ata.lba = c.lba;
        ata.device = c.device;
        ata.command = c.command;
        ata.direction = c.direction;
        ata.check_condition = c.check_condition;
        ata.data = data;
        ata.data_len = sizeof data;
        ata.timeout_ms = 12345;
        yadl_scsi_cmd scsi;
        std::memset(&scsi, 0xA5, sizeof scsi); // the builder must clear what it does not set
        yadl_ata_cmd_to_sat(&scsi, &ata);
        // std::to_array turns the C array into a std::array, so the comparison covers the contents
        // and not two addresses.
        EXPECT_EQ(Cdb(std::to_array(scsi.cdb)), c.cdb);
        EXPECT_EQ(scsi.cdb_len, 16u);
        EXPECT_EQ(scsi.data, static_cast<void*>(data));
        EXPECT_EQ(scsi.data_len, sizeof data);
        EXPECT_EQ(scsi.direction, c.direction);
        EXPECT_EQ(scsi.timeout_ms, 12345u);
        // The caller gives no sense length; the builder itself asks for the whole 32-byte sense
        // field.
        EXPECT_EQ(scsi.sense_len, 32u);
        // These result fields held the 0xA5 filling before the call, so zeros here prove that the
        // builder cleared them and did not merely leave them alone.
        EXPECT_EQ(scsi.transferred, 0u);
        EXPECT_EQ(scsi.scsi_status, 0);
        EXPECT_EQ(std::to_array(scsi.sense), (std::array<uint8_t, 32>{}));
    }
}

TEST(SatEncode, CkCondIsBitFiveOfByteTwo) {
    // 0x2E and 0x0E are byte 2 of the two IDENTIFY rows above. 0xDF has every bit set except bit
    // 5, so a test against a wrong or wider mask fails on it.
    const std::pair<uint8_t, bool> cases[] = {
        {0x20, true}, {0x2E, true}, {0x0E, false}, {0xDF, false}, {0x00, false}};
    for (const auto& [b2, expected] : cases) {
        yadl_scsi_cmd scsi{};
        scsi.cdb[0] = 0x85;
        scsi.cdb[2] = b2;
        // int{b2} makes the failure message show a number; a uint8_t would be streamed as a
        // character.
        EXPECT_EQ(yadl_scsi_cmd_ck_cond(&scsi), expected) << int{b2};
    }
}

// The ATA registers that decoding may change, used both for the state before the call and for the
// state expected after it.
struct Regs {
    uint8_t status, error;
    uint16_t count;
    uint64_t lba;
    uint8_t device;
};

// One row of the decoder table. The sense data is given sparsely as offset and byte, and `before`
// allows a row to tell a register left untouched from one set to zero.
struct DecodeCase {
    const char* name;
    uint8_t scsi_status;
    uint32_t sense_len;
    std::vector<std::pair<int, uint8_t>> sense; // offset, byte; all others 0
    Regs before;
    Regs after;
};

// The ATA Status Return descriptor (09h, 0Ch) at `off`, with LBA bytes from the least
// significant up 11h, 22h, 33h, 44h, 55h, 66h placed where SAT puts them.
std::vector<std::pair<int, uint8_t>> ata_descriptor(int off, uint8_t error, uint8_t device,
                                                    uint8_t status) {
    // The LBA bytes are interleaved: offset 6 holds bits 31:24 (44h) and offset 7 bits 7:0 (11h),
    // then 39:32 and 15:8, then 47:40 and 23:16. The count is 0x1234, high byte first. Offset 2 is
    // not listed and stays 0, yet the rows expect all 48 LBA bits.
    return {{off, 0x09},       {off + 1, 0x0C},  {off + 3, error}, {off + 4, 0x12},
            {off + 5, 0x34},   {off + 6, 0x44},  {off + 7, 0x11},  {off + 8, 0x55},
            {off + 9, 0x22},   {off + 10, 0x66}, {off + 11, 0x33}, {off + 12, device},
            {off + 13, status}};
}

std::vector<std::pair<int, uint8_t>>
join(std::initializer_list<std::vector<std::pair<int, uint8_t>>> parts) {
    // The order of the parts is kept, so if two parts name the same offset, the later byte wins
    // when the test writes them into the sense field.
    std::vector<std::pair<int, uint8_t>> all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

constexpr Regs kZero{0, 0, 0, 0, 0};
// Non-zero values in status, count, LBA and device, so that a decoder which clears them is caught
// where kZero would hide it.
constexpr Regs kPreset{0x50, 0x00, 0x0005, 0x0007, 0x40};
constexpr uint64_t kDescriptorLba = 0x665544332211ull;

// clang-format off
std::vector<DecodeCase> decode_cases() {
    // In the fallback rows status becomes FFh, error the SCSI status, count the sense key and LBA
    // the ASC and ASCQ: 47h/03h gives 0x4703. The device register keeps its old value. With just 7
    // sense bytes, count and LBA also stay as they were. In the walk rows the next descriptor
    // starts at offset + 2 + length: 8 + 2 + 6 = 16 is found, while 8 + 2 + 10 = 20 would need
    // bytes up to 33 and is refused. An additional length of 8 ends the walk at byte 16.
    return {
        {"good status, zero sense: untouched", 0, 32, {}, kPreset, kPreset},
        {"fixed, VALID set: bytes 3 to 6 are count, device, status, error", 2, 32,
         {{0, 0xF0}, {2, 0x01}, {3, 0x01}, {4, 0x40}, {5, 0x50}, {6, 0x00}, {9, 0x12}, {10, 0x34},
          {11, 0x56}, {12, 0x00}, {13, 0x1D}},
         kZero, {0x50, 0x00, 0x01, 0x123456, 0x40}},
        {"fixed deferred (71h), VALID set", 2, 32,
         {{0, 0xF1}, {2, 0x01}, {3, 0x02}, {4, 0xE0}, {5, 0x51}, {6, 0x04}, {13, 0x1D}}, kZero,
         {0x51, 0x04, 0x02, 0, 0xE0}},
        {"fixed, VALID clear: the older layout", 2, 32,
         {{0, 0x70}, {2, 0x01}, {8, 0x04}, {9, 0x51}, {10, 0xA0}, {11, 0x07}, {12, 0x00}, {13, 0x1D},
          {14, 0x9A}},
         kZero, {0x51, 0x04, 0x07, 0x9A1D0000ull, 0xA0}},
        {"fixed, VALID clear, key 5 21h/04h", 2, 32,
         {{0, 0x70}, {2, 0x05}, {8, 0x04}, {9, 0x51}, {10, 0xA0}, {11, 0x03}, {12, 0x21}, {13, 0x04},
          {14, 0x9A}},
         kZero, {0x51, 0x04, 0x03, 0x9A040021ull, 0xA0}},
        {"descriptor at byte 8", 2, 32,
         join({{{0, 0x72}, {1, 0x01}, {2, 0x00}, {3, 0x1D}, {7, 0x0E}}, ata_descriptor(8, 0x04, 0xE0, 0x51)}),
         kZero, {0x51, 0x04, 0x1234, kDescriptorLba, 0xE0}},
        {"descriptor after another one, found by the walk", 2, 32,
         join({{{0, 0x72}, {1, 0x01}, {3, 0x1D}, {7, 0x16}, {8, 0x02}, {9, 0x06}},
               ata_descriptor(16, 0x00, 0x40, 0x50)}),
         kZero, {0x50, 0x00, 0x1234, kDescriptorLba, 0x40}},
        {"descriptor, key 5 21h/04h, good status", 0, 32,
         join({{{0, 0x72}, {1, 0x05}, {2, 0x21}, {3, 0x04}, {7, 0x0E}}, ata_descriptor(8, 0x10, 0x00, 0x51)}),
         kZero, {0x51, 0x10, 0x1234, kDescriptorLba, 0x00}},
        {"descriptor running past the 32 bytes is not used", 2, 32,
         join({{{0, 0x72}, {1, 0x01}, {3, 0x1D}, {7, 0x18}, {8, 0x02}, {9, 0x0A}},
               {{20, 0x09}, {21, 0x0C}, {23, 0x04}, {31, 0x77}}}),
         kZero, {0xFF, 0x02, 0x01, 0x001D, 0x00}},
        {"descriptor length taking the walk far past the sense bytes", 2, 32,
         {{0, 0x72}, {1, 0x01}, {3, 0x1D}, {7, 0xFF}, {8, 0x02}, {9, 0xFF}}, kZero,
         {0xFF, 0x02, 0x01, 0x001D, 0x00}},
        {"no ATA descriptor within the additional length", 2, 32,
         join({{{0, 0x72}, {1, 0x01}, {3, 0x1D}, {7, 0x08}, {8, 0x02}, {9, 0x06}},
               ata_descriptor(16, 0x04, 0xE0, 0x51)}),
         kZero, {0xFF, 0x02, 0x01, 0x001D, 0x00}},
        {"aborted command: fallback", 2, 32, {{0, 0x70}, {2, 0x0B}, {12, 0x47}, {13, 0x03}}, kPreset,
         {0xFF, 0x02, 0x0B, 0x4703, 0x40}},
        {"other ASC/ASCQ with key 1: fallback", 2, 32,
         {{0, 0xF0}, {2, 0x01}, {3, 0x01}, {5, 0x50}, {12, 0x00}, {13, 0x1E}}, kZero,
         {0xFF, 0x02, 0x01, 0x001E, 0x00}},
        {"unknown response code: fallback without sense fields", 2, 32, {{0, 0x00}, {2, 0x01}, {13, 0x1D}},
         kPreset, {0xFF, 0x02, 0x00, 0x0000, 0x40}},
        {"BUSY without sense data", 8, 0, {}, kZero, {0xFF, 0x08, 0x00, 0x0000, 0x00}},
        {"short sense with CHECK CONDITION", 2, 7, {{0, 0x70}, {2, 0x01}, {13, 0x1D}}, kPreset,
         {0xFF, 0x02, 0x0005, 0x0007, 0x40}},
        {"short sense with GOOD status: untouched", 0, 7, {{0, 0x70}, {2, 0x0B}}, kPreset, kPreset},
    };
}
// clang-format on

TEST(SatDecode, RegistersFromSense) {
    for (const DecodeCase& c : decode_cases()) {
        SCOPED_TRACE(c.name);
        yadl_scsi_cmd scsi{};
        scsi.cdb[0] = 0x85;
        scsi.scsi_status = c.scsi_status;
        scsi.sense_len = c.sense_len;
        // Offsets are not checked here, so a row must keep them below 32, the size of the sense
        // field.
        for (const auto& [off, byte] : c.sense)
            scsi.sense[off] = byte;
        yadl_ata_cmd ata{};
        ata.status = c.before.status;
        ata.error = c.before.error;
        ata.count = c.before.count;
        ata.lba = c.before.lba;
        ata.device = c.before.device;
        // The command is an input, not a result; the last check of the loop makes sure that
        // decoding leaves it alone.
        ata.command = 0xEC;
        yadl_scsi_fill_ata_result_from_sat(&scsi, &ata);
        EXPECT_EQ(ata.status, c.after.status);
        EXPECT_EQ(ata.error, c.after.error);
        EXPECT_EQ(ata.count, c.after.count);
        EXPECT_EQ(ata.lba, c.after.lba);
        EXPECT_EQ(ata.device, c.after.device);
        EXPECT_EQ(ata.command, 0xEC);
    }
}

// Uses the sense bytes of the row where the ATA descriptor comes second, so that the walk has one
// descriptor to step over and one to stop at.
TEST(SatDecode, WalkLogsEachDescriptorItPasses) {
    log_capture capture;
    log_level = LOG_DEBUG;
    yadl_scsi_cmd scsi{};
    scsi.scsi_status = 2;
    scsi.sense_len = 32;
    for (const auto& [off, byte] :
         join({{{0, 0x72}, {1, 0x01}, {3, 0x1D}, {7, 0x16}, {8, 0x02}, {9, 0x06}},
               ata_descriptor(16, 0x00, 0x40, 0x50)}))
        scsi.sense[off] = byte;
    yadl_ata_cmd ata{};
    yadl_scsi_fill_ata_result_from_sat(&scsi, &ata);
    const std::string text = log_capture::text();
    EXPECT_NE(text.find("sense_key 1\nasc 00\nascq 1d\n"), std::string::npos) << text;
    // The logged length includes the two header bytes: 6 + 2 = 0x08 for the first descriptor and
    // 0x0C + 2 = 0x0e for the ATA one. Both lines are searched as one string, which also fixes
    // their order.
    EXPECT_NE(text.find("desc code 0x02, desc len 0x08\ndesc code 0x09, desc len 0x0e\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("yadl_ata_cmd return data:\nstatus: 0x50\nerror: 00\ncount: 0x1234\n"
                        "lba: 0x665544332211\n"),
              std::string::npos)
        << text;
}

} // namespace

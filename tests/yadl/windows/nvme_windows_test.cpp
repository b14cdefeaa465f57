// The Windows NVMe transport: the request each command becomes, byte for byte, and
// what comes back from good, failing and malformed replies.
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <fstream>

#include <ostream>

#include <cstring>
#include <functional>

#include "transport_fixture.h"
#include "yadl/windows/yadl_nvme_windows.h"

namespace {

using wire::Bytes;
using wire::TransportTest;

// STORAGE_PROPERTY_QUERY with STORAGE_PROTOCOL_SPECIFIC_DATA, as published.
Bytes query(uint32_t property, uint32_t data_type, uint32_t value, uint32_t sub, uint32_t length,
            uint32_t sub2 = 0, uint32_t sub3 = 0, uint32_t sub4 = 0) {
    // Bytes 0 to 7 are the query head and the protocol data starts at 8. The data offset of 40 at
    // byte 24 counts from that 8, so the reply data begins at 8 + 40 = 48, which is why the rows
    // expect an output of 48 plus the length.
    Bytes b(48);
    b.u32(0, property).u32(4, 0).u32(8, 3).u32(12, data_type).u32(16, value).u32(20, sub);
    b.u32(24, 40).u32(28, length).u32(32, 0).u32(36, sub2).u32(40, sub3).u32(44, sub4);
    return b;
}

// STORAGE_PROTOCOL_COMMAND followed by the NVMe command, error information and data.
Bytes protocol_command(uint32_t data_len, uint32_t dir, uint32_t timeout_s, uint32_t specific,
                       const uint32_t dw[8]) {
    // The data starts at 208: an 80-byte header, 64 bytes of command and 64 bytes of error
    // information. The Length field still says 84, because the published structure ends in a
    // one-byte command array and its size is padded up to a multiple of four.
    Bytes b(208 + data_len);
    b.u32(0, 1).u32(4, 84).u32(8, 3).u32(12, 0x80000000u).u32(24, 64).u32(28, 64);
    b.u32(32, dir == DIR_TO_DEVICE ? data_len : 0).u32(36, dir == DIR_FROM_DEVICE ? data_len : 0);
    b.u32(40, timeout_s).u32(44, 144);
    // Only the side that moves data gets a length and an offset. The other side stays 0, and a
    // command without data has 0 in all four fields.
    b.u32(48, dir == DIR_TO_DEVICE ? 208 : 0).u32(52, dir == DIR_FROM_DEVICE ? 208 : 0);
    b.u32(56, specific);
    // dw holds dword 0 and the nsid, then cdw10 to cdw15. Command dwords 2 to 9 are skipped and
    // stay zero, so cdw10 lands at 80 + 4 * 10 = 120 and cdw15 at 140.
    b.u32(80, dw[0]).u32(84, dw[1]);
    for (int i = 0; i < 6; ++i)
        b.u32(120 + 4 * i, dw[2 + i]);
    return b;
}

// SCSI_PASS_THROUGH (32-bit layout), sense area, data.
Bytes pass_through(std::vector<uint8_t> cdb, uint8_t data_in, uint32_t data_len,
                   uint32_t timeout_s) {
    // data_in is 0 for data to the device, 1 for data from it and 2 for none. With 2 both the
    // length and the data offset are 0, although the sense area is still there.
    const bool data = data_in != 2;
    // The header with its 16-byte CDB field takes 44 bytes and the sense area 32, so data starts
    // at 76. A shorter CDB leaves the rest of its field zero, and the length at byte 6 tells how
    // much of it counts.
    Bytes b(76 + data_len);
    b.u16(0, 44).u8(6, static_cast<uint8_t>(cdb.size())).u8(7, 32).u8(8, data_in);
    b.u32(12, data ? data_len : 0).u32(16, timeout_s).u32(20, data ? 76 : 0).u32(24, 44);
    b.fill(28, cdb);
    return b;
}

// A firmware request to the miniport: a 28-byte SRB_IO_CONTROL, a 24-byte firmware request block,
// then the function's own structure at 52. The length at 24 leaves out the first header, while the
// data offset at 44 counts from the very start. A total of 4172 gives 4144 at byte 24 and 4120 at
// byte 48; the caller fills in what follows byte 52.
Bytes miniport(size_t total, uint32_t timeout_s, uint32_t function) {
    Bytes b(total);
    b.u32(0, 28).text(4, "FIRMWARE").u32(12, timeout_s).u32(16, 0x1B0780u);
    b.u32(24, static_cast<uint32_t>(total - 28));
    b.u32(28, 1).u32(32, 24).u32(36, function).u32(40, 1).u32(44, 52);
    b.u32(48, static_cast<uint32_t>(total - 52));
    return b;
}

// Both the expected requests and the commands that send data take their leading bytes from here,
// so a row with data to the device can have at most 4096 bytes.
const std::vector<uint8_t> kPayload = wire::pattern(4096, 0x30);

// Rows name their fields; what a row leaves out is 0.
struct EncodingCase {
    // Also becomes the last part of the test's name, so it has to be unique and made of letters,
    // digits and underscores only.
    const char* name;
    uint32_t cdw0 = 0, nsid = 0, cdw10 = 0, cdw11 = 0, cdw12 = 0, cdw13 = 0;
    uint32_t data_len = 0, direction = DIR_NONE, timeout_ms = 0, queue = 0;
    win::DWORD code = 0;
    // The complete input buffer. It is compared as a vector, so a request of the wrong size fails
    // as well as one with a wrong byte.
    std::vector<uint8_t> in;
    // Size of the output buffer offered to the driver, not a count of bytes returned; 0 where the
    // request has no reply to read.
    win::DWORD out_len = 0;
};
// GoogleTest finds this overload by the argument's type and prints the row's name in a failure
// instead of the raw bytes of the struct.
void PrintTo(const EncodingCase& c, std::ostream* os) {
    *os << c.name;
}

// The rows cover each way out of the transport. Identify, log pages and Get Features become
// property queries; Set Features 04h has a request of its own, and other features go as a protocol
// command, like vendor commands and NVM reads. Firmware download and commit go to the miniport,
// security commands and flush through SCSI pass-through. The queue matters as much as the opcode:
// 02h is Get Log Page on queue 0 and a read on queue 1.
std::vector<EncodingCase> encoding_cases() {
    // These arrays are in the order protocol_command() reads: dword 0, nsid, cdw10 to cdw15. The
    // last two stay 0 because the rows have no fields for them.
    const uint32_t set_features_0c[8] = {0x09, 0, 0x0C, 0x1, 0, 0, 0, 0};
    const uint32_t vendor_out[8] = {0xC1, 1, 0xAA, 0xBB, 0xCC, 0xDD, 0, 0};
    // A read on the NVM queue differs from an admin command in the command-specific field, 0
    // instead of 1.
    const uint32_t nvm_read[8] = {0x02, 1, 0x10, 0, 0, 0, 0, 0};
    // Worked values: Get Features takes the low byte of cdw10, so 107h asks for feature 7.
    // Thresholds go from Kelvin to Celsius by subtracting 273: 341 gives 68, and 263 gives -10,
    // which is FFF6h in 16 bits. In cdw11 120155h the sensor is 2 and the type bit 1 means under.
    // A download offset of 100h dwords is 400h bytes. Commit cdw10 0Ah holds slot 2 in its low
    // three bits, with action 1 above them. Security cdw10 EF123400h is protocol EFh, specific
    // 1234h.
    return {
        {.name = "IdentifyControllerAsksTheAdapter",
         .cdw0 = 0x06,
         .cdw10 = 1,
         .data_len = 4096,
         .direction = DIR_FROM_DEVICE,
         .timeout_ms = 500,
         .code = 0x2D1400,
         .in = query(49, 1, 1, 0, 4096).v,
         .out_len = 48 + 4096},
        {.name = "IdentifyNamespaceAsksTheDevice",
         .cdw0 = 0x06,
         .nsid = 1,
         .data_len = 4096,
         .direction = DIR_FROM_DEVICE,
         .timeout_ms = 500,
         .code = 0x2D1400,
         .in = query(50, 1, 0, 0, 4096).v,
         .out_len = 48 + 4096},
        {.name = "GetLogPageOfFourBytesAsksFor512",
         .cdw0 = 0x02,
         .nsid = 0xFFFFFFFF,
         .cdw10 = 0x00000002,
         .cdw11 = 0x11,
         .cdw12 = 0x22,
         .cdw13 = 0x33,
         .data_len = 4,
         .direction = DIR_FROM_DEVICE,
         .timeout_ms = 500,
         .code = 0x2D1400,
         .in = query(49, 2, 2, 0x22, 512, 0x33, 0x11, 0x2).v,
         .out_len = 48 + 512},
        {.name = "GetFeatures",
         .cdw0 = 0x0A,
         .cdw10 = 0x107,
         .cdw11 = 0x1234,
         .direction = DIR_NONE,
         .timeout_ms = 500,
         .code = 0x2D1400,
         .in = query(50, 3, 7, 0x1234, 512).v,
         .out_len = 48 + 512},
        {.name = "TemperatureThreshold341KelvinOver",
         .cdw0 = 0x09,
         .cdw10 = 0x04,
         .cdw11 = 0x155,
         .direction = DIR_NONE,
         .timeout_ms = 500,
         .code = 0x2DD200,
         .in = Bytes(16).u32(0, 16).u32(4, 16).u16(8, 1).u16(10, 0).u16(12, 68).u8(14, 1).v,
         .out_len = 0},
        {.name = "TemperatureThresholdUnderSensor2",
         .cdw0 = 0x09,
         .cdw10 = 0x04,
         .cdw11 = 0x00120155,
         .direction = DIR_NONE,
         .timeout_ms = 500,
         .code = 0x2DD200,
         .in = Bytes(16).u32(0, 16).u32(4, 16).u16(8, 1).u16(10, 2).u16(12, 68).u8(14, 0).v,
         .out_len = 0},
        {.name = "TemperatureBelowFreezing",
         .cdw0 = 0x09,
         .cdw10 = 0x04,
         .cdw11 = 263,
         .direction = DIR_NONE,
         .timeout_ms = 500,
         .code = 0x2DD200,
         .in = Bytes(16).u32(0, 16).u32(4, 16).u16(8, 1).u16(12, 0xFFF6).u8(14, 1).v,
         .out_len = 0},
        {.name = "OtherSetFeaturesIsAProtocolCommand",
         .cdw0 = 0x09,
         .cdw10 = 0x0C,
         .cdw11 = 0x1,
         .direction = DIR_NONE,
         .timeout_ms = 1500,
         .code = 0x2DD3C0,
         .in = protocol_command(0, DIR_NONE, 2, 1, set_features_0c).v,
         .out_len = 208},
        {.name = "VendorCommandToDevice",
         .cdw0 = 0xC1,
         .nsid = 1,
         .cdw10 = 0xAA,
         .cdw11 = 0xBB,
         .cdw12 = 0xCC,
         .cdw13 = 0xDD,
         .data_len = 8,
         .direction = DIR_TO_DEVICE,
         .timeout_ms = 1000,
         .code = 0x2DD3C0,
         .in = protocol_command(8, DIR_TO_DEVICE, 1, 1, vendor_out)
                   .fill(208, std::vector<uint8_t>(kPayload.begin(), kPayload.begin() + 8))
                   .v,
         .out_len = 216},
        {.name = "NvmReadCarriesNoAdminMarker",
         .cdw0 = 0x02,
         .nsid = 1,
         .cdw10 = 0x10,
         .data_len = 512,
         .direction = DIR_FROM_DEVICE,
         .timeout_ms = 1,
         .queue = 1,
         .code = 0x2DD3C0,
         .in = protocol_command(512, DIR_FROM_DEVICE, 1, 0, nvm_read).v,
         .out_len = 208 + 512},
        {.name = "FirmwareDownloadOffsetInBytes",
         .cdw0 = 0x11,
         .cdw10 = 0x3FF,
         .cdw11 = 0x100,
         .data_len = 4096,
         .direction = DIR_TO_DEVICE,
         .timeout_ms = 1500,
         .code = 0x4D008,
         // 1500 ms: 2 s, rounded up like every other request's time-out.
         .in = miniport(4172, 2, 2)
                   .u32(52, 1)
                   .u32(56, 24)
                   .u64(60, 0x400)
                   .u64(68, 4096)
                   .fill(76, kPayload)
                   .v,
         .out_len = 4172},
        {.name = "FirmwareCommitPassesTheSlotOnly",
         .cdw0 = 0x10,
         .cdw10 = 0x0A,
         .direction = DIR_NONE,
         .timeout_ms = 999,
         .code = 0x4D008,
         // 999 ms: 1 s, never 0.
         .in = miniport(64, 1, 3).u32(52, 1).u32(56, 12).u8(60, 2).v,
         .out_len = 64},
        {.name = "SecurityReceiveIsSecurityProtocolIn",
         .cdw0 = 0x82,
         .cdw10 = 0xEF123400,
         .cdw11 = 0x200,
         .data_len = 512,
         .direction = DIR_FROM_DEVICE,
         .timeout_ms = 2000,
         .code = 0x4D004,
         .in = pass_through({0xA2, 0xEF, 0x12, 0x34, 0, 0, 0, 0, 0x02, 0x00, 0, 0}, 1, 512, 2).v,
         .out_len = 76 + 512},
        {.name = "SecuritySendIsSecurityProtocolOut",
         .cdw0 = 0x81,
         .cdw10 = 0x01000100,
         .cdw11 = 0x10,
         .data_len = 16,
         .direction = DIR_TO_DEVICE,
         .timeout_ms = 2000,
         .code = 0x4D004,
         .in = pass_through({0xB5, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0x10, 0, 0}, 0, 16, 2)
                   .fill(76, std::vector<uint8_t>(kPayload.begin(), kPayload.begin() + 16))
                   .v,
         .out_len = 76 + 16},
        {.name = "NvmFlushIsSynchronizeCache",
         .cdw0 = 0x00,
         .nsid = 1,
         .direction = DIR_NONE,
         .timeout_ms = 30000,
         .queue = 1,
         .code = 0x4D004,
         .in = pass_through({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 2, 0, 30).v,
         .out_len = 76},
    };
}

// WithParamInterface adds only the parameter, because the transport fixture already brings the
// test base class; TestWithParam would bring a second one.
class NvmeWindowsEncoding : public TransportTest,
                            public testing::WithParamInterface<EncodingCase> {};

// Runs one row through the transport against a driver that accepts it, then compares the one
// recorded request with the row: control code, input bytes and output size.
TEST_P(NvmeWindowsEncoding, SendsThePublishedRequest) {
    const EncodingCase& c = GetParam();
    load(wire::one_disk_machine("10", "inbox_nvme", "nvme"));
    yadl_dev dev;
    open_disk(dev, 0, WINDOWS_INBOX_NVME);
    // Held by reference, so the reply queued here reaches the driver the transport talks to, and
    // the requests it records can be read back afterwards.
    wire::ScriptedDriver& driver = script();
    driver.replies.push_back([](kvsim::IoRequest& r) {
        // The status is written for this code only: the transport wants a 1 there, while the
        // temperature request has an output length of 0 and so no byte 16 to write to.
        if (r.code == win::IOCTL_STORAGE_PROTOCOL_COMMAND)
            wire::put32(r.out + 16, 1); // ReturnStatus: success
        return win::DWORD{0};
    });

    std::vector<uint8_t> data(c.data_len);
    // Data from the device starts as zeros. Only commands that send data need the known pattern,
    // which the row expects to find again inside the request.
    if (c.direction == DIR_TO_DEVICE)
        std::memcpy(data.data(), kPayload.data(), c.data_len);
    yadl_nvme_cmd cmd{};
    cmd.cdw0 = c.cdw0;
    cmd.nsid = c.nsid;
    cmd.cdw10 = c.cdw10;
    cmd.cdw11 = c.cdw11;
    cmd.cdw12 = c.cdw12;
    cmd.cdw13 = c.cdw13;
    cmd.data = data.data();
    cmd.data_len = c.data_len;
    cmd.direction = c.direction;
    cmd.timeout_ms = c.timeout_ms;
    cmd.queue = c.queue;
    ASSERT_EQ(yadl_nvme_windows_execute(&err, &dev, &cmd), 0) << err.message;
    // An assertion, not an expectation, because the lines below index the first record. It also
    // fails if a command is sent twice or in pieces.
    ASSERT_EQ(driver.seen.size(), 1u);
    EXPECT_EQ(driver.seen[0].code, c.code);
    EXPECT_EQ(driver.seen[0].in, c.in);
    EXPECT_EQ(driver.seen[0].out_len, c.out_len);
}

INSTANTIATE_TEST_SUITE_P(Commands, NvmeWindowsEncoding, testing::ValuesIn(encoding_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Fixture for the reply side: a test queues what the driver answers, executes one command on the
// opened disk and checks the command, the error record or the log.
class NvmeWindowsReply : public wire::ScriptedDiskTest {
  protected:
    NvmeWindowsReply() : ScriptedDiskTest("inbox_nvme", "nvme", WINDOWS_INBOX_NVME) {}
};

// The property reply has its fixed return data at 32, which becomes completion dword 0, and its
// log data at 48.
TEST_F(NvmeWindowsReply, PropertyQueryCopiesTheDataAndTheFixedReturnData) {
    driver->replies.push_back([](kvsim::IoRequest& r) {
        wire::put32(r.out + 32, 0xCAFE0001u);
        // Writing 512 bytes fits although the caller wants four, because the transport raises a
        // short query to 512 and so offers 48 + 512 = 560 bytes.
        for (uint32_t i = 0; i < 512; ++i)
            r.out[48 + i] = static_cast<uint8_t>(i);
        r.returned = r.out_len;
        return win::DWORD{0};
    });
    // A four-byte log read takes four bytes, whatever the driver delivers.
    uint8_t data[8];
    // The command owns only the first four bytes; the filler in the other four shows a copy that
    // follows the driver's length instead of the caller's.
    std::memset(data, 0xEE, sizeof data);
    yadl_nvme_cmd cmd{};
    cmd.cdw0 = 0x02;
    cmd.cdw10 = 0x02;
    cmd.data = data;
    cmd.data_len = 4;
    cmd.direction = DIR_FROM_DEVICE;
    ASSERT_EQ(yadl_nvme_windows_execute(&err, &dev, &cmd), 0);
    EXPECT_EQ(cmd.cpl_dw0, 0xCAFE0001u);
    const uint8_t expected[8] = {0, 1, 2, 3, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(0, std::memcmp(data, expected, 8));
    EXPECT_TRUE(logged("fixed protocol return data: cafe0001h\n"));
}

// The debug field lines of the requests, as they have always been written: labels,
// and which fields print in decimal.
TEST_F(NvmeWindowsReply, FieldLinesKeepTheirLabelsAndFormats) {
    struct Case {
        const char* name;
        yadl_nvme_cmd cmd;
        // The expected lines in the order they are logged, from the first size line to the last
        // field.
        std::vector<std::string> lines;
    };
    uint8_t data[8] = {};
    // The commands made here share one data buffer, held by reference, so it has to outlive the
    // table. cdw14 and cdw15 stay zero and are logged as such.
    auto command = [&data](uint32_t cdw0, uint32_t nsid, uint32_t cdw10, uint32_t cdw11,
                           uint32_t cdw12, uint32_t cdw13, uint32_t length, uint32_t direction) {
        yadl_nvme_cmd c{};
        c.cdw0 = cdw0;
        c.nsid = nsid;
        c.cdw10 = cdw10;
        c.cdw11 = cdw11;
        c.cdw12 = cdw12;
        c.cdw13 = cdw13;
        c.data = data;
        c.data_len = length;
        c.direction = direction;
        c.timeout_ms = 1000;
        return c;
    };
    // Sizes and the time-out are logged in decimal, the other fields in hex with an h. The
    // protocol command is 208 + 8 = 216 bytes; the four-byte log page is raised to 200h, which
    // gives an output of 48 + 512 = 560.
    const Case cases[] = {
        {"vendor command as a protocol command",
         command(0xC1, 1, 0xAA, 0xBB, 0xCC, 0xDD, 8, DIR_TO_DEVICE),
         {"data_buffer_sz: 8\n",
          "wcmd_sz: 216\n",
          "wcmd->Version: 1h\n",
          "wcmd->Length: 54h\n",
          "wcmd->ProtocolType: 3h\n",
          "wcmd->Flags: 80000000h\n",
          "wcmd->CommandLength: 40h\n",
          "wcmd->ErrorInfoLength: 40h\n",
          "wcmd->DataToDeviceTransferLength: 8h\n",
          "wcmd->DataFromDeviceTransferLength: 0h\n",
          "wcmd->TimeOutValue: 1\n",
          "wcmd->ErrorInfoOffset: 90h\n",
          "wcmd->DataToDeviceBufferOffset: d0h\n",
          "wcmd->DataFromDeviceBufferOffset: 0h\n",
          "wcmd->CommandSpecific: 1h\n",
          "wnvme->dw0: c1h\n",
          "wnvme->dw1: 1h\n",
          "wnvme->dw10: aah\n",
          "wnvme->dw11: bbh\n",
          "wnvme->dw12: cch\n",
          "wnvme->dw13: ddh\n",
          "wnvme->dw14: 0h\n",
          "wnvme->dw15: 0h\n"}},
        {"log page as a property query",
         command(0x02, 0, 0x02, 0x11, 0x22, 0x33, 4, DIR_FROM_DEVICE),
         {"query_sz: 48\n", "output_sz: 560\n", "query->PropertyId: 31h\n",
          "query->QueryType: 0h\n", "additional->ProtocolType: 3h\n", "additional->DataType: 2h\n",
          "additional->ProtocolDataRequestValue: 2h\n",
          "additional->ProtocolDataRequestSubValue: 22h\n", "additional->ProtocolDataOffset: 28h\n",
          "additional->ProtocolDataLength: 200h\n",
          "additional->ProtocolDataRequestSubValue2: 33h\n",
          "additional->ProtocolDataRequestSubValue3: 11h\n",
          "additional->ProtocolDataRequestSubValue4: 2h\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, lines of the case before could be found in place of this command's own.
        wire::captured_log().clear();
        driver->replies.push_back([](kvsim::IoRequest& r) {
            if (r.code == win::IOCTL_STORAGE_PROTOCOL_COMMAND)
                wire::put32(r.out + 16, 1); // ReturnStatus: success
            return win::DWORD{0};
        });
        // The table is const and the transport writes completion values into the command it is
        // given, so each case runs on a copy.
        yadl_nvme_cmd cmd = c.cmd;
        ASSERT_EQ(yadl_nvme_windows_execute(&err, &dev, &cmd), 0) << err.message;
        // Comparing the whole run at once catches a missing, added or reordered line as well as a
        // changed label or number format.
        EXPECT_EQ(logged_run(c.lines.front(), c.lines.size()), c.lines);
    }
}

// The request names 208 as the data offset, but the offset in the reply decides. Here it is 200,
// inside the error information area, and the 16 bytes up to 216 still lie within the 208 + 16 byte
// buffer.
TEST_F(NvmeWindowsReply, ProtocolCommandReadsDataWhereTheDriverPutsIt) {
    driver->replies.push_back([](kvsim::IoRequest& r) {
        wire::put32(r.out + 16, 1);           // ReturnStatus: success
        wire::put32(r.out + 52, 200);         // data offset moved by the driver
        wire::put32(r.out + 64, 0x12345678u); // completion dword 0
        for (uint32_t i = 0; i < 16; ++i)
            r.out[200 + i] = static_cast<uint8_t>(0xA0 + i);
        return win::DWORD{0};
    });
    uint8_t data[16] = {};
    yadl_nvme_cmd cmd{};
    cmd.cdw0 = 0xC2;
    cmd.data = data;
    cmd.data_len = sizeof data;
    cmd.direction = DIR_FROM_DEVICE;
    ASSERT_EQ(yadl_nvme_windows_execute(&err, &dev, &cmd), 0);
    EXPECT_EQ(cmd.cpl_dw0, 0x12345678u);
    EXPECT_EQ(data[0], 0xA0);
    EXPECT_EQ(data[15], 0xAF);
}

// With a 272-byte buffer and 64 bytes wanted, the count is 272 minus the offset, never below 0 and
// never above 64.
struct GarbageOffsetCase {
    uint32_t offset;
    uint32_t bytes_that_exist; // copied from the end of the 208 + 64 byte buffer
};

class NvmeWindowsGarbageOffset : public NvmeWindowsReply,
                                 public testing::WithParamInterface<GarbageOffsetCase> {};

TEST_P(NvmeWindowsGarbageOffset, NeverReadsOutsideTheRequest) {
    const GarbageOffsetCase c = GetParam();
    driver->replies.push_back([c](kvsim::IoRequest& r) {
        wire::put32(r.out + 16, 1);
        wire::put32(r.out + 52, c.offset);
        // Marks exactly the data area, bytes 208 to 271, so a copied byte can be told from the
        // 0x11 the caller's buffer starts with.
        std::memset(r.out + 208, 0x5A, 64);
        return win::DWORD{0};
    });
    std::vector<uint8_t> data(64, 0x11);
    yadl_nvme_cmd cmd{};
    cmd.cdw0 = 0xC2;
    cmd.data = data.data();
    cmd.data_len = 64;
    cmd.direction = DIR_FROM_DEVICE;
    // A bad offset does not fail the command. It returns 0, copies the bytes that exist and leaves
    // the rest of the caller's buffer as it was.
    ASSERT_EQ(yadl_nvme_windows_execute(&err, &dev, &cmd), 0);
    for (uint32_t i = 0; i < 64; ++i)
        EXPECT_EQ(data[i], i < c.bytes_that_exist ? 0x5A : 0x11) << "byte " << i;
}

// The first offset is one where a 32-bit sum wraps: FFFFFFF0h + 64 is 30h, which would pass a
// plain end check. 272 is the first byte past the buffer, 262 leaves 272 - 262 = 10 bytes, and 208
// is the regular place with all 64.
INSTANTIATE_TEST_SUITE_P(Offsets, NvmeWindowsGarbageOffset,
                         testing::Values(GarbageOffsetCase{0xFFFFFFF0u, 0},
                                         GarbageOffsetCase{272, 0}, GarbageOffsetCase{262, 10},
                                         GarbageOffsetCase{208, 64}));

// There are two results to check: DeviceIoControl succeeds here, but the ReturnStatus inside the
// reply is not 1. That alone has to fail the command, with the status as the subcode.
TEST_F(NvmeWindowsReply, ProtocolCommandNotCompletedByTheDriverFails) {
    driver->replies.push_back([](kvsim::IoRequest& r) {
        wire::put32(r.out + 16, 2);
        return win::DWORD{0};
    });
    yadl_nvme_cmd cmd{};
    cmd.cdw0 = 0x80;
    ASSERT_NE(yadl_nvme_windows_execute(&err, &dev, &cmd), 0);
    EXPECT_EQ(err.code, ERROR_CODE_OS);
    EXPECT_EQ(err.subcode, 2u);
    EXPECT_STREQ(err.message, "storage protocol command ReturnStatus 2h");
    EXPECT_STREQ(err.function, "execute_storage_protocol");
    EXPECT_STREQ(err.file, "yadl/windows/yadl_nvme_windows");
}

// The opcode, cdw10 and queue are there to pick the request type; function and message are what
// the error record must then say.
struct FailureCase {
    const char* name;
    uint32_t cdw0, cdw10, queue;
    const char* function;
    const char* message;
};
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class NvmeWindowsFailure : public NvmeWindowsReply,
                           public testing::WithParamInterface<FailureCase> {};

// When DeviceIoControl itself fails, the system's error code becomes the subcode, and the function
// and message tell which kind of request failed.
TEST_P(NvmeWindowsFailure, ReportsTheSystemErrorWithTheCarriersName) {
    const FailureCase& c = GetParam();
    driver->replies.push_back(
        [](kvsim::IoRequest&) { return win::DWORD{win::ERROR_INVALID_FUNCTION}; });
    uint8_t data[512] = {};
    yadl_nvme_cmd cmd{};
    cmd.cdw0 = c.cdw0;
    cmd.cdw10 = c.cdw10;
    cmd.queue = c.queue;
    cmd.data = data;
    cmd.data_len = sizeof data;
    // The same direction and buffer serve every row, even the download, because the opcode,
    // feature and queue choose the request type here.
    cmd.direction = DIR_FROM_DEVICE;
    ASSERT_NE(yadl_nvme_windows_execute(&err, &dev, &cmd), 0);
    EXPECT_EQ(err.code, ERROR_CODE_OS);
    EXPECT_EQ(err.subcode, win::ERROR_INVALID_FUNCTION);
    EXPECT_STREQ(err.function, c.function);
    EXPECT_STREQ(err.message, c.message);
}

// One row for each request type. Opcode 09h reaches the temperature request only with feature 4 in
// cdw10, and opcode 00h becomes a SCSI command because it is on queue 1.
INSTANTIATE_TEST_SUITE_P(
    Carriers, NvmeWindowsFailure,
    testing::Values(FailureCase{"Protocol", 0xC2, 0, 0, "execute_storage_protocol",
                                "error executing storage protocol DeviceIoControl"},
                    FailureCase{"Query", 0x06, 1, 0, "execute_storage_query_property",
                                "error executing storage query property DeviceIoControl"},
                    FailureCase{"Temperature", 0x09, 4, 0, "execute_storage_temperature_threshold",
                                "error executing storage temperature threshold DeviceIoControl"},
                    FailureCase{"Miniport", 0x11, 0, 0, "execute_scsi_miniport",
                                "error executing scsi miniport protocol DeviceIoControl"},
                    FailureCase{"ScsiTranslation", 0x00, 0, 1, "execute_scsi_ex",
                                "error executing scsi ex DeviceIoControl"}),
    [](const auto& info) { return std::string(info.param.name); });

// A firmware opcode, the ReturnCode the driver puts in its reply, and whether the transport should
// take that as success.
struct ReturnCodeCase {
    const char* name;
    uint8_t opcode;
    uint32_t return_code;
    bool succeeds;
};
void PrintTo(const ReturnCodeCase& c, std::ostream* os) {
    *os << c.name;
}

// The line of the first line of a tool source file that holds `needle`; 0 when none.
uint32_t source_line_of(const std::string& source, const std::string& needle) {
    // Goes two levels up from the data directory to the root that holds src. A trailing slash in
    // the macro would use up one of the two steps.
    const std::filesystem::path root =
        std::filesystem::path(KV_TEST_DATA_DIR).parent_path().parent_path();
    std::ifstream in(root / "src" / source);
    std::string line;
    // Lines count from 1 so that the result can be compared with a recorded source line. A file
    // that does not open ends the loop at once and gives 0, which the caller has to check.
    for (uint32_t n = 1; std::getline(in, line); ++n)
        if (line.find(needle) != std::string::npos)
            return n;
    return 0;
}

// Serves both the table and a single TEST_F further down. A TEST_F has no parameter, so it must
// not call GetParam().
class NvmeWindowsMiniportVerdict : public NvmeWindowsReply,
                                   public testing::WithParamInterface<ReturnCodeCase> {};

TEST_P(NvmeWindowsMiniportVerdict, ReadsTheReturnCodeOfTheFirmwareRequest) {
    const ReturnCodeCase& c = GetParam();
    // The request itself succeeds in each row; only the ReturnCode at byte 20 of the leading
    // SRB_IO_CONTROL differs, so the verdict has to come from there.
    driver->replies.push_back([c](kvsim::IoRequest& r) {
        wire::put32(r.out + 20, c.return_code);
        return win::DWORD{0};
    });
    uint8_t chunk[512] = {};
    yadl_nvme_cmd cmd{};
    cmd.cdw0 = c.opcode;
    cmd.cdw10 = 0x09; // slot 1, commit action 1
    // Only the download, 11h, carries data. A commit has a null buffer, length 0 and no direction.
    cmd.data = c.opcode == 0x11 ? chunk : nullptr;
    cmd.data_len = c.opcode == 0x11 ? sizeof chunk : 0;
    cmd.direction = c.opcode == 0x11 ? DIR_TO_DEVICE : DIR_NONE;
    cmd.timeout_ms = 30000;
    const int rc = yadl_nvme_windows_execute(&err, &dev, &cmd);
    if (c.succeeds) {
        EXPECT_EQ(rc, 0) << err.message;
    } else {
        ASSERT_NE(rc, 0);
        EXPECT_EQ(err.code, ERROR_CODE_OS);
        EXPECT_EQ(err.subcode, c.return_code);
        EXPECT_NE(std::strstr(err.message, "ReturnCode"), nullptr) << err.message;
        // The record points at the transport's request, not into the shared helper.
        EXPECT_STREQ(err.file, "yadl/windows/yadl_nvme_windows");
        EXPECT_STREQ(err.function, "execute_scsi_miniport");
        // The expected line is looked up in the source, so edits above the call do not break the
        // test. It does need the source tree at run time, and the searched text must stay on one
        // line and appear first at the real call.
        const uint32_t call =
            source_line_of("yadl/windows/yadl_nvme_windows.cpp", "return win_fw_send_miniport(");
        ASSERT_NE(call, 0u);
        EXPECT_EQ(err.line, call);
    }
}

// Code 20h is a plain failure for a download. For an activation it has a result of its own,
// checked in the next test, so it is not in this table.
INSTANTIATE_TEST_SUITE_P(Codes, NvmeWindowsMiniportVerdict,
                         testing::Values(ReturnCodeCase{"DownloadSuccess", 0x11, 0, true},
                                         ReturnCodeCase{"DownloadInvalidImage", 0x11, 7, false},
                                         ReturnCodeCase{"DownloadPowerCycleIsNoSuccess", 0x11, 0x20,
                                                        false},
                                         ReturnCodeCase{"ActivateSuccess", 0x10, 0, true},
                                         ReturnCodeCase{"ActivateInvalidSlot", 0x10, 6, false},
                                         ReturnCodeCase{"ActivateError", 0x10, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// An activation the driver took but whose firmware runs only after a power cycle is
// neither a success nor a refusal: the device's family with the pending subcode.
TEST_F(NvmeWindowsMiniportVerdict, ActivationPendingAPowerCycleIsItsOwnResult) {
    driver->replies.push_back([](kvsim::IoRequest& r) {
        wire::put32(r.out + 20, 0x20); // FIRMWARE_STATUS_POWER_CYCLE_REQUIRED
        return win::DWORD{0};
    });
    yadl_nvme_cmd cmd{};
    cmd.cdw0 = 0x10;
    cmd.cdw10 = 0x09;
    cmd.direction = DIR_NONE;
    cmd.timeout_ms = 30000;
    // Checks for exactly 1, where the failure tests accept any value but 0. A caller that treats
    // every non-zero result alike has to look at the code and subcode to see that the activation
    // was taken.
    ASSERT_EQ(yadl_nvme_windows_execute(&err, &dev, &cmd), 1);
    EXPECT_EQ(err.code, ERROR_CODE_DEVICE);
    EXPECT_EQ(err.subcode, 0x10Bu); // as NVMe SCT 1 / SC 0Bh says it
    EXPECT_STREQ(err.message, "firmware activation accepted, the new firmware runs after a power "
                              "cycle: ReturnCode 20h (power cycle required)");
    EXPECT_STREQ(err.function, "execute_scsi_miniport");
}

// Header plus length would wrap in 32 bits: 208 + FFFFFFFFh comes out as 207, a tiny buffer for a
// huge copy. The three request types that carry the caller's length are tried in turn on the same
// command, and each must refuse under its own function name, with the general code since the
// system was never asked.
TEST_F(NvmeWindowsReply, ARequestTooLargeForDeviceIoControlIsRefusedBeforeSending) {
    uint8_t small[4] = {};
    yadl_nvme_cmd cmd{};
    cmd.cdw0 = 0xC1;
    cmd.data = small; // never read: the size is refused first
    cmd.data_len = 0xFFFFFFFFu;
    cmd.direction = DIR_TO_DEVICE;
    ASSERT_NE(yadl_nvme_windows_execute(&err, &dev, &cmd), 0);
    EXPECT_EQ(err.code, ERROR_CODE_GENERAL);
    EXPECT_STREQ(err.function, "execute_storage_protocol");
    cmd.cdw0 = 0x11;
    ASSERT_NE(yadl_nvme_windows_execute(&err, &dev, &cmd), 0);
    EXPECT_EQ(err.code, ERROR_CODE_GENERAL);
    EXPECT_STREQ(err.function, "execute_scsi_miniport");
    cmd.cdw0 = 0x06;
    cmd.direction = DIR_FROM_DEVICE;
    ASSERT_NE(yadl_nvme_windows_execute(&err, &dev, &cmd), 0);
    EXPECT_EQ(err.code, ERROR_CODE_GENERAL);
    EXPECT_STREQ(err.function, "execute_storage_query_property");
    // Holds for all three attempts together, as nothing clears the record between them.
    EXPECT_TRUE(driver->seen.empty());
}

// The probe answers 1 for an NVMe disk and 0 otherwise, the reverse of execute, where 0 is
// success. One non-zero byte in the identify data, here its byte 4, is enough.
TEST_F(NvmeWindowsReply, ProbeAcceptsADiskWithIdentifyData) {
    driver->replies.push_back([](kvsim::IoRequest& r) {
        r.out[48 + 4] = 'K';
        return win::DWORD{0};
    });
    EXPECT_EQ(yadl_nvme_windows_probe(&dev), 1);
    ASSERT_EQ(driver->seen.size(), 1u);
    EXPECT_EQ(driver->seen[0].in, query(49, 1, 1, 0, 4096).v);
}

// No reply is queued, so the identify goes through but brings back only zeros. Success without
// content must not count as an NVMe disk.
TEST_F(NvmeWindowsReply, ProbeRefusesAllZeroIdentifyData) {
    EXPECT_EQ(yadl_nvme_windows_probe(&dev), 0);
    EXPECT_TRUE(logged("nvme windows identify buffer all zeroes\n"));
}

// A failed identify also gives 0, but with a log line of its own, so the log tells it from an
// empty answer.
TEST_F(NvmeWindowsReply, ProbeRefusesAFailedIdentify) {
    driver->replies.push_back(
        [](kvsim::IoRequest&) { return win::DWORD{win::ERROR_NOT_SUPPORTED}; });
    EXPECT_EQ(yadl_nvme_windows_probe(&dev), 0);
    EXPECT_TRUE(logged("nvme windows identify failed\n"));
}

// The driver type is checked before anything is sent, so the record of requests has to stay empty;
// a 0 alone would not show that.
TEST_F(NvmeWindowsReply, ProbeRefusesTheAdaptecRaidDriverWithoutACommand) {
    dev.conn.driver = ADAPTEC_RAID;
    EXPECT_EQ(yadl_nvme_windows_probe(&dev), 0);
    EXPECT_TRUE(driver->seen.empty());
    EXPECT_TRUE(logged("skip nvme windows probe on adaptec raid driver\n"));
}

} // namespace

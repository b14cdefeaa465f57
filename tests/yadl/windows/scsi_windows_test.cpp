// The Windows SCSI transport: pass-through requests byte for byte, bounded copies out
// of malformed replies, the Windows 8.1 firmware route and the two probes.
#include <gtest/gtest.h>

#include <ostream>

#include <cstring>

#include "transport_fixture.h"
#include "yadl/windows/yadl_scsi_windows.h"

namespace {

using wire::Bytes;
using wire::TransportTest;

// Builds the whole expected buffer: a 44-byte header with the CDB at 28, 32 bytes of sense at 44,
// and the data from 76. The data direction is 0 for out, 1 for in and 2 for none.
Bytes pass_through(std::vector<uint8_t> cdb, uint8_t data_in, uint32_t data_len,
                   uint32_t timeout_s) {
    // Without data both the length and the offset must be zero, not an offset of 76 with nothing
    // behind it.
    const bool data = data_in != 2;
    Bytes b(76 + data_len);
    b.u16(0, 44).u8(6, static_cast<uint8_t>(cdb.size())).u8(7, 32).u8(8, data_in);
    b.u32(12, data ? data_len : 0).u32(16, timeout_s).u32(20, data ? 76 : 0).u32(24, 44);
    // The CDB field ends at 43, so more than 16 bytes would run into the sense area.
    b.fill(28, cdb);
    return b;
}

// Shared by the expected buffers and the data the tests send, so both sides hold the same bytes.
// Its 8192 bytes cover the largest case.
const std::vector<uint8_t> kPayload = wire::pattern(8192, 0x40);

// The CDB has to fit into cmd.cdb, since the copy does not check. The sense length is 32, the full
// area of the request; a test that wants another sets it afterwards.
yadl_scsi_cmd make_cmd(std::vector<uint8_t> cdb, void* data, uint32_t data_len, uint32_t direction,
                       uint32_t timeout_ms) {
    yadl_scsi_cmd cmd{};
    std::memcpy(cmd.cdb, cdb.data(), cdb.size());
    cmd.cdb_len = static_cast<uint32_t>(cdb.size());
    cmd.data = data;
    cmd.data_len = data_len;
    cmd.direction = direction;
    cmd.timeout_ms = timeout_ms;
    cmd.sense_len = 32;
    return cmd;
}

// One command and, in the field named in, the complete buffer the driver must receive for it.
struct EncodingCase {
    const char* name;
    std::vector<uint8_t> cdb;
    uint32_t data_len, direction, timeout_ms;
    std::vector<uint8_t> in;
};
// googletest finds this overload by argument-dependent lookup and prints the name instead of
// dumping the struct's bytes when a case fails.
void PrintTo(const EncodingCase& c, std::ostream* os) {
    *os << c.name;
}

// The timeouts cover the rounding, which goes up to whole seconds here: 1 ms becomes 1 and 1500 ms
// becomes 2, while 0 stays 0. The miniport transports in the RAID tests cut off instead.
std::vector<EncodingCase> encoding_cases() {
    const std::vector<uint8_t> tur = {0, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> inquiry = {0x12, 0, 0, 0x02, 0, 0};
    const std::vector<uint8_t> write_buffer = {0x3B, 0x0E, 0, 0x01, 0x00, 0x00, 0, 0x00, 0x10, 0};
    // All sixteen bytes are non-zero, so a CDB cut short on its way into the request would show.
    const std::vector<uint8_t> sat(16, 0x85);
    return {
        {"TestUnitReadyCarriesNoData", tur, 0, DIR_NONE, 30000, pass_through(tur, 2, 0, 30).v},
        {"InquiryReadsData", inquiry, 512, DIR_FROM_DEVICE, 1, pass_through(inquiry, 1, 512, 1).v},
        {"WriteBufferSendsData", write_buffer, 4096, DIR_TO_DEVICE, 1500,
         pass_through(write_buffer, 0, 4096, 2)
             .fill(76, std::vector<uint8_t>(kPayload.begin(), kPayload.begin() + 4096))
             .v},
        {"SixteenByteCdb", sat, 0, DIR_NONE, 0, pass_through(sat, 2, 0, 0).v},
    };
}

class ScsiWindowsEncoding : public TransportTest,
                            public testing::WithParamInterface<EncodingCase> {};

TEST_P(ScsiWindowsEncoding, SendsThePublishedPassThrough) {
    const EncodingCase& c = GetParam();
    load(wire::one_disk_machine("10", "sas_hba", "scsi"));
    yadl_dev dev;
    open_disk(dev, 0, DRIVER_NONE);
    // Taken once the disk is open; the single request counted below is then the one from the
    // execute call.
    wire::ScriptedDriver& driver = script();
    std::vector<uint8_t> data(c.data_len);
    // A read keeps its zeroed buffer, and the expected bytes from 76 on are zero as well, so the
    // comparison covers the complete request in both directions.
    if (c.direction == DIR_TO_DEVICE)
        std::memcpy(data.data(), kPayload.data(), c.data_len);
    yadl_scsi_cmd cmd = make_cmd(c.cdb, data.data(), c.data_len, c.direction, c.timeout_ms);
    ASSERT_EQ(yadl_scsi_windows_execute(&err, &dev, &cmd), 0) << err.message;
    ASSERT_EQ(driver.seen.size(), 1u);
    EXPECT_EQ(driver.seen[0].code, 0x4D004u);
    EXPECT_EQ(driver.seen[0].in, c.in);
    EXPECT_TRUE(driver.seen[0].same_buffer);
}

INSTANTIATE_TEST_SUITE_P(Commands, ScsiWindowsEncoding, testing::ValuesIn(encoding_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

class ScsiWindowsReply : public wire::ScriptedDiskTest {
  protected:
    ScsiWindowsReply() : ScriptedDiskTest("sas_hba", "scsi", DRIVER_NONE) {}
};

// What the driver writes into the returned header and areas.
struct Reply {
    uint8_t status;
    uint8_t sense_len;
    uint32_t sense_off;
    uint32_t data_len;
    uint32_t data_off;
};

// Turns a Reply into a scripted driver. The lambda captures it by value because it runs later,
// when the argument is gone.
std::function<win::DWORD(kvsim::IoRequest&)> answer(Reply a) {
    return [a](kvsim::IoRequest& r) {
        r.out[2] = a.status;
        r.out[7] = a.sense_len;
        wire::put32(r.out + 24, a.sense_off);
        wire::put32(r.out + 12, a.data_len);
        wire::put32(r.out + 20, a.data_off);
        // Each byte holds its own offset, cut to eight bits, so a copied byte tells where it came
        // from: sense taken from 44 starts with 44, data taken from 100 starts with 100.
        for (uint32_t i = 44; i < r.out_len; ++i)
            r.out[i] = static_cast<uint8_t>(i);
        r.returned = r.out_len;
        return win::DWORD{0};
    };
}

// What the caller asks for, what the driver claims, and how many bytes may be copied from where. A
// copied count of zero makes the matching offset irrelevant.
struct CopyCase {
    const char* name;
    uint32_t sense_wanted;
    uint32_t data_len;
    Reply reply;
    uint32_t sense_copied; // bytes of sense taken from the reply
    uint32_t sense_from;   // their offset in the request
    uint32_t data_copied;
    uint32_t data_from;
};
void PrintTo(const CopyCase& c, std::ostream* os) {
    *os << c.name;
}

class ScsiWindowsCopy : public ScsiWindowsReply, public testing::WithParamInterface<CopyCase> {};

// Both caller buffers start as 0xEE. Bytes up to the expected count must match the offset pattern,
// and those after it must still be 0xEE, so a copy that is too short, too long or from the wrong
// place fails.
TEST_P(ScsiWindowsCopy, CopiesAtMostWhatExistsAndWhatWasAskedFor) {
    const CopyCase& c = GetParam();
    driver->replies.push_back(answer(c.reply));
    std::vector<uint8_t> data(c.data_len, 0xEE);
    yadl_scsi_cmd cmd = make_cmd({0x3C, 0x02, 0, 0, 0, 0, 0, 0x10, 0, 0}, data.data(), c.data_len,
                                 DIR_FROM_DEVICE, 1000);
    cmd.sense_len = c.sense_wanted;
    std::memset(cmd.sense, 0xEE, sizeof cmd.sense);
    ASSERT_EQ(yadl_scsi_windows_execute(&err, &dev, &cmd), 0);
    EXPECT_EQ(cmd.scsi_status, c.reply.status);
    for (uint32_t i = 0; i < 32; ++i)
        EXPECT_EQ(cmd.sense[i], i < c.sense_copied ? static_cast<uint8_t>(c.sense_from + i) : 0xEE)
            << "sense byte " << i;
    // ASSERT stops at the first wrong byte; EXPECT could report thousands for a single shifted
    // copy.
    for (uint32_t i = 0; i < c.data_len; ++i)
        ASSERT_EQ(data[i], i < c.data_copied ? static_cast<uint8_t>(c.data_from + i) : 0xEE)
            << "data byte " << i;
    // This is the number of bytes really copied and not the driver's claim: a reply of 0xFFFFFFFF
    // for a 64-byte buffer gives 64, and an offset outside the request gives 0.
    EXPECT_EQ(cmd.transferred, c.data_copied);
}

// The request of a 4096-byte read is 76 + 4096 = 4172 bytes long.
INSTANTIATE_TEST_SUITE_P(
    Replies, ScsiWindowsCopy,
    testing::Values(
        CopyCase{"GoodReply", 32, 4096, {0, 18, 44, 4096, 76}, 18, 44, 4096, 76},
        CopyCase{"NoSenseWanted", 0, 4096, {2, 18, 44, 4096, 76}, 0, 0, 4096, 76},
        CopyCase{"ShortTransferLeavesTheRest", 32, 4096, {0, 0, 44, 1024, 76}, 0, 0, 1024, 76},
        CopyCase{
            "SenseOffsetOutsideTheRequest", 32, 64, {2, 32, 0xFFFFFF00u, 64, 76}, 0, 0, 64, 76},
        CopyCase{"SenseRunsPastTheEnd", 32, 16, {2, 32, 80, 16, 76}, 12, 80, 16, 76},
        CopyCase{"SenseLengthLargerThanTheRecord", 255, 64, {2, 255, 44, 64, 76}, 32, 44, 64, 76},
        CopyCase{"DataOffsetOutsideTheRequest", 32, 64, {0, 0, 44, 64, 0x80000000u}, 0, 0, 0, 0},
        CopyCase{"DataRunsPastTheEnd", 32, 64, {0, 0, 44, 64, 100}, 0, 0, 40, 100},
        CopyCase{"TransferLengthLargerThanTheBuffer",
                 32,
                 64,
                 {0, 0, 44, 0xFFFFFFFFu, 76},
                 0,
                 0,
                 64,
                 76}),
    [](const auto& info) { return std::string(info.param.name); });

// The driver fills in status and sense and then fails the call. Both have to be copied out before
// the error is returned, or the caller loses the reason. The reply leaves the sense length and
// offset as the request set them.
TEST_F(ScsiWindowsReply, AFailedRequestStillReturnsStatusAndSense) {
    driver->replies.push_back([](kvsim::IoRequest& r) {
        r.out[2] = 2;
        r.out[44] = 0x70;
        return win::DWORD{win::ERROR_IO_DEVICE};
    });
    yadl_scsi_cmd cmd = make_cmd({0, 0, 0, 0, 0, 0}, nullptr, 0, DIR_NONE, 1000);
    ASSERT_NE(yadl_scsi_windows_execute(&err, &dev, &cmd), 0);
    EXPECT_EQ(err.code, ERROR_CODE_OS);
    EXPECT_EQ(err.subcode, win::ERROR_IO_DEVICE);
    EXPECT_STREQ(err.function, "execute_scsi_ex");
    EXPECT_STREQ(err.file, "yadl/windows/yadl_scsi_windows");
    EXPECT_STREQ(err.message, "error executing scsi ex DeviceIoControl");
    EXPECT_EQ(cmd.scsi_status, 2);
    EXPECT_EQ(cmd.sense[0], 0x70);
}

TEST_F(ScsiWindowsReply, ACdbLongerThanTheRecordIsRefused) {
    yadl_scsi_cmd cmd = make_cmd({0, 0, 0, 0, 0, 0}, nullptr, 0, DIR_NONE, 1000);
    // Set after make_cmd, which takes the length from the vector. The 17th byte would land at 44,
    // on the sense area, so nothing may be sent.
    cmd.cdb_len = 17;
    ASSERT_NE(yadl_scsi_windows_execute(&err, &dev, &cmd), 0);
    EXPECT_EQ(err.code, ERROR_CODE_GENERAL);
    EXPECT_TRUE(driver->seen.empty());
}

TEST_F(ScsiWindowsReply, ARequestTooLargeForDeviceIoControlIsRefused) {
    // Four bytes behind a claimed length of 0xFFFFFFFF, which wraps to 75 when 76 is added in 32
    // bits. The size must be refused before anything is read from here.
    uint8_t small[4] = {};
    yadl_scsi_cmd cmd =
        make_cmd({0x3B, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0}, small, 0xFFFFFFFFu, DIR_TO_DEVICE, 1000);
    ASSERT_NE(yadl_scsi_windows_execute(&err, &dev, &cmd), 0);
    EXPECT_EQ(err.code, ERROR_CODE_GENERAL);
    EXPECT_STREQ(err.function, "execute_scsi_ex");
    EXPECT_TRUE(driver->seen.empty());
}

TEST_F(ScsiWindowsReply, ProbeAcceptsAnyAnsweredInquiry) {
    // Status 2 is a check condition, and the probe still says yes: an answer of whatever status
    // shows that a SCSI device is there.
    driver->replies.push_back(answer({2, 18, 44, 0, 76}));
    EXPECT_EQ(yadl_scsi_windows_probe(&dev), 1);
    ASSERT_EQ(driver->seen.size(), 1u);
    EXPECT_EQ(driver->seen[0].in, pass_through({0x12, 0, 0, 0x02, 0, 0}, 1, 512, 1).v);
}

TEST_F(ScsiWindowsReply, ProbeRefusesAFailedInquiry) {
    driver->replies.push_back(
        [](kvsim::IoRequest&) { return win::DWORD{win::ERROR_INVALID_FUNCTION}; });
    EXPECT_EQ(yadl_scsi_windows_probe(&dev), 0);
    EXPECT_TRUE(logged("scsi windows inq failed\n"));
}

// An answer to the SAT probe and its result. The field named line is the log text to look for;
// null means the log is not checked.
struct SatProbeCase {
    const char* name;
    win::DWORD error;
    uint8_t status;
    int answer;
    const char* line;
};
void PrintTo(const SatProbeCase& c, std::ostream* os) {
    *os << c.name;
}

class ScsiWindowsSatProbe : public ScsiWindowsReply,
                            public testing::WithParamInterface<SatProbeCase> {};

// Stricter than the plain SCSI probe. A disk that does not know ATA pass-through answers with a
// check condition while the call itself succeeds, so accepting that would take a SCSI disk for an
// ATA one.
TEST_P(ScsiWindowsSatProbe, AcceptsOnlyGoodStatus) {
    const SatProbeCase& c = GetParam();
    driver->replies.push_back([c](kvsim::IoRequest& r) {
        r.out[2] = c.status;
        return c.error;
    });
    EXPECT_EQ(yadl_scsi_windows_probe_sat(&dev), c.answer);
    ASSERT_EQ(driver->seen.size(), 1u);
    // ATA PASS-THROUGH (16): PIO data-in, count in blocks, IDENTIFY DEVICE.
    const std::vector<uint8_t> cdb = {0x85, 0x08, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xEC, 0};
    // The CDB asks for one block, which is why 512 bytes are expected.
    EXPECT_EQ(driver->seen[0].in, pass_through(cdb, 1, 512, 1).v);
    if (c.line != nullptr) {
        EXPECT_TRUE(logged(c.line));
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, ScsiWindowsSatProbe,
                         testing::Values(SatProbeCase{"Good", 0, 0, 1, nullptr},
                                         SatProbeCase{
                                             "CheckCondition", 0, 2, 0,
                                             "scsi windows sat identify failed (status 2h)\n"},
                                         SatProbeCase{"RequestFailed", win::ERROR_NOT_SUPPORTED, 0,
                                                      0, "scsi windows sat identify failed\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The in-box NVMe driver of Windows 8.1 takes firmware only as the miniport request.
Bytes miniport(size_t total, uint32_t timeout_s, uint32_t function) {
    // The size counts all parts: the SRB header to 27, the firmware request block from 28 to 51,
    // and the function's own data from 52. It must be at least 52, or the last length wraps. For a
    // download of 8192 bytes the total is 8268, and the length at 48 is 8216, a 24-byte head plus
    // the image.
    Bytes b(total);
    b.u32(0, 28).text(4, "FIRMWARE").u32(12, timeout_s).u32(16, 0x1B0780u);
    b.u32(24, static_cast<uint32_t>(total - 28));
    b.u32(28, 1).u32(32, 24).u32(36, function).u32(40, 1).u32(44, 52);
    b.u32(48, static_cast<uint32_t>(total - 52));
    return b;
}

// The release and driver decide the route; code and in are the request that must come out of it.
struct RouteCase {
    const char* name;
    const char* release;
    uint32_t driver;
    std::vector<uint8_t> cdb;
    uint32_t data_len;
    win::DWORD code;
    std::vector<uint8_t> in;
};
void PrintTo(const RouteCase& c, std::ostream* os) {
    *os << c.name;
}

// The miniport route needs both Windows 8.1 and the in-box NVMe driver. The last two cases change
// one of these each and must fall back to the ordinary pass-through with the CDB unchanged.
std::vector<RouteCase> route_cases() {
    const std::vector<uint8_t> download = {0x3B, 0x0E, 0, 0x01, 0x00, 0x00, 0, 0x20, 0x00, 0};
    // Byte 2 names buffer 5, yet the miniport request is expected to activate slot 1: the buffer
    // id is not used as the slot.
    const std::vector<uint8_t> activate = {0x3B, 0x0F, 0x05, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> chunk(kPayload.begin(), kPayload.begin() + 8192);
    return {
        {"DownloadOn81", "8.1", WINDOWS_INBOX_NVME, download, 8192, 0x4D008,
         miniport(76 + 8192, 2, 2)
             .u32(52, 1)
             .u32(56, 24)
             .u64(60, 0x10000)
             .u64(68, 0x2000)
             .fill(76, chunk)
             .v},
        {"ActivateOn81IsSlot1", "8.1", WINDOWS_INBOX_NVME, activate, 0, 0x4D008,
         miniport(64, 2, 3).u32(52, 1).u32(56, 12).u8(60, 1).v},
        {"DownloadOn10", "10", WINDOWS_INBOX_NVME, download, 8192, 0x4D004,
         pass_through(download, 0, 8192, 2).fill(76, chunk).v},
        {"DownloadOn81OtherDriver", "8.1", DRIVER_NONE, download, 8192, 0x4D004,
         pass_through(download, 0, 8192, 2).fill(76, chunk).v},
    };
}

class ScsiWindowsRoute : public TransportTest, public testing::WithParamInterface<RouteCase> {};

TEST_P(ScsiWindowsRoute, WriteBufferTakesTheRequestOfTheRelease) {
    const RouteCase& c = GetParam();
    load(wire::one_disk_machine(c.release, "inbox_nvme", "nvme"));
    yadl_dev dev;
    // The simulated machine has the in-box driver in all the cases; only the driver recorded in
    // dev differs, and that is what the route is chosen by.
    open_disk(dev, 0, c.driver);
    wire::ScriptedDriver& driver = script();
    std::vector<uint8_t> data(kPayload.begin(), kPayload.begin() + c.data_len);
    yadl_scsi_cmd cmd =
        make_cmd(c.cdb, data.data(), c.data_len, c.data_len ? DIR_TO_DEVICE : DIR_NONE, 1500);
    ASSERT_EQ(yadl_scsi_windows_execute(&err, &dev, &cmd), 0) << err.message;
    ASSERT_EQ(driver.seen.size(), 1u);
    EXPECT_EQ(driver.seen[0].code, c.code);
    EXPECT_EQ(driver.seen[0].in, c.in);
    EXPECT_EQ(cmd.scsi_status, 0);
}

INSTANTIATE_TEST_SUITE_P(Releases, ScsiWindowsRoute, testing::ValuesIn(route_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Three failures in a row with the same command: a return code in the header of a call that went
// through, a failed call, and a size that cannot be built. The first gives the return code as
// subcode, the second the Windows error.
TEST_F(TransportTest, AMiniportFirmwareRequestTheDriverRejectsFails) {
    load(wire::one_disk_machine("8.1", "inbox_nvme", "nvme"));
    yadl_dev dev;
    open_disk(dev, 0, WINDOWS_INBOX_NVME);
    wire::ScriptedDriver& driver = script();
    driver.replies.push_back([](kvsim::IoRequest& r) {
        wire::put32(r.out + 20, 7); // invalid image
        return win::DWORD{0};
    });
    uint8_t chunk[512] = {};
    yadl_scsi_cmd cmd =
        make_cmd({0x3B, 0x0E, 0, 0, 0, 0, 0, 0x02, 0, 0}, chunk, sizeof chunk, DIR_TO_DEVICE, 1000);
    ASSERT_NE(yadl_scsi_windows_execute(&err, &dev, &cmd), 0);
    EXPECT_EQ(err.code, ERROR_CODE_OS);
    EXPECT_EQ(err.subcode, 7u);
    EXPECT_STREQ(err.function, "execute_scsi_miniport");
    EXPECT_STREQ(err.message,
                 "scsi miniport firmware download failed: ReturnCode 7h (invalid image)");

    // The reply used by the first call is still at the front of the queue, so it is replaced in
    // place; one pushed behind it would not be reached first.
    driver.replies.front() = [](kvsim::IoRequest&) {
        return win::DWORD{win::ERROR_INVALID_FUNCTION};
    };
    ASSERT_NE(yadl_scsi_windows_execute(&err, &dev, &cmd), 0);
    EXPECT_EQ(err.subcode, win::ERROR_INVALID_FUNCTION);
    EXPECT_STREQ(err.message, "error executing scsi miniport protocol DeviceIoControl");

    // Drops the two requests sent so far, so that the check for an empty record speaks of the
    // oversized one alone.
    driver.seen.clear();
    cmd.data_len = 0xFFFFFFFFu; // never read: the size is refused first
    ASSERT_NE(yadl_scsi_windows_execute(&err, &dev, &cmd), 0);
    EXPECT_EQ(err.code, ERROR_CODE_GENERAL);
    EXPECT_STREQ(err.function, "execute_scsi_miniport");
    EXPECT_TRUE(driver.seen.empty());
}

} // namespace

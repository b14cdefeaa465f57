// The Windows ATA transport: the pass-through request byte for byte, the registers
// read back, the firmware request selection per driver and release, the storage and
// Intel RST firmware carriers, and the probe.
#include <gtest/gtest.h>

#include <ostream>

#include <cstring>

#include "transport_fixture.h"
#include "yadl/windows/intel_fw_common.h"
#include "yadl/windows/win_fw_common.h"
#include "yadl/windows/yadl_ata_windows.h"

namespace {

using wire::Bytes;
using wire::TransportTest;

// ATA_PASS_THROUGH_EX (32-bit layout) and the data.
Bytes ata_pass_through(uint16_t flags, uint32_t data_len, uint32_t timeout_s,
                       std::vector<uint8_t> previous, std::vector<uint8_t> current) {
    // The data area is left zeroed here, so a read case expects 512 zero bytes after the header,
    // and a write case adds its payload with a further fill at 40. With no data the buffer is the
    // bare 40-byte header.
    Bytes b(40 + data_len);
    // Offsets follow the 32-bit structure: length at 0, flags at 2, data length at 8, timeout in
    // seconds at 12, data offset at 20. The data offset is 40 even when no data follows. The
    // previous task file sits at 24 and the current one at 32, eight bytes each.
    b.u16(0, 40).u16(2, flags).u32(8, data_len).u32(12, timeout_s).u32(20, 40);
    b.fill(24, previous).fill(32, current);
    return b;
}

// Both sides of the write tests slice this from its first byte: the test copies data_len bytes
// into the command, and the expected buffers hold the same leading bytes. Taking a slice from
// elsewhere on one side only would break the comparison.
const std::vector<uint8_t> kPayload = wire::pattern(4096, 0x50);

// One command and the exact input buffer it must produce. The fields up to timeout_ms are copied
// one by one into a yadl_ata_cmd; `in` is compared as a whole, header and data together.
struct AtaCase {
    const char* name;
    uint8_t protocol, extend;
    uint16_t feature, count;
    uint64_t lba;
    uint8_t device, command;
    uint32_t data_len, direction, timeout_ms;
    std::vector<uint8_t> in;
};
// gtest finds this overload by argument type and prints the case name on a failure, where it would
// otherwise dump the bytes of the struct.
void PrintTo(const AtaCase& c, std::ostream* os) {
    *os << c.name;
}

// Flags add up from 01h device ready, 02h data in, 04h data out, 08h 48-bit and 10h DMA, so the
// 48-bit queued write gives 1Dh. Timeouts round up to whole seconds: 500 ms becomes 1, 1000 stays
// 1, 1001 becomes 2, and 0 stays 0. In the 48-bit log read, feature 0102h splits into 01h in the
// previous file and 02h in the current one, and LBA bytes 3 to 5 (00h, AAh, BBh) go to the
// previous file.
std::vector<AtaCase> encoding_cases() {
    // A 28-bit command has no high-order register bytes, so its previous task file must be all
    // zero. The 48-bit write uses it too, because the upper halves of its feature, count and LBA
    // are zero.
    const std::vector<uint8_t> none(8, 0);
    const std::vector<uint8_t> chunk(kPayload.begin(), kPayload.begin() + 512);
    return {
        {"IdentifyDevice", 4, 0, 0, 0, 0, 0, 0xEC, 512, DIR_FROM_DEVICE, 500,
         ata_pass_through(0x03, 512, 1, none, {0, 0, 0, 0, 0, 0, 0xEC, 0}).v},
        {"ReadLogExt48Bit", 4, 1, 0x0102, 0x0304, 0x0000BBAA00000030ull, 0x40, 0x2F, 512,
         DIR_FROM_DEVICE, 1001,
         ata_pass_through(0x0B, 512, 2, {0x01, 0x03, 0x00, 0xAA, 0xBB, 0, 0, 0},
                          {0x02, 0x04, 0x30, 0, 0, 0x40, 0x2F, 0})
             .v},
        {"ReadDma", 6, 0, 0, 8, 0x123456, 0xE0, 0xC8, 512, DIR_FROM_DEVICE, 1000,
         ata_pass_through(0x13, 512, 1, none, {0, 8, 0x56, 0x34, 0x12, 0xE0, 0xC8, 0}).v},
        {"WriteFpdma48Bit", 12, 1, 1, 0, 0, 0x40, 0x61, 512, DIR_TO_DEVICE, 1000,
         ata_pass_through(0x1D, 512, 1, none, {1, 0, 0, 0, 0, 0x40, 0x61, 0}).fill(40, chunk).v},
        {"SmartReturnStatusCarriesNoData", 3, 0, 0xDA, 0, 0xC24F00, 0, 0xB0, 0, DIR_NONE, 0,
         ata_pass_through(0x01, 0, 0, none, {0xDA, 0, 0x00, 0x4F, 0xC2, 0, 0xB0, 0}).v},
        {"DownloadMicrocodeMode3", 5, 0, 0x03, 1, 0x000000, 0, 0x92, 512, DIR_TO_DEVICE, 30000,
         ata_pass_through(0x05, 512, 30, none, {0x03, 1, 0, 0, 0, 0, 0x92, 0}).fill(40, chunk).v},
    };
}

class AtaWindowsEncoding : public TransportTest, public testing::WithParamInterface<AtaCase> {};

// Runs once per row of encoding_cases: builds the command, sends it through the public entry point
// and compares what reached the simulated driver.
TEST_P(AtaWindowsEncoding, SendsThePublishedPassThrough) {
    const AtaCase& c = GetParam();
    load(wire::one_disk_machine("10", "inbox_ahci", "ata"));
    yadl_dev dev;
    open_disk(dev, 0, WINDOWS_INBOX_AHCI);
    // The scripted driver records each request it is given in `seen`. No reply is queued in this
    // test, and the call is still expected to succeed.
    wire::ScriptedDriver& driver = script();
    // Zero-initialised, so a read sends zeros whether or not the transport copies the caller's
    // buffer into the request. A command without data gets an empty vector and a length of 0.
    std::vector<uint8_t> data(c.data_len);
    if (c.direction == DIR_TO_DEVICE)
        std::memcpy(data.data(), kPayload.data(), c.data_len);
    yadl_ata_cmd cmd{};
    cmd.protocol = c.protocol;
    cmd.extend = c.extend;
    cmd.feature = c.feature;
    cmd.count = c.count;
    cmd.lba = c.lba;
    cmd.device = c.device;
    cmd.command = c.command;
    cmd.data = data.data();
    cmd.data_len = c.data_len;
    cmd.direction = c.direction;
    cmd.timeout_ms = c.timeout_ms;
    ASSERT_EQ(yadl_ata_windows_execute(&err, &dev, &cmd), 0) << err.message;
    ASSERT_EQ(driver.seen.size(), 1u);
    // The control code for IOCTL_ATA_PASS_THROUGH: device type 4, read and write access, function
    // 40Bh, buffered method.
    EXPECT_EQ(driver.seen[0].code, 0x4D02Cu);
    EXPECT_EQ(driver.seen[0].in, c.in);
    // Request and reply share one buffer, which is why the reply tests can write registers and
    // data at the same offsets the request used.
    EXPECT_TRUE(driver.seen[0].same_buffer);
}

INSTANTIATE_TEST_SUITE_P(Commands, AtaWindowsEncoding, testing::ValuesIn(encoding_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

class AtaWindowsReply : public wire::ScriptedDiskTest {
  protected:
    AtaWindowsReply() : ScriptedDiskTest("inbox_ahci", "ata", WINDOWS_INBOX_AHCI) {}
};

// Both task files are combined although `extend` is 0. The count is 12h from the previous file
// over 9Ah from the current one, 129Ah. The LBA takes 78h, 56h, 34h from the previous file above
// F0h, DEh, BCh from the current one, giving 785634F0DEBCh.
TEST_F(AtaWindowsReply, ReadsBothTaskFilesBackEvenFor28BitCommands) {
    driver->replies.push_back([](kvsim::IoRequest& r) {
        // Index order in a returned task file is error, count, LBA low, mid, high, device, status,
        // reserved. Every meaningful byte differs from its neighbours, so a swapped register shows
        // up as a wrong value.
        const uint8_t previous[8] = {0, 0x12, 0x34, 0x56, 0x78, 0, 0, 0};
        const uint8_t current[8] = {0x04, 0x9A, 0xBC, 0xDE, 0xF0, 0xA0, 0x51, 0};
        std::memcpy(r.out + 24, previous, 8);
        std::memcpy(r.out + 32, current, 8);
        // Fills the whole data area behind the 40-byte header; the test then checks the first and
        // last byte of the caller's buffer, so a copy that starts late or stops short is caught.
        std::memset(r.out + 40, 0x77, r.out_len - 40);
        return win::DWORD{0};
    });
    uint8_t data[512] = {};
    yadl_ata_cmd cmd{};
    cmd.protocol = 4;
    cmd.command = 0xEC;
    cmd.data = data;
    cmd.data_len = sizeof data;
    cmd.direction = DIR_FROM_DEVICE;
    ASSERT_EQ(yadl_ata_windows_execute(&err, &dev, &cmd), 0);
    EXPECT_EQ(cmd.error, 0x04);
    EXPECT_EQ(cmd.status, 0x51);
    EXPECT_EQ(cmd.count, 0x129A);
    EXPECT_EQ(cmd.lba, 0x785634F0DEBCull);
    EXPECT_EQ(cmd.device, 0xA0);
    EXPECT_EQ(data[0], 0x77);
    EXPECT_EQ(data[511], 0x77);
}

// When DeviceIoControl itself fails, the system error becomes the subcode under ERROR_CODE_OS, and
// the file is reported without its extension.
TEST_F(AtaWindowsReply, AFailedPassThroughReportsTheSystemError) {
    driver->replies.push_back(
        [](kvsim::IoRequest&) { return win::DWORD{win::ERROR_INVALID_PARAMETER}; });
    yadl_ata_cmd cmd{};
    cmd.protocol = 3;
    cmd.command = 0xE7;
    ASSERT_NE(yadl_ata_windows_execute(&err, &dev, &cmd), 0);
    EXPECT_EQ(err.code, ERROR_CODE_OS);
    EXPECT_EQ(err.subcode, win::ERROR_INVALID_PARAMETER);
    EXPECT_STREQ(err.function, "execute_ata_passthrough_ex");
    EXPECT_STREQ(err.file, "yadl/windows/yadl_ata_windows");
    EXPECT_STREQ(err.message, "error executing ata pass through DeviceIoControl");
}

// Adding the 40-byte header to FFFFFFFFh does not fit in 32 bits; it would wrap to 39. The refusal
// has to come before any allocation or copy, since the caller's buffer here is only 4 bytes long.
// It is a general error, not a system one, because no request was made.
TEST_F(AtaWindowsReply, ARequestTooLargeForDeviceIoControlIsRefused) {
    uint8_t small[4] = {};
    yadl_ata_cmd cmd{};
    cmd.protocol = 5;
    cmd.command = 0x30;
    cmd.data = small;
    cmd.data_len = 0xFFFFFFFFu;
    cmd.direction = DIR_TO_DEVICE;
    ASSERT_NE(yadl_ata_windows_execute(&err, &dev, &cmd), 0);
    EXPECT_EQ(err.code, ERROR_CODE_GENERAL);
    EXPECT_TRUE(driver->seen.empty());
}

struct SatRouteCase {
    const char* name;
    uint8_t command;
    uint16_t feature;
};
void PrintTo(const SatRouteCase& c, std::ostream* os) {
    *os << c.name;
}

// Inherits the scripted in-box AHCI disk and adds the parameter, so each row starts with a fresh
// device and an empty request record.
class AtaWindowsSatRoute : public AtaWindowsReply,
                           public testing::WithParamInterface<SatRouteCase> {};

// These opcodes leave through the SCSI pass-through instead of the ATA one. The 76 bytes are the
// 44-byte structure, with its CDB at offset 28, and 32 bytes of sense space from offset 44.
TEST_P(AtaWindowsSatRoute, SecurityAndSanitizeTravelAsAtaPassThroughCdbs) {
    const SatRouteCase& c = GetParam();
    yadl_ata_cmd cmd{};
    cmd.protocol = 3;
    cmd.command = c.command;
    cmd.feature = c.feature;
    ASSERT_EQ(yadl_ata_windows_execute(&err, &dev, &cmd), 0) << err.message;
    ASSERT_EQ(driver->seen.size(), 1u);
    // IOCTL_SCSI_PASS_THROUGH, function 401h where the ATA request has 40Bh.
    EXPECT_EQ(driver->seen[0].code, 0x4D004u);
    ASSERT_EQ(driver->seen[0].in.size(), 76u);
    EXPECT_EQ(driver->seen[0].in[6], 16);    // CdbLength
    EXPECT_EQ(driver->seen[0].in[28], 0x85); // ATA PASS-THROUGH (16)
    // Byte 4 of the 16-byte CDB holds the low feature byte and byte 14 the ATA command.
    EXPECT_EQ(driver->seen[0].in[28 + 4], static_cast<uint8_t>(c.feature));
    EXPECT_EQ(driver->seen[0].in[28 + 14], c.command);
}

// Only the Sanitize row has a non-zero feature (0012h, so 12h in the CDB). The security rows would
// pass the feature check even if the byte were never filled in.
INSTANTIATE_TEST_SUITE_P(Commands, AtaWindowsSatRoute,
                         testing::Values(SatRouteCase{"SecuritySetPassword", 0xF1, 0},
                                         SatRouteCase{"SecurityEraseUnit", 0xF4, 0},
                                         SatRouteCase{"SecurityFreezeLock", 0xF5, 0},
                                         SatRouteCase{"SecurityDisablePassword", 0xF6, 0},
                                         SatRouteCase{"Sanitize", 0xB4, 0x0012}),
                         [](const auto& info) { return std::string(info.param.name); });

// The call returns 0 although the SCSI status is CHECK CONDITION and the ATA status is 51h: the
// command was carried and the registers came back, so judging them is left to the caller.
TEST_F(AtaWindowsReply, TheSatRouteReadsTheRegistersFromTheSense) {
    driver->replies.push_back([](kvsim::IoRequest& r) {
        r.out[2] = 2; // CHECK CONDITION, descriptor sense with the ATA status return
        // The sense length is 22: an 8-byte header and one 14-byte descriptor.
        r.out[7] = 22;
        // The ATA descriptor starts at byte 8 with type 09h and length 0Ch. From there the error
        // is at byte 11 (04h), the low count byte at 13 (01h), the device at 20 (40h) and the
        // status at 21 (51h), which are the values checked below.
        const uint8_t sense[22] = {0x72, 0x01, 0x00, 0x1D, 0, 0, 0, 14, 0x09, 0x0C, 0,
                                   0x04, 0,    0x01, 0,    0, 0, 0, 0,  0,    0x40, 0x51};
        std::memcpy(r.out + 44, sense, sizeof sense);
        return win::DWORD{0};
    });
    yadl_ata_cmd cmd{};
    cmd.protocol = 3;
    cmd.command = 0xF4;
    ASSERT_EQ(yadl_ata_windows_execute(&err, &dev, &cmd), 0);
    EXPECT_EQ(cmd.status, 0x51);
    EXPECT_EQ(cmd.error, 0x04);
    EXPECT_EQ(cmd.count, 0x0001);
    EXPECT_EQ(cmd.device, 0x40);
}

// The error keeps the name of the SCSI function that failed, so it is not rewrapped by the ATA
// layer. Status and error stay at the zero they started with because there is no sense data to
// read them from.
TEST_F(AtaWindowsReply, AFailedSatRouteReturnsTheScsiFailureAndLeavesTheRegisters) {
    driver->replies.push_back(
        [](kvsim::IoRequest&) { return win::DWORD{win::ERROR_NOT_SUPPORTED}; });
    yadl_ata_cmd cmd{};
    cmd.protocol = 3;
    cmd.command = 0xF4;
    ASSERT_NE(yadl_ata_windows_execute(&err, &dev, &cmd), 0);
    EXPECT_EQ(err.code, ERROR_CODE_OS);
    EXPECT_STREQ(err.function, "execute_scsi_ex");
    EXPECT_EQ(cmd.status, 0);
    EXPECT_EQ(cmd.error, 0);
}

// Firmware request selection: which carrier a DOWNLOAD MICROCODE takes.
struct SelectionCase {
    const char* name;
    // Chooses the simulated Windows release; together with winpe it is the only system state the
    // selection depends on in these rows.
    const char* release;
    bool winpe;
    uint32_t driver;
    uint8_t command;
    uint16_t feature;
    // At most one of the four is true in a row. All four false means that none of the firmware
    // carriers claims the command.
    bool rst_download, rst_activate, hw_download, hw_activate;
};
void PrintTo(const SelectionCase& c, std::ostream* os) {
    *os << c.name;
}

class AtaWindowsSelection : public TransportTest,
                            public testing::WithParamInterface<SelectionCase> {};

// Calls the four predicates directly and sends nothing. Only the driver of the device and the
// command and feature of the request are filled in; the release comes from the loaded machine.
TEST_P(AtaWindowsSelection, PicksTheFirmwareRequestOfDriverAndRelease) {
    const SelectionCase& c = GetParam();
    load(wire::one_disk_machine(c.release, "inbox_ahci", "ata", c.winpe));
    yadl_dev dev{};
    dev.conn.driver = c.driver;
    yadl_ata_cmd cmd{};
    cmd.command = c.command;
    cmd.feature = c.feature;
    EXPECT_EQ(should_send_via_intel_rst_firmware_download(&dev, &cmd), c.rst_download);
    EXPECT_EQ(should_send_via_intel_rst_firmware_activate(&dev, &cmd), c.rst_activate);
    EXPECT_EQ(should_send_via_storage_hw_firmware_download(&dev, &cmd), c.hw_download);
    EXPECT_EQ(should_send_via_storage_hw_firmware_activate(&dev, &cmd), c.hw_activate);
}

// Intel RST rows are accepted on Windows 7 and in WinPE as well as on 10, while the storage
// requests need the in-box driver on Windows 10, 11 or Server 2016 and 2019, outside WinPE.
// Opcodes 92h and 93h both qualify. Feature 010Eh is refused although its low byte is 0Eh, so the
// comparison must use all 16 bits.
INSTANTIATE_TEST_SUITE_P(
    Table, AtaWindowsSelection,
    testing::Values(SelectionCase{"RstDownloadOn7", "7", false, INTEL_RST, 0x92, 0x0E, true, false,
                                  false, false},
                    SelectionCase{"RstDmaActivateOn10", "10", false, INTEL_RST, 0x93, 0x0F, false,
                                  true, false, false},
                    SelectionCase{"RstDownloadOnWinPE", "10", true, INTEL_RST, 0x92, 0x0E, true,
                                  false, false, false},
                    SelectionCase{"AhciDownloadOn10", "10", false, WINDOWS_INBOX_AHCI, 0x92, 0x0E,
                                  false, false, true, false},
                    SelectionCase{"AhciActivateOn11", "11", false, WINDOWS_INBOX_AHCI, 0x92, 0x0F,
                                  false, false, false, true},
                    SelectionCase{"AhciDownloadOnServer2016", "Server 2016", false,
                                  WINDOWS_INBOX_AHCI, 0x93, 0x0E, false, false, true, false},
                    SelectionCase{"AhciActivateOnServer2019", "Server 2019", false,
                                  WINDOWS_INBOX_AHCI, 0x92, 0x0F, false, false, false, true},
                    SelectionCase{"AhciDownloadOn81", "8.1", false, WINDOWS_INBOX_AHCI, 0x92, 0x0E,
                                  false, false, false, false},
                    SelectionCase{"AhciDownloadOn7", "7", false, WINDOWS_INBOX_AHCI, 0x92, 0x0E,
                                  false, false, false, false},
                    SelectionCase{"AhciDownloadOnWinPE", "10", true, WINDOWS_INBOX_AHCI, 0x92, 0x0E,
                                  false, false, false, false},
                    SelectionCase{"Mode3NeverLeavesThePassThrough", "10", false, WINDOWS_INBOX_AHCI,
                                  0x92, 0x03, false, false, false, false},
                    SelectionCase{"Mode3OnRst", "10", false, INTEL_RST, 0x92, 0x03, false, false,
                                  false, false},
                    SelectionCase{"SubcommandIsTheWholeFeature", "10", false, INTEL_RST, 0x92,
                                  0x010E, false, false, false, false},
                    SelectionCase{"OtherDriver", "10", false, DRIVER_NONE, 0x92, 0x0E, false, false,
                                  false, false},
                    SelectionCase{"OtherCommand", "10", false, WINDOWS_INBOX_AHCI, 0xEC, 0x0E,
                                  false, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// IOCTL_STORAGE_FIRMWARE_* on the in-box AHCI driver of Windows 10.
class AtaWindowsStorageFirmware : public AtaWindowsReply {
  protected:
    // Answers the firmware information with `active` as ActiveSlot, then `then`.
    void active_slot(uint8_t active, std::function<win::DWORD(kvsim::IoRequest&)> then) {
        // Offset 10 is the ActiveSlot byte of the firmware information. The 56 returned bytes are
        // its 24-byte fixed part and one 32-byte slot entry. The slot is captured by value because
        // the reply runs after this helper has returned.
        driver->replies.push_back([active](kvsim::IoRequest& r) {
            r.out[10] = active;
            r.returned = 56;
            return win::DWORD{0};
        });
        // Replies are used in the order they are queued, so this one answers the request that
        // follows the slot query.
        driver->replies.push_back(std::move(then));
    }
    // Reports success and leaves the buffer as it was sent.
    static win::DWORD ok(kvsim::IoRequest&) { return 0; }
};

// Two requests in a fixed order: the information query supplies the slot, then the download names
// it. The block offset is the LBA without its low byte, 02A010h to 2A0h, and 2A0h * 512 is the
// byte offset 54000h.
TEST_F(AtaWindowsStorageFirmware, DownloadGoesIntoTheActiveSlotAtTheBlockOffset) {
    active_slot(2, ok);
    std::vector<uint8_t> chunk(kPayload.begin(), kPayload.begin() + 1024);
    yadl_ata_cmd cmd{};
    cmd.protocol = 5;
    cmd.command = 0x92;
    cmd.feature = 0x0E;
    cmd.count = 2;
    cmd.lba = 0x02A010; // offset field 2A0h blocks; the low byte is the count's high byte
    cmd.data = chunk.data();
    cmd.data_len = 1024;
    cmd.direction = DIR_TO_DEVICE;
    ASSERT_EQ(yadl_ata_windows_execute(&err, &dev, &cmd), 0) << err.message;
    ASSERT_EQ(driver->seen.size(), 2u);
    EXPECT_EQ(driver->seen[0].code, 0x2D1C00u);
    // The query is only a version and a size, both 16, with the flags left zero.
    EXPECT_EQ(driver->seen[0].in, Bytes(16).u32(0, 16).u32(4, 16).v);
    EXPECT_EQ(driver->seen[0].out_len, 56u);
    EXPECT_EQ(driver->seen[1].code, 0x2DDC04u);
    // The image starts at 32 although the structure counts as 40 bytes, because its one-byte array
    // is padded to 8-byte alignment. The total is therefore 40 + 1024 and the last 8 bytes stay
    // zero. The length at 24 follows data_len, not the count registers, whose high byte here is
    // the 10h in the LBA.
    EXPECT_EQ(driver->seen[1].in, Bytes(40 + 1024)
                                      .u32(0, 40)
                                      .u32(4, 40 + 1024)
                                      .u8(12, 2)
                                      .u64(16, 0x2A0 * 512)
                                      .u64(24, 1024)
                                      .fill(32, chunk)
                                      .v);
    // This request returns no task file, so success shows as a zero return value and not as a
    // ready status from the drive.
    EXPECT_EQ(cmd.status, 0);
    EXPECT_TRUE(logged("fw active slot 2\n"));
}

// Activation carries no image, only the 16-byte structure with the slot at offset 12. The reply
// uses slot 1 where the download test uses 2, so a fixed slot number would fail one of them.
TEST_F(AtaWindowsStorageFirmware, ActivateAddressesTheActiveSlot) {
    active_slot(1, ok);
    yadl_ata_cmd cmd{};
    cmd.protocol = 3;
    cmd.command = 0x92;
    cmd.feature = 0x0F;
    ASSERT_EQ(yadl_ata_windows_execute(&err, &dev, &cmd), 0) << err.message;
    ASSERT_EQ(driver->seen.size(), 2u);
    EXPECT_EQ(driver->seen[1].code, 0x2DDC08u);
    EXPECT_EQ(driver->seen[1].in, Bytes(16).u32(0, 16).u32(4, 16).u8(12, 1).v);
}

// Without a known slot neither download nor activation may go out, since the slot number is part
// of both requests.
TEST_F(AtaWindowsStorageFirmware, AFailedSlotQuerySendsNothingElse) {
    driver->replies.push_back(
        [](kvsim::IoRequest&) { return win::DWORD{win::ERROR_NOT_SUPPORTED}; });
    uint8_t chunk[512] = {};
    yadl_ata_cmd cmd{};
    cmd.command = 0x92;
    cmd.feature = 0x0E;
    cmd.data = chunk;
    cmd.data_len = sizeof chunk;
    cmd.direction = DIR_TO_DEVICE;
    ASSERT_NE(yadl_ata_windows_execute(&err, &dev, &cmd), 0);
    EXPECT_EQ(driver->seen.size(), 1u);
    EXPECT_EQ(err.code, ERROR_CODE_OS);
    EXPECT_EQ(err.subcode, win::ERROR_NOT_SUPPORTED);
    EXPECT_STREQ(err.function, "win_fw_get_active_slot");
    EXPECT_STREQ(err.file, "yadl/windows/win_fw_common");
    // The code is printed in decimal: ERROR_NOT_SUPPORTED is 50.
    EXPECT_STREQ(err.message, "IOCTL_STORAGE_FIRMWARE_GET_INFO return code 50");
    EXPECT_TRUE(logged("could not capture active slot for STORAGE_HW_FIRMWARE_DOWNLOAD\n"));

    // The same command is turned into an activation, which needs no data. The error again comes
    // from the shared slot query, so the log line is what tells the two carriers apart.
    cmd.feature = 0x0F;
    cmd.data = nullptr;
    cmd.data_len = 0;
    ASSERT_NE(yadl_ata_windows_execute(&err, &dev, &cmd), 0);
    EXPECT_STREQ(err.function, "win_fw_get_active_slot");
    EXPECT_TRUE(logged("could not capture active slot for STORAGE_HW_FIRMWARE_ACTIVATE\n"));
}

// The slot is queried before the size is checked, so one request is still recorded. The header
// plus FFFFFFFFh bytes cannot be expressed in the 32-bit length DeviceIoControl takes.
TEST_F(AtaWindowsStorageFirmware, AChunkTooLargeForARequestIsRefusedAfterTheSlotQuery) {
    active_slot(1, ok);
    uint8_t small[4] = {};
    yadl_ata_cmd cmd{};
    cmd.command = 0x92;
    cmd.feature = 0x0E;
    cmd.data = small; // never read: the size is refused first
    cmd.data_len = 0xFFFFFFFFu;
    cmd.direction = DIR_TO_DEVICE;
    ASSERT_NE(yadl_ata_windows_execute(&err, &dev, &cmd), 0);
    EXPECT_EQ(err.code, ERROR_CODE_GENERAL);
    EXPECT_STREQ(err.function, "execute_storage_hw_firmware_download");
    EXPECT_EQ(driver->seen.size(), 1u);
}

TEST_F(AtaWindowsStorageFirmware, AFailedTransferReportsItsRequest) {
    // Fails only the second request; the slot query before it succeeds, which moves the reported
    // function from the query to the transfer.
    auto fail = [](kvsim::IoRequest&) { return win::DWORD{win::ERROR_IO_DEVICE}; };
    active_slot(1, fail);
    uint8_t chunk[512] = {};
    yadl_ata_cmd cmd{};
    cmd.command = 0x92;
    cmd.feature = 0x0E;
    cmd.data = chunk;
    cmd.data_len = sizeof chunk;
    cmd.direction = DIR_TO_DEVICE;
    ASSERT_NE(yadl_ata_windows_execute(&err, &dev, &cmd), 0);
    EXPECT_EQ(err.subcode, win::ERROR_IO_DEVICE);
    EXPECT_STREQ(err.function, "execute_storage_hw_firmware_download");
    EXPECT_STREQ(err.message, "error executing IOCTL_STORAGE_FIRMWARE_DOWNLOAD");
    EXPECT_TRUE(logged("failed to execute storage fw download\n"));

    // Both lists are emptied so that the next slot query meets a slot answer first again and not
    // something left from the download.
    driver->seen.clear();
    driver->replies.clear();
    active_slot(1, fail);
    cmd.feature = 0x0F;
    ASSERT_NE(yadl_ata_windows_execute(&err, &dev, &cmd), 0);
    EXPECT_STREQ(err.function, "execute_storage_hw_firmware_activate");
    EXPECT_STREQ(err.message, "error executing IOCTL_STORAGE_FIRMWARE_ACTIVATE");
}

// The Intel RST firmware interface on the RST port handle.
class AtaWindowsIntelRst : public TransportTest {
  protected:
    // The RST requests travel on the port handle, so the port has to be opened in addition to the
    // disk. Windows 8.1 has no storage firmware carrier, yet these tests pass because the RST
    // choice does not depend on the release.
    void SetUp() override {
        TransportTest::SetUp();
        load(wire::one_disk_machine("8.1", "intel_rst", "ata"));
        open_disk(dev, 0, INTEL_RST);
        // The 3 given here is the address byte that intel_header expects at offset 30 of each
        // request.
        open_rst_port(dev, 0, 0, 3, 0);
        driver = &script();
    }

  public:
    // A firmware information reply: ReturnCode, SlotCount, ActiveSlot, slot entries.
    static std::function<win::DWORD(kvsim::IoRequest&)> info(uint32_t rc, uint8_t slots,
                                                             uint8_t active) {
        // ReturnCode is at 20 in the SRB header, the slot count at 65, the active slot at 66, and
        // the entries start at 80. The values are captured by copy because the function object
        // outlives this call.
        return [=](kvsim::IoRequest& r) {
            wire::put32(r.out + 20, rc);
            r.out[65] = slots;
            r.out[66] = active;
            // All 32 entries are filled whatever count is reported: 80 + 32 * 24 is 848, the full
            // size of the information request. Only the first is marked read-only. The revision
            // takes all 16 bytes, so a reader must limit its length and not look for a terminator.
            for (uint32_t i = 0; i < 32; ++i) {
                uint8_t* e = r.out + 80 + 24 * i;
                e[0] = static_cast<uint8_t>(i + 1);
                e[1] = i == 0;
                std::memcpy(e + 8, "KV12345678901234", 16); // full: no terminator
            }
            return win::DWORD{0};
        };
    }
    // Two separate ways to fail: `error` makes DeviceIoControl itself fail, while `rc` is the
    // driver's verdict inside a request that otherwise succeeded.
    static std::function<win::DWORD(kvsim::IoRequest&)> srb(uint32_t rc, win::DWORD error = 0) {
        return [=](kvsim::IoRequest& r) {
            wire::put32(r.out + 20, rc);
            return error;
        };
    }

  protected:
    yadl_dev dev;
    wire::ScriptedDriver* driver = nullptr;
};

// Builds the part the three RST requests share: a 28-byte SRB header, 4 address bytes, and a
// 24-byte firmware block, so the body begins at 56. Function 1 asks for information, 2 downloads,
// 3 activates. The SRB length leaves out the first 28 bytes and the block's data length the first
// 56; for 848 bytes in all these are 820 and 792.
Bytes intel_header(size_t total, uint32_t timeout, uint32_t function, uint32_t flags) {
    Bytes b(total);
    b.u32(0, 28).text(4, "IntelFw ").u32(12, timeout).u32(16, 0xF0000040u);
    b.u32(24, static_cast<uint32_t>(total - 28));
    b.u8(28, 1).u8(29, 0).u8(30, 3).u8(31, 0);
    b.u32(32, 1).u32(36, 24).u32(40, function).u32(44, flags).u32(48, 56);
    b.u32(52, static_cast<uint32_t>(total - 56));
    return b;
}

TEST_F(AtaWindowsIntelRst, DownloadAsksForTheSlotSendsTheChunkAndAsksAgain) {
    driver->replies = {info(0, 2, 1), srb(0), info(0, 2, 1)};
    std::vector<uint8_t> chunk(kPayload.begin(), kPayload.begin() + 2048);
    yadl_ata_cmd cmd{};
    cmd.protocol = 5;
    cmd.command = 0x92;
    cmd.feature = 0x0E;
    cmd.lba = 0x000100; // one block in
    cmd.data = chunk.data();
    cmd.data_len = 2048;
    cmd.direction = DIR_TO_DEVICE;
    cmd.timeout_ms = 1999;
    ASSERT_EQ(yadl_ata_windows_execute(&err, &dev, &cmd), 0) << err.message;
    ASSERT_EQ(driver->seen.size(), 3u);
    const std::vector<uint8_t> info_request = intel_header(848, 30, 1, 0).u32(56, 2).u32(60, 24).v;
    EXPECT_EQ(driver->seen[0].code, 0x4D008u);
    EXPECT_EQ(driver->seen[0].in, info_request);
    // 1999 ms go out as 2 s: a time-out is rounded up, never down towards 0.
    EXPECT_EQ(driver->seen[1].in, intel_header(88 + 2048, 2, 2, 0)
                                      .u32(56, 2)
                                      .u32(60, 32)
                                      .u64(64, 512)
                                      .u64(72, 2048)
                                      .u8(80, 0xFF)
                                      .fill(88, chunk)
                                      .v);
    EXPECT_EQ(driver->seen[2].in, info_request);
    EXPECT_TRUE(driver->seen[1].same_buffer);
    EXPECT_TRUE(logged("slot 1 (0): rev KV12345678901234, ro 1\n"));
    EXPECT_TRUE(logged("post download fw active slot 1\n"));
}

// Unlike the download, activation does name the active slot, at offset 64. Its body is 12 bytes,
// which makes the request 56 + 12 = 68, and there is no slot query afterwards.
TEST_F(AtaWindowsIntelRst, ActivateAddressesTheActiveSlot) {
    driver->replies = {info(0, 2, 2), srb(0)};
    yadl_ata_cmd cmd{};
    cmd.protocol = 3;
    cmd.command = 0x92;
    cmd.feature = 0x0F;
    cmd.timeout_ms = 30000;
    ASSERT_EQ(yadl_ata_windows_execute(&err, &dev, &cmd), 0) << err.message;
    ASSERT_EQ(driver->seen.size(), 2u);
    EXPECT_EQ(driver->seen[1].in, intel_header(68, 30, 3, 0).u32(56, 1).u32(60, 12).u8(64, 2).v);
    EXPECT_TRUE(logged("fw active slot 2\n"));
}

// The driver took the activation; the drive runs the image after a power cycle.
TEST_F(AtaWindowsIntelRst, ActivationPendingAPowerCycleIsItsOwnResult) {
    // The request succeeds at system level and only the return code 20h tells that a power cycle
    // is still needed.
    driver->replies = {info(0, 2, 2), srb(0x20)};
    yadl_ata_cmd cmd{};
    cmd.protocol = 3;
    cmd.command = 0x92;
    cmd.feature = 0x0F;
    cmd.timeout_ms = 30000;
    // Exactly 1 with subcode 10Bh, so a caller can separate an accepted activation from a refused
    // one even though both are non-zero.
    ASSERT_EQ(yadl_ata_windows_execute(&err, &dev, &cmd), 1);
    EXPECT_EQ(err.code, ERROR_CODE_DEVICE);
    EXPECT_EQ(err.subcode, 0x10Bu);
    EXPECT_STREQ(err.message, "firmware activation accepted, the new firmware runs after a power "
                              "cycle: ReturnCode 20h (power cycle required)");
    EXPECT_STREQ(err.function, "execute_intel_rst_firmware_activate");
}

// One scripted conversation and the error it must end in. `requests` proves where the sequence
// stopped, and `subcode` is either the system error or the driver's return code, depending on
// which of them failed.
struct IntelFailureCase {
    const char* name;
    uint16_t feature;
    std::vector<std::function<win::DWORD(kvsim::IoRequest&)>> replies;
    size_t requests;
    uint32_t code, subcode;
    const char* function;
    const char* message;
};
void PrintTo(const IntelFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class AtaWindowsIntelRstFailure : public AtaWindowsIntelRst,
                                  public testing::WithParamInterface<IntelFailureCase> {};

// Activation rows also carry the 512-byte chunk; the expected errors do not depend on it.
TEST_P(AtaWindowsIntelRstFailure, StopsAndReports) {
    const IntelFailureCase& c = GetParam();
    driver->replies = c.replies;
    uint8_t chunk[512] = {};
    yadl_ata_cmd cmd{};
    cmd.command = 0x92;
    cmd.feature = c.feature;
    cmd.data = chunk;
    cmd.data_len = sizeof chunk;
    cmd.direction = DIR_TO_DEVICE;
    ASSERT_NE(yadl_ata_windows_execute(&err, &dev, &cmd), 0);
    EXPECT_EQ(driver->seen.size(), c.requests);
    EXPECT_EQ(err.code, c.code);
    EXPECT_EQ(err.subcode, c.subcode);
    EXPECT_STREQ(err.function, c.function);
    EXPECT_STREQ(err.message, c.message);
}

// Failures of the slot query are general errors even when the system refused the request, while
// failures of a transfer use ERROR_CODE_OS even when the code comes from the SRB. In
// SecondSlotQueryFailed the driver has already accepted the chunk and the command still fails, so
// a non-zero result does not prove that nothing was written.
std::vector<IntelFailureCase> intel_failure_cases() {
    using F = AtaWindowsIntelRst;
    // Makes a reply that fails with the given system error and leaves the buffer untouched.
    auto fails = [](win::DWORD e) { return [e](kvsim::IoRequest&) { return e; }; };
    return {
        {"SlotCountZero",
         0x0E,
         {F::info(0, 0, 1)},
         1,
         ERROR_CODE_GENERAL,
         0,
         "intel_fw_get_active_slot",
         "unable to find active firmware slot"},
        {"InfoRejectedBySrb",
         0x0F,
         {F::info(1, 2, 1)},
         1,
         ERROR_CODE_GENERAL,
         1,
         "intel_fw_get_active_slot",
         "failed to capture firmware info structure v2 - srb failed"},
        {"InfoRequestFailed",
         0x0E,
         {fails(win::ERROR_INVALID_FUNCTION)},
         1,
         ERROR_CODE_GENERAL,
         win::ERROR_INVALID_FUNCTION,
         "intel_fw_get_active_slot",
         "failed to capture firmware info structure v2"},
        {"DownloadRequestFailed",
         0x0E,
         {F::info(0, 2, 1), fails(win::ERROR_IO_DEVICE)},
         2,
         ERROR_CODE_OS,
         win::ERROR_IO_DEVICE,
         "execute_intel_rst_firmware_download",
         "error executing IOCTL_SCSI_MINIPORT"},
        {"DownloadRejectedBySrb",
         0x0E,
         {F::info(0, 2, 1), F::srb(7)},
         2,
         ERROR_CODE_OS,
         7,
         "execute_intel_rst_firmware_download",
         "SRB_IO_CONTROL return code 7 (invalid image) on intel firmware download"},
        {"SecondSlotQueryFailed",
         0x0E,
         {F::info(0, 2, 1), F::srb(0), F::info(0, 0, 1)},
         3,
         ERROR_CODE_GENERAL,
         0,
         "intel_fw_get_active_slot",
         "unable to find active firmware slot"},
        {"ActivateRequestFailed",
         0x0F,
         {F::info(0, 2, 1), fails(win::ERROR_IO_DEVICE)},
         2,
         ERROR_CODE_OS,
         win::ERROR_IO_DEVICE,
         "execute_intel_rst_firmware_activate",
         "error executing IOCTL_SCSI_MINIPORT"},
        {"ActivateRejectedBySrb",
         0x0F,
         {F::info(0, 2, 1), F::srb(1)},
         2,
         ERROR_CODE_OS,
         1,
         "execute_intel_rst_firmware_activate",
         "SRB_IO_CONTROL return code 1 (error) on intel firmware activate"},
    };
}

INSTANTIATE_TEST_SUITE_P(Replies, AtaWindowsIntelRstFailure,
                         testing::ValuesIn(intel_failure_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// As with the storage carrier, the size is checked only after the slot query, so one request is
// recorded and the error names the download function.
TEST_F(AtaWindowsIntelRst, AChunkTooLargeForARequestIsRefusedAfterTheSlotQuery) {
    driver->replies = {info(0, 2, 1)};
    uint8_t small[4] = {};
    yadl_ata_cmd cmd{};
    cmd.command = 0x92;
    cmd.feature = 0x0E;
    cmd.data = small; // never read: the size is refused first
    cmd.data_len = 0xFFFFFFFFu;
    cmd.direction = DIR_TO_DEVICE;
    ASSERT_NE(yadl_ata_windows_execute(&err, &dev, &cmd), 0);
    EXPECT_EQ(err.code, ERROR_CODE_GENERAL);
    EXPECT_STREQ(err.function, "execute_intel_rst_firmware_download");
    EXPECT_EQ(driver->seen.size(), 1u);
}

// The driver claims 255 slots but the buffer has room for 32 entries. The loop must stop there, or
// it would read past the 848 bytes. The bad count does not spoil the result: the active slot is
// still returned.
TEST_F(AtaWindowsIntelRst, ASlotCountBeyondTheBufferLogsOnlyTheEntriesThatExist) {
    driver->replies = {info(0, 0xFF, 1)};
    uint8_t slot = 0;
    ASSERT_EQ(intel_fw_get_active_slot(&err, dev.rst_handle, &dev.scsi_addr, &slot), 0);
    EXPECT_EQ(slot, 1);
    // The slot number comes from the entry and the index from the loop, hence 32 and 31 for the
    // last one.
    EXPECT_TRUE(logged("slot 32 (31): rev KV12345678901234, ro 0\n"));
    EXPECT_FALSE(logged("slot 33 (32): rev KV12345678901234, ro 0\n"));
}

// The probe: IDENTIFY DEVICE through the pass-through, judged by status, error and data.
struct ProbeCase {
    const char* name;
    win::DWORD error;
    uint8_t status, err_reg;
    // False leaves the returned data all zero, which the probe treats as no answer.
    bool data;
    // The probe returns 1 for a usable interface and 0 otherwise, the reverse of the execute
    // functions, where 0 is success.
    int answer;
    const char* line;
};
void PrintTo(const ProbeCase& c, std::ostream* os) {
    *os << c.name;
}

class AtaWindowsProbe : public AtaWindowsReply, public testing::WithParamInterface<ProbeCase> {};

TEST_P(AtaWindowsProbe, AcceptsOnlyASensibleIdentify) {
    const ProbeCase& c = GetParam();
    // Registers and data are written even when the reply then reports an error, so the
    // RequestFailed row offers a perfect answer and shows that the system error alone is enough to
    // reject it.
    driver->replies.push_back([c](kvsim::IoRequest& r) {
        r.out[32] = c.err_reg;
        r.out[38] = c.status;
        // One non-zero byte is enough to count as data; byte 54 is where the model number starts
        // in IDENTIFY DEVICE.
        if (c.data)
            r.out[40 + 54] = 'K';
        return c.error;
    });
    EXPECT_EQ(yadl_ata_windows_probe(&dev), c.answer);
    ASSERT_EQ(driver->seen.size(), 1u);
    // The same 512-byte, one-second request as the IdentifyDevice encoding row, sent once with no
    // retry whatever the answer is.
    EXPECT_EQ(
        driver->seen[0].in,
        ata_pass_through(0x03, 512, 1, std::vector<uint8_t>(8, 0), {0, 0, 0, 0, 0, 0, 0xEC, 0}).v);
    if (c.line != nullptr) {
        EXPECT_TRUE(logged(c.line));
    }
}

// Status 50h without error passes. A zero status is refused even with good data, because it means
// that no drive status was returned, and a good status with empty data is refused as well.
INSTANTIATE_TEST_SUITE_P(
    Answers, AtaWindowsProbe,
    testing::Values(
        ProbeCase{"Good", 0, 0x50, 0, true, 1, nullptr},
        ProbeCase{"Aborted", 0, 0x51, 0x04, true, 0,
                  "ata windows ident returned cmd stat/err 51h/04h - interface no good\n"},
        ProbeCase{"NotRun", 0, 0, 0, true, 0,
                  "ata windows ident returned cmd stat/err 00h/00h - interface no good\n"},
        ProbeCase{"EmptyData", 0, 0x50, 0, false, 0,
                  "ata windows ident returned an empty buffer - interface no good\n"},
        ProbeCase{"RequestFailed", win::ERROR_INVALID_FUNCTION, 0x50, 0, true, 0,
                  "ata windows ident failed\n"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

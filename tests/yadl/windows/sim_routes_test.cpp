// Commands carried by the Windows transports to simulated drives and back, on every
// route these transports serve, and the probes against each kind of disk. The
// assertions are about what the drive received and what the tool concluded.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "sim/drives/ata_drive.h"
#include "sim/drives/nvme_drive.h"
#include "sim/drives/scsi_drive.h"
#include "transport_fixture.h"
#include "yadl/windows/yadl_ata_windows.h"
#include "yadl/windows/yadl_nvme_windows.h"
#include "yadl/windows/yadl_scsi_windows.h"
#include "yadl/yadl_sat.h"
#include "yextata/yextata.h"

namespace {

using wire::TransportTest;

// Tests send patterned bytes, not a real image, so a commit succeeds only because
// accept_any_revision takes any content and reports it as KV20. Only the first slot is described
// here. The security protocol 1 is what the security test finds in the drive's list.
const char* kNvmeDrive =
    R"({"kind": "nvme", "id": "d0", "model": "KORVALE KVN-3000 1TB", "firmware": "KV10",
    "slots": [{"revision": "KV10"}], "accept_any_revision": "KV20", "security_protocols": [1]})";
// With immediate activation the tests can read the new revision right after the activation
// command, with no reset in between.
const char* kAtaDrive =
    R"({"kind": "ata", "id": "d0", "model": "KORVALE KS500 512GB", "firmware": "KS01A100",
    "accept_any_revision": "KS01B200", "activation": "immediate"})";
const char* kScsiDrive = R"({"kind": "scsi", "id": "d0", "model": "KV-SAS1200", "firmware": "KS10",
    "accept_any_revision": "KS20", "activation": "immediate"})";

// The pieces are pasted into the JSON without escaping, so drive and settings must be complete
// JSON values, and release and kind must hold no quotes or backslashes. Port and disk number are
// fixed at 0, which is why tests open disk 0 and, for the RST route, port 0.
std::string machine(const std::string& release, bool winpe, const std::string& kind,
                    const char* drive, const std::string& settings = "{}") {
    return "{\"release\": \"" + release + "\", \"winpe\": " + (winpe ? "true" : "false") +
           ", \"controllers\": [{\"kind\": \"" + kind +
           "\", \"port\": 0, \"settings\": " + settings + ", \"disks\": [{\"drive\": " + drive +
           ", \"disk_number\": 0}]}]}";
}

// The lookup uses the fixed id d0, so the machine text must give its drive that id. T must be the
// class matching the drive's kind, since the dynamic_cast yields null for another class.
template <class T> T& drive() {
    auto* d = dynamic_cast<T*>(kvsim::find_drive("d0"));
    EXPECT_NE(d, nullptr);
    return *d;
}

// The caller must make sure that off + len lies within v. Only trailing spaces are removed: a
// field of zero bytes comes back as len NUL characters, so an unfilled buffer does not pass for an
// empty name.
std::string text_at(const std::vector<uint8_t>& v, size_t off, size_t len) {
    std::string s(reinterpret_cast<const char*>(v.data() + off), len);
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// ATA strings come with the bytes of every pair exchanged.
std::string ata_text(const std::vector<uint8_t>& v, size_t word, size_t words) {
    std::string s;
    // Word n sits at bytes 2n and 2n + 1. For the model at word 27 the first pass appends byte 55
    // and then byte 54, so a stored "OK" becomes "KO". The 20 words give 40 characters before the
    // padding is cut.
    for (size_t i = 0; i < words; ++i) {
        s += static_cast<char>(v[2 * (word + i) + 1]);
        s += static_cast<char>(v[2 * (word + i)]);
    }
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// Fields without a parameter start at zero, so a test that needs a namespace sets nsid afterwards.
// The command borrows the vector's storage, so the vector must outlive it and must not be resized
// in between. Assigning a new result to an old command also wipes its completion fields.
yadl_nvme_cmd nvme_cmd(uint8_t opcode, uint32_t cdw10, uint32_t cdw11, std::vector<uint8_t>* data,
                       uint32_t direction, uint32_t queue = 0) {
    yadl_nvme_cmd c{};
    c.cdw0 = opcode;
    c.cdw10 = cdw10;
    c.cdw11 = cdw11;
    c.data = data ? data->data() : nullptr;
    c.data_len = data ? static_cast<uint32_t>(data->size()) : 0;
    c.direction = direction;
    c.timeout_ms = 30000;
    c.queue = queue;
    return c;
}

// The protocol values used here are 3 for no data, 4 for PIO data in and 5 for PIO data out, and
// each must agree with direction. The fields extend, t_length and xfer_type stay zero until a test
// sets them.
yadl_ata_cmd ata_cmd(uint8_t protocol, uint8_t command, uint16_t feature, uint16_t count,
                     uint64_t lba, std::vector<uint8_t>* data, uint32_t direction) {
    yadl_ata_cmd c{};
    c.protocol = protocol;
    c.command = command;
    c.feature = feature;
    c.count = count;
    c.lba = lba;
    c.data = data ? data->data() : nullptr;
    c.data_len = data ? static_cast<uint32_t>(data->size()) : 0;
    c.direction = direction;
    c.timeout_ms = 30000;
    return c;
}

// A DOWNLOAD MICROCODE chunk with offsets: the count in blocks, the offset in
// blocks in LBA bits 23:8.
yadl_ata_cmd download_chunk(uint16_t subcommand, std::vector<uint8_t>& chunk, uint32_t offset) {
    // Both divisions drop a remainder, so chunk size and offset must be multiples of 512. A
    // 4096-byte chunk at offset 4096 gives count 8 and LBA 0x800. From 256 blocks on, the high
    // part of the count moves into LBA bits 7:0, below the offset.
    const uint32_t blocks = static_cast<uint32_t>(chunk.size() / 512);
    return ata_cmd(5, 0x92, subcommand, static_cast<uint16_t>(blocks & 0xFF),
                   (uint64_t{offset / 512} << 8) | (blocks >> 8), &chunk, DIR_TO_DEVICE);
}

// The in-box NVMe driver of Windows 10.
class InboxNvme : public TransportTest {
  protected:
    void SetUp() override {
        // The base set-up resets the log and installs the capture before anything is opened. The
        // machine has to be loaded before open_disk, because the path is resolved against the
        // simulated machine.
        TransportTest::SetUp();
        load(machine("10", false, "inbox_nvme", kNvmeDrive));
        open_disk(dev, 0, WINDOWS_INBOX_NVME);
    }
    yadl_dev dev;
};

TEST_F(InboxNvme, ProbeAcceptsTheDisk) {
    EXPECT_EQ(yadl_nvme_windows_probe(&dev), 1);
}

TEST_F(InboxNvme, IdentifyAndLogsComeBackFromTheDrive) {
    std::vector<uint8_t> id(4096);
    // CDW10 value 1 asks for the controller structure, which holds the model at bytes 24 to 63 and
    // the firmware revision at bytes 64 to 71.
    yadl_nvme_cmd c = nvme_cmd(0x06, 1, 0, &id, DIR_FROM_DEVICE);
    ASSERT_EQ(yadl_nvme_windows_execute(&err, &dev, &c), 0) << err.message;
    EXPECT_EQ(text_at(id, 24, 40), "KORVALE KVN-3000 1TB");
    EXPECT_EQ(text_at(id, 64, 8), "KV10");

    // The route hands CDW10 whole to the driver as SubValue4, whose bits 4:1 the driver
    // reads as the log specific field. The error log's id leaves them clear, so it comes
    // back ...
    std::vector<uint8_t> errors(64, 0xEE);
    // The upper half of CDW10 is the dword count less one: 15 means 16 dwords, or 64 bytes. The
    // buffer starts as 0xEE, so the zeros checked below show that the page really was copied into
    // it.
    c = nvme_cmd(0x02, 0x01 | (15u << 16), 0, &errors, DIR_FROM_DEVICE);
    c.nsid = 0xFFFFFFFF;
    ASSERT_EQ(yadl_nvme_windows_execute(&err, &dev, &c), 0) << err.message;
    EXPECT_EQ(errors, std::vector<uint8_t>(64, 0)); // one entry, nothing recorded

    // ... while the SMART and slot log ids set them, and a drive as strict as the
    // standard refuses a log specific field on logs that define none.
    for (uint32_t log : {0x02u, 0x03u}) {
        std::vector<uint8_t> page(512);
        // For both ids, bits 4:1 hold 1: 0x02 >> 1 and 0x03 >> 1 are each 1. The count of 127
        // means 128 dwords, the 512 bytes of the page, so the length is not the reason for the
        // refusal.
        c = nvme_cmd(0x02, log | (127u << 16), 0, &page, DIR_FROM_DEVICE);
        c.nsid = 0xFFFFFFFF;
        EXPECT_EQ(yadl_nvme_windows_execute(&err, &dev, &c), 1) << "log " << log;
    }
}

TEST_F(InboxNvme, TemperatureThresholdIsSetAndReadBack) {
    // Feature 04h takes the threshold in kelvin in the low 16 bits of CDW11. The zero bits above
    // them select the composite temperature and the over-temperature threshold, the pair that is
    // asked of the drive below.
    yadl_nvme_cmd c = nvme_cmd(0x09, 0x04, 350, nullptr, DIR_NONE);
    ASSERT_EQ(yadl_nvme_windows_execute(&err, &dev, &c), 0) << err.message;
    {
        auto& d = drive<kvsim::NvmeDrive>();
        // The lock ends with this block, so the test does not hold the drive's mutex while it
        // sends the next command.
        std::lock_guard<std::mutex> g(d.mutex);
        EXPECT_EQ(d.temperature_threshold(0, false), 350);
    }
    // Get Features returns its value in completion dword 0, not in a buffer. The new command
    // starts with that field at zero, so 350 can only come from this execution.
    c = nvme_cmd(0x0A, 0x04, 0, nullptr, DIR_NONE);
    ASSERT_EQ(yadl_nvme_windows_execute(&err, &dev, &c), 0) << err.message;
    EXPECT_EQ(c.cpl_dw0 & 0xFFFF, 350u);
}

TEST_F(InboxNvme, SecurityAndFlushTravelInTheirScsiTranslation) {
    std::vector<uint8_t> list(512);
    // Security protocol 0 asks for the list of supported protocols, and CDW11 is the allocation
    // length. The reply has its big-endian list length in bytes 6 and 7, with one byte per
    // protocol from byte 8 on.
    yadl_nvme_cmd c = nvme_cmd(0x82, 0, 512, &list, DIR_FROM_DEVICE);
    ASSERT_EQ(yadl_nvme_windows_execute(&err, &dev, &c), 0) << err.message;
    EXPECT_EQ(list[7], 2); // protocol 00h and the drive's 01h
    EXPECT_EQ(list[8], 0x00);
    EXPECT_EQ(list[9], 0x01);

    // Opcode 00h means Flush only in the I/O command set; among admin commands it deletes a
    // submission queue. The queue argument of 1 is therefore what makes this a flush.
    c = nvme_cmd(0x00, 0, 0, nullptr, DIR_NONE, 1);
    c.nsid = 1;
    ASSERT_EQ(yadl_nvme_windows_execute(&err, &dev, &c), 0) << err.message;
    auto& d = drive<kvsim::NvmeDrive>();
    std::lock_guard<std::mutex> g(d.mutex);
    EXPECT_EQ(d.flush_count(), 1u);
}

TEST_F(InboxNvme, FirmwareDownloadAndCommitReachTheDrive) {
    std::vector<uint8_t> chunk = wire::pattern(4096, 0x21);
    for (uint32_t offset : {0u, 4096u}) {
        // NVMe counts in dwords here: the length is one less than the count, 4096 / 4 - 1 = 1023,
        // and the offset 4096 becomes 1024. The drive records bytes again, which is why the
        // expected pairs hold 4096.
        yadl_nvme_cmd c = nvme_cmd(0x11, 4096 / 4 - 1, offset / 4, &chunk, DIR_TO_DEVICE);
        ASSERT_EQ(yadl_nvme_windows_execute(&err, &dev, &c), 0) << err.message;
    }
    {
        auto& d = drive<kvsim::NvmeDrive>();
        std::lock_guard<std::mutex> g(d.mutex);
        const std::vector<std::pair<uint64_t, uint64_t>> expected = {{0, 4096}, {4096, 4096}};
        EXPECT_EQ(d.staged_chunks(), expected);
    }
    // The low three bits name slot 2 and the next three hold action 1, giving 0x0A: store the
    // image and activate it at the next reset. The drive's slot list counts from zero, so slot 2
    // is at(1).
    yadl_nvme_cmd commit = nvme_cmd(0x10, 2 | (1u << 3), 0, nullptr, DIR_NONE);
    ASSERT_EQ(yadl_nvme_windows_execute(&err, &dev, &commit), 0) << err.message;
    auto& d = drive<kvsim::NvmeDrive>();
    std::lock_guard<std::mutex> g(d.mutex);
    EXPECT_EQ(d.slots().at(1).revision, "KV20");
}

TEST_F(InboxNvme, ARejectedImageIsAFailedCommit) {
    {
        // Nothing staged: the drive refuses the commit and the driver says so in the SRB.
        yadl_nvme_cmd commit = nvme_cmd(0x10, 2 | (1u << 3), 0, nullptr, DIR_NONE);
        EXPECT_NE(yadl_nvme_windows_execute(&err, &dev, &commit), 0);
        EXPECT_EQ(err.code, ERROR_CODE_OS);
    }
    auto& d = drive<kvsim::NvmeDrive>();
    std::lock_guard<std::mutex> g(d.mutex);
    EXPECT_EQ(d.slots().at(1).revision, "");
}

TEST_F(TransportTest, TheInboxNvmeDriverReportingAFailedDownloadFailsTheDownload) {
    // The setting belongs to the controller, not the drive. The drive is the one that accepts the
    // same chunk in the download test above, so the failure expected here comes from the driver's
    // report alone.
    load(machine("10", false, "inbox_nvme", kNvmeDrive, R"({"download_reports_failure": true})"));
    yadl_dev dev;
    open_disk(dev, 0, WINDOWS_INBOX_NVME);
    std::vector<uint8_t> chunk = wire::pattern(4096, 0x21);
    yadl_nvme_cmd c = nvme_cmd(0x11, 4096 / 4 - 1, 0, &chunk, DIR_TO_DEVICE);
    ASSERT_NE(yadl_nvme_windows_execute(&err, &dev, &c), 0);
    EXPECT_EQ(err.code, ERROR_CODE_OS);
}

TEST_F(TransportTest, GarbageLengthsFromTheNvmeDriverStayInsideTheBuffers) {
    load(
        machine("10", false, "inbox_nvme",
                R"({"kind": "nvme", "id": "d0", "model": "KORVALE KVN-3000 1TB", "firmware": "KV10",
                     "slots": [{"revision": "KV10"}], "faults": {"garbage_lengths": true}})"));
    yadl_dev dev;
    open_disk(dev, 0, WINDOWS_INBOX_NVME);
    // The query's data sit at a fixed place, whatever the descriptor claims.
    std::vector<uint8_t> id(4096);
    yadl_nvme_cmd c = nvme_cmd(0x06, 1, 0, &id, DIR_FROM_DEVICE);
    ASSERT_EQ(yadl_nvme_windows_execute(&err, &dev, &c), 0) << err.message;
    EXPECT_EQ(text_at(id, 24, 40), "KORVALE KVN-3000 1TB");
    // A protocol command whose reply points far outside the request copies nothing.
    std::vector<uint8_t> buf(512, 0xEE);
    // Filling the buffer with 0xEE first makes any stray copy visible. The command must fail as
    // well as leave the buffer alone, or a caller would take the old content for an answer.
    c = nvme_cmd(0xC0, 0, 0, &buf, DIR_FROM_DEVICE);
    EXPECT_NE(yadl_nvme_windows_execute(&err, &dev, &c), 0);
    EXPECT_EQ(buf, std::vector<uint8_t>(512, 0xEE));
    // The garbage SRB length plays no part in the verdict on a chunk.
    std::vector<uint8_t> chunk(4096);
    c = nvme_cmd(0x11, 1023, 0, &chunk, DIR_TO_DEVICE);
    EXPECT_EQ(yadl_nvme_windows_execute(&err, &dev, &c), 0) << err.message;
}

// The in-box NVMe driver of Windows 8.1 takes WRITE BUFFER as the miniport request.
TEST_F(TransportTest, WriteBufferOnWindows81ReachesTheNvmeDriveAsFirmwareDownload) {
    load(machine("8.1", false, "inbox_nvme", kNvmeDrive));
    yadl_dev dev;
    open_disk(dev, 0, WINDOWS_INBOX_NVME);
    std::vector<uint8_t> chunk = wire::pattern(8192, 0x33);
    yadl_scsi_cmd c{};
    // WRITE BUFFER mode 0Eh has its offset in bytes 3 to 5 and its length in bytes 6 to 8, both
    // big-endian. Here each is 00 20 00, or 8192. The nonzero offset shows that it reaches the
    // drive along with the length.
    const uint8_t cdb[10] = {0x3B, 0x0E, 0, 0x00, 0x20, 0x00, 0, 0x20, 0x00, 0};
    std::memcpy(c.cdb, cdb, sizeof cdb);
    c.cdb_len = 10;
    c.data = chunk.data();
    c.data_len = 8192;
    c.direction = DIR_TO_DEVICE;
    c.timeout_ms = 30000;
    c.sense_len = 32;
    ASSERT_EQ(yadl_scsi_windows_execute(&err, &dev, &c), 0) << err.message;
    EXPECT_EQ(c.scsi_status, 0);
    auto& d = drive<kvsim::NvmeDrive>();
    std::lock_guard<std::mutex> g(d.mutex);
    const std::vector<std::pair<uint64_t, uint64_t>> expected = {{0x2000, 8192}};
    EXPECT_EQ(d.staged_chunks(), expected);
}

// The in-box AHCI driver: storage firmware requests on Windows 10 and Server 2016,
// the ATA pass-through on older releases and on WinPE.
struct AhciCase {
    const char* name;
    const char* release;
    bool winpe;
    win::DWORD download_code; // the request the chunks travel in
};
// The test framework finds this by argument-dependent lookup, so it must stay in the namespace of
// AhciCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const AhciCase& c, std::ostream* os) {
    *os << c.name;
}

// WithParamInterface adds only the parameter. TestWithParam would bring in a second testing::Test
// base beside the one inherited through TransportTest.
class InboxAhci : public TransportTest, public testing::WithParamInterface<AhciCase> {};

TEST_P(InboxAhci, IdentifiesAndUpdatesTheSataDrive) {
    const AhciCase& p = GetParam();
    load(machine(p.release, p.winpe, "inbox_ahci", kAtaDrive));
    yadl_dev dev;
    open_disk(dev, 0, WINDOWS_INBOX_AHCI);
    EXPECT_EQ(yadl_ata_windows_probe(&dev), 1);
    EXPECT_EQ(yadl_nvme_windows_probe(&dev), 0);

    std::vector<uint8_t> id(512);
    yadl_ata_cmd c = ata_cmd(4, 0xEC, 0, 1, 0, &id, DIR_FROM_DEVICE);
    ASSERT_EQ(yadl_ata_windows_execute(&err, &dev, &c), 0) << err.message;
    EXPECT_EQ(c.status & 0x01, 0);
    EXPECT_EQ(ata_text(id, 27, 20), "KORVALE KS500 512GB");
    EXPECT_EQ(ata_text(id, 23, 4), "KS01A100");

    std::vector<uint8_t> log(512);
    c = ata_cmd(4, 0x2F, 0, 1, 0x00, &log, DIR_FROM_DEVICE); // READ LOG EXT, log directory
    // READ LOG EXT is a 48-bit command, so the extended registers have to be marked as in use. Log
    // address 0 in the LBA selects the directory.
    c.extend = 1;
    ASSERT_EQ(yadl_ata_windows_execute(&err, &dev, &c), 0) << err.message;
    EXPECT_EQ(c.status & 0x01, 0);
    EXPECT_EQ(log[0], 1); // general purpose logging version

    // Identify and the log read have already left requests in the driver's list. On the
    // pass-through rows they could satisfy the search below by themselves, so the list is emptied
    // before the first chunk.
    kvsim::controllers().at(0)->driver->clear_requests();
    std::vector<uint8_t> chunk = wire::pattern(4096, 0x44);
    for (uint32_t offset : {0u, 4096u}) {
        c = download_chunk(0x0E, chunk, offset);
        ASSERT_EQ(yadl_ata_windows_execute(&err, &dev, &c), 0) << err.message;
        EXPECT_EQ(c.status & 0x01, 0);
    }
    // Subcommand 0Fh activates what the 0Eh chunks left deferred. It moves no data, hence protocol
    // 3 and a null buffer.
    yadl_ata_cmd act = ata_cmd(3, 0x92, 0x0F, 0, 0, nullptr, DIR_NONE);
    ASSERT_EQ(yadl_ata_windows_execute(&err, &dev, &act), 0) << err.message;
    EXPECT_EQ(act.status & 0x01, 0);

    bool seen = false;
    for (const auto& r : requests())
        seen = seen || r.code == p.download_code;
    EXPECT_TRUE(seen) << "no request with code " << std::hex << p.download_code;
    // One activation means that neither chunk triggered one and that the final command was carried
    // out exactly once.
    kvsim::AtaFirmwareState s = drive<kvsim::AtaDrive>().firmware_state();
    EXPECT_EQ(s.revision, "KS01B200");
    EXPECT_EQ(s.activations, 1u);
}

// The last argument makes each row's name part of the test name, so names must be unique and hold
// only letters, digits and underscores. That is why release 8.1 is named Windows81.
INSTANTIATE_TEST_SUITE_P(Releases, InboxAhci,
                         testing::Values(AhciCase{"Windows10", "10", false, 0x2DDC04},
                                         AhciCase{"Server2016", "Server 2016", false, 0x2DDC04},
                                         AhciCase{"Windows81", "8.1", false, 0x4D02C},
                                         AhciCase{"Windows7", "7", false, 0x4D02C},
                                         AhciCase{"WinPE", "10", true, 0x4D02C}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransportTest, SecurityCommandsToASataDriveComeBackAsTheSatFallback) {
    load(machine("10", false, "inbox_ahci", kAtaDrive));
    yadl_dev dev;
    open_disk(dev, 0, WINDOWS_INBOX_AHCI);
    yadl_ata_cmd c = ata_cmd(3, 0xF5, 0, 0, 0, nullptr, DIR_NONE); // SECURITY FREEZE LOCK
    // A return of 0 says only that the command was carried and answered. The drive's refusal shows
    // in the result registers, so callers must look at both.
    ASSERT_EQ(yadl_ata_windows_execute(&err, &dev, &c), 0) << err.message;
    bool pass_through = false;
    for (const auto& r : requests())
        pass_through = pass_through || r.code == win::IOCTL_ATA_PASS_THROUGH;
    EXPECT_FALSE(pass_through);
    // The drive refuses it: the translator answers ABORTED COMMAND.
    EXPECT_EQ(c.status, 0xFF);
    // In this fallback the count register carries the SCSI sense key, and 0Bh is ABORTED COMMAND.
    // The status of FFh tells the caller that these are not the drive's own registers.
    EXPECT_EQ(c.count, 0x0B);
}

// SMART READ LOG counts its length in blocks, which the debug field line shows; on the
// ATA_PASS_THROUGH_EX route the request carries its own length, as it always did.
TEST_F(TransportTest, SmartReadLogTravelsInBlocksAndPassThroughExCarriesItsLength) {
    load(machine("10", false, "inbox_ahci", kAtaDrive));
    yadl_dev dev;
    open_disk(dev, 0, WINDOWS_INBOX_AHCI);
    std::vector<uint8_t> log(1024, 0xEE);
    yadl_ata_cmd c;
    // Two pages of 512 bytes match the 1024-byte buffer. The same length then appears as 2 in the
    // count register and as 1024 in the request header.
    yextata_fill_smart_read_log(&c, 2, 0xA0, log.data(), static_cast<uint32_t>(log.size()));
    // Clearing the capture here means that the field line found below was logged by this command.
    // The comparison covers the whole line, including its newline.
    wire::captured_log().clear();
    ASSERT_EQ(yadl_ata_windows_execute(&err, &dev, &c), 0) << err.message;
    EXPECT_TRUE(logged("cmd->xfer_type:       1h\n"));
    EXPECT_EQ(log, std::vector<uint8_t>(1024, 0)); // two empty vendor log pages
    // The call returns the list by value. It is kept in a variable because r refers to an element
    // of it for the rest of the test.
    const auto reqs = requests();
    ASSERT_FALSE(reqs.empty());
    const auto& r = reqs.back();
    ASSERT_EQ(r.code, win::IOCTL_ATA_PASS_THROUGH);
    // The register block checked below is eight bytes long and starts at offset 32, so 40 bytes
    // must exist before it is indexed. Header fields are little-endian: a length of 1024 is stored
    // as 00 04 in bytes 8 and 9.
    ASSERT_GE(r.in.size(), 40u);
    EXPECT_EQ(r.in[2] | r.in[3] << 8, 0x03); // AtaFlags: DRDY, data in
    EXPECT_EQ(r.in[8] | r.in[9] << 8, 1024); // DataTransferLength
    EXPECT_EQ(r.in[32 + 0], 0xD5);           // features: READ LOG
    EXPECT_EQ(r.in[32 + 1], 2);              // count: two pages
    EXPECT_EQ(r.in[32 + 6], 0xB0);           // command: SMART
}

// The Intel RST driver: ATA pass-through for commands, its own firmware interface
// on the RST port for download and activation, on every release.
struct RstCase {
    const char* name;
    const char* release;
};
void PrintTo(const RstCase& c, std::ostream* os) {
    *os << c.name;
}

class IntelRst : public TransportTest, public testing::WithParamInterface<RstCase> {};

TEST_P(IntelRst, UpdatesTheSataDriveThroughTheRstFirmwareInterface) {
    load(machine(GetParam().release, false, "intel_rst", kAtaDrive));
    yadl_dev dev;
    open_disk(dev, 0, INTEL_RST);
    // This has to follow open_disk, which clears the whole record and marks the RST handle
    // invalid. In the other order the opened port would be lost.
    open_rst_port(dev, 0, 0, 0, 0);
    EXPECT_EQ(yadl_ata_windows_probe(&dev), 1);

    std::vector<uint8_t> chunk = wire::pattern(4096, 0x55);
    for (uint32_t offset : {0u, 4096u}) {
        yadl_ata_cmd c = download_chunk(0x0E, chunk, offset);
        ASSERT_EQ(yadl_ata_windows_execute(&err, &dev, &c), 0) << err.message;
    }
    yadl_ata_cmd act = ata_cmd(3, 0x92, 0x0F, 0, 0, nullptr, DIR_NONE);
    ASSERT_EQ(yadl_ata_windows_execute(&err, &dev, &act), 0) << err.message;
    EXPECT_EQ(drive<kvsim::AtaDrive>().firmware_state().revision, "KS01B200");
    // Commands and firmware take different routes with this driver, so the revision alone would
    // not show which one was used. At least one miniport request must have been received.
    bool miniport = false;
    for (const auto& r : requests())
        miniport = miniport || r.code == win::IOCTL_SCSI_MINIPORT;
    EXPECT_TRUE(miniport);
}

INSTANTIATE_TEST_SUITE_P(Releases, IntelRst,
                         testing::Values(RstCase{"Windows7", "7"}, RstCase{"Windows81", "8.1"},
                                         RstCase{"Windows10", "10"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransportTest, TheRstDriverRefusingAnImageFailsTheActivation) {
    // This drive lacks accept_any_revision, so it judges the image's content. Its starting
    // revision is not given either; the last check expects the default, KS01A100.
    load(machine("10", false, "intel_rst",
                 R"({"kind": "ata", "id": "d0", "activation": "immediate"})"));
    yadl_dev dev;
    open_disk(dev, 0, INTEL_RST);
    open_rst_port(dev, 0, 0, 0, 0);
    std::vector<uint8_t> junk(4096, 0xA5); // not an image for this drive
    yadl_ata_cmd c = download_chunk(0x0E, junk, 0);
    // Staging the junk succeeds, since the image is judged only at activation. The test needs this
    // step to pass, or the failure below would not be about the image.
    ASSERT_EQ(yadl_ata_windows_execute(&err, &dev, &c), 0) << err.message;
    yadl_ata_cmd act = ata_cmd(3, 0x92, 0x0F, 0, 0, nullptr, DIR_NONE);
    // The request itself goes through; only the SRB carries the refusal.
    EXPECT_NE(yadl_ata_windows_execute(&err, &dev, &act), 0);
    EXPECT_EQ(err.code, ERROR_CODE_OS);
    EXPECT_EQ(err.subcode, 7u); // invalid image
    // The function name pins the error to the activation step of the RST route, so a failure
    // raised elsewhere with the same code would not pass.
    EXPECT_STREQ(err.function, "execute_intel_rst_firmware_activate");
    EXPECT_EQ(drive<kvsim::AtaDrive>().firmware_state().revision, "KS01A100");
}

// A SAS drive on a SAS HBA: SCSI pass-through only.
TEST_F(TransportTest, SasDriveAnswersInquiryAndTakesMicrocode) {
    load(machine("10", false, "sas_hba", kScsiDrive));
    yadl_dev dev;
    open_disk(dev, 0, DRIVER_NONE);
    EXPECT_EQ(yadl_scsi_windows_probe(&dev), 1);
    EXPECT_EQ(yadl_scsi_windows_probe_sat(&dev), 0);
    EXPECT_EQ(yadl_nvme_windows_probe(&dev), 0);

    std::vector<uint8_t> inq(96);
    yadl_scsi_cmd c{};
    // The allocation length in bytes 3 and 4 is 96, equal to data_len. The product name checked
    // below fills bytes 16 to 31 of the reply.
    const uint8_t inquiry[6] = {0x12, 0, 0, 0, 96, 0};
    std::memcpy(c.cdb, inquiry, 6);
    c.cdb_len = 6;
    c.data = inq.data();
    c.data_len = 96;
    c.direction = DIR_FROM_DEVICE;
    c.timeout_ms = 30000;
    c.sense_len = 32;
    ASSERT_EQ(yadl_scsi_windows_execute(&err, &dev, &c), 0) << err.message;
    EXPECT_EQ(c.scsi_status, 0);
    EXPECT_EQ(text_at(inq, 16, 16), "KV-SAS1200");

    std::vector<uint8_t> chunk = wire::pattern(4096, 0x66);
    for (uint32_t offset : {0u, 4096u}) {
        yadl_scsi_cmd w{};
        // The byte offset is split big-endian over bytes 3 to 5: 4096 becomes 00 10 00. The length
        // in bytes 6 to 8 is the same 00 10 00 and must agree with data_len.
        const uint8_t wb[10] = {0x3B,
                                0x0E,
                                0,
                                static_cast<uint8_t>(offset >> 16),
                                static_cast<uint8_t>(offset >> 8),
                                static_cast<uint8_t>(offset),
                                0,
                                0x10,
                                0x00,
                                0};
        std::memcpy(w.cdb, wb, 10);
        w.cdb_len = 10;
        w.data = chunk.data();
        w.data_len = 4096;
        w.direction = DIR_TO_DEVICE;
        w.timeout_ms = 30000;
        w.sense_len = 32;
        ASSERT_EQ(yadl_scsi_windows_execute(&err, &dev, &w), 0) << err.message;
        EXPECT_EQ(w.scsi_status, 0);
    }
    yadl_scsi_cmd a{};
    // Mode 0Fh activates the microcode saved by the 0Eh writes. It has no data, so the buffer
    // stays null and the length zero.
    const uint8_t activate[10] = {0x3B, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(a.cdb, activate, 10);
    a.cdb_len = 10;
    a.timeout_ms = 30000;
    a.sense_len = 32;
    ASSERT_EQ(yadl_scsi_windows_execute(&err, &dev, &a), 0) << err.message;
    EXPECT_EQ(a.scsi_status, 0);
    EXPECT_EQ(drive<kvsim::ScsiDrive>().firmware_state().revision, "KS20");
}

TEST_F(TransportTest, ACheckConditionComesBackWithItsSense) {
    load(machine("10", false, "sas_hba", kScsiDrive));
    yadl_dev dev;
    open_disk(dev, 0, DRIVER_NONE);
    yadl_scsi_cmd c{};
    c.cdb[0] = 0xFF; // no such command
    c.cdb_len = 6;
    c.timeout_ms = 1000;
    c.sense_len = 32;
    // A command the drive rejects is still a completed request, so the transport returns 0 and the
    // verdict is in scsi_status, where 2 is CHECK CONDITION.
    ASSERT_EQ(yadl_scsi_windows_execute(&err, &dev, &c), 0) << err.message;
    EXPECT_EQ(c.scsi_status, 2);
    // Bit 7 of the first sense byte is a validity flag and is masked off; 70h is current sense in
    // fixed format. In that format the sense key is the low four bits of byte 2.
    EXPECT_EQ(c.sense[0] & 0x7F, 0x70);
    EXPECT_EQ(c.sense[2] & 0x0F, 0x05); // ILLEGAL REQUEST
}

// A SATA drive behind a USB bridge with a SAT layer.
TEST_F(TransportTest, UsbBridgeCarriesAtaInsideScsi) {
    load(machine("10", false, "usb_bridge", kAtaDrive));
    yadl_dev dev;
    open_disk(dev, 0, INBOX_USB_MASS_STORAGE);
    EXPECT_EQ(yadl_scsi_windows_probe_sat(&dev), 1);
    EXPECT_EQ(yadl_scsi_windows_probe(&dev), 1);
    EXPECT_EQ(yadl_nvme_windows_probe(&dev), 0);

    std::vector<uint8_t> id(512);
    yadl_ata_cmd ata = ata_cmd(4, 0xEC, 0, 1, 0, &id, DIR_FROM_DEVICE);
    // The SAT command block has to say where the transfer length is and in what unit: 2 points to
    // the count field and 1 selects blocks. Count 1 therefore means 512 bytes here, and count 8
    // means 4096 for each chunk below.
    ata.t_length = 2;
    ata.xfer_type = 1;
    yadl_scsi_cmd c;
    yadl_ata_cmd_to_sat(&c, &ata);
    ASSERT_EQ(yadl_scsi_windows_execute(&err, &dev, &c), 0) << err.message;
    EXPECT_EQ(c.scsi_status, 0);
    EXPECT_EQ(ata_text(id, 27, 20), "KORVALE KS500 512GB");

    // Firmware travels the same way: DOWNLOAD MICROCODE chunks, then the activation.
    std::vector<uint8_t> chunk = wire::pattern(4096, 0x77);
    for (uint32_t offset : {0u, 4096u}) {
        yadl_ata_cmd dl = download_chunk(0x0E, chunk, offset);
        dl.t_length = 2;
        dl.xfer_type = 1;
        yadl_ata_cmd_to_sat(&c, &dl);
        ASSERT_EQ(yadl_scsi_windows_execute(&err, &dev, &c), 0) << err.message;
        EXPECT_EQ(c.scsi_status, 0);
    }
    // The activation transfers nothing, so t_length and xfer_type keep their zeros, unlike for the
    // chunks.
    yadl_ata_cmd act = ata_cmd(3, 0x92, 0x0F, 0, 0, nullptr, DIR_NONE);
    yadl_ata_cmd_to_sat(&c, &act);
    ASSERT_EQ(yadl_scsi_windows_execute(&err, &dev, &c), 0) << err.message;
    EXPECT_EQ(c.scsi_status, 0);
    EXPECT_EQ(drive<kvsim::AtaDrive>().firmware_state().revision, "KS01B200");
}

TEST_F(TransportTest, GarbageLengthsFromAScsiDriverStayInsideTheBuffers) {
    load(machine("10", false, "sas_hba",
                 R"({"kind": "scsi", "id": "d0", "faults": {"garbage_lengths": true}})"));
    yadl_dev dev;
    open_disk(dev, 0, DRIVER_NONE);
    std::vector<uint8_t> buf(512, 0xEE);
    yadl_scsi_cmd c{};
    const uint8_t inquiry[6] = {0x12, 0, 0, 0x02, 0, 0};
    std::memcpy(c.cdb, inquiry, 6);
    c.cdb_len = 6;
    c.data = buf.data();
    c.data_len = 512;
    c.direction = DIR_FROM_DEVICE;
    c.timeout_ms = 1000;
    c.sense_len = 32;
    // Data and sense get different fill bytes, so a copy from a bad offset into either one shows
    // up. Both must come back untouched even though the call itself succeeds.
    std::memset(c.sense, 0x11, sizeof c.sense);
    ASSERT_EQ(yadl_scsi_windows_execute(&err, &dev, &c), 0) << err.message;
    // Offsets outside the request: nothing is taken from it.
    EXPECT_EQ(buf, std::vector<uint8_t>(512, 0xEE));
    EXPECT_EQ(c.transferred, 0u);
    EXPECT_EQ(std::vector<uint8_t>(c.sense, c.sense + 32), std::vector<uint8_t>(32, 0x11));
}

TEST_F(TransportTest, AnNvmeDiskIsRefusedByTheAtaProbe) {
    load(machine("10", false, "inbox_nvme", kNvmeDrive));
    yadl_dev dev;
    open_disk(dev, 0, WINDOWS_INBOX_NVME);
    // The disk has no ATA side, directly or through SAT, yet the plain SCSI probe accepts it. A
    // caller that tried the SCSI probe first would therefore settle on SCSI for an NVMe disk.
    EXPECT_EQ(yadl_ata_windows_probe(&dev), 0);
    EXPECT_EQ(yadl_scsi_windows_probe_sat(&dev), 0);
    EXPECT_EQ(yadl_scsi_windows_probe(&dev), 1);
}

TEST_F(TransportTest, ADiskWithZeroIdentifyDataIsRefusedByTheNvmeProbe) {
    load(machine("10", false, "inbox_nvme",
                 R"({"kind": "nvme", "id": "d0", "faults": {"zero_identify": true}})"));
    yadl_dev dev;
    open_disk(dev, 0, WINDOWS_INBOX_NVME);
    // The driver value is the one with which the probe accepts a healthy disk, so recognising the
    // driver is not enough: the identify data must hold something too.
    EXPECT_EQ(yadl_nvme_windows_probe(&dev), 0);
}

} // namespace

namespace {

// Two update threads talk to two drives at once; each gets its own drive's answers.
TEST_F(TransportTest, ConcurrentCommandsToTwoDrivesKeepTheirOwnAnswers) {
    // Both disks hang on one controller, so the two threads go through the same driver at once.
    // Only the model names tell their answers apart.
    load(R"({"release": "10", "controllers": [{"kind": "inbox_nvme", "port": 0, "disks": [
        {"drive": {"kind": "nvme", "id": "a", "model": "KORVALE KVN-A"}, "disk_number": 0},
        {"drive": {"kind": "nvme", "id": "b", "model": "KORVALE KVN-B"}, "disk_number": 1}]}]})");
    yadl_dev a, b;
    open_disk(a, 0, WINDOWS_INBOX_NVME);
    open_disk(b, 1, WINDOWS_INBOX_NVME);
    // This must come before the threads start: set-up raised the level to debug, and the capture
    // appends to one static vector without a lock.
    log_level = 0; // the test's log capture is not meant for two threads
    // Each thread has its own error record and counter instead of the fixture's err, so the two
    // share no result. A fresh zeroed buffer in every round keeps an earlier answer from passing
    // as the new one.
    auto identify_many = [](yadl_dev* dev, std::string* model, int* failures) {
        for (int i = 0; i < 50; ++i) {
            std::vector<uint8_t> id(4096);
            yadl_nvme_cmd c = nvme_cmd(0x06, 1, 0, &id, DIR_FROM_DEVICE);
            error_record e{};
            if (yadl_nvme_windows_execute(&e, dev, &c) != 0 || text_at(id, 24, 40) != *model)
                ++*failures;
        }
    };
    std::string model_a = "KORVALE KVN-A", model_b = "KORVALE KVN-B";
    int failures_a = 0, failures_b = 0;
    std::thread ta(identify_many, &a, &model_a, &failures_a);
    std::thread tb(identify_many, &b, &model_b, &failures_b);
    // The counters are plain ints, so they may be read only after both joins. The joins also keep
    // the records and strings alive for as long as the threads point to them.
    ta.join();
    tb.join();
    EXPECT_EQ(failures_a, 0);
    EXPECT_EQ(failures_b, 0);
}

} // namespace

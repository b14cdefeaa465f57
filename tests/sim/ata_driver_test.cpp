// The in-box AHCI and Intel RST drivers in front of simulated SATA drives: requests
// built here byte by byte at their 32-bit offsets, sent to the driver as
// DeviceIoControl hands them over, and the answers and the drive's state checked.
#include <gtest/gtest.h>

#include <thread>

#include "ata_test_util.h"
#include "sim/drivers/drivers.h"
#include "win/base.h"
#include "win/ioctl.h"

namespace {

using namespace kvsim;
using namespace atatest;

// ERROR_REVISION_MISMATCH. The driver keeps it for a Length field of the wrong size; the other
// malformed pass-through requests below get ERROR_INVALID_PARAMETER.
constexpr win::DWORD kRevisionMismatch = 1306;

// One controller with its driver and SATA drives at target 1, 2, ... of path 0.
struct Rig {
    Controller c;
    std::vector<std::shared_ptr<AtaDrive>> drives;

    // Attaches the drives before it creates the driver. Disk numbers count from 0 and target ids
    // from 1, so disk 1 is at target 2; the port tests depend on that shift, since they address
    // drives by target while disk() takes the number. A kind other than inbox_ahci gives the Intel
    // driver.
    Rig(const std::string& kind, Release release,
        std::vector<AtaDriveConfig> cfgs = {AtaDriveConfig{}}, json settings = json::object()) {
        c.kind = kind;
        c.port_number = 2;
        c.settings = std::move(settings);
        for (size_t i = 0; i < cfgs.size(); ++i) {
            auto d = make_drive(cfgs[i], "sata" + std::to_string(i));
            drives.push_back(d);
            Attachment a;
            a.drive = d;
            a.disk_number = static_cast<uint32_t>(i);
            a.target_id = static_cast<uint8_t>(i + 1);
            c.disks.push_back(a);
        }
        Environment env;
        env.release = release;
        c.driver =
            kind == "inbox_ahci" ? make_inbox_ahci_driver(c, env) : make_intel_rst_driver(c, env);
    }
    // disk() and port() give out pointers to c, so a copied rig would have targets that name a
    // different controller than the first one's. Deleting the copy also rules out moves.
    Rig(const Rig&) = delete;

    AtaDrive& drive(size_t i = 0) { return *drives[i]; }
    OpenTarget disk(int i = 0) { return OpenTarget{OpenTarget::Kind::Disk, &c, i}; }
    OpenTarget port() { return OpenTarget{OpenTarget::Kind::StoragePort, &c, -1}; }

    // The same buffer for input and output, as the callers of these requests do.
    win::DWORD ioctl(const OpenTarget& t, win::DWORD code, std::vector<uint8_t>& buf,
                     win::DWORD* returned = nullptr, uint32_t in_len = 0xFFFFFFFF) {
        // The driver reads a separate copy of the request while it writes the answer to buf, so no
        // input is overwritten before it is read. After the call buf holds the answer and not the
        // request. An in_len of FFFFFFFFh means the full buffer; a smaller one cuts the input
        // short while the output keeps its size.
        std::vector<uint8_t> in = buf;
        IoRequest r;
        r.code = code;
        r.in = in.data();
        r.in_len = in_len == 0xFFFFFFFF ? static_cast<win::DWORD>(in.size()) : in_len;
        r.out = buf.data();
        r.out_len = static_cast<win::DWORD>(buf.size());
        win::DWORD e = c.driver->ioctl(t, r);
        if (returned)
            *returned = r.returned;
        return e;
    }
};

// ATA_PASS_THROUGH_EX, 40 bytes, then the data.
std::vector<uint8_t> apt(uint16_t flags, std::array<uint8_t, 8> prev, std::array<uint8_t, 8> cur,
                         std::vector<uint8_t> data = {}, uint32_t transfer = 0xFFFFFFFF) {
    std::vector<uint8_t> b(40 + data.size(), 0);
    put16(b, 0, 40);
    put16(b, 2, flags);
    // transfer lets a test claim a length that differs from the data it sends. The data starts at
    // 40, right behind the header. The task files at 24 and 32 hold feature, count, LBA low, mid
    // and high, device, command and a reserved byte, in that order.
    put32(b, 8, transfer == 0xFFFFFFFF ? static_cast<uint32_t>(data.size()) : transfer);
    put32(b, 12, 30);
    put32(b, 20, 40);
    std::copy(prev.begin(), prev.end(), b.begin() + 24);
    std::copy(cur.begin(), cur.end(), b.begin() + 32);
    std::copy(data.begin(), data.end(), b.begin() + 40);
    return b;
}

TEST(AtaDriver, AtaPassThroughIdentifyOnBothDrivers) {
    for (const char* kind : {"inbox_ahci", "intel_rst"}) {
        Rig rig(kind, Release::Win10);
        // Flags 03h are DRDY and DATA_IN, and ECh sits in the command slot, byte 6. On return the
        // same 8 bytes hold registers: byte 6 the status, byte 0 the error. The 552 bytes returned
        // are the 40-byte header and 512 of data.
        auto b = apt(0x03, {}, {0, 0, 0, 0, 0, 0, 0xEC, 0}, std::vector<uint8_t>(512, 0));
        win::DWORD n = 0;
        ASSERT_EQ(rig.ioctl(rig.disk(), win::IOCTL_ATA_PASS_THROUGH, b, &n), win::ERROR_SUCCESS)
            << kind;
        EXPECT_EQ(n, 552u);
        EXPECT_EQ(b[32 + 6], 0x50) << "status";
        EXPECT_EQ(b[32 + 0], 0x00) << "error";
        EXPECT_EQ(get32(b, 8), 512u);
        auto id = rig.drive().identify_data();
        EXPECT_TRUE(std::equal(id.begin(), id.end(), b.begin() + 40)) << kind;
    }
}

TEST(AtaDriver, AtaPassThroughCarriesThePreviousTaskFileOnlyFor48Bit) {
    Rig rig("inbox_ahci", Release::Win10);
    // READ LOG EXT of log 30h, page 103h: bits 15:8 of the page are in LBA 39:32,
    // which only a 48-bit request carries, so only the 48-bit form is refused.
    std::array<uint8_t, 8> prev = {0, 0, 0, 0x01, 0, 0, 0, 0};
    std::array<uint8_t, 8> cur = {0, 1, 0x30, 0x03, 0, 0, 0x2F, 0};
    auto b48 = apt(0x0B, prev, cur, std::vector<uint8_t>(512, 0));
    // The request succeeds although the drive aborts the command. A caller has to read the
    // returned status and error registers, since ERROR_SUCCESS says nothing about them.
    ASSERT_EQ(rig.ioctl(rig.disk(), win::IOCTL_ATA_PASS_THROUGH, b48), win::ERROR_SUCCESS);
    EXPECT_EQ(b48[32 + 6], 0x51);
    EXPECT_EQ(b48[32 + 0], 0x04);
    auto b28 = apt(0x03, prev, cur, std::vector<uint8_t>(512, 0));
    ASSERT_EQ(rig.ioctl(rig.disk(), win::IOCTL_ATA_PASS_THROUGH, b28), win::ERROR_SUCCESS);
    EXPECT_EQ(b28[32 + 6], 0x50);
    EXPECT_EQ(get64(b28, 40 + 16) >> 63, 1u) << "the capabilities page";
    // Registers come back in both task files of a 48-bit command.
    prev = {0, 0, 0, 0, 0, 0, 0, 0};
    auto ok48 = apt(0x0B, prev, cur, std::vector<uint8_t>(512, 0));
    ASSERT_EQ(rig.ioctl(rig.disk(), win::IOCTL_ATA_PASS_THROUGH, ok48), win::ERROR_SUCCESS);
    // The 8 previous bytes return as zero, then error 00h, count 01h, LBA 30h and 03h as sent, and
    // status 50h in the place of the command.
    EXPECT_EQ(std::vector<uint8_t>(ok48.begin() + 24, ok48.begin() + 40),
              (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0x30, 0x03, 0x00, 0x00,
                                    0x50, 0}));
    auto h = rig.drive().history();
    // The history holds the aborted command too, so all three are there. In the first, 01h at bits
    // 39:32 over 0330h gives the full LBA; the 28-bit form dropped the high part.
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[0].lba, 0x01'0000'0330ull);
    EXPECT_TRUE(h[0].ext);
    EXPECT_EQ(h[1].lba, 0x0330ull);
}

TEST(AtaDriver, AtaPassThroughDownloadWithDataOut) {
    Rig rig("intel_rst", Release::Win7);
    auto image = blocks_of(good_image("KS01A500"));
    // The image is 4608 bytes, so segments start at blocks 0, 4 and 8 and the last has 1 block.
    // The block offset goes into LBA mid (low byte) and LBA high. With 03h the last segment
    // activates the image, so no 0Fh follows.
    for (size_t off = 0; off < image.size(); off += 2048) {
        size_t n = std::min<size_t>(2048, image.size() - off);
        uint8_t blocks = static_cast<uint8_t>(n / 512);
        uint16_t boff = static_cast<uint16_t>(off / 512);
        auto b = apt(0x05, {},
                     {0x03, blocks, 0, static_cast<uint8_t>(boff), static_cast<uint8_t>(boff >> 8),
                      0, 0x92, 0},
                     std::vector<uint8_t>(image.begin() + static_cast<long>(off),
                                          image.begin() + static_cast<long>(off + n)));
        win::DWORD ret = 0;
        ASSERT_EQ(rig.ioctl(rig.disk(), win::IOCTL_ATA_PASS_THROUGH, b, &ret), win::ERROR_SUCCESS);
        EXPECT_EQ(ret, 40u) << "no data comes back";
        EXPECT_EQ(b[32 + 6], 0x50);
    }
    EXPECT_EQ(rig.drive().firmware_state().revision, "KS01A500");
    // A buffer longer than its block count: the drive takes the blocks only, and the
    // reply says so.
    std::vector<uint8_t> data(1000, 0x11);
    auto b = apt(0x05, {}, {0x0E, 1, 0, 0, 0, 0, 0x92, 0}, data);
    ASSERT_EQ(rig.ioctl(rig.disk(), win::IOCTL_ATA_PASS_THROUGH, b), win::ERROR_SUCCESS);
    EXPECT_EQ(get32(b, 8), 512u);
    EXPECT_EQ(rig.drive().firmware_state().staged.size(), 512u);
}

// The port issues a command by ATA_FLAGS_USE_DMA and the direction flags: DOWNLOAD
// MICROCODE DMA needs USE_DMA, DOWNLOAD MICROCODE must go without it, and the drive
// aborts a command issued with a protocol that is not its own.
TEST(AtaDriver, AtaPassThroughHoldsUseDmaToTheCommand) {
    struct Case {
        const char* what;
        uint16_t flags; // DRDY 01h, DATA_OUT 04h, USE_DMA 10h
        uint8_t command, sub;
        bool runs;
    } cases[] = {
        {"92h, PIO", 0x05, 0x92, 0x0E, true},
        {"92h with USE_DMA", 0x15, 0x92, 0x0E, false},
        {"93h with USE_DMA", 0x15, 0x93, 0x0E, true},
        {"93h without USE_DMA", 0x05, 0x93, 0x0E, false},
        {"activation, non-data", 0x01, 0x92, 0x0F, true},
        {"activation with USE_DMA", 0x11, 0x92, 0x0F, false},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.what);
        Rig rig("inbox_ahci", Release::Win10);
        // Activation carries no data, so its count is 0; the other rows send 1024 bytes with a
        // count of 2.
        std::vector<uint8_t> data =
            k.sub == 0x0F ? std::vector<uint8_t>{} : std::vector<uint8_t>(1024, 0x5A);
        auto b =
            apt(k.flags, {},
                {k.sub, static_cast<uint8_t>(data.size() / 512), 0, 0, 0, 0, k.command, 0}, data);
        ASSERT_EQ(rig.ioctl(rig.disk(), win::IOCTL_ATA_PASS_THROUGH, b), win::ERROR_SUCCESS);
        // A command issued with the wrong protocol leaves no entry in the history, unlike one that
        // the drive aborts for its content. For the rows that run, the history is all that is
        // checked: 0Fh with nothing staged reaches the drive but does not report success.
        EXPECT_EQ(rig.drive().history().size(), k.runs ? 1u : 0u);
        if (!k.runs) {
            EXPECT_EQ(b[32 + 6], 0x51); // status: ERR
            EXPECT_EQ(b[32 + 0], 0x04); // error: ABRT
            EXPECT_EQ(get32(b, 8), 0u); // nothing moved
        }
    }
}

TEST(AtaDriver, AtaPassThroughRefusals) {
    Rig rig("inbox_ahci", Release::Win10);
    std::array<uint8_t, 8> id = {0, 0, 0, 0, 0, 0, 0xEC, 0};
    struct Case {
        const char* what;
        std::vector<uint8_t> buf;
        uint32_t in_len;
        win::DWORD error;
    };
    auto wrong_length = apt(0x03, {}, id, std::vector<uint8_t>(512));
    // 48 is the length of the 64-bit form of the structure, whose data offset is 8 bytes wide and
    // shifts the task files.
    put16(wrong_length, 0, 48);
    auto low_offset = apt(0x03, {}, id, std::vector<uint8_t>(512));
    put32(low_offset, 20, 8);
    Case cases[] = {
        {"Length not 40", wrong_length, 0xFFFFFFFF, kRevisionMismatch},
        {"input shorter than the header", apt(0x03, {}, id, std::vector<uint8_t>(512)), 39,
         win::ERROR_INVALID_PARAMETER},
        {"both directions", apt(0x07, {}, id, std::vector<uint8_t>(512)), 0xFFFFFFFF,
         win::ERROR_INVALID_PARAMETER},
        {"data past the output", apt(0x03, {}, id, std::vector<uint8_t>(512), 1024), 0xFFFFFFFF,
         win::ERROR_INVALID_PARAMETER},
        {"data inside the header", low_offset, 0xFFFFFFFF, win::ERROR_INVALID_PARAMETER},
    };
    // The row with 1024 bytes claims data up to byte 1064 in a buffer of 552. Each of these
    // refusals comes from the driver, so the drive's history stays empty.
    for (Case& k : cases)
        EXPECT_EQ(rig.ioctl(rig.disk(), win::IOCTL_ATA_PASS_THROUGH, k.buf, nullptr, k.in_len),
                  k.error)
            << k.what;
    EXPECT_TRUE(rig.drive().history().empty());
    auto b = apt(0x03, {}, id, std::vector<uint8_t>(512));
    EXPECT_EQ(rig.ioctl(rig.disk(5), win::IOCTL_ATA_PASS_THROUGH, b), win::ERROR_INVALID_FUNCTION);
}

TEST(AtaDriver, FaultsOfDriverAndDrive) {
    {
        Rig rig("inbox_ahci", Release::Win10);
        // The driver garbles the length in the answer but not the returned byte count, which stays
        // within the buffer. A caller has to bound its reading by that count and not by the length
        // field.
        rig.c.driver_faults.garbage_lengths = true;
        auto b = apt(0x03, {}, {0, 0, 0, 0, 0, 0, 0xEC, 0}, std::vector<uint8_t>(512));
        win::DWORD n = 0;
        ASSERT_EQ(rig.ioctl(rig.disk(), win::IOCTL_ATA_PASS_THROUGH, b, &n), win::ERROR_SUCCESS);
        EXPECT_GT(get32(b, 8), 0x10000000u);
        EXPECT_LE(n, b.size()) << "never more than the buffer";
    }
    {
        Rig rig("inbox_ahci", Release::Win10);
        // The driver fails this opcode itself, so the caller gets a Windows error instead of
        // registers and the drive sees no command.
        rig.c.driver_faults.fail_opcode = 0xEC;
        auto b = apt(0x03, {}, {0, 0, 0, 0, 0, 0, 0xEC, 0}, std::vector<uint8_t>(512));
        EXPECT_EQ(rig.ioctl(rig.disk(), win::IOCTL_ATA_PASS_THROUGH, b), win::ERROR_IO_DEVICE);
        EXPECT_TRUE(rig.drive().history().empty());
    }
    {
        Rig rig("intel_rst", Release::Win10);
        rig.drive().faults.disappear_after = 1;
        auto b = apt(0x03, {}, {0, 0, 0, 0, 0, 0, 0xEC, 0}, std::vector<uint8_t>(512));
        EXPECT_EQ(rig.ioctl(rig.disk(), win::IOCTL_ATA_PASS_THROUGH, b), win::ERROR_SUCCESS);
        // The buffer holds the first answer by now, which is enough here: the drive is already
        // gone, and that is reported as a Windows error, not in the registers.
        EXPECT_EQ(rig.ioctl(rig.disk(), win::IOCTL_ATA_PASS_THROUGH, b),
                  win::ERROR_DEVICE_NOT_CONNECTED);
    }
}

// SCSI_PASS_THROUGH, 44 bytes, a 32-byte sense area, then the data.
std::vector<uint8_t> spt(std::vector<uint8_t> cdb, uint8_t data_in, uint32_t len) {
    // The sense area is at 44 and the data at 76, which is 44 + 32. The CDB field runs from 28 to
    // 43, so cdb may have at most 16 bytes; a longer one would run into the sense area. Without
    // data the data offset is 0.
    std::vector<uint8_t> b(76 + len, 0);
    put16(b, 0, 44);
    b[6] = static_cast<uint8_t>(cdb.size());
    b[7] = 32;
    b[8] = data_in;
    put32(b, 12, len);
    put32(b, 16, 30);
    put32(b, 20, len ? 76 : 0);
    put32(b, 24, 44);
    std::copy(cdb.begin(), cdb.end(), b.begin() + 28);
    return b;
}

TEST(AtaDriver, ScsiPassThroughReachesTheSatLayer) {
    struct Case {
        const char* kind;
        json settings;
        uint8_t response_code;
    } cases[] = {
        {"inbox_ahci", json::object(), 0x72},
        {"intel_rst", json::object(), 0x72},
        {"inbox_ahci", json{{"sat_fixed_sense", true}}, 0xF0},
    };
    for (Case& k : cases) {
        Rig rig(k.kind, Release::Win10, {AtaDriveConfig{}}, k.settings);
        // IDENTIFY DEVICE in ATA PASS-THROUGH (16) with CK_COND.
        auto b = spt({0x85, 4 << 1, 0x2E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xEC, 0}, 1, 512);
        ASSERT_EQ(rig.ioctl(rig.disk(), win::IOCTL_SCSI_PASS_THROUGH, b), win::ERROR_SUCCESS);
        // CK_COND asks for the registers in sense data, so a successful command ends with CHECK
        // CONDITION too, and the data arrives all the same. 72h is descriptor format; F0h, which
        // sat_fixed_sense selects, is fixed format with its valid bit.
        EXPECT_EQ(b[2], 0x02) << "CHECK CONDITION";
        EXPECT_EQ(b[44], k.response_code);
        auto id = rig.drive().identify_data();
        EXPECT_TRUE(std::equal(id.begin(), id.end(), b.begin() + 76));
    }
}

// Windows storage firmware requests.
std::vector<uint8_t> fw_info_query(uint32_t version = 16, uint32_t flags = 0) {
    // The query has 16 bytes, but the buffer serves the answer as well: 24 fixed bytes and one
    // slot of 32 make 56. The version field holds the size of the query structure, 16.
    std::vector<uint8_t> b(56, 0);
    put32(b, 0, version);
    put32(b, 4, 16);
    put32(b, 8, flags);
    return b;
}
// The structure is 40 bytes long with its alignment, which is what version must hold, but the
// image bytes begin at 32. Size covers the buffer of 40 + len, so 8 zero bytes are left behind the
// chunk, and the length at 24 says where it ends. A len of 0 skips the copy.
std::vector<uint8_t> fw_download(uint64_t offset, const uint8_t* data, uint32_t len,
                                 uint8_t slot = 0, uint32_t version = 40) {
    std::vector<uint8_t> b(40 + len, 0);
    put32(b, 0, version);
    put32(b, 4, static_cast<uint32_t>(b.size()));
    b[12] = slot;
    put64(b, 16, offset);
    put64(b, 24, len);
    if (len)
        std::memcpy(b.data() + 32, data, len);
    return b;
}
// Activation has no data; the slot is at byte 12. The drive has a single slot, so 0 is the value
// that works, and 1 is sent to be refused.
std::vector<uint8_t> fw_activate(uint8_t slot = 0, uint32_t version = 16) {
    std::vector<uint8_t> b(16, 0);
    put32(b, 0, version);
    put32(b, 4, 16);
    b[12] = slot;
    return b;
}

// Sends the image in chunks, then the activation. It stops at the first error and returns it, so
// activation goes out only after each chunk was taken, and a refused image shows up as the result
// of the last step. chunk has to be a multiple of 512 within the drive's maximum for the update to
// pass.
win::DWORD storage_update(Rig& rig, const std::vector<uint8_t>& image, uint32_t chunk,
                          int disk = 0) {
    for (size_t off = 0; off < image.size(); off += chunk) {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(chunk, image.size() - off));
        auto b = fw_download(off, image.data() + off, n);
        win::DWORD e = rig.ioctl(rig.disk(disk), win::IOCTL_STORAGE_FIRMWARE_DOWNLOAD, b);
        if (e != win::ERROR_SUCCESS)
            return e;
    }
    auto a = fw_activate();
    return rig.ioctl(rig.disk(disk), win::IOCTL_STORAGE_FIRMWARE_ACTIVATE, a);
}

TEST(AtaDriver, StorageFirmwareInfoReportsOneSlot) {
    Rig rig("inbox_ahci", Release::Win10);
    auto b = fw_info_query();
    win::DWORD n = 0;
    ASSERT_EQ(rig.ioctl(rig.disk(), win::IOCTL_STORAGE_FIRMWARE_GET_INFO, b, &n),
              win::ERROR_SUCCESS);
    // The answer's version and size fields both hold 56 as well. The payload limit further down is
    // the default maximum of 128 blocks in bytes, 65,536, and the 8-character revision is
    // zero-filled to 16 bytes.
    EXPECT_EQ(n, 56u);
    EXPECT_EQ(get32(b, 0), 56u);
    EXPECT_EQ(get32(b, 4), 56u);
    EXPECT_EQ(b[8] & 1, 1) << "SupportUpgrade";
    EXPECT_EQ(b[9], 1) << "SlotCount";
    EXPECT_EQ(b[10], 0) << "ActiveSlot";
    EXPECT_EQ(b[11], 0xFF) << "PendingActivateSlot";
    EXPECT_EQ(get32(b, 16), 512u);
    EXPECT_EQ(get32(b, 20), 128u * 512);
    EXPECT_EQ(get32(b, 24), 32u);
    EXPECT_EQ(b[32], 0) << "SlotNumber";
    EXPECT_EQ(b[33], 0) << "ReadOnly";
    EXPECT_EQ(std::string(b.begin() + 40, b.begin() + 56),
              std::string("KS01A100") + std::string(8, '\0'));
}

TEST(AtaDriver, StorageFirmwareRequestsExistFromWindows10On) {
    struct Case {
        Release release;
        bool present;
    } cases[] = {
        {Release::Win7, false},      {Release::Win81, false},     {Release::Server2012R2, false},
        {Release::Win10, true},      {Release::Server2016, true}, {Release::Win11, true},
        {Release::Server2019, true},
    };
    for (const Case& k : cases) {
        Rig rig("inbox_ahci", k.release);
        auto q = fw_info_query();
        EXPECT_EQ(rig.ioctl(rig.disk(), win::IOCTL_STORAGE_FIRMWARE_GET_INFO, q),
                  k.present ? win::ERROR_SUCCESS : win::ERROR_INVALID_FUNCTION);
        auto image = blocks_of(good_image());
        // Where the requests are absent, the very first chunk fails, storage_update returns that
        // error, and the old revision keeps running. Drive and image are the same in each row, so
        // the release alone decides.
        EXPECT_EQ(storage_update(rig, image, 2048),
                  k.present ? win::ERROR_SUCCESS : win::ERROR_INVALID_FUNCTION);
        EXPECT_EQ(rig.drive().firmware_state().revision, k.present ? "KS01A200" : "KS01A100");
    }
    // Intel RST keeps firmware to its port interface.
    Rig rst("intel_rst", Release::Win10);
    auto q = fw_info_query();
    EXPECT_EQ(rst.ioctl(rst.disk(), win::IOCTL_STORAGE_FIRMWARE_GET_INFO, q),
              win::ERROR_INVALID_FUNCTION);
}

TEST(AtaDriver, StorageFirmwareBecomesDownloadMicrocode) {
    Rig rig("inbox_ahci", Release::Win10);
    auto image = blocks_of(good_image("KS01A300"));
    ASSERT_EQ(storage_update(rig, image, 4096), win::ERROR_SUCCESS);
    EXPECT_EQ(rig.drive().firmware_state().revision, "KS01A300");
    auto h = rig.drive().history();
    ASSERT_EQ(h.size(), 3u);
    // 4096 bytes at 0: 8 blocks at block 0; 512 at 4096: 1 block at block 8; then 0Fh.
    EXPECT_EQ(h[0].command, 0x92);
    EXPECT_EQ(h[0].feature, 0x0E);
    EXPECT_EQ(h[0].count, 8);
    EXPECT_EQ(h[0].lba, 0u);
    EXPECT_EQ(h[1].count, 1);
    // Block offset 8 goes into LBA bits 23:8. Bits 7:0 hold the high byte of the block count, 0
    // here, so the offset is shifted by 8.
    EXPECT_EQ(h[1].lba, 8u << 8);
    EXPECT_EQ(h[2].feature, 0x0F);
    EXPECT_EQ(h[2].status, 0x50);
    // An image the drive refuses fails the activation; the old firmware stays.
    auto bad = image;
    bad[1000] ^= 1;
    EXPECT_EQ(storage_update(rig, bad, 4096), win::ERROR_IO_DEVICE);
    EXPECT_EQ(rig.drive().firmware_state().revision, "KS01A300");
}

TEST(AtaDriver, StorageFirmwareRefusals) {
    AtaDriveConfig small;
    small.dm_max_blocks = 8;
    Rig rig("inbox_ahci", Release::Win10, {small});
    std::vector<uint8_t> chunk(8192, 0);
    auto too_big_size = fw_download(0, chunk.data(), 512);
    // Size claims 1064 bytes in a buffer of 552. The next request keeps Size at 552 and claims a
    // chunk of 1024 within it. The two lengths are checked separately, each against what encloses
    // it.
    put32(too_big_size, 4, 40 + 1024);
    auto chunk_past_size = fw_download(0, chunk.data(), 512);
    put64(chunk_past_size, 24, 1024);
    struct Case {
        const char* what;
        win::DWORD code;
        std::vector<uint8_t> buf;
        win::DWORD error;
    } cases[] = {
        {"info version", win::IOCTL_STORAGE_FIRMWARE_GET_INFO, fw_info_query(8),
         win::ERROR_INVALID_PARAMETER},
        {"controller firmware", win::IOCTL_STORAGE_FIRMWARE_GET_INFO, fw_info_query(16, 1),
         win::ERROR_NOT_SUPPORTED},
        {"download version", win::IOCTL_STORAGE_FIRMWARE_DOWNLOAD,
         fw_download(0, chunk.data(), 512, 0, 32), win::ERROR_INVALID_PARAMETER},
        {"Size beyond the input", win::IOCTL_STORAGE_FIRMWARE_DOWNLOAD, too_big_size,
         win::ERROR_INVALID_PARAMETER},
        {"chunk beyond Size", win::IOCTL_STORAGE_FIRMWARE_DOWNLOAD, chunk_past_size,
         win::ERROR_INVALID_PARAMETER},
        {"empty chunk", win::IOCTL_STORAGE_FIRMWARE_DOWNLOAD, fw_download(0, chunk.data(), 0),
         win::ERROR_INVALID_PARAMETER},
        {"chunk not whole blocks", win::IOCTL_STORAGE_FIRMWARE_DOWNLOAD,
         fw_download(0, chunk.data(), 1000), win::ERROR_INVALID_PARAMETER},
        {"offset not whole blocks", win::IOCTL_STORAGE_FIRMWARE_DOWNLOAD,
         fw_download(100, chunk.data(), 512), win::ERROR_INVALID_PARAMETER},
        {"chunk above the maximum", win::IOCTL_STORAGE_FIRMWARE_DOWNLOAD,
         fw_download(0, chunk.data(), 4608), win::ERROR_INVALID_PARAMETER},
        {"download slot 1", win::IOCTL_STORAGE_FIRMWARE_DOWNLOAD,
         fw_download(0, chunk.data(), 512, 1), win::ERROR_INVALID_PARAMETER},
        {"activate slot 1", win::IOCTL_STORAGE_FIRMWARE_ACTIVATE, fw_activate(1),
         win::ERROR_INVALID_PARAMETER},
        {"activate version", win::IOCTL_STORAGE_FIRMWARE_ACTIVATE, fw_activate(0, 8),
         win::ERROR_INVALID_PARAMETER},
    };
    for (Case& k : cases)
        EXPECT_EQ(rig.ioctl(rig.disk(), k.code, k.buf), k.error) << k.what;
    EXPECT_TRUE(rig.drive().history().empty()) << "nothing reached the drive";
    auto controller_dl = fw_download(0, chunk.data(), 512);
    put32(controller_dl, 8, 1);
    EXPECT_EQ(rig.ioctl(rig.disk(), win::IOCTL_STORAGE_FIRMWARE_DOWNLOAD, controller_dl),
              win::ERROR_NOT_SUPPORTED);
    // A flag for something this driver does not offer gives ERROR_NOT_SUPPORTED, which a caller
    // can tell from the ERROR_INVALID_PARAMETER of a malformed request.
    for (uint32_t flag : {0x1u, 0x80000000u}) {
        auto act = fw_activate();
        put32(act, 8, flag);
        EXPECT_EQ(rig.ioctl(rig.disk(), win::IOCTL_STORAGE_FIRMWARE_ACTIVATE, act),
                  win::ERROR_NOT_SUPPORTED);
    }
    auto dl = fw_download(0, chunk.data(), 512);
    EXPECT_EQ(rig.ioctl(rig.disk(), win::IOCTL_STORAGE_FIRMWARE_DOWNLOAD, dl, nullptr, 20),
              win::ERROR_INVALID_PARAMETER);
    auto act = fw_activate();
    EXPECT_EQ(rig.ioctl(rig.disk(), win::IOCTL_STORAGE_FIRMWARE_ACTIVATE, act, nullptr, 12),
              win::ERROR_INVALID_PARAMETER);
    for (win::DWORD code :
         {win::IOCTL_STORAGE_FIRMWARE_GET_INFO, win::IOCTL_STORAGE_FIRMWARE_DOWNLOAD,
          win::IOCTL_STORAGE_FIRMWARE_ACTIVATE}) {
        // The same download-shaped buffer goes to the three codes. Its version of 40 does not suit
        // an information query, so the missing disk has to be reported whatever the buffer holds.
        auto any = fw_download(0, chunk.data(), 512);
        EXPECT_EQ(rig.ioctl(rig.disk(3), code, any), win::ERROR_INVALID_FUNCTION) << "no disk 3";
    }
    // An output too small for the fixed part of the answer.
    auto q = fw_info_query();
    // 20 bytes hold the 16-byte query but not the 24 fixed bytes of the answer.
    q.resize(20);
    EXPECT_EQ(rig.ioctl(rig.disk(), win::IOCTL_STORAGE_FIRMWARE_GET_INFO, q),
              win::ERROR_INSUFFICIENT_BUFFER);
    // A drive without deferred download cannot be updated this way.
    AtaDriveConfig no_deferred;
    // This path updates with 0Eh and 0Fh, so without them both the download and the activation are
    // refused. The information query still succeeds and says so in bit 0 of byte 8, which lets a
    // caller find out before it sends an image.
    no_deferred.dm_offsets_deferred = false;
    Rig rig2("inbox_ahci", Release::Win10, {no_deferred});
    auto b = fw_download(0, chunk.data(), 512);
    EXPECT_EQ(rig2.ioctl(rig2.disk(), win::IOCTL_STORAGE_FIRMWARE_DOWNLOAD, b),
              win::ERROR_NOT_SUPPORTED);
    auto a2 = fw_activate();
    EXPECT_EQ(rig2.ioctl(rig2.disk(), win::IOCTL_STORAGE_FIRMWARE_ACTIVATE, a2),
              win::ERROR_NOT_SUPPORTED);
    auto info = fw_info_query();
    ASSERT_EQ(rig2.ioctl(rig2.disk(), win::IOCTL_STORAGE_FIRMWARE_GET_INFO, info),
              win::ERROR_SUCCESS);
    EXPECT_EQ(info[8] & 1, 0);
}

TEST(AtaDriver, StorageFirmwareFaults) {
    auto image = blocks_of(good_image());
    {
        Rig rig("inbox_ahci", Release::Win10);
        // The first chunk fails in the driver. The information query still succeeds, and the
        // history is empty even after it, so it is answered without a command that the history
        // records.
        rig.c.driver_faults.fail_opcode = 0x92;
        EXPECT_EQ(storage_update(rig, image, 4096), win::ERROR_IO_DEVICE);
        auto q = fw_info_query();
        EXPECT_EQ(rig.ioctl(rig.disk(), win::IOCTL_STORAGE_FIRMWARE_GET_INFO, q),
                  win::ERROR_SUCCESS);
        EXPECT_TRUE(rig.drive().history().empty());
    }
    {
        Rig rig("inbox_ahci", Release::Win10);
        // 4608 bytes in chunks of 4096 make two downloads, so the third command is 0Fh. A
        // different image size or chunk would move the fault to another step.
        rig.c.driver_faults.fail_nth = 3; // the activation
        EXPECT_EQ(storage_update(rig, image, 4096), win::ERROR_IO_DEVICE);
        EXPECT_EQ(rig.drive().firmware_state().revision, "KS01A100");
    }
    {
        Rig rig("inbox_ahci", Release::Win10);
        // The first chunk is answered and the second finds the drive gone. From then on the query
        // and the activation fail in the same way.
        rig.drive().faults.disappear_after = 1;
        EXPECT_EQ(storage_update(rig, image, 4096), win::ERROR_DEVICE_NOT_CONNECTED);
        auto q = fw_info_query();
        EXPECT_EQ(rig.ioctl(rig.disk(), win::IOCTL_STORAGE_FIRMWARE_GET_INFO, q),
                  win::ERROR_DEVICE_NOT_CONNECTED);
        auto a = fw_activate();
        EXPECT_EQ(rig.ioctl(rig.disk(), win::IOCTL_STORAGE_FIRMWARE_ACTIVATE, a),
                  win::ERROR_DEVICE_NOT_CONNECTED);
    }
    {
        Rig rig("inbox_ahci", Release::Win10);
        rig.c.driver_faults.garbage_lengths = true;
        auto q = fw_info_query();
        ASSERT_EQ(rig.ioctl(rig.disk(), win::IOCTL_STORAGE_FIRMWARE_GET_INFO, q),
                  win::ERROR_SUCCESS);
        // The size is close to 4 GB for a 56-byte answer, and the slot count is 255. A reader has
        // to check both against the returned length before it walks the slots.
        EXPECT_EQ(get32(q, 4), 0xFFFFFFF0u);
        EXPECT_EQ(q[9], 0xFF);
    }
}

TEST(AtaDriverConcurrent, DrivesOfOneControllerUpdateAtOnce) {
    Rig rig("inbox_ahci", Release::Win10, {AtaDriveConfig{}, AtaDriveConfig{}, AtaDriveConfig{}});
    // 60,000 bytes in chunks of 4096 give each thread some 15 downloads, which makes it likely
    // that they interleave. Each drive must keep its own sequence: a chunk that went to the wrong
    // drive would be a gap or an overlap and discard the image.
    auto image = blocks_of(good_image("KS01A700", 60000));
    std::vector<std::thread> threads;
    std::vector<win::DWORD> results(3, 0xFFFF);
    // i is captured by value because the loop changes it while the threads run. Each thread writes
    // its own element of results and only reads image, so no lock is needed; results is read after
    // the joins.
    for (int i = 0; i < 3; ++i)
        threads.emplace_back(
            [&, i] { results[static_cast<size_t>(i)] = storage_update(rig, image, 4096, i); });
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(results[static_cast<size_t>(i)], win::ERROR_SUCCESS);
        EXPECT_EQ(rig.drive(static_cast<size_t>(i)).firmware_state().revision, "KS01A700");
    }
}

// The "IntelFw " request: SRB_IO_CONTROL, version and address, the request block, and
// the firmware structure at 56.
std::vector<uint8_t> intel_fw(uint32_t function, uint8_t target, std::vector<uint8_t> body,
                              uint32_t flags = 0) {
    // Offsets count from the start of the buffer, but the length at 24 leaves out the 28-byte
    // header. The signature is 8 characters with its trailing space and no terminator. The request
    // block runs from 32 to 56, hence its size of 24, and byte 30 picks the drive by target id.
    std::vector<uint8_t> b(56 + body.size(), 0);
    put32(b, 0, 28);
    std::memcpy(b.data() + 4, "IntelFw ", 8);
    put32(b, 12, 30);
    put32(b, 16, 0xF0000040u);
    put32(b, 24, static_cast<uint32_t>(b.size() - 28));
    b[28] = 1;
    b[29] = 0;
    b[30] = target;
    b[31] = 0;
    put32(b, 32, 1);
    put32(b, 36, 24);
    put32(b, 40, function);
    put32(b, 44, flags);
    put32(b, 48, 56);
    put32(b, 52, static_cast<uint32_t>(body.size()));
    std::copy(body.begin(), body.end(), b.begin() + 56);
    return b;
}
// 792 bytes behind the 56 before them give a request of 848. The structure is version 2 with a
// size of 24; the slots of the answer follow it, from byte 80 of the request.
std::vector<uint8_t> info_v2() {
    std::vector<uint8_t> s(848 - 56, 0);
    put32(s, 0, 2);
    put32(s, 4, 24);
    return s;
}
// Here the data directly follows the 32-byte structure, without the gap of the Windows form.
// offset counts bytes, which the driver turns into blocks. The default slot FFh is accepted, as
// rst_update relies on, while slot 1 is refused.
std::vector<uint8_t> download_v2(uint64_t offset, const uint8_t* data, uint32_t len,
                                 uint8_t slot = 0xFF) {
    std::vector<uint8_t> s(32 + len, 0);
    put32(s, 0, 2);
    put32(s, 4, 32);
    put64(s, 8, offset);
    put64(s, 16, len);
    s[24] = slot;
    if (len)
        std::memcpy(s.data() + 32, data, len);
    return s;
}
// The activation structure is version 1 where the other two are version 2; a 2 here is refused
// with 03h, as is a 1 there. The slot is at byte 8.
std::vector<uint8_t> activate_v1(uint8_t slot = 0) {
    std::vector<uint8_t> s(12, 0);
    put32(s, 0, 1);
    put32(s, 4, 12);
    s[8] = slot;
    return s;
}

// Sends a request to the port; the ReturnCode, or the DeviceIoControl error + 1000.
uint32_t port_request(Rig& rig, std::vector<uint8_t>& b) {
    // Two kinds of result share one number: a ReturnCode comes back as it is, and those expected
    // here stay far below 1000; a failed request gives 1000 plus the Windows error, 1087 for
    // ERROR_INVALID_PARAMETER. The ReturnCode at byte 20 is read only when the request itself
    // succeeded, in which case the full buffer has to come back.
    win::DWORD n = 0;
    win::DWORD e = rig.ioctl(rig.port(), win::IOCTL_SCSI_MINIPORT, b, &n);
    if (e != win::ERROR_SUCCESS)
        return 1000 + e;
    EXPECT_EQ(n, b.size());
    return get32(b, 20);
}

// The port counterpart of storage_update: function 2 for each chunk, function 3 at the end. It
// stops at the first result other than 0 and passes on what activation returns, which is 20h for
// an image that waits for a power cycle, so a result other than 0 is not always a refusal.
uint32_t rst_update(Rig& rig, const std::vector<uint8_t>& image, uint32_t chunk,
                    uint8_t target = 1) {
    for (size_t off = 0; off < image.size(); off += chunk) {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(chunk, image.size() - off));
        auto b = intel_fw(2, target, download_v2(off, image.data() + off, n));
        uint32_t rc = port_request(rig, b);
        if (rc != 0)
            return rc;
    }
    auto a = intel_fw(3, target, activate_v1());
    return port_request(rig, a);
}

TEST(AtaDriver, IntelFwGetInformation) {
    Rig rig("intel_rst", Release::Win10);
    auto b = intel_fw(1, 1, info_v2());
    ASSERT_EQ(port_request(rig, b), 0u);
    // The firmware structure starts at 56, so its byte 8 is byte 64 here. The one slot takes 24
    // bytes from 80 on; the rest of the 848 must be zero, so that no second slot appears.
    EXPECT_EQ(b[64] & 1, 1) << "UpgradeSupport";
    EXPECT_EQ(b[65], 1) << "SlotCount";
    EXPECT_EQ(b[66], 0) << "ActiveSlot";
    EXPECT_EQ(b[67], 0xFF) << "PendingActivateSlot";
    EXPECT_EQ(get32(b, 72), 512u);
    EXPECT_EQ(get32(b, 76), 128u * 512);
    EXPECT_EQ(b[80], 0) << "SlotNumber";
    EXPECT_EQ(b[81], 0) << "ReadOnly";
    EXPECT_EQ(std::string(b.begin() + 88, b.begin() + 104),
              std::string("KS01A100") + std::string(8, '\0'));
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 104, b.end()),
              std::vector<uint8_t>(b.size() - 104, 0));
}

TEST(AtaDriver, IntelFwDownloadAndActivate) {
    // Immediate and Reset both return 00h, so that code does not tell a caller whether the new
    // firmware runs yet; the wait for a power cycle has a code of its own, 20h.
    struct Case {
        ActivationTiming timing;
        uint32_t activate_rc;
        const char* runs;
    } cases[] = {
        {ActivationTiming::Immediate, 0x00, "KS01A600"},
        {ActivationTiming::Reset, 0x00, "KS01A100"},
        {ActivationTiming::PowerCycle, 0x20, "KS01A100"},
    };
    for (const Case& k : cases) {
        AtaDriveConfig cfg;
        cfg.activation = k.timing;
        // The timing under test belongs to the second drive, reached as target 2. 4608 bytes at
        // 2048 each are three chunks, and the activation is the fourth command in its history.
        Rig rig("intel_rst", Release::Win81, {AtaDriveConfig{}, cfg});
        auto image = blocks_of(good_image("KS01A600"));
        EXPECT_EQ(rst_update(rig, image, 2048, 2), k.activate_rc);
        EXPECT_EQ(rig.drive(1).firmware_state().revision, k.runs);
        EXPECT_EQ(rig.drive(0).history().size(), 0u) << "addressed by target";
        auto h = rig.drive(1).history();
        ASSERT_EQ(h.size(), 4u);
        EXPECT_EQ(h[1].lba, 4u << 8) << "2048 bytes in: block offset 4";
        rig.drive(1).power_cycle();
        EXPECT_EQ(rig.drive(1).firmware_state().revision, "KS01A600");
    }
    Rig rig("intel_rst", Release::Win10);
    auto bad = blocks_of(good_image());
    bad[2000] ^= 1;
    // The Windows path reports the same checksum failure as a plain ERROR_IO_DEVICE. Here the
    // request itself succeeds and the ReturnCode can name the cause.
    EXPECT_EQ(rst_update(rig, bad, 4096), 0x07u) << "FIRMWARE_STATUS_INVALID_IMAGE";
    EXPECT_EQ(rig.drive().firmware_state().revision, "KS01A100");
    EXPECT_EQ(rig.drive().firmware_state().last_rejection, "checksum");
}

TEST(AtaDriver, IntelFwOutcomesInReturnCode) {
    AtaDriveConfig limits;
    limits.dm_max_blocks = 8;
    Rig rig("intel_rst", Release::Win10, {limits});
    std::vector<uint8_t> chunk(8192, 0);
    auto bad_version = intel_fw(1, 1, info_v2());
    bad_version[28] = 2;
    auto bad_block_version = intel_fw(1, 1, info_v2());
    put32(bad_block_version, 32, 2);
    auto block_past_end = intel_fw(1, 1, info_v2());
    put32(block_past_end, 52, 848);
    auto other_code = intel_fw(1, 1, info_v2());
    put32(other_code, 16, 0xF0000041u);
    auto info_v1 = info_v2();
    put32(info_v1, 0, 1);
    auto short_chunk = download_v2(0, chunk.data(), 512);
    put64(short_chunk, 16, 1024);
    auto download_v1 = download_v2(0, chunk.data(), 512);
    put32(download_v1, 0, 1);
    auto activate_v2 = activate_v1(0);
    put32(activate_v2, 0, 2);
    auto long_header = intel_fw(1, 1, info_v2());
    put32(long_header, 0, 32);
    put32(long_header, 24, static_cast<uint32_t>(long_header.size() - 32));
    auto no_timeout = intel_fw(1, 1, info_v2());
    put32(no_timeout, 12, 0);
    auto info_v2_short = [] {
        auto s = info_v2();
        s.resize(30);
        return s;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> buf;
        uint32_t rc;
    } cases[] = {
        {"no drive at target 3", intel_fw(1, 3, info_v2()), 0x03},
        {"request version", bad_version, 0x03},
        {"block version", bad_block_version, 0x03},
        {"block past the request", block_past_end, 0x03},
        {"other control code", other_code, 0x02},
        {"unknown function", intel_fw(9, 1, info_v2()), 0x02},
        {"controller firmware", intel_fw(1, 1, info_v2(), 1), 0x02},
        {"information version 1", intel_fw(1, 1, info_v1), 0x03},
        {"information without room", intel_fw(1, 1, std::vector<uint8_t>(16, 0)), 0x05},
        {"download into slot 1", intel_fw(2, 1, download_v2(0, chunk.data(), 512, 1)), 0x06},
        {"chunk not whole blocks", intel_fw(2, 1, download_v2(0, chunk.data(), 1000)), 0x03},
        {"chunk above the maximum", intel_fw(2, 1, download_v2(0, chunk.data(), 8192)), 0x03},
        {"chunk beyond the buffer", intel_fw(2, 1, short_chunk), 0x03},
        {"activate slot 2", intel_fw(3, 1, activate_v1(2)), 0x06},
        {"activate with nothing downloaded", intel_fw(3, 1, activate_v1(0)), 0x07},
        {"information without room for a slot", intel_fw(1, 1, info_v2_short()), 0x05},
        {"download version 1", intel_fw(2, 1, download_v1), 0x03},
        {"activate version 2", intel_fw(3, 1, activate_v2), 0x03},
        // The port takes only its own header length and a time-out other than 0; it
        // refuses the rest before the driver sees them.
        {"header of 32 bytes", long_header, 1000 + win::ERROR_INVALID_PARAMETER},
        {"time-out 0", no_timeout, 1000 + win::ERROR_INVALID_PARAMETER},
    };
    for (Case& k : cases)
        EXPECT_EQ(port_request(rig, k.buf), k.rc) << k.what;
    // A chunk out of sequence is aborted by the drive.
    auto first = intel_fw(2, 1, download_v2(0, chunk.data(), 512));
    EXPECT_EQ(port_request(rig, first), 0u);
    auto gap = intel_fw(2, 1, download_v2(2048, chunk.data(), 512));
    EXPECT_EQ(port_request(rig, gap), 0x85u) << "FIRMWARE_STATUS_COMMAND_ABORT";
}

TEST(AtaDriver, IntelFwDriveFaults) {
    auto image = blocks_of(good_image());
    AtaDriveConfig no_deferred;
    no_deferred.dm_offsets_deferred = false;
    // Target 1 keeps the defaults and target 2 lacks deferred download, so the 02h below depends
    // on the drive addressed and not on the driver.
    Rig rig("intel_rst", Release::Win10, {AtaDriveConfig{}, no_deferred});
    std::vector<uint8_t> chunk(512, 0);
    auto dl = intel_fw(2, 2, download_v2(0, chunk.data(), 512));
    EXPECT_EQ(port_request(rig, dl), 0x02u) << "no deferred download";
    auto act = intel_fw(3, 2, activate_v1());
    EXPECT_EQ(port_request(rig, act), 0x02u);
    auto info = intel_fw(1, 2, info_v2());
    ASSERT_EQ(port_request(rig, info), 0u);
    EXPECT_EQ(info[64], 0) << "UpgradeSupport";

    // A fault of the driver fails the request, hence 1000 plus the error; a fault of the drive
    // comes back in the ReturnCode, as the 40h further down. A caller has to check both.
    rig.c.driver_faults.fail_opcode = 0x92;
    EXPECT_EQ(rst_update(rig, image, 4096), 1000u + win::ERROR_IO_DEVICE);
    rig.c.driver_faults.fail_opcode = -1;
    // disappear_after counts from the drive's first command, so the limit is set relative to
    // commands_seen. One more command is answered, the first chunk, and the second meets a drive
    // that is gone.
    rig.drive(0).faults.disappear_after = rig.drive(0).faults.commands_seen + 1;
    EXPECT_EQ(rst_update(rig, image, 4096), 0x40u) << "FIRMWARE_STATUS_DEVICE_ERROR";
    auto info1 = intel_fw(1, 1, info_v2());
    EXPECT_EQ(port_request(rig, info1), 0x40u);
    auto act1 = intel_fw(3, 1, activate_v1());
    EXPECT_EQ(port_request(rig, act1), 0x40u);
}

TEST(AtaDriver, IntelFwRequestErrors) {
    Rig rig("intel_rst", Release::Win10);
    auto wrong_signature = intel_fw(1, 1, info_v2());
    // A signature the driver does not know stands for a request it does not have, so the error is
    // ERROR_INVALID_FUNCTION. Lengths that do not fit, such as 900 bytes behind the header of an
    // 848-byte buffer, are ERROR_INVALID_PARAMETER.
    std::memcpy(wrong_signature.data() + 4, "NvmeMini", 8);
    auto too_long = intel_fw(1, 1, info_v2());
    put32(too_long, 24, 900);
    auto b = intel_fw(1, 1, info_v2());
    auto short_header = intel_fw(1, 1, info_v2());
    put32(short_header, 0, 20);
    EXPECT_EQ(port_request(rig, short_header), 1000u + win::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(port_request(rig, wrong_signature), 1000u + win::ERROR_INVALID_FUNCTION);
    EXPECT_EQ(port_request(rig, too_long), 1000u + win::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(rig.ioctl(rig.port(), win::IOCTL_SCSI_MINIPORT, b, nullptr, 20),
              win::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(rig.ioctl(rig.port(), win::IOCTL_ATA_PASS_THROUGH, b), win::ERROR_INVALID_FUNCTION);
    // A driver fault on the port fails the request itself.
    rig.c.driver_faults.fail_nth = 1;
    // The requests refused above do not count towards fail_nth, so this one is the first and
    // fails, and the next goes through. b is sent again as it is: the answer leaves its request
    // fields usable.
    EXPECT_EQ(port_request(rig, b), 1000u + win::ERROR_IO_DEVICE);
    EXPECT_EQ(port_request(rig, b), 0u);
    // Garbage in the answer: a slot count the 848 bytes cannot hold.
    rig.c.driver_faults.garbage_lengths = true;
    EXPECT_EQ(port_request(rig, b), 0u);
    EXPECT_EQ(b[65], 0xFF);
}

TEST(AtaDriver, IntelRstPortShareModes) {
    constexpr win::DWORD rw = win::GENERIC_READ | win::GENERIC_WRITE;
    constexpr win::DWORD share_rw = win::FILE_SHARE_READ | win::FILE_SHARE_WRITE;
    {
        Rig rig("intel_rst", Release::Win10);
        // Share mode 0 asks for the port alone, so the second open fails although it shares both
        // reading and writing. close() has to drop the first open's modes, or the open after it
        // would fail too.
        ASSERT_EQ(rig.c.driver->open(rig.port(), rw, 0), win::ERROR_SUCCESS);
        EXPECT_EQ(rig.c.driver->open(rig.port(), rw, share_rw), win::ERROR_SHARING_VIOLATION);
        rig.c.driver->close(rig.port());
        EXPECT_EQ(rig.c.driver->open(rig.port(), rw, share_rw), win::ERROR_SUCCESS);
        // The check goes both ways: this open asks only to read, which the one before allows, but
        // it does not share writing, which the one before already has.
        EXPECT_EQ(rig.c.driver->open(rig.port(), win::GENERIC_READ, win::FILE_SHARE_READ),
                  win::ERROR_SHARING_VIOLATION)
            << "the other open writes";
        EXPECT_EQ(rig.c.driver->open(rig.port(), rw, 0), win::ERROR_SHARING_VIOLATION);
        EXPECT_EQ(rig.c.driver->open(rig.disk(), rw, 0), win::ERROR_SUCCESS)
            << "disks are not shared with the port";
        // An open with neither read nor write access conflicts with nothing, even with share mode
        // 0 while another open holds the port.
        EXPECT_EQ(rig.c.driver->open(rig.port(), 0, 0), win::ERROR_SUCCESS)
            << "an open without access";
    }
    {
        Rig rig("intel_rst", Release::Win10, {AtaDriveConfig{}},
                json{{"held_open_elsewhere", true}});
        // The setting acts like an open by another program that shares reading and writing: an
        // exclusive open fails from the start, while a shared one succeeds.
        EXPECT_EQ(rig.c.driver->open(rig.port(), rw, 0), win::ERROR_SHARING_VIOLATION);
        ASSERT_EQ(rig.c.driver->open(rig.port(), rw, share_rw), win::ERROR_SUCCESS);
        rig.c.driver->close(rig.port());
        rig.c.driver->close(rig.port()); // one close too many does not end the open held elsewhere
        EXPECT_EQ(rig.c.driver->open(rig.port(), rw, 0), win::ERROR_SHARING_VIOLATION);
    }
}

} // namespace

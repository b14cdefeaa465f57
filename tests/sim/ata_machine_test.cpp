// SATA drives on the in-box AHCI driver and behind Intel RST, in a machine loaded from
// its machine file and reached through the win surface as the tool reaches them.
#include <gtest/gtest.h>

#include <thread>

#include "ata_test_util.h"
#include "sim/machine/sim.h"
#include "win/win.h"

namespace {

using namespace kvsim;
using namespace atatest;

// Splices the release and the held flag into the machine text. The tests rely on this layout:
// PhysicalDrive0 is "ahci0" on port 0, while PhysicalDrive1 is "rst0", reached as target 3 through
// Scsi1:. Changing a port, target or controller order here means changing those paths and
// addresses too.
void load(const std::string& release, bool held) {
    load_machine_text(R"({
  "release": ")" + release +
                      R"(",
  "controllers": [
    {"kind": "inbox_ahci", "port": 0,
     "disks": [{"drive": {"kind": "ata", "id": "ahci0", "model": "KORVALE KS500 512GB", "firmware": "KS01A100"}}]},
    {"kind": "intel_rst", "port": 1, "settings": {"held_open_elsewhere": )" +
                      (held ? "true" : "false") + R"(},
     "disks": [{"target": 3, "drive": {"kind": "ata", "id": "rst0", "model": "KORVALE KS500 1TB",
                "firmware": "KS01A100", "activation": "power_cycle"}}]}
  ]
})");
}

// Reaches the simulated drive directly by its machine-file id, so a test can check state without
// trusting the reply it got through the win surface. The id must name an ATA drive, or the cast
// yields null.
AtaDrive& drive(const char* id) {
    auto* d = dynamic_cast<AtaDrive*>(find_drive(id));
    EXPECT_NE(d, nullptr) << id;
    return *d;
}

struct Handle {
    win::HANDLE h;
    // The default share mode lets other handles coexist with this one; passing 0 for share asks
    // for an exclusive open.
    explicit Handle(const char* path,
                    win::DWORD share = win::FILE_SHARE_READ | win::FILE_SHARE_WRITE)
        : h(win::CreateFileA(path, win::GENERIC_READ | win::GENERIC_WRITE, share, nullptr,
                             win::OPEN_EXISTING, 0, nullptr)) {}
    ~Handle() {
        if (ok())
            win::CloseHandle(h);
    }
    bool ok() const { return h != win::INVALID_HANDLE_VALUE; }
    // The one buffer is both input and output, so a reply overwrites its request. Size it for the
    // larger of the two, and build a new request for each call.
    bool ioctl(win::DWORD code, std::vector<uint8_t>& buf, win::DWORD* returned = nullptr) {
        win::DWORD n = 0;
        bool r = win::DeviceIoControl(h, code, buf.data(), static_cast<win::DWORD>(buf.size()),
                                      buf.data(), static_cast<win::DWORD>(buf.size()), &n, nullptr);
        if (returned)
            *returned = n;
        return r;
    }
};

TEST(AtaMachine, AhciDiskUpdatesThroughTheStorageFirmwareRequests) {
    load("10", false);
    Handle disk("\\\\.\\PhysicalDrive0");
    ASSERT_TRUE(disk.ok());
    // IDENTIFY through ATA pass-through.
    std::vector<uint8_t> b(40 + 512, 0);
    // This is the 40-byte form of the pass-through header. The 512 data bytes follow it directly,
    // which is why the data offset at 20 is also 40. Flags 0x03 ask for a ready drive and a
    // transfer towards the host.
    put16(b, 0, 40);
    put16(b, 2, 0x03);
    put32(b, 8, 512);
    put32(b, 12, 30);
    put32(b, 20, 40);
    // The current task file starts at 32, and its register 6 carries the command going in and the
    // status coming back. The same byte is therefore 0xEC here and 0x50 after the call.
    b[32 + 6] = 0xEC;
    ASSERT_TRUE(disk.ioctl(win::IOCTL_ATA_PASS_THROUGH, b));
    EXPECT_EQ(b[32 + 6], 0x50);
    // The model is at IDENTIFY word 27, which is byte 54 of the data, and is space-padded to 40
    // characters.
    EXPECT_EQ(ata_text(b, 40 + 54, 40), padded("KORVALE KS500 512GB", 40));

    auto image = blocks_of(good_image("KS01A200"));
    // Sends the image in order in pieces of at most 4096 bytes. An image of 9216 bytes would go as
    // 4096, 4096 and 1024, at offsets 0, 4096 and 8192.
    for (size_t off = 0; off < image.size(); off += 4096) {
        size_t n = std::min<size_t>(4096, image.size() - off);
        std::vector<uint8_t> dl(40 + n, 0);
        put32(dl, 0, 40);
        put32(dl, 4, static_cast<uint32_t>(dl.size()));
        put64(dl, 16, off);
        put64(dl, 24, n);
        // The image bytes begin at 32, inside the 40 bytes counted as the structure, so 8 zero
        // bytes trail each piece. The length at 24 is n, which keeps that tail out of the image.
        std::copy(image.begin() + static_cast<long>(off),
                  image.begin() + static_cast<long>(off + n), dl.begin() + 32);
        ASSERT_TRUE(disk.ioctl(win::IOCTL_STORAGE_FIRMWARE_DOWNLOAD, dl)) << win::GetLastError();
    }
    std::vector<uint8_t> act(16, 0);
    put32(act, 0, 16);
    put32(act, 4, 16);
    ASSERT_TRUE(disk.ioctl(win::IOCTL_STORAGE_FIRMWARE_ACTIVATE, act)) << win::GetLastError();
    // This drive takes the new revision on activation alone, unlike "rst0", which the machine text
    // sets to wait for a power cycle.
    EXPECT_EQ(drive("ahci0").firmware_state().revision, "KS01A200");
}

TEST(AtaMachine, StorageFirmwareRequestsAreUnknownBeforeWindows10) {
    load("8.1", false);
    Handle disk("\\\\.\\PhysicalDrive0");
    ASSERT_TRUE(disk.ok());
    std::vector<uint8_t> q(56, 0);
    put32(q, 0, 16);
    put32(q, 4, 16);
    // Even the read-only query is refused on 8.1, so a caller can detect the missing requests
    // without sending any image data.
    EXPECT_FALSE(disk.ioctl(win::IOCTL_STORAGE_FIRMWARE_GET_INFO, q));
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_FUNCTION);
}

// Wraps a body for the miniport request: a 28-byte header, then the target and request block, then
// the body at 56. Both lengths derive from the body: 792 bytes give a buffer of 848, a header
// length of 820 (848 - 28) and a body length of 792. The functions used here are 1 for
// information, 2 for download and 3 for activation.
std::vector<uint8_t> intel_request(uint32_t function, uint8_t target, std::vector<uint8_t> body) {
    std::vector<uint8_t> b(56 + body.size(), 0);
    put32(b, 0, 28);
    std::memcpy(b.data() + 4, "IntelFw ", 8);
    put32(b, 12, 30);
    put32(b, 16, 0xF0000040u);
    put32(b, 24, static_cast<uint32_t>(b.size() - 28));
    b[28] = 1;
    b[30] = target;
    put32(b, 32, 1);
    put32(b, 36, 24);
    put32(b, 40, function);
    // The body offset counts from the start of the whole buffer, not from the end of the 28-byte
    // header.
    put32(b, 48, 56);
    put32(b, 52, static_cast<uint32_t>(body.size()));
    std::copy(body.begin(), body.end(), b.begin() + 56);
    return b;
}

TEST(AtaMachine, RstPortUpdatesTheDriveAtItsAddress) {
    load("7", false);
    Handle disk("\\\\.\\PhysicalDrive1");
    ASSERT_TRUE(disk.ok());
    // The disk's SCSI address names the port and the drive.
    std::vector<uint8_t> addr(8, 0);
    ASSERT_TRUE(disk.ioctl(win::IOCTL_SCSI_GET_ADDRESS, addr));
    // Byte 4 is the port number, which gives the Scsi1: path, and byte 6 is the target passed to
    // intel_request.
    EXPECT_EQ(addr[4], 1);
    EXPECT_EQ(addr[6], 3);

    Handle port("\\\\.\\Scsi1:");
    ASSERT_TRUE(port.ok());
    std::vector<uint8_t> info_body(848 - 56, 0);
    put32(info_body, 0, 2);
    put32(info_body, 4, 24);
    auto info = intel_request(1, 3, info_body);
    win::DWORD n = 0;
    ASSERT_TRUE(port.ioctl(win::IOCTL_SCSI_MINIPORT, info, &n));
    EXPECT_EQ(n, 848u);
    // The driver's own return code sits at 20, apart from the DeviceIoControl result. Both need
    // checking, since the call can succeed while this code reports something else.
    EXPECT_EQ(get32(info, 20), 0u);
    // Byte 65 of the buffer is byte 9 of the reply body (65 - 56).
    EXPECT_EQ(info[65], 1);

    auto image = blocks_of(good_image("KS01A200"));
    for (size_t off = 0; off < image.size(); off += 4096) {
        size_t len = std::min<size_t>(4096, image.size() - off);
        std::vector<uint8_t> body(32 + len, 0);
        put32(body, 0, 2);
        put32(body, 4, 32);
        put64(body, 8, off);
        put64(body, 16, len);
        body[24] = 0xFF;
        std::copy(image.begin() + static_cast<long>(off),
                  image.begin() + static_cast<long>(off + len), body.begin() + 32);
        auto dl = intel_request(2, 3, body);
        ASSERT_TRUE(port.ioctl(win::IOCTL_SCSI_MINIPORT, dl));
        ASSERT_EQ(get32(dl, 20), 0u);
    }
    std::vector<uint8_t> act_body(12, 0);
    put32(act_body, 0, 1);
    put32(act_body, 4, 12);
    auto act = intel_request(3, 3, act_body);
    ASSERT_TRUE(port.ioctl(win::IOCTL_SCSI_MINIPORT, act));
    // The call itself succeeds and the nonzero code says the new firmware is accepted but not yet
    // running. The checks below confirm it: the old revision stays active and the new one is
    // pending.
    EXPECT_EQ(get32(act, 20), 0x20u) << "FIRMWARE_STATUS_POWER_CYCLE_REQUIRED";
    auto st = drive("rst0").firmware_state();
    EXPECT_EQ(st.revision, "KS01A100");
    ASSERT_TRUE(st.pending.has_value());
    EXPECT_EQ(st.pending->revision, "KS01A200");
    drive("rst0").power_cycle();
    // st is a copy taken before the power cycle, so the state has to be read again.
    EXPECT_EQ(drive("rst0").firmware_state().revision, "KS01A200");
}

TEST(AtaMachine, RstPortRefusesAnExclusiveOpenWhileOpenElsewhere) {
    load("10", true);
    // An exclusive open fails when someone else already holds the port, while a shared open still
    // gets through.
    Handle exclusive("\\\\.\\Scsi1:", 0);
    EXPECT_FALSE(exclusive.ok());
    EXPECT_EQ(win::GetLastError(), win::ERROR_SHARING_VIOLATION);
    Handle shared("\\\\.\\Scsi1:");
    EXPECT_TRUE(shared.ok());

    load("10", false);
    // The reverse case: first must stay in scope, because its exclusive hold is what makes the
    // later shared open fail.
    Handle first("\\\\.\\Scsi1:", 0);
    ASSERT_TRUE(first.ok());
    Handle second("\\\\.\\Scsi1:");
    EXPECT_FALSE(second.ok());
    EXPECT_EQ(win::GetLastError(), win::ERROR_SHARING_VIOLATION);
}

} // namespace

namespace {

TEST(AtaMachine, DefaultMachineSataDisksAnswerIdentify) {
    kvsim::load_default_machine();
    int seen = 0;
    for (kvsim::Controller* c : kvsim::controllers()) {
        if (c->kind != "inbox_ahci" && c->kind != "intel_rst")
            continue;
        for (const kvsim::Attachment& a : c->disks) {
            std::string path = "\\\\.\\PhysicalDrive" + std::to_string(a.disk_number);
            Handle disk(path.c_str());
            ASSERT_TRUE(disk.ok()) << path;
            std::vector<uint8_t> b(40 + 512, 0);
            put16(b, 0, 40);
            put16(b, 2, 0x03);
            put32(b, 8, 512);
            put32(b, 20, 40);
            b[32 + 6] = 0xEC;
            ASSERT_TRUE(disk.ioctl(win::IOCTL_ATA_PASS_THROUGH, b)) << path;
            EXPECT_EQ(b[32 + 6], 0x50) << path;
            auto* d = dynamic_cast<kvsim::AtaDrive*>(a.drive.get());
            ASSERT_NE(d, nullptr) << path;
            // Comparing serials, at IDENTIFY word 10 (byte 20), shows that the disk number led to
            // this very drive and not to another of the same model.
            EXPECT_EQ(ata_text(b, 40 + 20, 20), padded(d->config().serial, 20)) << path;
            ++seen;
        }
    }
    // Without this count the test would pass on a machine with no SATA disks, as the loop would
    // check nothing.
    EXPECT_GE(seen, 2);
}

} // namespace

namespace {

// IDENTIFY through ATA pass-through on disk 0: the DeviceIoControl result, the error,
// and the reply.
struct IdentifyResult {
    bool ok;
    // Zero when ok is true.
    win::DWORD error;
    std::vector<uint8_t> reply;
};
IdentifyResult identify_disk0() {
    Handle disk("\\\\.\\PhysicalDrive0");
    EXPECT_TRUE(disk.ok());
    std::vector<uint8_t> b(40 + 512, 0);
    put16(b, 0, 40);
    put16(b, 2, 0x03);
    put32(b, 8, 512);
    put32(b, 20, 40);
    b[32 + 6] = 0xEC;
    bool ok = disk.ioctl(win::IOCTL_ATA_PASS_THROUGH, b);
    // The result is built before disk is destroyed, so the error is read before CloseHandle can
    // change it.
    return {ok, ok ? 0 : win::GetLastError(), b};
}

TEST(AtaMachine, FaultsOfTheMachineFileShowUpOnTheDisk) {
    // Takes the inside of each faults object, so an empty string means no faults. Each call loads
    // a new machine, which keeps one case's faults out of the next.
    auto machine = [](const std::string& drive_faults, const std::string& controller_faults) {
        kvsim::load_machine_text(
            R"({"controllers": [{"kind": "inbox_ahci", "faults": {)" + controller_faults +
            R"(}, "disks": [{"drive": {"kind": "ata", "id": "f0", "faults": {)" + drive_faults +
            "}}}]}]}");
    };
    // 236 is 0xEC, the IDENTIFY opcode. 20752 is 0x5110: the high byte 0x51 comes back as the
    // status and the low byte 0x10 as the error register. The request still succeeds, so only the
    // task file shows the failure.
    machine(R"("fail_opcode": 236, "error_status": 20752)", "");
    auto r = identify_disk0();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.reply[32 + 6], 0x51);
    EXPECT_EQ(r.reply[32 + 0], 0x10);

    machine(R"("zero_identify": true)", "");
    r = identify_disk0();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(std::vector<uint8_t>(r.reply.begin() + 40, r.reply.end()),
              std::vector<uint8_t>(512, 0));

    // The first IDENTIFY works and the second fails. identify_disk0 opens the disk anew each time
    // and expects that to succeed, so the loss shows in the request, not in the open.
    machine(R"("disappear_after": 1)", "");
    EXPECT_TRUE(identify_disk0().ok);
    r = identify_disk0();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, win::ERROR_DEVICE_NOT_CONNECTED);

    // Only the first request fails; the next one on the same machine works.
    machine("", R"("fail_nth": 1)");
    r = identify_disk0();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, win::ERROR_IO_DEVICE);
    EXPECT_TRUE(identify_disk0().ok);

    machine("", R"("garbage_lengths": true)");
    r = identify_disk0();
    ASSERT_TRUE(r.ok);
    // The transfer length at 8 comes back far beyond the 512 bytes supplied, so it cannot be used
    // as a bound on the buffer.
    EXPECT_EQ(get32(r.reply, 8), 0xFFFFFFF0u);
}

} // namespace

namespace {

// Reports failure by return value, leaving the test to check it after the thread has joined. It
// stops at the first refused piece, so activation is sent only after a full download.
bool ahci_update(const std::vector<uint8_t>& image) {
    Handle disk("\\\\.\\PhysicalDrive0");
    if (!disk.ok())
        return false;
    for (size_t off = 0; off < image.size(); off += 4096) {
        size_t n = std::min<size_t>(4096, image.size() - off);
        std::vector<uint8_t> dl(40 + n, 0);
        put32(dl, 0, 40);
        put32(dl, 4, static_cast<uint32_t>(dl.size()));
        put64(dl, 16, off);
        put64(dl, 24, n);
        std::copy(image.begin() + static_cast<long>(off),
                  image.begin() + static_cast<long>(off + n), dl.begin() + 32);
        if (!disk.ioctl(win::IOCTL_STORAGE_FIRMWARE_DOWNLOAD, dl))
            return false;
    }
    std::vector<uint8_t> act(16, 0);
    put32(act, 0, 16);
    put32(act, 4, 16);
    return disk.ioctl(win::IOCTL_STORAGE_FIRMWARE_ACTIVATE, act);
}

// Returns the driver's activation code, or a marker for the step that failed: 0xFFFF for the open,
// 0xFFFE for a download piece, 0xFFFD for the activation call. Success on this drive is therefore
// 0x20, not 0.
uint32_t rst_update(const std::vector<uint8_t>& image) {
    Handle port("\\\\.\\Scsi1:");
    if (!port.ok())
        return 0xFFFF;
    for (size_t off = 0; off < image.size(); off += 4096) {
        size_t len = std::min<size_t>(4096, image.size() - off);
        std::vector<uint8_t> body(32 + len, 0);
        put32(body, 0, 2);
        put32(body, 4, 32);
        put64(body, 8, off);
        put64(body, 16, len);
        body[24] = 0xFF;
        std::copy(image.begin() + static_cast<long>(off),
                  image.begin() + static_cast<long>(off + len), body.begin() + 32);
        auto dl = intel_request(2, 3, body);
        if (!port.ioctl(win::IOCTL_SCSI_MINIPORT, dl) || get32(dl, 20) != 0)
            return 0xFFFE;
    }
    std::vector<uint8_t> act_body(12, 0);
    put32(act_body, 0, 1);
    put32(act_body, 4, 12);
    auto act = intel_request(3, 3, act_body);
    if (!port.ioctl(win::IOCTL_SCSI_MINIPORT, act))
        return 0xFFFD;
    return get32(act, 20);
}

TEST(AtaMachineConcurrent, AhciAndRstDrivesUpdateAtOnce) {
    load("10", false);
    auto image = blocks_of(good_image("KS01A900", 100000));
    bool ahci_ok = false;
    uint32_t rst_rc = 0xFFFF;
    // Both threads only read the shared image, and each writes its own result variable. The joins
    // must come before the checks, which read those results and the drives' state.
    std::thread a([&] { ahci_ok = ahci_update(image); });
    std::thread b([&] { rst_rc = rst_update(image); });
    a.join();
    b.join();
    EXPECT_TRUE(ahci_ok);
    EXPECT_EQ(rst_rc, 0x20u) << "the RST drive waits for a power cycle";
    EXPECT_EQ(drive("ahci0").firmware_state().revision, "KS01A900");
    ASSERT_TRUE(drive("rst0").firmware_state().pending.has_value());
    EXPECT_EQ(drive("rst0").firmware_state().pending->revision, "KS01A900");
}

} // namespace

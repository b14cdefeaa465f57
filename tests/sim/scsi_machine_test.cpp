// SAS and USB disks of a loaded machine, through the win surface: what discovery asks
// every disk, SCSI pass-through, a firmware update, and the disk-level faults.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sim/drives/image.h"
#include "sim/drives/scsi_drive.h"
#include "sim/machine/sim.h"
#include "win/base.h"
#include "win/ioctl.h"

namespace {

using namespace kvsim;

// Disk 8 names sas0 by its id instead of defining a drive, so disks 4 and 8 are two paths to one
// drive. Only sas0 waits for a reset before it runs new firmware. The settings of disks 5 and 6
// belong to the disk and not to its drive, and disk 7 is an ATA drive behind a USB bridge.
const char kMachine[] = R"({
  "controllers": [
    {"kind": "sas_hba", "port": 2, "disks": [
      {"disk_number": 4, "target": 3, "drive": {"kind": "scsi", "id": "sas0", "serial": "KVS42",
                                                "activation": "reset"}},
      {"disk_number": 5, "target": 4, "settings": {"fail_device_number": true},
       "drive": {"kind": "scsi", "id": "sas1"}},
      {"disk_number": 6, "target": 5, "settings": {"descriptor_size": 24},
       "drive": {"kind": "scsi", "id": "sas2"}}
    ]},
    {"kind": "sas_hba", "port": 4, "disks": [
      {"disk_number": 8, "drive": "sas0"}
    ]},
    {"kind": "usb_bridge", "port": 3, "settings": {"fixed_sense": true}, "disks": [
      {"disk_number": 7, "drive": {"kind": "ata", "id": "usb0"}}
    ]}
  ]
})";

// Windows structures are little-endian, unlike the SCSI fields in a CDB: 76 is stored as 4Ch 00h
// 00h 00h.
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i)
        v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}
uint32_t get32(const std::vector<uint8_t>& v, size_t at) {
    // Each byte is widened before the shift, because a plain byte becomes a signed int and a value
    // of 80h or more would not fit after moving up 24 bits.
    return uint32_t{v[at]} | uint32_t{v[at + 1]} << 8 | uint32_t{v[at + 2]} << 16 |
           uint32_t{v[at + 3]} << 24;
}

class ScsiMachine : public ::testing::Test {
  protected:
    void SetUp() override { load_machine_text(kMachine); }
    void TearDown() override {
        for (win::HANDLE h : open_)
            win::CloseHandle(h);
    }

    win::HANDLE open(unsigned disk) {
        std::string path = "\\\\.\\PhysicalDrive" + std::to_string(disk);
        win::HANDLE h = win::CreateFileA(path.c_str(), win::GENERIC_READ | win::GENERIC_WRITE,
                                         win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr,
                                         win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, nullptr);
        // A function that returns a value cannot use ASSERT, so a failed open is recorded here and
        // the test runs on.
        EXPECT_NE(h, win::INVALID_HANDLE_VALUE) << path;
        open_.push_back(h);
        return h;
    }

    // Returns the bytes returned, or -1 with `error` set.
    long ioctl(win::HANDLE h, win::DWORD code, std::vector<uint8_t>& in,
               std::vector<uint8_t>& out) {
        win::DWORD got = 0;
        if (!win::DeviceIoControl(h, code, in.empty() ? nullptr : in.data(),
                                  static_cast<win::DWORD>(in.size()),
                                  out.empty() ? nullptr : out.data(),
                                  static_cast<win::DWORD>(out.size()), &got, nullptr)) {
            // Set on failure only, so the value means something just after a call that returned
            // -1.
            error = win::GetLastError();
            return -1;
        }
        return static_cast<long>(got);
    }

    // SCSI pass-through in one buffer: header, 32 sense bytes at 44, data at 76.
    std::vector<uint8_t> spt(win::HANDLE h, std::vector<uint8_t> cdb, uint8_t data_in,
                             std::vector<uint8_t> data) {
        // The 44-byte header has the layout with four-byte offsets, and its last 16 bytes, from 28
        // on, hold the CDB. A longer CDB would run into the sense area. A refused SCSI command
        // still counts as a successful call, so callers must read the SCSI status in byte 2 of the
        // returned buffer.
        std::vector<uint8_t> b(76 + data.size(), 0);
        b[0] = 44;
        b[6] = static_cast<uint8_t>(cdb.size());
        b[7] = 32;
        b[8] = data_in;
        put32(b, 12, static_cast<uint32_t>(data.size()));
        put32(b, 16, 30);
        put32(b, 20, 76);
        put32(b, 24, 44);
        std::memcpy(&b[28], cdb.data(), cdb.size());
        std::copy(data.begin(), data.end(), b.begin() + 76);
        // The request is copied because b is also the output buffer and gets overwritten by the
        // answer.
        std::vector<uint8_t> in = b;
        EXPECT_GE(ioctl(h, win::IOCTL_SCSI_PASS_THROUGH, in, b), 44) << error;
        return b;
    }

    // Sends the image in 8192-byte WRITE BUFFER 0Eh chunks; true when every chunk is GOOD.
    bool download(win::HANDLE h, const std::vector<uint8_t>& img) {
        for (uint32_t p = 0; p < img.size(); p += 8192) {
            uint32_t n = std::min<uint32_t>(8192, static_cast<uint32_t>(img.size()) - p);
            auto r =
                spt(h,
                    {0x3B, 0x0E, 0, static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8),
                     static_cast<uint8_t>(p), static_cast<uint8_t>(n >> 16),
                     static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0},
                    0, std::vector<uint8_t>(img.begin() + p, img.begin() + p + n));
            if (r[2] != 0)
                return false;
        }
        return true;
    }

    std::vector<win::HANDLE> open_;
    win::DWORD error = 0;
};

TEST_F(ScsiMachine, WhatDiscoveryAsksEveryDisk) {
    win::HANDLE h = open(4);
    std::vector<uint8_t> none, number(12);
    ASSERT_EQ(ioctl(h, win::IOCTL_STORAGE_GET_DEVICE_NUMBER, none, number), 12);
    // Device type 7 is a disk, and the number after it is the one in the path that was opened.
    EXPECT_EQ(get32(number, 0), 7u);
    EXPECT_EQ(get32(number, 4), 4u);

    std::vector<uint8_t> query(12, 0), desc(40);
    ASSERT_EQ(ioctl(h, win::IOCTL_STORAGE_QUERY_PROPERTY, query, desc), 40);
    EXPECT_EQ(get32(desc, 28), 10u); // SAS
    // The descriptor gives its full size even when the buffer is smaller, so a caller can tell
    // that 40 bytes were not all of it.
    EXPECT_GT(get32(desc, 4), 40u);

    std::vector<uint8_t> addr_in(8, 0), addr(8);
    ASSERT_EQ(ioctl(h, win::IOCTL_SCSI_GET_ADDRESS, addr_in, addr), 8);
    // After the four-byte length 8 come port 2, path 0, target 3 and unit 0, with port and target
    // as the machine text sets them.
    EXPECT_EQ(addr, (std::vector<uint8_t>{8, 0, 0, 0, 2, 0, 3, 0}));

    std::vector<uint8_t> usb_desc(40);
    ASSERT_EQ(ioctl(open(7), win::IOCTL_STORAGE_QUERY_PROPERTY, query, usb_desc), 40);
    EXPECT_EQ(get32(usb_desc, 28), 7u); // USB
}

TEST_F(ScsiMachine, DiskFaultsShowWhereTheMachineFileSetsThem) {
    std::vector<uint8_t> none, number(12), query(12, 0), desc(40);
    EXPECT_EQ(ioctl(open(5), win::IOCTL_STORAGE_GET_DEVICE_NUMBER, none, number), -1);
    EXPECT_EQ(error, win::ERROR_INVALID_FUNCTION);
    // A descriptor cut at 24 bytes ends before the bus type at offset 28, so a caller must check
    // the returned length before reading it. Disk 4 on the same adapter still gives 40.
    EXPECT_EQ(ioctl(open(6), win::IOCTL_STORAGE_QUERY_PROPERTY, query, desc), 24);
    EXPECT_EQ(ioctl(open(4), win::IOCTL_STORAGE_QUERY_PROPERTY, query, desc), 40);
}

TEST_F(ScsiMachine, FirmwareUpdateThroughPassThrough) {
    win::HANDLE h = open(4);
    auto img = make_image({"KV-SAS*", {"KS10"}, "KS20", "", 20000});
    ASSERT_TRUE(download(h, img));
    auto act = spt(h, {0x3B, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0}, 0, {});
    EXPECT_EQ(act[2], 0);
    auto* d = dynamic_cast<ScsiDrive*>(find_drive("sas0"));
    ASSERT_NE(d, nullptr);
    auto st = d->firmware_state();
    EXPECT_EQ(st.revision, "KS10"); // this drive runs new firmware after a reset
    ASSERT_TRUE(st.pending);
    EXPECT_EQ(st.pending->revision, "KS20");
    {
        // The lock covers just the power cycle and is released before the INQUIRY goes to the same
        // drive. The cycle also brings in firmware that waits for a reset.
        std::lock_guard g(d->mutex);
        d->power_cycle();
    }
    auto inq = spt(h, {0x12, 0, 0, 0, 36, 0}, 1, std::vector<uint8_t>(36));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&inq[76 + 32]), 4), "KS20");
}

TEST_F(ScsiMachine, OneDriveAtTwoPlacesHasOneFirmwareState) {
    auto img = make_image({"KV-SAS*", {}, "KS30", "", 10000});
    ASSERT_TRUE(download(open(4), img));
    // The second path sees the image staged through the first and activates it.
    auto act = spt(open(8), {0x3B, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0}, 0, {});
    EXPECT_EQ(act[2], 0);
    auto* d = dynamic_cast<ScsiDrive*>(find_drive("sas0"));
    ASSERT_NE(d, nullptr);
    // Firmware is pending rather than running because sas0 has the reset timing; the download went
    // through disk 4 and the activation through disk 8.
    ASSERT_TRUE(d->firmware_state().pending);
    EXPECT_EQ(d->firmware_state().pending->revision, "KS30");
}

// Two update threads on two drives of the same adapter, through the win surface.
TEST_F(ScsiMachine, ConcurrentUpdatesOfTwoDrives) {
    auto img = make_image({"KV-SAS*", {}, "KS30", "", 100000});
    // Both handles are opened before the threads start, because open() appends to the shared open_
    // vector without a lock. Each thread writes its own flag, which is read only after the join.
    win::HANDLE a = open(5), b = open(6);
    bool ok_a = false, ok_b = false;
    std::thread ta([&] { ok_a = download(a, img); });
    std::thread tb([&] { ok_b = download(b, img); });
    ta.join();
    tb.join();
    EXPECT_TRUE(ok_a);
    EXPECT_TRUE(ok_b);
    for (const char* id : {"sas1", "sas2"})
        EXPECT_EQ(dynamic_cast<ScsiDrive*>(find_drive(id))->firmware_state().staged, img) << id;
}

TEST_F(ScsiMachine, UsbBridgeAnswersSatWithFixedSense) {
    win::HANDLE h = open(7);
    // ATA PASS-THROUGH (16) IDENTIFY DEVICE with CK_COND.
    auto r = spt(h, {0x85, 0x08, 0x2E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xEC, 0}, 1,
                 std::vector<uint8_t>(512));
    // CK_COND asks for the ATA registers in the sense data, so even a successful command ends in
    // CHECK CONDITION. The key is then RECOVERED ERROR with 00h/1Dh, meaning that pass-through
    // information is available. The bridge's fixed_sense setting gives format 70h; the mask
    // removes the valid bit.
    EXPECT_EQ(r[2], 2);
    EXPECT_EQ(r[44] & 0x7F, 0x70);
    EXPECT_EQ(r[44 + 2] & 0x0F, 1); // RECOVERED ERROR
    EXPECT_EQ(r[44 + 12], 0x00);
    EXPECT_EQ(r[44 + 13], 0x1D);
}

} // namespace

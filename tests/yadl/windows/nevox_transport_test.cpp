// The Marvell NevoX tunnel and its drive list against a scripted in-box NVMe driver:
// the rewritten command as the storage protocol command carries it, and the records
// the list gives, including a drive whose information fails. Expected bytes are read
// at the published STORAGE_PROTOCOL_COMMAND offsets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "transport_fixture.h"
#include "win/ioctl.h"
#include "yadl/windows/yadl_nvme_marvell.h"

namespace {

using namespace wire;

// STORAGE_PROTOCOL_COMMAND: ReturnStatus at 16, DataFromDeviceBufferOffset at 52, the
// NVMe command at 80 (dword 0, nsid at 84, cdw10 at 120 ... cdw15 at 140), data at 208.
constexpr size_t kReturnStatus = 16, kFromOffset = 52, kCmd = 80, kData = 208;
constexpr uint32_t kStatusSuccess = 1;

class Nevox : public ScriptedDiskTest {
  protected:
    Nevox() : ScriptedDiskTest("inbox_nvme", "nvme", WINDOWS_INBOX_NVME) {}
    void SetUp() override {
        ScriptedDiskTest::SetUp();
        dev.iface = MARVELL_NEVOX;
        dev.marvell_pd = 0x0102;
        driver->replies.push_back([](kvsim::IoRequest& r) {
            put32(r.out + kReturnStatus, kStatusSuccess);
            put32(r.out + kFromOffset, kData);
            return win::DWORD{0};
        });
    }
};

TEST_F(Nevox, TunnelRewritesTheCommandInPlace) {
    struct Case {
        const char* what;
        uint32_t cdw0;
        uint32_t direction;
        uint32_t tunnel;
    } cases[] = {
        {"identify from the drive", 0x06, DIR_FROM_DEVICE, 0xC2},
        {"commit without data", 0x10, DIR_NONE, 0xC3},
        {"download to the drive", 0x11, DIR_TO_DEVICE, 0xC3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        driver->seen.clear();
        std::vector<uint8_t> data(512, 0);
        yadl_nvme_cmd cmd{};
        cmd.cdw0 = c.cdw0;
        cmd.nsid = 1;
        cmd.cdw10 = 0xA10;
        cmd.cdw14 = 0xDEAD; // lost to the tunnel
        cmd.cdw15 = 0xBEEF;
        cmd.data = data.data();
        cmd.data_len = 512;
        cmd.direction = c.direction;
        cmd.timeout_ms = 1000;
        ASSERT_EQ(yadl_nvme_execute(&err, &dev, &cmd), 0) << err.message;
        EXPECT_EQ(cmd.cdw0, c.tunnel);
        EXPECT_EQ(cmd.nsid, 0x0102u);
        EXPECT_EQ(cmd.cdw14, c.cdw0);
        EXPECT_EQ(cmd.cdw15, 1u);
        ASSERT_EQ(driver->seen.size(), 1u);
        EXPECT_EQ(driver->seen[0].code, win::IOCTL_STORAGE_PROTOCOL_COMMAND);
        const auto& in = driver->seen[0].in;
        EXPECT_EQ(le32(in, kCmd), c.tunnel);
        EXPECT_EQ(le32(in, kCmd + 4), 0x0102u);
        EXPECT_EQ(le32(in, kCmd + 40), 0xA10u);
        EXPECT_EQ(le32(in, kCmd + 56), c.cdw0);
        EXPECT_EQ(le32(in, kCmd + 60), 1u);
    }
}

TEST_F(Nevox, DriveListSkipsTheDriveWhoseInformationFails) {
    dev.iface = WINDOWS_NVME;
    dev.marvell_pd = 0;
    std::snprintf(dev.name, sizeof dev.name, "disk3");
    const uint16_t ids[] = {0x0102, 0, 0x0005};
    driver->replies.assign(1, [&ids](kvsim::IoRequest& r) {
        const uint32_t page = le32(std::vector<uint8_t>(r.in, r.in + r.in_len), kCmd + 48);
        const uint32_t index = le32(std::vector<uint8_t>(r.in, r.in + r.in_len), kCmd + 56);
        if (page == 0xE1 && index == 1)
            return win::DWORD{win::ERROR_IO_DEVICE};
        put32(r.out + kReturnStatus, kStatusSuccess);
        put32(r.out + kFromOffset, kData);
        if (page == 0xE0) {
            r.out[kData + 36] = 3;
        } else if (index < 3) {
            r.out[kData + 104] = static_cast<uint8_t>(ids[index]);
            r.out[kData + 105] = static_cast<uint8_t>(ids[index] >> 8);
        }
        return win::DWORD{0};
    });
    yadl_dev_enumeration list{};
    list.capacity = 1;
    list.count = 1;
    list.items = static_cast<yadl_dev*>(std::calloc(1, sizeof(yadl_dev)));
    std::memcpy(&list.items[0], &dev, sizeof dev);
    dev.handle = win::INVALID_HANDLE_VALUE; // the list's record holds it now
    yadl_marvell_nevox_enumerate(&list, 0);
    ASSERT_EQ(list.count, 3u);
    EXPECT_STREQ(list.items[1].name, "disk3.pd258");
    EXPECT_EQ(list.items[1].marvell_pd, 0x0102);
    EXPECT_EQ(list.items[1].iface, MARVELL_NEVOX);
    EXPECT_STREQ(list.items[2].name, "disk3.pd5");
    EXPECT_TRUE(logged("pd 1 failed to get pd info\n"));
    EXPECT_TRUE(logged("max physical disk count: 3h\n"));
    // The controller and the new records are left closed.
    for (uint32_t i = 0; i < list.count; ++i)
        EXPECT_EQ(list.items[i].handle, win::INVALID_HANDLE_VALUE) << list.items[i].name;
    // Adapter information, then the three drives; each asked with a 4096-byte reply,
    // 500 ms rounded up to 1 s.
    ASSERT_EQ(driver->seen.size(), 4u);
    for (const auto& s : driver->seen) {
        EXPECT_EQ(le32(s.in, kCmd), 0xE2u);
        EXPECT_EQ(le32(s.in, kCmd + 40), 0x3FFu);
        EXPECT_EQ(le32(s.in, 36), 4096u); // DataFromDeviceTransferLength
        EXPECT_EQ(le32(s.in, 40), 1u);    // TimeOutValue
    }
    yadl_dev_release(&list);
}

TEST_F(Nevox, NoAdapterInformationNoRecords) {
    dev.iface = WINDOWS_NVME;
    driver->replies.assign(1, [](kvsim::IoRequest&) { return win::DWORD{win::ERROR_IO_DEVICE}; });
    yadl_dev_enumeration list{};
    list.capacity = 1;
    list.count = 1;
    list.items = static_cast<yadl_dev*>(std::calloc(1, sizeof(yadl_dev)));
    std::memcpy(&list.items[0], &dev, sizeof dev);
    dev.handle = win::INVALID_HANDLE_VALUE;
    yadl_marvell_nevox_enumerate(&list, 0);
    EXPECT_EQ(list.count, 1u);
    EXPECT_TRUE(logged("failed to get adapter info\n"));
    EXPECT_EQ(list.items[0].handle, win::INVALID_HANDLE_VALUE);
    yadl_dev_release(&list);
}

} // namespace

namespace {

// A NevoX drive whose controller sits behind Intel RST: the tunnel goes as the RST
// "IntelNvm" pass-through on the RST port, which carries only the opcode in dword 0.
class NevoxBehindRst : public ScriptedDiskTest {
  protected:
    NevoxBehindRst() : ScriptedDiskTest("intel_rst", "nvme", INTEL_RST) {}
    void SetUp() override {
        ScriptedDiskTest::SetUp();
        open_rst_port(dev, 0, 2, 3, 1);
        dev.iface = MARVELL_NEVOX;
        dev.marvell_pd = 7;
    }
};

TEST_F(NevoxBehindRst, TunnelGoesThroughTheRstPassThrough) {
    std::vector<uint8_t> data(4096, 0);
    yadl_nvme_cmd cmd{};
    cmd.cdw0 = 0x06;
    cmd.nsid = 0;
    cmd.cdw10 = 1;
    cmd.data = data.data();
    cmd.data_len = 4096;
    cmd.direction = DIR_FROM_DEVICE;
    cmd.timeout_ms = 3000;
    ASSERT_EQ(yadl_nvme_execute(&err, &dev, &cmd), 0) << err.message;
    ASSERT_EQ(driver->seen.size(), 1u);
    const auto& in = driver->seen[0].in;
    EXPECT_EQ(driver->seen[0].code, 0x4D008u);
    EXPECT_EQ(std::string(in.begin() + 4, in.begin() + 12), "IntelNvm");
    // The submission entry at 32: dword 0 the tunnel opcode, nsid the drive, cdw10 at
    // 72, cdw14 (the real opcode) at 88, cdw15 (its namespace) at 92.
    EXPECT_EQ(le32(in, 32), 0xC2u);
    EXPECT_EQ(le32(in, 36), 7u);
    EXPECT_EQ(le32(in, 72), 1u);
    EXPECT_EQ(le32(in, 88), 0x06u);
    EXPECT_EQ(le32(in, 92), 0u);
}

} // namespace

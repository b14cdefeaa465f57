// The maker's "NvmeMini" NVMe miniport transport byte for byte against a scripted
// driver, and against the simulated miniport on its storage port: identify, probe and
// a firmware download and commit that the drive received. Expected bytes are laid out
// here from the request's published layout.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/drives/nvme_drive.h"
#include "transport_fixture.h"
#include "win/ioctl.h"
#include "yadl/windows/yadl_nvme_windows_kv.h"

namespace {

using namespace wire;

// The code given to DeviceIoControl itself, distinct from the 0xE0002000 that travels inside the
// buffer at byte 16.
constexpr win::DWORD kMiniport = 0x4D008;

// The request: SRB_IO_CONTROL, 24 zero bytes, NVMeCmd[16] at 52, 16 zero bytes, then
// Direction, QueueId, DataBufferLen, MetaDataLen, ReturnBufferLen at 132..148, the
// data at 152.
Bytes nvme_mini(size_t data_len) {
    // The data follows the 152 header bytes in the same buffer. For 4096 bytes of data the size is
    // 4248, so Length at 24 is 4220, while ReturnBufferLen at 148 holds the whole 4248. Direction,
    // queue and DataBufferLen are left for the caller to fill in.
    const size_t size = 152 + data_len;
    Bytes b(size);
    b.u32(0, 28).text(4, "NvmeMini").u32(12, 0).u32(16, 0xE0002000).u32(20, 0);
    b.u32(24, static_cast<uint32_t>(size - 28)).u32(148, static_cast<uint32_t>(size));
    return b;
}

// Runs the transport against a driver that records each request in seen and answers from replies,
// so a test can check the bytes sent and choose what comes back.
class KvNvme : public ScriptedDiskTest {
  protected:
    KvNvme() : ScriptedDiskTest("kv_nvme", "nvme", KV_NVME) {}
    void SetUp() override {
        ScriptedDiskTest::SetUp();
        // Set after the base class has prepared dev. This value makes yadl_nvme_execute take the
        // path through yadl_nvme_windows_kv_execute.
        dev.iface = WINDOWS_NVME_KV_IUO;
    }
};

TEST_F(KvNvme, RequestBytesPerDirection) {
    const auto image = pattern(8192, 5);
    struct Case {
        const char* what;
        uint32_t cdw0;
        uint32_t cdw10, cdw11;
        uint32_t data_len;
        uint32_t direction;
        uint32_t queue;
        size_t request_size;
        uint32_t data_buffer_len;
    } cases[] = {
        // cdw0 goes whole, command identifier bits included.
        {"download of 8192 bytes", 0x12340011, 8192 / 4 - 1, 0x40, 8192, DIR_TO_DEVICE, 0, 8344,
         8192},
        {"identify of 4096 bytes", 0x00000006, 1, 0, 4096, DIR_FROM_DEVICE, 0, 4248, 0},
        {"commit without data", 0x00000010, 0x09, 0, 0, DIR_NONE, 0, 152, 0},
        {"flush on an I/O queue", 0x00000000, 0, 0, 0, DIR_NONE, 1, 152, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        driver->seen.clear();
        std::vector<uint8_t> data =
            c.direction == DIR_TO_DEVICE ? image : std::vector<uint8_t>(c.data_len, 0);
        yadl_nvme_cmd cmd{};
        cmd.cdw0 = c.cdw0;
        cmd.nsid = 0xFFFFFFFF;
        cmd.cdw10 = c.cdw10;
        cmd.cdw11 = c.cdw11;
        cmd.cdw12 = 0xC12;
        cmd.cdw13 = 0xD13;
        cmd.cdw14 = 0xE14;
        cmd.cdw15 = 0xF15;
        cmd.data = data.empty() ? nullptr : data.data();
        cmd.data_len = c.data_len;
        cmd.direction = c.direction;
        cmd.queue = c.queue;
        cmd.timeout_ms = 60000; // sent as 60 s
        ASSERT_EQ(yadl_nvme_execute(&err, &dev, &cmd), 0) << err.message;
        ASSERT_EQ(driver->seen.size(), 1u);
        EXPECT_EQ(driver->seen[0].code, kMiniport);
        EXPECT_TRUE(driver->seen[0].same_buffer);
        EXPECT_EQ(driver->seen[0].out_len, c.request_size);
        Bytes want = nvme_mini(c.data_len);
        want.u32(12, 60).u32(52, c.cdw0).u32(56, 0xFFFFFFFF);
        want.u32(92, c.cdw10).u32(96, c.cdw11).u32(100, 0xC12).u32(104, 0xD13);
        want.u32(108, 0xE14).u32(112, 0xF15);
        want.u32(132, static_cast<uint32_t>(c.direction)).u32(136, c.queue);
        want.u32(140, c.data_buffer_len);
        if (c.direction == DIR_TO_DEVICE)
            want.fill(152, image);
        EXPECT_EQ(driver->seen[0].in, want.v);
    }
}

TEST_F(KvNvme, ReturnsDwordZeroAndTheDataFromTheDevice) {
    const auto answer = pattern(512, 9);
    // The answer overwrites the request in place: completion dword 0 lands at 52, where cdw0 was
    // sent, and the data at 152.
    driver->replies.push_back([&answer](kvsim::IoRequest& r) {
        put32(r.out + 52, 0xCAFE0001);
        std::memcpy(r.out + 152, answer.data(), answer.size());
        r.returned = r.out_len;
        return win::DWORD{0};
    });
    std::vector<uint8_t> data(512, 0);
    yadl_nvme_cmd cmd{};
    cmd.cdw0 = 0x02;
    cmd.data = data.data();
    cmd.data_len = 512;
    cmd.direction = DIR_FROM_DEVICE;
    ASSERT_EQ(yadl_nvme_execute(&err, &dev, &cmd), 0) << err.message;
    EXPECT_EQ(cmd.cpl_dw0, 0xCAFE0001u);
    EXPECT_EQ(data, answer);
    EXPECT_TRUE(logged("srb->Signature: NvmeMini\n"));
    EXPECT_TRUE(logged("srb->ControlCode: e0002000h\n"));
    EXPECT_TRUE(logged("NVMeCmd[0]: 2h\n"));
    EXPECT_TRUE(logged("NVMeCmd[15]: 0h\n"));
    // Lengths are logged in decimal and command dwords in hex: 664 is the 152 header bytes plus
    // 512 of data.
    EXPECT_TRUE(logged("ReturnBufferLen: 664\n"));
    EXPECT_TRUE(logged("data_buffer_sz: 512\n"));
}

// There are two ways to fail. When the request goes through but the driver leaves a nonzero code
// at byte 20, that code becomes the subcode. When DeviceIoControl itself fails, the subcode is the
// system error. Both are reported as ERROR_CODE_OS, so the message tells them apart.
TEST_F(KvNvme, DriverVerdicts) {
    const struct {
        const char* what;
        win::DWORD error;
        uint32_t return_code;
        uint32_t subcode;
        const char* message;
    } cases[] = {
        {"return code 5", 0, 5, 5, "NVMe passthrough return code 5h"},
        {"return code 1a", 0, 0x1A, 0x1A, "NVMe passthrough return code 1ah"},
        {"the request fails", win::ERROR_INVALID_FUNCTION, 0, win::ERROR_INVALID_FUNCTION,
         "error executing scsi miniport DeviceIoControl"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Replaces whatever replies are queued with this one. The case is captured by value, so
        // the stored function does not depend on the loop variable.
        driver->replies.assign(1, [c](kvsim::IoRequest& r) {
            put32(r.out + 20, c.return_code);
            put32(r.out + 52, 0x77);
            return c.error;
        });
        yadl_nvme_cmd cmd{};
        cmd.cdw0 = 0x10;
        // Starts at 0, so the 0x77 expected at the end can only have come from the reply.
        cmd.cpl_dw0 = 0;
        ASSERT_NE(yadl_nvme_execute(&err, &dev, &cmd), 0);
        EXPECT_EQ(err.code, ERROR_CODE_OS);
        EXPECT_EQ(err.subcode, c.subcode);
        EXPECT_STREQ(err.message, c.message);
        EXPECT_STREQ(err.function, "yadl_nvme_windows_kv_execute");
        EXPECT_STREQ(err.file, "yadl/windows/yadl_nvme_windows_kv");
        // Dword 0 is read back whatever the outcome.
        EXPECT_EQ(cmd.cpl_dw0, 0x77u);
    }
}

TEST_F(KvNvme, ProbeAnswers) {
    std::vector<uint8_t> identify(4096, 0);
    identify[24] = 'K';
    const struct {
        const char* what;
        uint32_t driver_value;
        win::DWORD error;
        bool zeroes;
        int answer;
        size_t requests;
        const char* line;
    } cases[] = {
        {"identify answered", KV_NVME, 0, false, 1, 1, nullptr},
        {"adaptec driver", ADAPTEC_RAID, 0, false, 0, 0,
         "skip nvme windows probe on adaptec raid driver\n"},
        {"request refused", KV_NVME, win::ERROR_INVALID_FUNCTION, false, 0, 1,
         "nvme windows identify failed\n"},
        {"identify all zeroes", KV_NVME, 0, true, 0, 1,
         "nvme windows identify buffer all zeroes\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        driver->seen.clear();
        captured_log().clear();
        driver->replies.assign(1, [&identify, c](kvsim::IoRequest& r) {
            if (!c.zeroes && r.out_len >= 152 + 4096)
                std::memcpy(r.out + 152, identify.data(), identify.size());
            return c.error;
        });
        dev.conn.driver = c.driver_value;
        EXPECT_EQ(yadl_nvme_windows_kv_probe(&dev), c.answer);
        ASSERT_EQ(driver->seen.size(), c.requests);
        if (c.requests) {
            Bytes want = nvme_mini(4096);
            // The 500 ms probe goes out as 1 s: a Timeout of 0 would expire at once.
            want.u32(12, 1).u32(52, 0x06).u32(92, 1).u32(132, 2);
            EXPECT_EQ(driver->seen[0].in, want.v);
        }
        if (c.line) {
            EXPECT_TRUE(logged(c.line));
        }
    }
}

// The simulated miniport on its storage port, as discovery leaves the record.
class KvNvmePort : public TransportTest {
  protected:
    void open_port(const std::string& settings, const std::string& drive) {
        load(R"({"release": "10", "controllers": [{"kind": "kv_nvme", "port": 3, "settings": )" +
             settings + R"(, "disks": [{"disk_number": 0, "drive": )" + drive + "}]}]}");
        std::memset(&dev, 0, sizeof dev);
        std::snprintf(dev.name, sizeof dev.name, "disk0");
        std::snprintf(dev.handle_path, sizeof dev.handle_path, "\\\\.\\Scsi3:");
        dev.conn.type = CONN_DISK;
        dev.conn.driver = KV_NVME;
        dev.iface = WINDOWS_NVME_KV_IUO;
        dev.handle = open_path(dev.handle_path);
        dev.rst_handle = win::INVALID_HANDLE_VALUE;
    }
    void TearDown() override {
        close(dev);
        TransportTest::TearDown();
    }
    kvsim::NvmeDrive& drive() { return *dynamic_cast<kvsim::NvmeDrive*>(kvsim::find_drive("k0")); }
    int run(uint8_t op, uint32_t cdw10, uint32_t cdw11, std::vector<uint8_t>* data, uint32_t dir) {
        yadl_nvme_cmd cmd{};
        cmd.cdw0 = op;
        cmd.cdw10 = cdw10;
        cmd.cdw11 = cdw11;
        cmd.data = data ? data->data() : nullptr;
        cmd.data_len = data ? static_cast<uint32_t>(data->size()) : 0;
        cmd.direction = dir;
        cmd.timeout_ms = 10000;
        return yadl_nvme_execute(&err, &dev, &cmd);
    }
    yadl_dev dev;
};

// Slot 1 holds the running ZX01 and slot 2 is empty. The test images are plain patterns with no
// revision of their own, and once committed they show up as ZX02.
constexpr const char* kDrive =
    R"({"kind": "nvme", "id": "k0", "model": "KV ZENTRIX 1T", "firmware": "ZX01",
        "slots": [{"revision": "ZX01"}, null], "accept_any_revision": "ZX02"})";

TEST_F(KvNvmePort, ProbeAndIdentifyReachTheDrive) {
    open_port("{}", kDrive);
    EXPECT_EQ(yadl_nvme_windows_kv_probe(&dev), 1);
    std::vector<uint8_t> id(4096, 0);
    ASSERT_EQ(run(0x06, 1, 0, &id, DIR_FROM_DEVICE), 0) << err.message;
    // The model number starts at byte 24 of the identify data, and this name is 13 characters
    // long, hence 24 to 37.
    EXPECT_EQ(std::string(id.begin() + 24, id.begin() + 37), "KV ZENTRIX 1T");
}

// The controller is the same kind, but the handle is opened on the disk instead of the port. The
// identify then fails and the probe has to answer 0.
TEST_F(KvNvmePort, DiskHandleRefusesTheRequest) {
    load(one_disk_machine("10", "kv_nvme", "nvme"));
    open_disk(dev, 0, KV_NVME);
    EXPECT_EQ(yadl_nvme_windows_kv_probe(&dev), 0);
    EXPECT_TRUE(logged("nvme windows identify failed\n"));
}

// The same download and commit is run with and without the driver's own reset. With it, ZX02 runs
// at once and nothing is pending. Without it, ZX01 keeps running and slot 2 waits.
TEST_F(KvNvmePort, DownloadAndCommitWithTheDriversReset) {
    const struct {
        const char* settings;
        const char* revision; // running after the commit
        uint8_t pending;
    } cases[] = {
        {"{}", "ZX02", 0},
        {R"({"resets_after_commit": false})", "ZX01", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        close(dev);
        open_port(c.settings, kDrive);
        auto image = pattern(8192, 1);
        std::vector<uint8_t> first(image.begin(), image.begin() + 4096);
        std::vector<uint8_t> second(image.begin() + 4096, image.end());
        ASSERT_EQ(run(0x11, 1023, 0, &first, DIR_TO_DEVICE), 0) << err.message;
        // Size and offset are in dwords: 1023 is 4096 / 4 - 1, and the second half starts at dword
        // 1024, which is byte 4096.
        ASSERT_EQ(run(0x11, 1023, 1024, &second, DIR_TO_DEVICE), 0) << err.message;
        {
            // The lock is held only for this block and released before the commit, which the drive
            // still has to carry out and which changes the state it guards.
            std::lock_guard g(drive().mutex);
            EXPECT_EQ(drive().staged(), image);
        }
        // The low three bits select slot 2 and the next three hold commit action 1, giving 0Ah:
        // store the image and activate it at the next reset.
        ASSERT_EQ(run(0x10, 2 | 1 << 3, 0, nullptr, DIR_NONE), 0) << err.message;
        std::lock_guard g(drive().mutex);
        EXPECT_EQ(drive().firmware_revision(), c.revision);
        EXPECT_EQ(drive().pending_slot(), c.pending);
    }
}

// The drive's refusal comes back in the miniport's return code while the request itself succeeds,
// so it surfaces as an operating system error with the passthrough message.
TEST_F(KvNvmePort, FailedDriveCommandIsAReturnCode) {
    open_port("{}", kDrive);
    // A commit with nothing staged: Invalid Firmware Image (1/07h).
    EXPECT_NE(run(0x10, 2 | 1 << 3, 0, nullptr, DIR_NONE), 0);
    EXPECT_EQ(err.code, ERROR_CODE_OS);
    EXPECT_EQ(err.subcode, 0x1107u);
    EXPECT_STREQ(err.message, "NVMe passthrough return code 1107h");
}

// The fault hits opcode 6, the identify that the probe sends. The probe must report that as 0 with
// a log line.
TEST_F(KvNvmePort, DriverFaultFailsTheRequest) {
    open_port("{}", kDrive);
    close(dev);
    load(R"({"release": "10", "controllers": [{"kind": "kv_nvme", "port": 3,
             "faults": {"fail_opcode": 6}, "disks": [{"disk_number": 0, "drive": )" +
         std::string(kDrive) + "}]}]}");
    // Loading replaces the simulated machine, so the handle is opened again. The rest of dev still
    // fits, because the new controller is also on port 3.
    dev.handle = open_path(dev.handle_path);
    EXPECT_EQ(yadl_nvme_windows_kv_probe(&dev), 0);
    EXPECT_TRUE(logged("nvme windows identify failed\n"));
}

} // namespace

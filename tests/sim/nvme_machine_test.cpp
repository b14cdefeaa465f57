// NVMe disks of a loaded machine, through the win surface: identify queries, a whole
// firmware update through the "FIRMWARE" miniport request, one drive at two places,
// SCSI on Windows 8.1 and the machine file's refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nvme_test_util.h"
#include "sim/machine/sim.h"
#include "win/base.h"
#include "win/ioctl.h"

using namespace nvmetest;

namespace {

// Disks 1 and 2 name the same drive, "shared", behind two different drivers. On port 3 two faults
// meet: the driver fails opcode 6, Identify, and the drive itself would answer it with zeros.
const char kMachine[] = R"({
  "release": "10",
  "drives": [ {"kind": "nvme", "id": "shared", "model": "KORVALE KVN-3000 1TB", "serial": "KVS1",
               "firmware": "KV010000", "activation": "reset"} ],
  "controllers": [
    {"kind": "inbox_nvme", "port": 1, "disks": [
      {"disk_number": 0, "drive": {"kind": "nvme", "id": "n0", "model": "KORVALE KVN-3000 1TB",
                                   "serial": "KVN0", "firmware": "KV010000", "component_id": "CID00001",
                                   "activation": "power_cycle"}},
      {"disk_number": 1, "drive": "shared"}
    ]},
    {"kind": "kv_nvme", "port": 2, "disks": [ {"disk_number": 2, "drive": "shared"} ]},
    {"kind": "inbox_nvme", "port": 3, "settings": {"download_reports_failure": true},
     "faults": {"fail_opcode": 6}, "disks": [
      {"disk_number": 3, "drive": {"kind": "nvme", "id": "n3", "faults": {"zero_identify": true}}}
    ]}
  ]
})";

class NvmeMachine : public ::testing::Test {
  protected:
    // Loads the machine anew for each test, so a firmware update in one does not reach the next.
    void SetUp() override { kvsim::load_machine_text(kMachine); }
    void TearDown() override {
        // Handles from open stay in open_ and are closed here, so a test that returns early at an
        // ASSERT leaks none.
        for (win::HANDLE h : open_)
            win::CloseHandle(h);
    }
    win::HANDLE open(unsigned disk) {
        std::string path = "\\\\.\\PhysicalDrive" + std::to_string(disk);
        win::HANDLE h = win::CreateFileA(path.c_str(), win::GENERIC_READ | win::GENERIC_WRITE,
                                         win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr,
                                         win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(h, win::INVALID_HANDLE_VALUE) << path;
        open_.push_back(h);
        return h;
    }
    // 0 or the last error.
    uint32_t ioctl(win::HANDLE h, uint32_t code, std::vector<uint8_t>& in,
                   std::vector<uint8_t>* out) {
        win::DWORD got = 0;
        if (win::DeviceIoControl(h, code, in.data(), static_cast<win::DWORD>(in.size()),
                                 out ? out->data() : nullptr,
                                 out ? static_cast<win::DWORD>(out->size()) : 0, &got, nullptr))
            return 0;
        return win::GetLastError();
    }
    // Request and reply share one buffer, so after the call the header holds what the driver wrote
    // back, such as a return code.
    uint32_t inout(win::HANDLE h, uint32_t code, std::vector<uint8_t>& buf) {
        return ioctl(h, code, buf, &buf);
    }

    // Builds a protocol-specific storage query: property 49 at 0, then at byte 8 a 40-byte block
    // with protocol 3 (NVMe), data type 1 (identify) and CNS 1. The data offset of 40 counts from
    // that block, so the identify data starts at 8 + 40 = 48 in the reply. On failure the returned
    // bytes mean nothing; look at the error first.
    std::vector<uint8_t> identify(win::HANDLE h, uint32_t* error) {
        std::vector<uint8_t> q(48, 0);
        put32(q, 0, 49);
        put32(q, 8, 3);
        put32(q, 12, 1);
        put32(q, 16, 1);
        put32(q, 24, 40);
        put32(q, 28, 4096);
        std::vector<uint8_t> out(48 + 4096, 0);
        *error = ioctl(h, IOCTL_STORAGE_QUERY_PROPERTY, q, &out);
        return std::vector<uint8_t>(out.begin() + 48, out.end());
    }
    void update(win::HANDLE h, const std::vector<uint8_t>& img, uint32_t* download_error,
                uint32_t* activate_error, uint32_t* return_code) {
        std::vector<uint8_t> padded = img;
        while (padded.size() % 4)
            padded.push_back(0);
        *download_error = 0;
        // 20000 bytes go out as chunks of 8192, 8192 and 3616.
        for (size_t p = 0; p < padded.size(); p += 8192) {
            uint32_t n = static_cast<uint32_t>(std::min<size_t>(8192, padded.size() - p));
            auto b = fw_download_request(p, padded.data() + p, n);
            // A failed chunk does not stop the loop: the last error is kept and the activation
            // still follows, which the disk with failure-reporting downloads relies on.
            if (uint32_t e = inout(h, IOCTL_SCSI_MINIPORT, b))
                *download_error = e;
        }
        // Activates slot 2. Its outcome comes in two parts, the Windows error of the call and the
        // firmware return code at byte 20 of the reply header; a call can succeed and still carry
        // a nonzero code.
        auto a = fw_activate_request(2);
        *activate_error = inout(h, IOCTL_SCSI_MINIPORT, a);
        *return_code = get32(a, 20);
    }

    std::vector<win::HANDLE> open_;
};

// Reaches the drive model behind the handles, for state that the win surface does not show and for
// events such as a power cycle.
kvsim::NvmeDrive& drive(const char* id) {
    auto* d = dynamic_cast<kvsim::NvmeDrive*>(kvsim::find_drive(id));
    EXPECT_NE(d, nullptr) << id;
    return *d;
}

TEST_F(NvmeMachine, IdentifyAndPowerCycleUpdate) {
    win::HANDLE h = open(0);
    // Results start at a value the test does not expect, so one that is never filled in fails the
    // check.
    uint32_t e = 1;
    auto id = identify(h, &e);
    ASSERT_EQ(e, 0u);
    EXPECT_EQ(text(id, 4, 4), "KVN0");
    EXPECT_EQ(text(id, 3126, 8), "CID00001");

    uint32_t de = 1, ae = 1, rc = 1;
    update(h, image_for(kModel, "KV020000", {"KV01*"}, 20000), &de, &ae, &rc);
    EXPECT_EQ(de, 0u);
    EXPECT_EQ(ae, 0u);
    EXPECT_EQ(rc, 0x20u); // power cycle required
    kvsim::NvmeDrive& d = drive("n0");
    EXPECT_EQ(d.firmware_revision(), "KV010000");
    EXPECT_EQ(d.pending_slot(), 2);
    // The handle stays open across the power cycle, and the next identify through it reads the new
    // revision.
    d.power_cycle();
    id = identify(h, &e);
    EXPECT_EQ(text(id, 64, 8), "KV020000");
}

TEST_F(NvmeMachine, OneDriveAtTwoPlacesHasOneFirmwareState) {
    uint32_t de = 1, ae = 1, rc = 1;
    update(open(1), image_for(kModel, "KV020000"), &de, &ae, &rc);
    EXPECT_EQ(ae, 0u);
    // The drive is set to activate at a reset and a commit alone would keep the old revision, so
    // code 0 together with the new revision below means that the activation request included the
    // reset.
    EXPECT_EQ(rc, 0u);
    // The other path, through the maker's port, sees the new revision at once.
    win::HANDLE other = open(2);
    // A SCSI_PASS_THROUGH in its 32-bit layout of 44 bytes, then 32 bytes of sense at 44 and 36
    // bytes of data at 76.
    std::vector<uint8_t> b(76 + 36, 0);
    put16(b, 0, 44);
    b[6] = 6;
    b[7] = 32;
    b[8] = 1;
    put32(b, 12, 36);
    put32(b, 16, 30);
    put32(b, 20, 76);
    put32(b, 24, 44);
    // INQUIRY with an allocation length of 36, the standard data, whose last four bytes are the
    // product revision.
    const uint8_t cdb[6] = {0x12, 0, 0, 0, 36, 0};
    std::memcpy(&b[28], cdb, 6);
    ASSERT_EQ(inout(other, IOCTL_SCSI_PASS_THROUGH, b), 0u);
    EXPECT_EQ(text(b, 76 + 32, 4), "0000"); // last four characters of KV020000
    // KV010000 ends in the same four characters, so the full revision is compared on the drive
    // itself.
    EXPECT_EQ(drive("shared").firmware_revision(), "KV020000");
    // The miniport knows no "FIRMWARE" requests.
    auto a = fw_activate_request(2);
    EXPECT_EQ(inout(other, IOCTL_SCSI_MINIPORT, a), win::ERROR_INVALID_FUNCTION);
}

TEST_F(NvmeMachine, QuirksAndFaultsOfTheMachineFile) {
    win::HANDLE h = open(3);
    uint32_t e = 0;
    identify(h, &e);
    EXPECT_EQ(e, win::ERROR_IO_DEVICE); // the driver fails every identify
    uint32_t de = 0, ae = 1, rc = 1;
    update(h, image_for("KORVALE KVN-3000 1TB", "KV020000"), &de, &ae, &rc);
    // The error comes from the driver setting and not from the drive, so the staged chunks are
    // complete and the activation succeeds.
    EXPECT_EQ(de, win::ERROR_IO_DEVICE); // reported failed, yet staged
    EXPECT_EQ(ae, 0u);
    EXPECT_EQ(drive("n3").firmware_revision(), "KV020000");
}

TEST(NvmeMachineFile, Windows81AndRefusals) {
    kvsim::load_machine_text(R"({"release": "8.1", "controllers": [{"kind": "inbox_nvme", "disks": [
        {"disk_number": 0, "drive": {"kind": "nvme", "id": "old"}}]}]})");
    win::HANDLE h = win::CreateFileA(
        "\\\\.\\PhysicalDrive0", win::GENERIC_READ | win::GENERIC_WRITE,
        win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr, win::OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
    std::vector<uint8_t> t(16, 0);
    put32(t, 0, 16);
    put32(t, 4, 16);
    win::DWORD got = 0;
    EXPECT_FALSE(win::DeviceIoControl(h, IOCTL_STORAGE_SET_TEMPERATURE_THRESHOLD, t.data(), 16,
                                      nullptr, 0, &got, nullptr));
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_FUNCTION);
    // Closed before the loads below put other machines in place of this one.
    win::CloseHandle(h);

    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {R"({"release": "7", "controllers": [{"kind": "inbox_nvme", "disks": []}]})",
         "no in-box NVMe driver"},
        {R"({"controllers": [{"kind": "inbox_nvme", "disks": [{"drive": {"kind": "nvme", "id": "x",
            "activation": "soon"}}]}]})",
         "activation"},
        {R"({"controllers": [{"kind": "inbox_nvme", "disks": [{"drive": {"kind": "ata", "id": "x"}}]}]})",
         "not an NVMe drive"},
    };
    for (auto& k : cases) {
        try {
            kvsim::load_machine_text(k.text);
            ADD_FAILURE() << "accepted " << k.text;
        } catch (const kvsim::MachineError& e) {
            EXPECT_NE(std::string(e.what()).find(k.message), std::string::npos) << e.what();
        }
    }
    // The release that the first row refuses is accepted once the settings say that the driver is
    // installed.
    kvsim::load_machine_text(R"({"release": "7", "controllers": [{"kind": "inbox_nvme",
        "settings": {"installed": true}, "disks": [{"drive": {"kind": "nvme", "id": "w7"}}]}]})");
    EXPECT_NE(kvsim::find_drive("w7"), nullptr);
}

} // namespace

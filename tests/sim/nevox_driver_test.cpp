// The Marvell NevoX controller's vendor commands as its firmware takes them, through
// both carriers: the in-box driver's storage protocol command on the controller's disk
// and Intel RST's "IntelNvm" pass-through on the RST port. Requests are laid out here
// from the published STORAGE_PROTOCOL_COMMAND and the IntelNvm request, at the 32-bit
// offsets; a command the controller does not take answers Invalid Field in Command.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/machine/sim.h"
#include "win/win.h"

namespace {

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
           uint32_t{b[at + 3]} << 24;
}

constexpr const char* kMachine = R"({"release": "10", "controllers": [
    {"kind": "inbox_nvme", "vendor_id": "0x1B4B", "device_id": "0x2241", "port": 1,
     "disks": [{"disk_number": 1, "drive": {"kind": "nvme", "id": "vd", "model": "Marvell NevoX Virtual Disk"}}],
     "raid": {"devices": [{"drive": {"kind": "nvme", "id": "p258", "serial": "KVPD258"}, "disk_id": 258},
                          {"drive": {"kind": "nvme", "id": "p7", "serial": "KVPD7"}, "disk_id": 7}]}},
    {"kind": "intel_rst", "vendor_id": "0x1B4B", "device_id": "0x2241", "port": 2,
     "disks": [{"disk_number": 2, "target": 0, "drive": {"kind": "nvme", "id": "rvd", "model": "Marvell NevoX Virtual Disk"}}],
     "raid": {"devices": [{"drive": {"kind": "nvme", "id": "p3", "serial": "KVPD3"}, "disk_id": 3}]}}]})";

// One vendor command: its submission entry fields and the data it moves.
struct Command {
    uint8_t opcode;
    uint32_t nsid, cdw10, cdw11, cdw12, cdw14;
    uint32_t to_drive, from_drive; // data bytes each way
};

constexpr uint32_t kInfo = 0x3FF;
Command adapter_info() {
    return {0xE2, 0, kInfo, 0, 0xE0, 0, 0, 4096};
}
Command pd_info(uint32_t index) {
    return {0xE2, 0, kInfo, 0, 0xE1, index, 0, 4096};
}
// A tunnelled command: `inner` the drive's opcode, for physical disk `id`.
Command tunnel(uint8_t op, uint32_t id, uint8_t inner, uint32_t cdw10, uint32_t cdw11, uint32_t to,
               uint32_t from) {
    return {op, id, cdw10, cdw11, 0, inner, to, from};
}

struct Answer {
    bool call_ok;
    uint16_t status; // the completion's status field (0: success)
    std::vector<uint8_t> data;
};

// IOCTL_STORAGE_PROTOCOL_COMMAND on the controller's disk: 80-byte header, the 64-byte
// command, 64 bytes of error information, then the data.
Answer protocol_command(const Command& c) {
    const uint32_t len = c.to_drive + c.from_drive;
    std::vector<uint8_t> b(208 + len, 0);
    put32(b, 0, 1);
    put32(b, 4, 84);
    put32(b, 8, 3); // NVMe
    put32(b, 24, 64);
    put32(b, 28, 64);
    put32(b, 32, c.to_drive);
    put32(b, 36, c.from_drive);
    put32(b, 40, 30);
    put32(b, 44, 144);
    put32(b, 48, c.to_drive ? 208 : 0);
    put32(b, 52, c.from_drive ? 208 : 0);
    put32(b, 56, 1); // admin
    put32(b, 80, c.opcode);
    put32(b, 84, c.nsid);
    put32(b, 120, c.cdw10);
    put32(b, 124, c.cdw11);
    put32(b, 128, c.cdw12);
    put32(b, 136, c.cdw14);
    win::HANDLE h = win::CreateFileA(
        "\\\\.\\PhysicalDrive1", win::GENERIC_READ | win::GENERIC_WRITE,
        win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr, win::OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, win::INVALID_HANDLE_VALUE);
    win::DWORD n = 0;
    Answer a;
    a.call_ok = win::DeviceIoControl(h, win::IOCTL_STORAGE_PROTOCOL_COMMAND, b.data(),
                                     static_cast<win::DWORD>(b.size()), b.data(),
                                     static_cast<win::DWORD>(b.size()), &n, nullptr) != 0;
    win::CloseHandle(h);
    a.status = get32(b, 16) == 1 ? 0 : static_cast<uint16_t>(get32(b, 20)); // ReturnStatus
    a.data.assign(b.begin() + 208, b.end());
    return a;
}

// Intel RST's "IntelNvm" pass-through to the controller's disk (path 0, target 0).
Answer intel_nvm(const Command& c) {
    const uint32_t len = c.to_drive + c.from_drive;
    std::vector<uint8_t> b(164 + len, 0);
    put32(b, 0, 28);
    std::memcpy(&b[4], "IntelNvm", 8);
    put32(b, 12, 30);
    put32(b, 16, 0xF0002808u);
    put32(b, 24, static_cast<uint32_t>(b.size() - 28));
    b[28] = 1;
    put32(b, 32, c.opcode);
    put32(b, 36, c.nsid);
    put32(b, 72, c.cdw10);
    put32(b, 76, c.cdw11);
    put32(b, 80, c.cdw12);
    put32(b, 88, c.cdw14);
    put32(b, 116, 164);
    put32(b, 120, len);
    win::HANDLE h = win::CreateFileA("\\\\.\\Scsi2:", win::GENERIC_READ | win::GENERIC_WRITE,
                                     win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr,
                                     win::OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, win::INVALID_HANDLE_VALUE);
    win::DWORD n = 0;
    Answer a;
    a.call_ok = win::DeviceIoControl(h, 0x4D008, b.data(), static_cast<win::DWORD>(b.size()),
                                     b.data(), static_cast<win::DWORD>(b.size()), &n, nullptr) != 0;
    win::CloseHandle(h);
    a.status = static_cast<uint16_t>(get32(b, 97 + 12) >> 16);
    a.data.assign(b.begin() + 164, b.end());
    return a;
}

constexpr uint16_t kInvalidField = 0x0004;     // SCT 0, SC 02h
constexpr uint16_t kInvalidNamespace = 0x0016; // SCT 0, SC 0Bh

struct Case {
    const char* what;
    Answer (*carrier)(const Command&);
    Command command;
    uint16_t status;
    size_t check_at; // with `check`: reply bytes that must read so
    std::string check;
};

class NevoxFirmware : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override { kvsim::load_machine_text(kMachine); }
    void TearDown() override { kvsim::load_machine_text("{}"); }
};

TEST_P(NevoxFirmware, AnswersWhatItTakesAndRefusesTheRest) {
    const Case& c = GetParam();
    Answer a = c.carrier(c.command);
    ASSERT_TRUE(a.call_ok);
    EXPECT_EQ(a.status, c.status);
    if (!c.check.empty()) {
        ASSERT_GE(a.data.size(), c.check_at + c.check.size());
        EXPECT_EQ(std::string(a.data.begin() + long(c.check_at),
                              a.data.begin() + long(c.check_at + c.check.size())),
                  c.check);
    }
}

const std::string kTwoDrives("\x02", 1), kDiskId7("\x07\x00", 2);

INSTANTIATE_TEST_SUITE_P(
    Commands, NevoxFirmware,
    ::testing::Values(
        // What the controller takes.
        Case{"AdapterInformation", protocol_command, adapter_info(), 0, 36, kTwoDrives},
        Case{"PhysicalDiskInformation", protocol_command, pd_info(1), 0, 104, kDiskId7},
        Case{"IdentifyFromTheDrive", protocol_command, tunnel(0xC2, 258, 0x06, 1, 0, 0, 4096), 0, 4,
             "KVPD258"},
        Case{"SetFeaturesWithoutData", protocol_command, tunnel(0xC3, 7, 0x09, 2, 0, 0, 0), 0, 0,
             ""},
        Case{"GetFeaturesWithoutData", protocol_command, tunnel(0xC3, 7, 0x0A, 2, 0, 0, 0), 0, 0,
             ""},
        Case{"DownloadToTheDrive", protocol_command, tunnel(0xC3, 7, 0x11, 0, 0, 4096, 0), 0, 0,
             ""},
        Case{"RstIdentifyFromTheDrive", intel_nvm, tunnel(0xC2, 3, 0x06, 1, 0, 0, 4096), 0, 4,
             "KVPD3"},
        Case{"RstAdapterInformation", intel_nvm, adapter_info(), 0, 36, std::string("\x01", 1)},
        // Information commands asked of a namespace, naming a drive on the adapter
        // page, or without a reply from the controller.
        Case{"AdapterInformationOfANamespace", protocol_command,
             Command{0xE2, 1, kInfo, 0, 0xE0, 0, 0, 4096}, kInvalidField, 0, ""},
        Case{"AdapterInformationNamingADrive", protocol_command,
             Command{0xE2, 0, kInfo, 0, 0xE0, 1, 0, 4096}, kInvalidField, 0, ""},
        Case{"AdapterInformationToTheDrive", protocol_command,
             Command{0xE2, 0, kInfo, 0, 0xE0, 0, 4096, 0}, kInvalidField, 0, ""},
        Case{"AdapterInformationWithoutData", protocol_command,
             Command{0xE2, 0, kInfo, 0, 0xE0, 0, 0, 0}, kInvalidField, 0, ""},
        Case{"PhysicalDiskInformationOfANamespace", protocol_command,
             Command{0xE2, 258, kInfo, 0, 0xE1, 0, 0, 4096}, kInvalidField, 0, ""},
        Case{"PhysicalDiskPastTheList", protocol_command, pd_info(2), kInvalidField, 0, ""},
        Case{"RstAdapterInformationOfANamespace", intel_nvm,
             Command{0xE2, 3, kInfo, 0, 0xE0, 0, 0, 4096}, kInvalidField, 0, ""},
        // Swapped tunnels: the opcode, the request's transfer and the drive's command
        // disagree.
        Case{"C3FromTheDrive", protocol_command, tunnel(0xC3, 258, 0x06, 1, 0, 0, 4096),
             kInvalidField, 0, ""},
        Case{"C3IdentifyToTheDrive", protocol_command, tunnel(0xC3, 258, 0x06, 1, 0, 4096, 0),
             kInvalidField, 0, ""},
        Case{"C2DownloadFromTheDrive", protocol_command, tunnel(0xC2, 7, 0x11, 0, 0, 0, 4096),
             kInvalidField, 0, ""},
        Case{"C2ToTheDrive", protocol_command, tunnel(0xC2, 7, 0x11, 0, 0, 4096, 0), kInvalidField,
             0, ""},
        Case{"C2CommitWithoutData", protocol_command, tunnel(0xC2, 7, 0x10, 1 << 3, 0, 0, 0),
             kInvalidField, 0, ""},
        Case{"RstC2Download", intel_nvm, tunnel(0xC2, 3, 0x11, 0, 0, 4096, 0), kInvalidField, 0,
             ""},
        Case{"RstC3Identify", intel_nvm, tunnel(0xC3, 3, 0x06, 1, 0, 0, 4096), kInvalidField, 0,
             ""},
        Case{"UnknownPhysicalDisk", protocol_command, tunnel(0xC2, 99, 0x06, 1, 0, 0, 4096),
             kInvalidNamespace, 0, ""}),
    [](const auto& i) { return std::string(i.param.what); });

} // namespace

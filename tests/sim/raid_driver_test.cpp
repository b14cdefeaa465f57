// The RAID drivers: Intel RST's CSMI answers, "IntelNvm" pass-through and NVMe firmware
// through "IntelFw "; the CSMI-capable SAS driver with STP pass-through; Intel RSTe's
// "NvmeRAID" requests. Requests are laid out here byte by byte from the published CSMI
// SAS and Intel layouts, at the 32-bit offsets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sim/drives/ata_drive.h"
#include "sim/drives/nvme_drive.h"
#include "sim/machine/sim.h"
#include "win/win.h"

namespace {

using namespace kvsim;

// Shifts fix the little-endian order whatever the host, and the offset may be unaligned. The
// buffer must already reach at + 4.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Each byte is widened to uint32_t before the shift, so a top byte of 0x80 or more does not
// overflow a signed int.
uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
           uint32_t{b[at + 3]} << 24;
}
// Drops trailing spaces and zero bytes, so a padded field compares equal to the plain name; a
// field of nothing but padding gives an empty string.
std::string text(const std::vector<uint8_t>& b, size_t at, size_t n) {
    std::string s(reinterpret_cast<const char*>(&b[at]), n);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0'))
        s.pop_back();
    return s;
}

// An SRB_IO_CONTROL request of `size` bytes.
std::vector<uint8_t> srb(const char* sig, uint32_t code, uint32_t size, uint32_t timeout = 60) {
    // `size` includes the 28-byte header and must be at least that, or the length at 24 wraps
    // around. A size of 204 stores 176 there. The return code at 20 starts as zero.
    std::vector<uint8_t> b(size, 0);
    put32(b, 0, 28);
    std::memcpy(&b[4], sig, 8);
    put32(b, 12, timeout);
    put32(b, 16, code);
    put32(b, 24, size - 28);
    return b;
}

// Owns one handle for the length of a scope, so a Port must not be copied. A path that cannot be
// opened leaves INVALID_HANDLE_VALUE, which the last test checks.
struct Port {
    win::HANDLE h;
    explicit Port(const char* path)
        : h(win::CreateFileA(path, win::GENERIC_READ | win::GENERIC_WRITE,
                             win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr,
                             win::OPEN_EXISTING, 0, nullptr)) {}
    ~Port() {
        if (h != win::INVALID_HANDLE_VALUE)
            win::CloseHandle(h);
    }
    // IOCTL_SCSI_MINIPORT with the same buffer in and out: the error (0 on success).
    win::DWORD send(std::vector<uint8_t>& b) {
        win::DWORD n = 0;
        if (win::DeviceIoControl(h, 0x4D008, b.data(), static_cast<win::DWORD>(b.size()), b.data(),
                                 static_cast<win::DWORD>(b.size()), &n, nullptr))
            return 0;
        // This covers the call alone. A driver can let the call succeed and still refuse the
        // request in the return code at offset 20, so tests look at both.
        return win::GetLastError();
    }
};

// Exactly eight bytes each, because srb copies eight without looking for a terminator.
const char kCsmiAll[8] = {'C', 'S', 'M', 'I', 'A', 'L', 'L', 0};
const char kCsmiSas[8] = {'C', 'S', 'M', 'I', 'S', 'A', 'S', 0};
const char kCsmiAry[8] = {'C', 'S', 'M', 'I', 'A', 'R', 'Y', 0};

// Intel RST on port 0: a SATA disk on phy 0, an expander on phy 1, two NVMe drives
// in a RAID 1 volume that are no Windows disks of their own (one of them also on phy
// 2). A CSMI SAS controller on port 1 with a SATA drive on phy 0 and a SAS disk.
// Intel RSTe on port 2 with two volumes, a pass-through and a spare disk.
std::string machine(const std::string& rst_extra = "", const std::string& rste_extra = "",
                    const std::string& sas_extra = "") {
    // The extras are spliced in after the last field of a "raid" object, so a non-empty one must
    // begin with a comma. Numbers in "members", "passthrough" and "spares" are zero-based indexes
    // into that controller's "devices", where the expander counts as well: members 2 and 3 of
    // Volume0 are m0 and m1.
    return R"({
  "drives": [
    {"kind": "ata", "id": "sata0", "model": "KORVALE KS500 1TB", "firmware": "KS01A100"},
    {"kind": "nvme", "id": "m0", "model": "KORVALE KVN-3000 1TB", "serial": "M0", "firmware": "KV010000", "accept_any_revision": "KV010100"},
    {"kind": "nvme", "id": "m1", "model": "KORVALE KVN-3000 1TB", "serial": "M1", "firmware": "KV010000"},
    {"kind": "ata", "id": "sas_sata", "model": "KORVALE KS700 2TB", "serial": "S7", "firmware": "KS07A100"},
    {"kind": "nvme", "id": "e1", "model": "KORVALE KVN-5000", "serial": "E1", "firmware": "KE010000", "accept_any_revision": "KE010200"},
    {"kind": "nvme", "id": "e2", "model": "KORVALE KVN-5000", "serial": "E2", "firmware": "KE010000"},
    {"kind": "nvme", "id": "e3", "model": "KORVALE KVN-5000", "serial": "E3", "firmware": "KE010000"},
    {"kind": "nvme", "id": "e4", "model": "KORVALE KVN-5000", "serial": "E4", "firmware": "KE010000"}
  ],
  "controllers": [
    {"kind": "intel_rst", "port": 0,
     "disks": [{"drive": "sata0", "target": 0}],
     "raid": {
       "devices": [
         {"drive": "sata0", "phy": 0, "target": 0},
         {"expander": "edge", "phy": 1, "sas_address": "0x500a0b0c0d0e0f01"},
         {"drive": "m0", "phy": 2, "path": 1, "target": 0, "sas_address": "0x5001010000000002"},
         {"drive": "m1", "on_phy": false, "path": 2, "target": 0, "sas_address": "0x5001020000000003"}
       ],
       "sets": [{"name": "Volume0", "raid_type": 1, "members": [2, 3]}])" +
           rst_extra + R"(}},
    {"kind": "csmi_sas", "port": 1,
     "disks": [{"drive": {"kind": "scsi", "id": "sas0"}}],
     "raid": {"devices": [{"drive": "sas_sata", "phy": 0, "port": 0, "sas_address": "0x4433221100000000"}])" +
           sas_extra + R"(}},
    {"kind": "intel_rste", "port": 2,
     "raid": {
       "devices": [{"drive": "e1", "disk_id": 11}, {"drive": "e2", "disk_id": 12},
                   {"drive": "e3", "disk_id": 13}, {"drive": "e4", "disk_id": 14}],
       "sets": [{"name": "Vol1", "members": [0]}, {"name": "Vol2", "members": [1]}],
       "passthrough": [2], "spares": [3])" +
           rste_extra + R"(}}
  ]
})";
}

class RaidDriver : public ::testing::Test {
  protected:
    // Reloaded before each test, so command history and staged firmware do not carry over from one
    // to the next.
    void SetUp() override { load_machine_text(machine()); }
};

TEST_F(RaidDriver, CsmiDriverAndPhyInformation) {
    Port rst("\\\\.\\Scsi0:");
    auto info = srb(kCsmiAll, 1, 204);
    ASSERT_EQ(rst.send(info), 0u);
    EXPECT_EQ(get32(info, 20), 0u);
    EXPECT_EQ(text(info, 28, 81), "iaStorAC");

    // 2080 is 32 bytes up to the first entry plus 32 entries of 64 bytes.
    auto phys = srb(kCsmiSas, 20, 2080);
    ASSERT_EQ(rst.send(phys), 0u);
    EXPECT_EQ(get32(phys, 20), 0u);
    ASSERT_EQ(phys[28], 3); // the member that is not on a phy is not listed
    // Entry 2 starts at 160. The description of the attached device is 36 bytes into an entry and
    // its SAS address 12 bytes further, so the path byte checked last is at 160 + 36 + 12 + 2 =
    // 210.
    auto entry = [&](int i) { return 32 + 64 * i; };
    // Phy 0: a SATA end device at its RST address; phy 1 an edge expander.
    EXPECT_EQ(phys[entry(0) + 36], 0x10);
    EXPECT_EQ(phys[entry(0) + 36 + 3], 0x01);
    // The machine text gives sata0 no sas_address, so this is the address the driver makes up for
    // it.
    const uint8_t sata_addr[8] = {0x50, 0x01, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&phys[entry(0) + 36 + 12], sata_addr, 8), 0);
    EXPECT_EQ(phys[entry(1) + 36], 0x20);
    EXPECT_EQ(phys[entry(2) + 20], 2);          // own phy identifier
    EXPECT_EQ(phys[entry(2) + 28], 2);          // port identifier
    EXPECT_EQ(phys[entry(2) + 36 + 12 + 2], 1); // SAS address byte 2: the path
}

TEST_F(RaidDriver, CsmiRaidInformationAndConfiguration) {
    Port rst("\\\\.\\Scsi0:");
    auto info = srb(kCsmiAry, 10, 128);
    ASSERT_EQ(rst.send(info), 0u);
    EXPECT_EQ(get32(info, 28), 1u); // sets
    EXPECT_EQ(get32(info, 32), 8u); // max drives per set

    auto cfg = srb(kCsmiAry, 11, 8 * 136 + 172);
    put32(cfg, 28, 0);
    ASSERT_EQ(rst.send(cfg), 0u);
    EXPECT_EQ(get32(cfg, 20), 0u);
    EXPECT_EQ(cfg[40], 1); // RAID 1
    ASSERT_EQ(cfg[43], 2); // drives
    EXPECT_EQ(text(cfg, 64, 40), "KORVALE KVN-3000 1TB");
    EXPECT_EQ(text(cfg, 64 + 48, 40), "M0");
    const uint8_t m1[8] = {0x50, 0x01, 0x02, 0, 0, 0, 0, 0x03};
    EXPECT_EQ(std::memcmp(&cfg[64 + 136 + 88], m1, 8), 0);

    put32(cfg, 28, 1); // no such set
    ASSERT_EQ(rst.send(cfg), 0u);
    EXPECT_EQ(get32(cfg, 20), 1000u);

    // A buffer with room for the set's two drives and not a byte more lists both.
    auto exact = srb(kCsmiAry, 11, 64 + 2 * 136);
    ASSERT_EQ(rst.send(exact), 0u);
    EXPECT_EQ(get32(exact, 20), 0u);
    EXPECT_EQ(text(exact, 64 + 136 + 48, 40), "M1");
}

// Buffers too short for what the request answers. Driver information needs the whole
// padded CSMI_SAS_DRIVER_INFO_BUFFER (204 bytes), the RAID configuration its fixed part
// (64 bytes), else CSMI_SAS_STATUS_INVALID_PARAMETER (3); a configuration buffer
// without room for every drive of the set gets the fixed part and
// CSMI_SAS_RAID_SET_BUFFER_TOO_SMALL (1001), no partial list.
TEST_F(RaidDriver, CsmiRefusesBuffersTooShortForTheAnswer) {
    Port rst("\\\\.\\Scsi0:");
    struct Case {
        const char* what;
        const char* signature;
        uint32_t code, size, return_code;
    } cases[] = {
        {"driver information, the unpadded 202 bytes", kCsmiAll, 1, 202, 3},
        {"driver information, 203 bytes", kCsmiAll, 1, 203, 3},
        {"driver information, the padded 204 bytes", kCsmiAll, 1, 204, 0},
        {"configuration without its fixed part", kCsmiAry, 11, 63, 3},
        {"configuration, room for no drive", kCsmiAry, 11, 64, 1001},
        {"configuration, room for one of the two drives", kCsmiAry, 11, 64 + 136, 1001},
        {"configuration, a byte short of two drives", kCsmiAry, 11, 64 + 2 * 136 - 1, 1001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = srb(c.signature, c.code, c.size);
        ASSERT_EQ(rst.send(b), 0u); // CSMI answers in ReturnCode
        EXPECT_EQ(get32(b, 20), c.return_code);
        if (c.return_code == 1001) {
            EXPECT_EQ(b[40], 1); // the fixed part: RAID 1 of two drives
            EXPECT_EQ(b[43], 2);
            if (b.size() >= 64 + 136) {
                EXPECT_EQ(text(b, 64, 136), ""); // and no drive
            }
        }
    }
}

// An STP pass-through carrying IDENTIFY DEVICE to the drive with `sas`.
std::vector<uint8_t> stp_identify(const uint8_t* sas) {
    // The data area starts at 164, and 512 bytes is one IDENTIFY DEVICE sector.
    auto b = srb(kCsmiSas, 25, 164 + 512);
    std::memcpy(&b[32], sas, 8);
    // A register FIS from host to device: its type, the bit that marks a command, then IDENTIFY
    // DEVICE (0xEC).
    b[44] = 0x27;
    b[45] = 0x80;
    b[46] = 0xEC;
    put32(b, 64, 0x11); // read, PIO
    put32(b, 68, 512);
    return b;
}

TEST_F(RaidDriver, StpPassThroughReachesTheSataDriveOnly) {
    Port sas("\\\\.\\Scsi1:");
    // The sas_address of sas_sata as bytes, most significant first. The driver picks the drive by
    // this address.
    const uint8_t addr[8] = {0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0};
    auto b = stp_identify(addr);
    ASSERT_EQ(sas.send(b), 0u);
    EXPECT_EQ(get32(b, 20), 0u);
    EXPECT_EQ(b[76], 0x34); // device-to-host register FIS
    EXPECT_EQ(b[78], 0x50); // status
    std::string model;
    // ATA strings store the two characters of each word swapped, so i ^ 1 swaps them back:
    // character 0 is read from byte 219 and character 1 from byte 218. The model starts at word
    // 27, which is byte 54 of the data.
    for (int i = 0; i < 40; ++i)
        model += static_cast<char>(b[164 + 54 + (i ^ 1)]);
    EXPECT_EQ(model.substr(0, 17), "KORVALE KS700 2TB");
    EXPECT_EQ(get32(b, 160), 512u);

    Port rst("\\\\.\\Scsi0:");
    // This is m0's address. A known device of the wrong type and an address nobody has get
    // different return codes, 2010 and 2015, and the call succeeds for both.
    const uint8_t nvme[8] = {0x50, 0x01, 0x01, 0, 0, 0, 0, 0x02};
    auto n = stp_identify(nvme);
    ASSERT_EQ(rst.send(n), 0u);
    EXPECT_EQ(get32(n, 20), 2010u); // not a SATA device
    const uint8_t none[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    auto x = stp_identify(none);
    ASSERT_EQ(rst.send(x), 0u);
    EXPECT_EQ(get32(x, 20), 2015u);
}

// A DOWNLOAD MICROCODE DMA of one block to the SATA drive behind the CSMI controller,
// with the STP flags given.
std::vector<uint8_t> stp_download_dma(uint32_t flags) {
    auto b = srb(kCsmiSas, 25, 164 + 512);
    const uint8_t addr[8] = {0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0};
    std::memcpy(&b[32], addr, 8);
    b[44] = 0x27;
    b[45] = 0x80;
    b[46] = 0x93; // DOWNLOAD MICROCODE DMA
    b[47] = 0x0E;
    b[56] = 1; // one block
    put32(b, 64, flags);
    put32(b, 68, 512);
    std::memset(&b[164], 0xA5, 512);
    return b;
}

TEST_F(RaidDriver, StpDmaMovesDataOnlyWithADirectionBit) {
    Port sas("\\\\.\\Scsi1:");
    auto* d = dynamic_cast<AtaDrive*>(find_drive("sas_sata"));
    ASSERT_NE(d, nullptr);
    // DMA alone: the driver cannot set up the transfer and refuses it; the drive
    // never sees the command.
    for (uint32_t flags : {0x20u, 0x80u}) {
        auto b = stp_download_dma(flags);
        ASSERT_EQ(sas.send(b), 0u);
        EXPECT_EQ(get32(b, 20), 3u) << "flags " << flags; // CSMI_SAS_STATUS_INVALID_PARAMETER
    }
    EXPECT_TRUE(d->history().empty());
    EXPECT_TRUE(d->firmware_state().staged.empty());
    // DMA with WRITE goes to the drive.
    auto b = stp_download_dma(0x22);
    ASSERT_EQ(sas.send(b), 0u);
    EXPECT_EQ(get32(b, 20), 0u);
    auto h = d->history();
    ASSERT_FALSE(h.empty());
    EXPECT_EQ(h.back().command, 0x93);
    EXPECT_EQ(d->firmware_state().staged.size(), 512u);
}

TEST_F(RaidDriver, PortRefusesAForeignHeaderLengthAndTimeoutZero) {
    struct Case {
        const char* what;
        uint32_t header_length;
        uint32_t timeout;
        win::DWORD error;
    } cases[] = {
        {"the port's own header", 28, 60, 0},
        {"header of 32 bytes", 32, 60, win::ERROR_INVALID_PARAMETER},
        {"header of 24 bytes", 24, 60, win::ERROR_INVALID_PARAMETER},
        {"time-out 0", 28, 0, win::ERROR_INVALID_PARAMETER},
        {"time-out of 1 s", 28, 1, 0},
    };
    for (const char* port : {"\\\\.\\Scsi0:", "\\\\.\\Scsi1:"}) {
        Port p(port);
        for (const Case& c : cases) {
            auto b = srb(kCsmiAll, 1, 204, c.timeout);
            put32(b, 0, c.header_length);
            EXPECT_EQ(p.send(b), c.error) << port << ": " << c.what;
        }
    }
}

// The "IntelNvm" pass-through carrying Identify Controller to path/target/lun.
std::vector<uint8_t> intel_nvm_identify(uint8_t path, uint8_t target) {
    // The NVMe command starts at 32, so CDW10 is at 32 + 40 = 72. Offset and length of the data
    // follow at 116 and 120, and the data at 164 comes right after the fixed part.
    auto b = srb("IntelNvm", 0xF0002808, 164 + 4096);
    b[28] = 1;
    b[29] = path;
    b[30] = target;
    b[32] = 0x06;
    put32(b, 72, 1); // CNS 1
    put32(b, 116, 164);
    put32(b, 120, 4096);
    return b;
}

TEST_F(RaidDriver, IntelNvmPassThroughReachesNvmeMembersAndRefusesSata) {
    Port rst("\\\\.\\Scsi0:");
    auto b = intel_nvm_identify(2, 0);
    ASSERT_EQ(rst.send(b), 0u);
    EXPECT_EQ(text(b, 164 + 4, 20), "M1");
    EXPECT_EQ(get32(b, 97 + 12) >> 16, 0u);

    auto get_features = srb("IntelNvm", 0xF0002808, 164);
    get_features[28] = 1;
    get_features[29] = 1;
    get_features[32] = 0x0A;
    put32(get_features, 72, 0x0C); // APST
    put32(get_features, 116, 164);
    ASSERT_EQ(rst.send(get_features), 0u);
    EXPECT_EQ(get32(get_features, 97 + 12) >> 16, 0u);

    auto sata = intel_nvm_identify(0, 0);
    EXPECT_NE(rst.send(sata), 0u);

    // The request's dword 0 is the opcode alone; the driver fills in the command
    // identifier, so bits above the opcode are refused as Invalid Field in Command.
    auto with_identifier = intel_nvm_identify(2, 0);
    put32(with_identifier, 32, 0xABCD0006u);
    ASSERT_EQ(rst.send(with_identifier), 0u);
    EXPECT_EQ(get32(with_identifier, 97 + 12) >> 16, 0x0004u); // SCT 0, SC 02h

    // Firmware goes through "IntelFw ", never through the pass-through.
    auto commit = srb("IntelNvm", 0xF0002808, 164);
    commit[28] = 1;
    commit[29] = 1;
    commit[32] = 0x10;
    put32(commit, 116, 164);
    ASSERT_EQ(rst.send(commit), 0u);
    EXPECT_NE(get32(commit, 97 + 12) >> 16, 0u);
}

// An "IntelNvm" request the driver cannot take apart fails the call
// (ERROR_INVALID_PARAMETER): its caller reads no ReturnCode, and a completion left at
// zero would read as success. The drive sees none of them.
TEST_F(RaidDriver, IntelNvmRefusesMalformedRequests) {
    Port rst("\\\\.\\Scsi0:");
    auto with = [](uint32_t at, uint32_t value, uint32_t size = 4) {
        auto b = intel_nvm_identify(2, 0);
        for (uint32_t i = 0; i < size; ++i)
            b[at + i] = static_cast<uint8_t>(value >> (8 * i));
        return b;
    };
    auto short_request = srb("IntelNvm", 0xF0002808, 160);
    short_request[28] = 1;
    short_request[32] = 0x06;
    struct Case {
        const char* what;
        std::vector<uint8_t> request;
    } cases[] = {
        {"another control code", with(16, 0xF0002809)},
        {"version 0", with(28, 0, 1)},
        {"version 2", with(28, 2, 1)},
        {"shorter than its fixed part", short_request},
        {"data inside the fixed part", with(116, 100)},
        {"data past the request", with(120, 4097)},
        {"a data offset past the request", with(116, 164 + 4096)},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(rst.send(c.request), win::ERROR_INVALID_PARAMETER);
        if (c.request.size() >= 164 + 24) {
            EXPECT_EQ(text(c.request, 164 + 4, 20), ""); // no identify data came back
        }
    }
}

// "IntelFw " requests: header, version, path, target, lun at 28..31, the request block
// at 32 (version, size, function, flags, data offset, data length), the firmware
// structure at 56.
std::vector<uint8_t> intel_fw(uint32_t function, uint8_t path, std::vector<uint8_t> body) {
    // Compared with the "FIRMWARE" request, the four address bytes at 28 push the request block to
    // 32 and the firmware structure to 56. Target and lun stay zero.
    auto b = srb("IntelFw ", 0xF0000040, static_cast<uint32_t>(56 + body.size()));
    b[28] = 1;
    b[29] = path;
    put32(b, 32, 1);
    put32(b, 36, 24);
    put32(b, 40, function);
    put32(b, 44, 1); // controller
    put32(b, 48, 56);
    put32(b, 52, static_cast<uint32_t>(body.size()));
    std::memcpy(&b[56], body.data(), body.size());
    return b;
}

std::vector<uint8_t> fw_download_body(uint64_t offset, uint32_t len) {
    // The header is 32 bytes and the rest is filler that stands for the image. With 4096 bytes of
    // image the body is 4128 bytes and the whole request 4184.
    std::vector<uint8_t> body(32 + len, 0x5A);
    put32(body, 0, 2);
    put32(body, 4, 32);
    put64(body, 8, offset);
    put64(body, 16, len);
    body[24] = 0xFF;
    // The filler also covered the header, so its last seven bytes are cleared again.
    std::memset(&body[25], 0, 7);
    return body;
}

std::vector<uint8_t> fw_activate_body(uint8_t slot) {
    std::vector<uint8_t> body(12, 0);
    put32(body, 0, 1);
    put32(body, 4, 12);
    body[8] = slot;
    return body;
}

// One setting of the RST driver with the expected outcome of an activation: the return code at
// offset 20 and the revision the drive runs afterwards. `rst_extra` goes into the "raid" object
// and follows its comma rule.
struct CommitCase {
    const char* name;
    const char* rst_extra;
    uint32_t return_code;
    const char* running_after;
};

// Has no SetUp, because the machine depends on the parameter and is loaded in the test body.
class RstNvmeFirmware : public ::testing::TestWithParam<CommitCase> {};

TEST_P(RstNvmeFirmware, ActivationOfAMemberRunsOrWaitsForTheReset) {
    load_machine_text(machine(GetParam().rst_extra));
    Port rst("\\\\.\\Scsi0:");
    // Path 1 is m0. Its "accept_any_revision" lets plain filler pass as an image and names the
    // revision that it becomes, KV010100.
    auto dl = intel_fw(2, 1, fw_download_body(0, 4096));
    ASSERT_EQ(rst.send(dl), 0u);
    EXPECT_EQ(get32(dl, 20), 0u);
    auto act = intel_fw(3, 1, fw_activate_body(2));
    ASSERT_EQ(rst.send(act), 0u);
    EXPECT_EQ(get32(act, 20), GetParam().return_code);
    auto* d = dynamic_cast<NvmeDrive*>(find_drive("m0"));
    ASSERT_NE(d, nullptr);
    // Held until the test ends, so no further request to this drive may follow in this scope.
    std::lock_guard g(d->mutex);
    EXPECT_EQ(d->firmware_revision(), GetParam().running_after);
    // Holds for both cases: the commit uses up the staged chunks even when the new revision has to
    // wait for a reset.
    EXPECT_EQ(d->staged_chunks().size(), 0u);
}

// With the reset, the new revision runs at once and the code is 0. Without it, the code is 32 and
// the old revision goes on running.
INSTANTIATE_TEST_SUITE_P(Drivers, RstNvmeFirmware,
                         ::testing::Values(CommitCase{"ResettingDriver", "", 0, "KV010100"},
                                           CommitCase{"DriverWithoutReset",
                                                      R"(, "resets_after_commit": false)", 32,
                                                      "KV010000"}),
                         [](const auto& i) { return std::string(i.param.name); });

// An "NvmeRAID" request of the Intel RSTe driver.
std::vector<uint8_t> rste(uint32_t code, uint32_t size) {
    return srb("NvmeRAID", code, size, 40);
}

TEST_F(RaidDriver, RsteListsVolumesMembersPassThroughAndSpareDisks) {
    Port port("\\\\.\\Scsi2:");
    auto n = rste(0xE0002014, 32);
    ASSERT_EQ(port.send(n), 0u);
    EXPECT_EQ(get32(n, 28), 2u);

    for (uint32_t vol = 1; vol <= 2; ++vol) {
        auto info = rste(0xE0002018, 132);
        put32(info, 28, vol);
        ASSERT_EQ(port.send(info), 0u) << vol;
        EXPECT_EQ(text(info, 40, 40), "Vol" + std::to_string(vol));
        EXPECT_EQ(get32(info, 128), 1u);
        auto cfg = rste(0xE000201C, 1 * 108 + 144);
        put32(cfg, 28, vol);
        put32(cfg, 32, 108 + 108);
        ASSERT_EQ(port.send(cfg), 0u);
        EXPECT_EQ(get32(cfg, 36), 10u + vol);
        EXPECT_EQ(text(cfg, 36 + 52, 40), "E" + std::to_string(vol));
    }
    auto none = rste(0xE0002018, 132);
    put32(none, 28, 0); // volumes count from 1
    EXPECT_NE(port.send(none), 0u);

    auto pt = rste(0xE0002028, 32);
    ASSERT_EQ(port.send(pt), 0u);
    EXPECT_EQ(get32(pt, 28), 1u);
    auto list = rste(0xE000202C, 108 + 140);
    put32(list, 28, 108 + 108); // the return buffer length: the room from the entries on
    ASSERT_EQ(port.send(list), 0u);
    EXPECT_EQ(get32(list, 32), 13u);
    auto spares = rste(0xE0002024, 2 * 108 + 140);
    put32(spares, 28, 2 * 108 + 108);
    ASSERT_EQ(port.send(spares), 0u);
    EXPECT_EQ(get32(spares, 32), 14u);
    EXPECT_EQ(get32(spares, 32 + 108), 0u);
}

// The RSTe NVMe pass-through: disk id in ReturnCode, the command at 52, completion at
// 116, direction, queue, data length at 132..140, data at 152.
std::vector<uint8_t> rste_nvme(uint32_t disk_id, uint32_t cdw0, uint32_t cdw10, uint32_t cdw11,
                               uint32_t dir, std::vector<uint8_t> data) {
    auto b = rste(0xE0002000, static_cast<uint32_t>(152 + data.size()));
    // On the way in this field selects the disk; on the way out it holds the return code. A buffer
    // that was sent once therefore needs the id written again before it is reused.
    put32(b, 20, disk_id);
    put32(b, 52, cdw0);
    put32(b, 52 + 40, cdw10);
    put32(b, 52 + 44, cdw11);
    // The callers pass 2 to read from the drive, 1 to write to it and 0 for a command without
    // data.
    put32(b, 132, dir);
    put32(b, 140, static_cast<uint32_t>(data.size()));
    put32(b, 148, static_cast<uint32_t>(b.size()));
    // Without data the buffer ends at 152, so b[152] would be out of range.
    if (!data.empty())
        std::memcpy(&b[152], data.data(), data.size());
    return b;
}

TEST_F(RaidDriver, RstePassThroughIdentifiesAndUpdatesByDiskId) {
    Port port("\\\\.\\Scsi2:");
    auto id = rste_nvme(13, 0x06, 1, 0, 2, std::vector<uint8_t>(4096));
    ASSERT_EQ(port.send(id), 0u);
    EXPECT_EQ(text(id, 152 + 4, 20), "E3");
    EXPECT_EQ(get32(id, 140), 4096u);
    EXPECT_EQ(get32(id, 116 + 12) >> 16, 0u);

    // The dword count is zero-based, so 4096 bytes are sent as 1023.
    auto dl = rste_nvme(11, 0x11, 4096 / 4 - 1, 0, 1, std::vector<uint8_t>(4096, 0x11));
    ASSERT_EQ(port.send(dl), 0u);
    EXPECT_EQ(get32(dl, 116 + 12) >> 16, 0u);
    // Slot 2 in the low bits and commit action 1 from bit 3 up, together 10: store the image in
    // the slot and run it from the next reset.
    auto commit = rste_nvme(11, 0x10, 2 | 1 << 3, 0, 0, {});
    ASSERT_EQ(port.send(commit), 0u);
    EXPECT_EQ(get32(commit, 116 + 12) >> 16, 0u);
    // Disk id 11 is e1. Its "accept_any_revision" turns the filler into KE010200.
    auto* d = dynamic_cast<NvmeDrive*>(find_drive("e1"));
    std::lock_guard g(d->mutex);
    EXPECT_EQ(d->firmware_revision(), "KE010200"); // the driver reset the controller

    // An unknown disk id fails the call itself, not the NVMe command.
    auto unknown = rste_nvme(99, 0x06, 1, 0, 2, std::vector<uint8_t>(4096));
    EXPECT_NE(port.send(unknown), 0u);
}

// Requests the RSTe driver refuses (ERROR_INVALID_PARAMETER) before any drive sees
// them: return buffer lengths that disagree with the buffer, and NVMe pass-throughs
// whose Direction, MetaDataLen or lengths do not fit the command and the request.
TEST_F(RaidDriver, RsteRefusesRequestsThatDisagreeWithTheirBuffers) {
    Port port("\\\\.\\Scsi2:");
    auto config = [](uint32_t return_length) {
        auto b = rste(0xE000201C, 108 + 144);
        put32(b, 28, 1);
        put32(b, 32, return_length);
        return b;
    };
    auto list = [](uint32_t code, uint32_t return_length) {
        auto b = rste(code, 2 * 108 + 140);
        put32(b, 28, return_length);
        return b;
    };
    auto nvme = [](uint32_t at, uint32_t value, uint32_t cdw0, uint32_t dir, size_t len) {
        auto b = rste_nvme(13, cdw0, cdw0 == 0x11 ? uint32_t(len / 4 - 1) : 1, 0, dir,
                           std::vector<uint8_t>(len, 0x5A));
        if (at != 0)
            put32(b, at, value);
        return b;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> request;
    } cases[] = {
        {"configuration, return length one entry short", config(108)},
        {"configuration, return length 0", config(0)},
        {"configuration, return length past the buffer", config(108 + 109)},
        {"pass-through list without its return length", list(0xE000202C, 0)},
        {"spare list, return length the whole buffer", list(0xE0002024, 2 * 108 + 140)},
        {"NVMe, ReturnBufferLen one short", nvme(148, 152 + 4096 - 1, 0x06, 2, 4096)},
        {"NVMe, ReturnBufferLen 0", nvme(148, 0, 0x06, 2, 4096)},
        {"NVMe, MetaDataLen 512", nvme(144, 512, 0x06, 2, 4096)},
        {"NVMe, Direction 3", nvme(0, 0, 0x06, 3, 4096)},
        {"NVMe, Identify to the drive", nvme(0, 0, 0x06, 1, 4096)},
        {"NVMe, Firmware Image Download from the drive", nvme(0, 0, 0x11, 2, 4096)},
        {"NVMe, Firmware Commit with data", nvme(0, 0, 0x10, 1, 4)},
        {"NVMe, no direction with data", nvme(0, 0, 0x06, 0, 4096)},
        {"NVMe, DataBufferLen past the request", nvme(140, 4097, 0x06, 2, 4096)},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(port.send(c.request), win::ERROR_INVALID_PARAMETER);
    }
    auto* d = dynamic_cast<NvmeDrive*>(find_drive("e3"));
    std::lock_guard g(d->mutex);
    EXPECT_TRUE(d->staged_chunks().empty());
}

// Data moves the way the Direction says only: a read gives the drive none of the
// request's bytes and hands back what the drive wrote (the rest of the area zero); a
// write's data area comes back as it went.
TEST_F(RaidDriver, RstePassThroughMovesDataOneWay) {
    Port port("\\\\.\\Scsi2:");
    // Security Receive of protocol 00h, 0001h (a 4-byte certificate) into 16 bytes.
    auto read = rste_nvme(13, 0x82, 0x00000100, 16, 2, std::vector<uint8_t>(16, 0xA5));
    ASSERT_EQ(port.send(read), 0u);
    EXPECT_EQ(get32(read, 116 + 12) >> 16, 0u);
    EXPECT_EQ(get32(read, 140), 4u); // the bytes the drive moved
    EXPECT_EQ(std::vector<uint8_t>(read.begin() + 152, read.end()), std::vector<uint8_t>(16, 0));
    auto write = rste_nvme(13, 0x11, 4096 / 4 - 1, 0, 1, std::vector<uint8_t>(4096, 0x3C));
    ASSERT_EQ(port.send(write), 0u);
    EXPECT_EQ(std::vector<uint8_t>(write.begin() + 152, write.end()),
              std::vector<uint8_t>(4096, 0x3C));
    auto* d = dynamic_cast<NvmeDrive*>(find_drive("e3"));
    std::lock_guard g(d->mutex);
    ASSERT_EQ(d->staged_chunks().size(), 1u);
}

// One fault set on one request of one driver. `where` picks the controller that gets the fault,
// and `port` must be that controller's port. When `call_fails` is true, the fields after it are
// not looked at.
struct FaultCase {
    const char* name;
    const char* where; // "rst", "rste", "sas"
    const char* faults;
    const char* port;
    std::vector<uint8_t> (*request)();
    bool call_fails;
    uint32_t return_code; // when the call succeeds
    uint32_t count_at;    // offset of a count checked when non-zero
    uint32_t count;
};

// The table stores plain function pointers without arguments, so each request gets a small builder
// with its arguments fixed.
std::vector<uint8_t> req_driver_info() {
    return srb(kCsmiAll, 1, 204);
}
std::vector<uint8_t> req_phy_info() {
    return srb(kCsmiSas, 20, 2080);
}
std::vector<uint8_t> req_raid_info() {
    return srb(kCsmiAry, 10, 128);
}
std::vector<uint8_t> req_raid_config() {
    return srb(kCsmiAry, 11, 8 * 136 + 172);
}
// The address of sas_sata, which is on port 1, so this request belongs with "sas" cases.
std::vector<uint8_t> req_stp() {
    const uint8_t addr[8] = {0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0};
    return stp_identify(addr);
}
std::vector<uint8_t> req_intel_nvm() {
    return intel_nvm_identify(1, 0);
}
std::vector<uint8_t> req_volumes() {
    return rste(0xE0002014, 32);
}
std::vector<uint8_t> req_volume_info() {
    auto b = rste(0xE0002018, 132);
    put32(b, 28, 1);
    return b;
}
std::vector<uint8_t> req_pt_count() {
    return rste(0xE0002028, 32);
}
// Identify Controller to disk 11. Its return code field starts as 11, so a case that expects 0
// there also shows that the driver wrote the field.
std::vector<uint8_t> req_rste_nvme() {
    return rste_nvme(11, 0x06, 1, 0, 2, std::vector<uint8_t>(4096));
}

class RaidFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(RaidFaults, EachRequestCanBeRefused) {
    const FaultCase& c = GetParam();
    // The leading comma continues the "raid" object; the other two controllers get an empty string
    // and behave normally.
    std::string f = std::string(R"(, "faults": )") + c.faults;
    std::string w = c.where;
    load_machine_text(machine(w == "rst" ? f : "", w == "rste" ? f : "", w == "sas" ? f : ""));
    Port port(c.port);
    auto b = c.request();
    win::DWORD e = port.send(b);
    EXPECT_EQ(e != 0, c.call_fails);
    if (!c.call_fails) {
        EXPECT_EQ(get32(b, 20), c.return_code);
        // Zero means no count to check. A case such as VolumesShort then tests just that the call
        // succeeds with the expected return code.
        if (c.count_at) {
            EXPECT_EQ(get32(b, c.count_at), c.count);
        }
    }
}

// "fail" makes the call fail, "return_code" lets it succeed with code 1, and "garbage" plants an
// absurd count, length or offset in an answer that otherwise reports success. DriveCountGarbage
// reads four bytes at once: 0xFF000001 at 40 is RAID type 1 in byte 40 and a drive count of 0xFF
// in byte 43.
INSTANTIATE_TEST_SUITE_P(
    Requests, RaidFaults,
    ::testing::Values(
        FaultCase{"DriverInfoFails", "rst", R"({"driver_info": "fail"})",
                  "\\\\.\\Scsi0:", req_driver_info, true, 0, 0, 0},
        FaultCase{"DriverInfoReturnCode", "sas", R"({"driver_info": "return_code"})",
                  "\\\\.\\Scsi1:", req_driver_info, false, 1, 0, 0},
        FaultCase{"PhyCountGarbage", "rst", R"({"phy_info": "garbage"})",
                  "\\\\.\\Scsi0:", req_phy_info, false, 0, 28, 0xFF},
        FaultCase{"MaxDrivesGarbage", "rst", R"({"raid_info": "garbage"})",
                  "\\\\.\\Scsi0:", req_raid_info, false, 0, 32, 0x7FFFFFFF},
        FaultCase{"DriveCountGarbage", "rst", R"({"raid_config": "garbage"})",
                  "\\\\.\\Scsi0:", req_raid_config, false, 0, 40, 0xFF000001},
        FaultCase{"RaidConfigFails", "rst", R"({"raid_config": "fail"})",
                  "\\\\.\\Scsi0:", req_raid_config, true, 0, 0, 0},
        FaultCase{"StpReturnCode", "sas", R"({"stp": "return_code"})", "\\\\.\\Scsi1:", req_stp,
                  false, 1, 0, 0},
        FaultCase{"StpFails", "sas", R"({"stp": "fail"})", "\\\\.\\Scsi1:", req_stp, true, 0, 0, 0},
        FaultCase{"IntelNvmFails", "rst", R"({"intel_nvm": "fail"})",
                  "\\\\.\\Scsi0:", req_intel_nvm, true, 0, 0, 0},
        FaultCase{"IntelNvmGarbageOffset", "rst", R"({"intel_nvm": "garbage"})",
                  "\\\\.\\Scsi0:", req_intel_nvm, false, 0, 116, 0xFFFFFFF0},
        FaultCase{"VolumesShort", "rste", R"({"volumes": "short"})", "\\\\.\\Scsi2:", req_volumes,
                  false, 0, 0, 0},
        FaultCase{"VolumeMembersGarbage", "rste", R"({"volume_info": "garbage"})",
                  "\\\\.\\Scsi2:", req_volume_info, false, 0, 128, 0xFFFFFFFF},
        FaultCase{"PassThroughCountGarbage", "rste", R"({"passthrough_count": "garbage"})",
                  "\\\\.\\Scsi2:", req_pt_count, false, 0, 28, 0xFFFFFFFF},
        FaultCase{"RsteNvmeFails", "rste", R"({"nvme": "fail"})", "\\\\.\\Scsi2:", req_rste_nvme,
                  true, 0, 0, 0},
        FaultCase{"RsteDataLengthGarbage", "rste", R"({"nvme": "garbage"})",
                  "\\\\.\\Scsi2:", req_rste_nvme, false, 0, 140, 0xFFFFFFF0}),
    [](const auto& i) { return std::string(i.param.name); });

// Each message is a fragment that must occur in the error text. Most name the place in the file,
// so the loader has to report where the mistake is as well as what it is.
TEST(RaidMachineFile, RefusesWhatItCannotUse) {
    struct Case {
        const char* raid;
        const char* message;
    } cases[] = {
        {R"({"devices": [{"phy": 0}]})", "controllers[0].raid.devices[0].drive: missing"},
        {R"({"devices": [{"drive": "nope"}]})", "no drive \"nope\""},
        {R"({"devices": [{"expander": "edge", "drive": "s"}]})", "an expander has no drive"},
        {R"({"devices": [{"drive": "s", "sas_address": "0x12"}]})", "16 hexadecimal digits"},
        {R"({"sets": [{"members": [3]}]})", "sets[0].members[0]: expected the index"},
        {R"({"faults": {"phy_info": "explode"}})", "faults.phy_info: expected"},
        {R"({"faults": {"nothing": "fail"}})", "unknown request \"nothing\""},
        {R"({"colour": 1})", "unknown field \"colour\""},
    };
    for (const Case& c : cases) {
        // "s" is the one drive declared here, so cases that use it fail for another reason than an
        // unknown drive.
        std::string text = std::string(R"({"drives": [{"kind": "ata", "id": "s"}],
            "controllers": [{"kind": "intel_rst", "raid": )") +
                           c.raid + "}]}";
        // ADD_FAILURE does not stop the test, so the remaining cases still run after one is
        // wrongly accepted.
        try {
            load_machine_text(text);
            ADD_FAILURE() << "accepted " << c.raid;
        } catch (const MachineError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << c.raid << " -> " << e.what();
        }
    }
}

} // namespace

namespace {

// Update threads of different members send their commands through one RST port at
// once, and RSTe members through one RSTe port.
TEST(RaidDriverConcurrent, MembersBehindOnePortAnswerInParallel) {
    load_machine_text(machine());
    // Each thread opens its own handle and sends 50 requests. A mismatch in the serial number
    // would show that an answer reached the wrong caller. Failures are counted and checked later
    // on the main thread.
    auto worker = [](const char* port, std::vector<uint8_t> (*make)(int), int who,
                     std::string expect, size_t at, int* bad) {
        Port p(port);
        for (int i = 0; i < 50; ++i) {
            auto b = make(who);
            if (p.send(b) != 0 || text(b, at, 20) != expect)
                ++*bad;
        }
    };
    // `who` is a path here and a disk id in the next lambda. Neither captures anything, so the
    // unary plus below can turn them into the function pointers that worker takes.
    auto rst_identify = [](int who) { return intel_nvm_identify(static_cast<uint8_t>(who), 0); };
    auto rste_identify = [](int who) {
        return rste_nvme(static_cast<uint32_t>(who), 0x06, 1, 0, 2, std::vector<uint8_t>(4096));
    };
    // One counter per thread, so the increments need no lock.
    int bad[4] = {};
    std::thread t[] = {
        std::thread(worker, "\\\\.\\Scsi0:", +rst_identify, 1, "M0", 164 + 4, &bad[0]),
        std::thread(worker, "\\\\.\\Scsi0:", +rst_identify, 2, "M1", 164 + 4, &bad[1]),
        std::thread(worker, "\\\\.\\Scsi2:", +rste_identify, 11, "E1", 152 + 4, &bad[2]),
        std::thread(worker, "\\\\.\\Scsi2:", +rste_identify, 12, "E2", 152 + 4, &bad[3]),
    };
    // The counters may be read, and the machine replaced, once the last thread has ended.
    for (auto& th : t)
        th.join();
    for (int b : bad)
        EXPECT_EQ(b, 0);
    // An empty machine, so these drives are gone when the next test starts.
    load_machine_text("{}");
}

} // namespace

namespace {

TEST(RaidMachineFile, OnlyAnNvmeControllersDriveLacksANamespace) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {R"({"controllers": [{"kind": "inbox_ahci", "disks": [{"drive": {"kind": "ata", "id": "a"}, "namespace": false}]}]})",
         "controllers[0].disks[0].namespace: only an NVMe controller's drive can lack a namespace"},
        {R"({"controllers": [{"kind": "inbox_nvme", "disks": [{"drive": {"kind": "nvme", "id": "n"}, "namespace": false, "disk_number": 3}]}]})",
         "controllers[0].disks[0].disk_number: a drive without a namespace has no disk number"},
    };
    // The first text puts the field on an AHCI controller; the second also asks for a disk number,
    // which contradicts having no namespace.
    for (const auto& c : cases) {
        try {
            load_machine_text(c.text);
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const MachineError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    load_machine_text(R"({"controllers": [{"kind": "inbox_nvme", "disks": [
        {"drive": {"kind": "nvme", "id": "n"}, "namespace": false},
        {"drive": {"kind": "nvme", "id": "m"}}]}]})");
    // The drive without a namespace takes no disk number; the next one gets 0.
    Port disk("\\\\.\\PhysicalDrive0");
    EXPECT_NE(disk.h, win::INVALID_HANDLE_VALUE);
    // With n skipped, m is the one numbered disk, so number 1 must not exist. Opening it would
    // mean that n had been counted after all.
    Port none("\\\\.\\PhysicalDrive1");
    EXPECT_EQ(none.h, win::INVALID_HANDLE_VALUE);
    load_machine_text("{}");
}

} // namespace

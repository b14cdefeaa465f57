/*
 * Puts one simulated NVMe drive behind a port driver and gives tests two ways to reach it. Rig
 * sends control codes through the driver, with buffers filled by the put functions or by the
 * firmware request builders, while run and download hand commands to a drive directly. Rig's drive
 * starts from the defaults in drive_json, so its model, serial and firmware are known unless a
 * test overrides them. run locks the drive's mutex for each command, so its callers, and those of
 * download, must not already hold it.
 */
#pragma once
// Helpers of the NVMe simulator tests: byte access at explicit offsets (requests and
// expected bytes are laid out here from the published layouts, never from the
// simulator's own structures) and a controller with one NVMe drive.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/drivers/driver.h"
#include "sim/drivers/drivers.h"
#include "sim/drives/image.h"
#include "sim/drives/nvme_drive.h"

namespace nvmetest {

// Copies the value in host byte order, which matches the little-endian layouts on a little-endian
// host. The offset may be unaligned, but the vector must already reach past at + 4, as nothing is
// resized or checked.
inline void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    std::memcpy(&b[at], &v, 4);
}
inline void put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
    std::memcpy(&b[at], &v, 8);
}
inline void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    std::memcpy(&b[at], &v, 2);
}
inline uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, &b[at], 4);
    return v;
}
// Padding is kept, so expected strings must include the trailing spaces of a field.
inline std::string text(const std::vector<uint8_t>& b, size_t at, size_t len) {
    return std::string(reinterpret_cast<const char*>(&b[at]), len);
}

constexpr const char* kModel = "KORVALE KVN-3000 1TB";

inline kvsim::json drive_json(kvsim::json extra = kvsim::json::object()) {
    kvsim::json j = {{"kind", "nvme"},
                     {"id", "n0"},
                     {"model", kModel},
                     {"serial", "SN0001"},
                     {"firmware", "KV010000"}};
    // Assignment replaces a default of the same name and adds anything else: a firmware entry
    // displaces KV010000, while eui64 becomes a new field.
    for (auto& [k, v] : extra.items())
        j[k] = v;
    return j;
}

inline std::vector<uint8_t> image_for(const std::string& model, const std::string& revision,
                                      std::vector<std::string> over = {}, uint32_t payload = 8000) {
    // The image is returned as made, without padding; callers that send it in dwords round it up
    // themselves, as download does.
    kvsim::ImageSpec s;
    s.model = model;
    s.revision = revision;
    s.applies_over = std::move(over);
    s.payload_size = payload;
    return kvsim::make_image(s);
}

// A controller of one kind with one NVMe drive and its driver.
struct Rig {
    kvsim::Controller c;
    std::shared_ptr<kvsim::NvmeDrive> drive;

    explicit Rig(kvsim::json drive_extra = kvsim::json::object(),
                 kvsim::Release release = kvsim::Release::Win10,
                 kvsim::json settings = kvsim::json::object(),
                 const std::string& kind = "inbox_nvme") {
        drive = std::make_shared<kvsim::NvmeDrive>(drive_json(drive_extra));
        c.kind = kind;
        c.settings = settings;
        kvsim::Attachment a;
        a.drive = drive;
        // This is the only disk, at index 0, which is the index disk() names.
        c.disks.push_back(a);
        kvsim::Environment env;
        env.release = release;
        // The driver is made last because it is built from c, which by now has its kind, settings
        // and disk. Any kind other than kv_nvme gets the in-box driver.
        c.driver = kind == "kv_nvme" ? kvsim::make_kv_nvme_port_driver(c, env)
                                     : kvsim::make_inbox_nvme_driver(c, env);
    }
    kvsim::OpenTarget disk() { return {kvsim::OpenTarget::Kind::Disk, &c, 0}; }

    // One DeviceIoControl as the driver sees it; `out` empty: no output buffer.
    uint32_t ioctl(uint32_t code, std::vector<uint8_t>& in, std::vector<uint8_t>* out,
                   uint32_t* returned = nullptr) {
        kvsim::IoRequest r;
        r.code = code;
        r.in = in.data();
        r.in_len = static_cast<uint32_t>(in.size());
        if (out) {
            r.out = out->data();
            r.out_len = static_cast<uint32_t>(out->size());
        }
        uint32_t e = c.driver->ioctl(disk(), r);
        // The count is handed over whether or not the call succeeded, so a test can check it
        // beside an error.
        if (returned)
            *returned = r.returned;
        return e;
    }
    // The same buffer as input and output, as the miniport and protocol requests go.
    uint32_t ioctl_inout(uint32_t code, std::vector<uint8_t>& buf, uint32_t* returned = nullptr) {
        kvsim::IoRequest r;
        r.code = code;
        r.in = buf.data();
        r.out = buf.data();
        // The answer has no more room than the request took, so callers size buf for the larger of
        // the two; an INQUIRY, for example, brings a zeroed data area.
        r.in_len = r.out_len = static_cast<uint32_t>(buf.size());
        uint32_t e = c.driver->ioctl(disk(), r);
        if (returned)
            *returned = r.returned;
        return e;
    }
};

// The "FIRMWARE" miniport request: SRB_IO_CONTROL (28 bytes), the request block
// (24 bytes) and the firmware structure at 52.
inline std::vector<uint8_t> fw_download_request(uint64_t offset, const uint8_t* chunk,
                                                uint32_t len) {
    // 28 + 24 bytes lead to the firmware structure at 52, whose own 24 bytes put the chunk at 76.
    std::vector<uint8_t> b(76 + len, 0);
    put32(b, 0, 28);
    std::memcpy(&b[4], "FIRMWARE", 8);
    put32(b, 12, 30);
    put32(b, 16, 0x1B0780);
    // Each length leaves out what precedes its part. For a 4096-byte chunk b has 4172 bytes, so
    // this field is 4144 and the one at 48 is 4120, the firmware structure with its chunk.
    put32(b, 24, static_cast<uint32_t>(b.size() - 28));
    put32(b, 28, 1);  // Version
    put32(b, 32, 24); // Size
    put32(b, 36, 2);  // download
    put32(b, 40, 1);  // controller
    put32(b, 44, 52);
    put32(b, 48, static_cast<uint32_t>(b.size() - 52));
    put32(b, 52, 1);
    put32(b, 56, 24);
    put64(b, 60, offset);
    put64(b, 68, len);
    std::memcpy(&b[76], chunk, len);
    return b;
}

// Has the same header and request block as the download, but a 12-byte firmware structure and no
// data: 52 + 12 = 64 bytes. The slot is the first byte after that structure's version and size.
inline std::vector<uint8_t> fw_activate_request(uint8_t slot, uint32_t flags = 1) {
    std::vector<uint8_t> b(64, 0);
    put32(b, 0, 28);
    std::memcpy(&b[4], "FIRMWARE", 8);
    put32(b, 12, 30);
    put32(b, 16, 0x1B0780);
    put32(b, 24, 64 - 28);
    put32(b, 28, 1);
    put32(b, 32, 24);
    put32(b, 36, 3); // activate
    put32(b, 40, flags);
    put32(b, 44, 52);
    put32(b, 48, 64 - 52);
    put32(b, 52, 1);
    put32(b, 56, 12);
    b[60] = slot;
    return b;
}

constexpr uint32_t IOCTL_STORAGE_QUERY_PROPERTY = 0x2D1400;
constexpr uint32_t IOCTL_STORAGE_PROTOCOL_COMMAND = 0x2DD3C0;
constexpr uint32_t IOCTL_STORAGE_SET_TEMPERATURE_THRESHOLD = 0x2DD200;
constexpr uint32_t IOCTL_SCSI_MINIPORT = 0x4D008;
constexpr uint32_t IOCTL_SCSI_PASS_THROUGH = 0x4D004;

// NVMe commands straight to a drive.
inline kvsim::NvmeCompletion run(kvsim::NvmeDrive& d, uint8_t opcode, uint32_t cdw10,
                                 uint32_t cdw11 = 0, uint8_t* data = nullptr, uint32_t len = 0,
                                 uint32_t nsid = 0) {
    kvsim::NvmeCommand c;
    c.opcode = opcode;
    c.nsid = nsid;
    c.cdw10 = cdw10;
    c.cdw11 = cdw11;
    c.data = data;
    c.data_len = len;
    std::lock_guard<std::mutex> g(d.mutex);
    return d.execute(c);
}

// Firmware Image Download of `img` in chunks of `chunk` bytes, in order.
inline void download(kvsim::NvmeDrive& d, std::vector<uint8_t> img, uint32_t chunk = 4096) {
    // The command counts in dwords, so the image is padded to a multiple of 4. img is a copy, and
    // the caller's image keeps its size.
    while (img.size() % 4)
        img.push_back(0);
    for (size_t p = 0; p < img.size(); p += chunk) {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(chunk, img.size() - p));
        // The first value is the dword count minus one and the second the offset in dwords: for
        // the second 4096-byte chunk, 1023 and 1024. chunk must be a nonzero multiple of 4, or
        // offsets would be rounded down or the loop never advance. Completions are dropped, so a
        // test that cares must look at the drive's state.
        run(d, 0x11, n / 4 - 1, static_cast<uint32_t>(p / 4), img.data() + p, n);
    }
}

inline uint16_t status_of(const kvsim::NvmeCompletion& c) {
    // Status code type goes in the high byte and status code in the low one, so type 1 with code 6
    // gives 0x0106.
    return static_cast<uint16_t>(c.sct << 8 | c.sc);
}

} // namespace nvmetest

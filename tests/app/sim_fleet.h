#pragma once
// A simulated machine scanned as a run scans it, update records over its devices, and
// what its drivers were asked to do with firmware, decoded from the requests they
// received at the published offsets.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/run_state.h"
#include "app/update_config.h"
#include "app/update_record.h"
#include "scan/yextscan.h"
#include "sim/layouts/scsi.h"
#include "sim/machine/sim.h"
#include "win/win.h"
#include "yadl/yadl_dev.h"
#include "yadl/yadl_environment.h"

namespace fleet {

// One firmware request a driver received: "download" with the subcommand or mode and
// the byte offset, "activate" (ATA 0Fh, WRITE BUFFER 0Fh, the firmware activate
// requests), or "commit" with its action. `failed` when DeviceIoControl failed.
struct event {
    std::string what;
    uint32_t mode = 0; // ATA subcommand, WRITE BUFFER mode, NVMe commit action
    uint64_t offset = 0;
    bool operator==(const event&) const = default;
};

inline uint32_t le32(const std::vector<uint8_t>& v, size_t at) {
    if (at + 4 > v.size())
        return 0;
    return uint32_t{v[at]} | uint32_t{v[at + 1]} << 8 | uint32_t{v[at + 2]} << 16 |
           uint32_t{v[at + 3]} << 24;
}

inline uint64_t le64(const std::vector<uint8_t>& v, size_t at) {
    return uint64_t{le32(v, at)} | uint64_t{le32(v, at + 4)} << 32;
}

inline uint8_t byte(const std::vector<uint8_t>& v, size_t at) {
    return at < v.size() ? v[at] : 0;
}

constexpr uint8_t ATA_DOWNLOAD_MICROCODE = 0x92;
constexpr uint8_t NVME_FW_COMMIT = 0x10;
constexpr uint8_t NVME_FW_DOWNLOAD = 0x11;

// An ATA command by its task file: DOWNLOAD MICROCODE with subcommand and block offset.
inline void ata_event(std::vector<event>& out, uint8_t command, uint8_t feature, uint8_t lba_mid,
                      uint8_t lba_high) {
    if (command != ATA_DOWNLOAD_MICROCODE)
        return;
    if (feature == 0x0F)
        out.push_back({"activate", 0x0F, 0});
    else
        out.push_back({"download", feature, (uint64_t{lba_high} << 8 | lba_mid) * 512});
}

inline void decode(const kvsim::Driver::Received& r, std::vector<event>& out) {
    const std::vector<uint8_t>& in = r.in;
    switch (r.code) {
    case win::IOCTL_STORAGE_PROTOCOL_COMMAND: {
        // STORAGE_PROTOCOL_COMMAND: the 64-byte NVMe command at 80, CDW10 at 80 + 40.
        const uint8_t opcode = byte(in, 80);
        if (opcode == NVME_FW_DOWNLOAD)
            out.push_back({"download", 0, uint64_t{le32(in, 124)} * 4});
        else if (opcode == NVME_FW_COMMIT)
            out.push_back({"commit", (le32(in, 120) >> 3) & 7, 0});
        break;
    }
    case win::IOCTL_SCSI_MINIPORT: {
        // SRB_IO_CONTROL (28 bytes), then for "FIRMWARE" the request block (function at
        // +8), for "IntelFw " four address bytes and then the block.
        const std::string signature(in.begin() + 4, in.begin() + std::min<size_t>(12, in.size()));
        uint32_t function = 0;
        size_t block = 0;
        if (signature == "FIRMWARE")
            block = 28;
        else if (signature == "IntelFw ")
            block = 32;
        else
            break;
        function = le32(in, block + 8);
        const uint32_t data = le32(in, block + 16);
        if (function == 2)
            out.push_back({"download", 0, le64(in, data + 8)});
        else if (function == 3)
            out.push_back({"activate", 0, 0});
        break;
    }
    case win::IOCTL_STORAGE_FIRMWARE_DOWNLOAD:
        // STORAGE_HW_FIRMWARE_DOWNLOAD: Version, Size, Flags, Slot + 3, Offset at 16.
        out.push_back({"download", 0, le64(in, 16)});
        break;
    case win::IOCTL_STORAGE_FIRMWARE_ACTIVATE:
        out.push_back({"activate", 0, 0});
        break;
    case win::IOCTL_ATA_PASS_THROUGH:
        // ATA_PASS_THROUGH_EX (32-bit): CurrentTaskFile at 32.
        ata_event(out, byte(in, 38), byte(in, 32), byte(in, 35), byte(in, 36));
        break;
    case win::IOCTL_SCSI_PASS_THROUGH: {
        const size_t cdb = offsetof(kvsim::layout::SCSI_PASS_THROUGH, Cdb);
        const uint8_t op = byte(in, cdb);
        if (op == 0x3B) { // WRITE BUFFER: mode, buffer id, 24-bit offset
            const uint8_t mode = byte(in, cdb + 1) & 0x1F;
            const uint64_t offset = uint64_t{byte(in, cdb + 3)} << 16 |
                                    uint64_t{byte(in, cdb + 4)} << 8 | byte(in, cdb + 5);
            if (mode == 0x0F)
                out.push_back({"activate", 0x0F, 0});
            else
                out.push_back({"download", mode, offset});
        } else if (op == 0x85) { // ATA PASS-THROUGH (16)
            ata_event(out, byte(in, cdb + 14), byte(in, cdb + 4), byte(in, cdb + 10),
                      byte(in, cdb + 12));
        } else if (op == 0xA1) { // ATA PASS-THROUGH (12)
            ata_event(out, byte(in, cdb + 9), byte(in, cdb + 3), byte(in, cdb + 6),
                      byte(in, cdb + 7));
        }
        break;
    }
    default:
        break;
    }
}

// Every firmware request of every driver of the machine, in each driver's order.
inline std::vector<event> firmware_events() {
    std::vector<event> out;
    for (kvsim::Controller* c : kvsim::controllers())
        for (const auto& r : c->driver->requests())
            decode(r, out);
    return out;
}

inline size_t count(const std::vector<event>& events, const std::string& what) {
    size_t n = 0;
    for (const event& e : events)
        n += e.what == what;
    return n;
}

inline void clear_requests() {
    for (kvsim::Controller* c : kvsim::controllers())
        c->driver->clear_requests();
}

inline std::string machine(const std::string& release, const std::string& controller,
                           const std::string& drive, const std::string& settings = "{}") {
    return R"({"release": ")" + release + R"(", "controllers": [{"kind": ")" + controller +
           R"(", "settings": )" + settings + R"(, "disks": [{"drive": )" + drive +
           R"(, "disk_number": 0}]}]})";
}

// The scanned devices of a machine, released with it.
class scanned {
  public:
    explicit scanned(const std::string& machine_text, bool eliminate = true) {
        kvsim::load_machine_text(machine_text);
        yadl_environment_reset_for_tests();
        list = std::make_unique<yextscan_device_list>();
        yextscan_scan(list.get(), 1);
        if (eliminate)
            yextscan_eliminate_extra_device_nodes(list.get());
        clear_requests();
    }
    ~scanned() {
        for (uint32_t i = 0; i < list->count; ++i)
            yadl_dev_cleanup(&list->devices[i]);
        kvsim::load_machine_text("{}");
        yadl_environment_reset_for_tests();
    }
    scanned(const scanned&) = delete;
    scanned& operator=(const scanned&) = delete;
    yadl_dev* device(uint32_t i = 0) { return &list->devices[i]; }
    uint32_t count() const { return list->count; }

    std::unique_ptr<yextscan_device_list> list;
};

// A record over one device, as the run sets it up; the strategy's targets are set by
// the test.
inline update_record record_for(yadl_dev* dev, update_config* config, update_options* options) {
    update_record r{};
    r.device = dev;
    r.configuration = config;
    r.options = options;
    std::snprintf(r.display_name, sizeof r.display_name, "%s", dev->name);
    return r;
}

// The revision the drive runs now.
inline std::string revision_of(const char* id) {
    kvsim::Drive* d = kvsim::find_drive(id);
    std::lock_guard<std::mutex> g(d->mutex);
    return d->identity().revision;
}

inline void power_cycle(const char* id) {
    kvsim::Drive* d = kvsim::find_drive(id);
    std::lock_guard<std::mutex> g(d->mutex);
    d->power_cycle();
}

template <class T> T& drive(const char* id) {
    return *dynamic_cast<T*>(kvsim::find_drive(id));
}

} // namespace fleet

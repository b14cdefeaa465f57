// An Intel RSTe port: its volumes with their members, its pass-through and spare
// disks, each drive read through the tool's RSTe NVMe pass-through by its disk id. The
// requests carry the header the tool's discovery builds for them.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kvcapture/capture_model.h"
#include "yadl/windows/rste_layout.h"
#include "yadl/windows/yadl_windows_enumerate_raid.h"

namespace kvcapture {

namespace {

struct RsteWalk {
    Capture& cap;
    win::HANDLE h;
    const char* path;
    uint32_t port;
    Raid* raid;

    // The device of disk `disk_id`: one already read, or read now. -1 when there is none.
    int64_t device(uint32_t disk_id, const std::string& what) {
        if (disk_id == 0) {
            cap.unseen.push_back(what +
                                 ": disk id 0, which the driver never answers; not captured");
            return -1;
        }
        for (size_t i = 0; i < raid->devices.size(); ++i)
            if (raid->devices[i].disk_id == disk_id)
                return static_cast<int64_t>(i);
        if (!cap.raid_room())
            return -1;
        yadl_dev dev;
        std::memset(&dev, 0, sizeof dev);
        dev.scsi_addr.PortNumber = 0xFF;
        dev.rste.disk_number = 0xFFFFFFFFu;
        dev.iface = WINDOWS_NVME_INTEL_RSTE;
        dev.conn.type = CONN_RSTE;
        dev.rste.disk_id = disk_id;
        dev.handle = win::INVALID_HANDLE_VALUE;
        dev.rst_handle = win::INVALID_HANDLE_VALUE;
        std::snprintf(dev.handle_path, sizeof dev.handle_path, "%s", path);
        std::snprintf(dev.name, sizeof dev.name, "rste%u.%u", static_cast<unsigned>(port),
                      static_cast<unsigned>(disk_id));
        RaidDevice d;
        d.disk_id = disk_id;
        d.drive_id = cap.raid_drive(&dev, what);
        if (d.drive_id.empty())
            return -1;
        raid->devices.push_back(d);
        return static_cast<int64_t>(raid->devices.size() - 1);
    }

    // The entries of a member, pass-through or spare list, as device indexes.
    std::vector<size_t> entries(const win_request& r, uint32_t at, uint32_t n,
                                const std::string& what) {
        std::vector<size_t> out;
        for (uint32_t k = 0; k < n; ++k) {
            const int64_t i = device(r.get32(at + k * RSTE_ENTRY_SIZE + RSTE_ENTRY_DISK_ID),
                                     what + " entry " + std::to_string(k));
            if (i >= 0 && std::find(out.begin(), out.end(), size_t(i)) == out.end())
                out.push_back(static_cast<size_t>(i));
        }
        return out;
    }

    // Volume `v` (from 1): its name and RAID type, then its members.
    void volume(uint32_t v) {
        const std::string what =
            std::string("Intel RSTe volume ") + std::to_string(v) + " of " + path;
        win_request info(RSTE_INFO_SIZE);
        intel_rste_populate_srb(info, RSTE_GET_RAID_INFORMATION, RSTE_INFO_SIZE, 0);
        info.put32(RSTE_INFO_VOLUME, v);
        if (!info.ok() || !port_request(h, info)) {
            cap.unseen.push_back(what + " unreadable");
            return;
        }
        RaidSet s;
        s.name = field(info.data() + RSTE_INFO_MODEL, 40);
        unsigned type = 0;
        if (std::sscanf(field(info.data() + RSTE_INFO_RAID_TYPE, 8).c_str(), "RAID%u", &type) == 1)
            s.raid_type = static_cast<int>(type);
        const uint32_t m = std::min(info.get32(RSTE_INFO_MEMBERS), RSTE_MAX_DISKS);
        const uint32_t size = m * RSTE_ENTRY_SIZE + 144;
        win_request cfg(size);
        intel_rste_populate_srb(cfg, RSTE_GET_RAID_CONFIG, size, 0);
        cfg.put32(RSTE_CONFIG_VOLUME, v);
        cfg.put32(RSTE_CONFIG_RETURN_LEN, m * RSTE_ENTRY_SIZE + 108);
        if (!cfg.ok() || !port_request(h, cfg)) {
            cap.unseen.push_back(what + ": members unreadable");
            return;
        }
        s.members = entries(cfg, RSTE_CONFIG_ENTRIES, m, what);
        raid->sets.push_back(s);
    }

    void volumes() {
        uint32_t count = 0;
        if (!rste_count(h, RSTE_GET_NUM_RAID_VOLUMES, &count))
            cap.unseen.push_back(std::string("Intel RSTe volume count of ") + path + " unreadable");
        for (uint32_t v = 1; v <= std::min(count, RSTE_MAX_VOLUMES); ++v)
            volume(v);
    }

    // The pass-through or spare disk list (`code`), of room for `n` entries.
    void disk_list(uint32_t code, uint32_t n) {
        const bool spare = code == RSTE_GET_SPARE_DISKS;
        const std::string what = std::string(spare ? "Intel RSTe spare disk list of "
                                                   : "Intel RSTe pass-through disk list of ") +
                                 path;
        const uint32_t size = n * RSTE_ENTRY_SIZE + 140;
        win_request r(size);
        intel_rste_populate_srb(r, code, size, 0);
        r.put32(RSTE_LIST_RETURN_LEN, n * RSTE_ENTRY_SIZE + 108);
        if (!r.ok() || !port_request(h, r)) {
            cap.unseen.push_back(what + " unreadable");
            return;
        }
        // The count covers both lists, so a list shorter than it ends in zeroed entries:
        // an entry without disk id and serial. One with a serial is a disk the driver
        // lists but never answers.
        uint32_t listed = 0;
        while (
            listed < n &&
            (r.get32(RSTE_LIST_ENTRIES + listed * RSTE_ENTRY_SIZE + RSTE_ENTRY_DISK_ID) != 0 ||
             !field(r.data() + RSTE_LIST_ENTRIES + listed * RSTE_ENTRY_SIZE + RSTE_ENTRY_SERIAL, 40)
                  .empty()))
            ++listed;
        (spare ? raid->spares : raid->passthrough) = entries(r, RSTE_LIST_ENTRIES, listed, what);
    }

    void disk_lists() {
        uint32_t disks = 0;
        if (!rste_count(h, RSTE_GET_NUM_DISKS, &disks)) {
            cap.unseen.push_back(std::string("Intel RSTe disk count of ") + path + " unreadable");
            return;
        }
        // The driver counts pass-through and spare disks with one request.
        const uint32_t n = std::min(disks, RSTE_MAX_DISKS);
        for (uint32_t code : {RSTE_GET_PASSTHROUGH_DISKS, RSTE_GET_SPARE_DISKS})
            disk_list(code, n);
    }
};

} // namespace

void capture_rste_port(Capture& cap, win::HANDLE h, const char* path, uint32_t port, Raid* raid) {
    RsteWalk walk{cap, h, path, port, raid};
    walk.volumes();
    walk.disk_lists();
}

} // namespace kvcapture

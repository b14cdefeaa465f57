// A CSMI port: the phys and what is attached to them, then the RAID sets and their
// drives, each drive read through the tool's own transports (STP pass-through; on
// Intel RST also its NVMe pass-through at the address the SAS address carries). The
// requests are the tool's discovery's own: its phy information, its CSMI header and
// its miniport call.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kvcapture/capture_model.h"
#include "yadl/windows/csmi_layout.h"
#include "yadl/windows/yadl_windows_enumerate.h"
#include "yadl/windows/yadl_windows_enumerate_raid.h"

namespace kvcapture {

namespace {

// SAS edge and fanout expanders, as the phy information types them.
constexpr uint8_t kEdgeExpander = 0x20, kFanoutExpander = 0x30;

struct CsmiWalk {
    Capture& cap;
    win::HANDLE h;
    const char* path;
    uint32_t port;
    bool intel; // Intel RST: a drive's SAS address carries its path, target and lun
    Raid* raid;

    // A record for the drive at this SAS address on this port. Intel's drivers build a
    // drive's SAS address from where it sits (path, target and lun in bytes 2 to 4),
    // which their own requests name it by.
    yadl_dev record(const uint8_t* sas, uint8_t phy, uint8_t port_id) const {
        yadl_dev dev;
        std::memset(&dev, 0, sizeof dev);
        dev.scsi_addr.PortNumber = static_cast<uint8_t>(port);
        dev.rste.disk_number = 0xFFFFFFFFu;
        dev.conn.type = CONN_CSMI;
        std::snprintf(dev.handle_path, sizeof dev.handle_path, "%s", path);
        std::snprintf(dev.rst_path, sizeof dev.rst_path, "%s", path);
        std::snprintf(dev.name, sizeof dev.name, "csmi%u.%u.%u.%s", static_cast<unsigned>(port),
                      port_id, phy, sas_text(sas).c_str() + 2);
        dev.handle = win::INVALID_HANDLE_VALUE;
        dev.rst_handle = win::INVALID_HANDLE_VALUE;
        if (intel) {
            dev.scsi_addr.PathId = sas[2];
            dev.scsi_addr.TargetId = sas[3];
            dev.scsi_addr.Lun = sas[4];
            dev.rst_handle = yadl_windows_open_shared(path);
        }
        dev.csmi.phy_id = phy;
        dev.csmi.port_id = port_id;
        std::memcpy(dev.csmi.sas_addr, sas, 8);
        return dev;
    }

    // On Intel RST, the path, target and lun the SAS address carries.
    void fill_address(RaidDevice& d) {
        if (!intel)
            return;
        for (const RaidDevice& o : raid->devices)
            if (o.has_address && o.path == d.sas[2] && o.target == d.sas[3] && o.lun == d.sas[4]) {
                // Two drives cannot sit at one place: this address is no Intel one.
                cap.unseen.push_back(std::string("the path of RAID drive ") + sas_text(d.sas) +
                                     " of " + path + ", which its SAS address does not tell");
                return;
            }
        d.has_address = true;
        d.path = d.sas[2];
        d.target = d.sas[3];
        d.lun = d.sas[4];
    }

    // Phy entry `i` of the phy information: an end device read, an expander, or
    // nothing the file describes.
    void phy(const win_request& info, uint32_t i) {
        const uint32_t e = CSMI_PHY_ENTRIES + i * CSMI_PHY_ENTRY_SIZE;
        RaidDevice d;
        d.phy = info.get8(e + CSMI_PHY_IDENTIFY + CSMI_ID_PHY_ID);
        d.port = info.get8(e + CSMI_PHY_PORT_ID);
        info.copy_out(d.sas, sizeof d.sas, e + CSMI_PHY_ATTACHED + CSMI_ID_SAS_ADDRESS, 8);
        d.has_sas = true;
        const uint8_t type = info.get8(e + CSMI_PHY_ATTACHED + CSMI_ID_DEVICE_TYPE);
        const std::string what = std::string("phy ") + std::to_string(d.phy) + " of " + path;
        if (type == kEdgeExpander || type == kFanoutExpander) {
            d.expander = type == kEdgeExpander ? "edge" : "fanout";
        } else if (type == CSMI_SAS_END_DEVICE) {
            if (!cap.raid_room())
                return;
            yadl_dev dev = record(d.sas, d.phy, d.port);
            d.drive_id = cap.raid_drive(&dev, what);
            if (d.drive_id.empty())
                return;
            fill_address(d);
        } else {
            if (type != 0)
                cap.unseen.push_back(what + ": attached device type " + std::to_string(type) +
                                     " not captured");
            return;
        }
        raid->devices.push_back(d);
    }

    void phys() {
        win_request info;
        if (csmi_get_phy_info(h, &info) != 0) {
            cap.unseen.push_back(std::string("CSMI phy information of ") + path + " unreadable");
            return;
        }
        const uint32_t n = std::min<uint32_t>(info.get8(CSMI_PHY_COUNT), CSMI_MAX_PHYS);
        for (uint32_t i = 0; i < n; ++i)
            phy(info, i);
    }

    // The device a RAID set's drive entry names: the one whose address it matches (a
    // drive on a phy in the first three bytes, as discovery matches them), or a drive
    // on no phy read now. -1 when no command reached it.
    int64_t member(const uint8_t* sas) {
        size_t index = raid->devices.size();
        for (size_t i = 0; i < raid->devices.size(); ++i)
            if (raid->devices[i].expander.empty() &&
                std::memcmp(raid->devices[i].sas, sas, raid->devices[i].on_phy ? 3 : 8) == 0)
                index = i;
        if (index < raid->devices.size())
            return static_cast<int64_t>(index);
        if (!cap.raid_room())
            return -1;
        RaidDevice d;
        d.on_phy = false;
        std::memcpy(d.sas, sas, 8);
        d.has_sas = true;
        yadl_dev dev = record(sas, 0, sas[2]);
        d.drive_id =
            cap.raid_drive(&dev, std::string("RAID drive ") + sas_text(sas) + " of " + path);
        if (d.drive_id.empty())
            return -1;
        fill_address(d);
        raid->devices.push_back(d);
        return static_cast<int64_t>(index);
    }

    // RAID set `set` through the request buffer `cfg` (room for `room` drives).
    void set(win_request& cfg, uint32_t set, uint32_t room) {
        std::memset(cfg.data(), 0, cfg.size());
        csmi_fill_header(cfg, "CSMIARY\0", CC_CSMI_SAS_GET_RAID_CONFIG);
        cfg.put32(CSMI_CFG_INDEX, set);
        if (!port_request(h, cfg)) {
            cap.unseen.push_back(std::string("CSMI RAID set ") + std::to_string(set) + " of " +
                                 path + " unreadable");
            return;
        }
        RaidSet s;
        s.raid_type = cfg.get8(CSMI_CFG_RAID_TYPE);
        const uint32_t count = std::min<uint32_t>(cfg.get8(CSMI_CFG_DRIVE_COUNT), room);
        for (uint32_t k = 0; k < count; ++k) {
            uint8_t sas[8] = {};
            cfg.copy_out(sas, sizeof sas,
                         CSMI_CFG_DRIVES + k * CSMI_DRIVE_SIZE + CSMI_DRIVE_SAS_ADDRESS,
                         sizeof sas);
            const int64_t index = member(sas);
            if (index >= 0)
                s.members.push_back(static_cast<size_t>(index));
        }
        raid->sets.push_back(s);
    }

    // The RAID information's set count and drives per set, then each set.
    void sets() {
        win_request ri(CSMI_RAID_INFO_SIZE);
        if (!ri.ok())
            return;
        csmi_fill_header(ri, "CSMIARY\0", CC_CSMI_SAS_GET_RAID_INFO);
        if (!port_request(h, ri)) {
            cap.unseen.push_back(std::string("CSMI RAID information of ") + path + " unreadable");
            return;
        }
        const uint32_t max_drives = ri.get32(CSMI_RAID_INFO_MAX_DRIVES);
        const uint32_t count = std::min(ri.get32(CSMI_RAID_INFO_NUM_SETS), CSMI_MAX_RAID_SETS);
        raid->max_drives_per_set = max_drives;
        const uint32_t room = std::min(max_drives, CSMI_MAX_DRIVES_PER_SET);
        win_request cfg(uint64_t{room} * CSMI_DRIVE_SIZE + CSMI_RAID_CONFIG_FIXED);
        if (!cfg.ok())
            return;
        for (uint32_t k = 0; k < count && room > 0; ++k)
            set(cfg, k, room);
    }
};

} // namespace

void capture_csmi_port(Capture& cap, win::HANDLE h, const char* path, uint32_t port, bool intel,
                       Raid* raid) {
    CsmiWalk walk{cap, h, path, port, intel, raid};
    walk.phys();
    walk.sets();
}

} // namespace kvcapture

// Phase 3, the RAID ports: each SCSI port \\.\ScsiN: whose driver answers CSMI or
// "NvmeRAID", on the controller it belongs to, walked by its driver's kind. A port no
// disk tied to a controller is matched to a controller node whose own storage port
// answers the same, in the order the system lists them.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kvcapture/capture_model.h"
#include "win/win.h"
#include "yadl/windows/csmi_layout.h"
#include "yadl/windows/rste_layout.h"
#include "yadl/windows/win_fw_common.h"
#include "yadl/windows/yadl_windows_enumerate.h"
#include "yadl/windows/yadl_windows_enumerate_disk.h"
#include "yadl/windows/yadl_windows_enumerate_raid.h"

namespace kvcapture {

namespace {

// The SCSI ports the tool's RAID passes open.
constexpr uint32_t kScsiPorts = 16;

// CSMI driver information: whether the port's driver speaks CSMI.
bool csmi_answers(win::HANDLE h) {
    win_request r(CSMI_DRIVER_INFO_SIZE);
    if (!r.ok())
        return false;
    csmi_fill_header(r, "CSMIALL\0", CC_CSMI_SAS_GET_DRIVER_INFO);
    return port_request(h, r);
}

// What a RAID port's driver answers about itself and what sits behind it (CSMI driver
// and phy information, or the RSTe volume and disk counts), to tell which controller's
// own storage port reaches the same driver. Empty when it answers none of it.
std::string raid_answers(win::HANDLE h, bool csmi) {
    std::string out;
    if (csmi) {
        win_request r(CSMI_DRIVER_INFO_SIZE);
        win_request phys;
        if (!r.ok())
            return out;
        csmi_fill_header(r, "CSMIALL\0", CC_CSMI_SAS_GET_DRIVER_INFO);
        if (!port_request(h, r))
            return out;
        out.assign(reinterpret_cast<const char*>(r.data()) + SRB_SIZE, r.size() - SRB_SIZE);
        if (csmi_get_phy_info(h, &phys) == 0)
            out.append(reinterpret_cast<const char*>(phys.data()) + SRB_SIZE,
                       phys.size() - SRB_SIZE);
        return out;
    }
    uint32_t volumes = 0, disks = 0;
    if (!rste_count(h, RSTE_GET_NUM_RAID_VOLUMES, &volumes))
        return out;
    const bool counted = rste_count(h, RSTE_GET_NUM_DISKS, &disks);
    return "volumes " + std::to_string(volumes) + " disks " +
           (counted ? std::to_string(disks) : std::string("?"));
}

// No request tells a port's number on its controller's own handle: the controller is
// the first (in the order the system lists them) whose own storage port gets the same
// answers. Twin controllers with the same drives would be told apart by that order
// only. controllers.end() when none does.
std::vector<Controller>::iterator match_port(Capture& cap, win::HANDLE h, uint32_t port, bool csmi,
                                             bool rste) {
    std::vector<Controller>& controllers = cap.controllers;
    const std::string answers = raid_answers(h, csmi);
    std::vector<const Node*> candidates;
    for (const auto& [id, n] : cap.nodes)
        if (cap.port_interfaces.count(id) &&
            std::none_of(controllers.begin(), controllers.end(),
                         [&](const Controller& x) { return x.id == id; }))
            candidates.push_back(&n);
    std::sort(candidates.begin(), candidates.end(),
              [](const Node* a, const Node* b) { return a->order < b->order; });
    for (const Node* n : candidates) {
        const uint32_t driver =
            yadl_windows_recognize_driver(n->has_driver ? n->driver_desc.c_str() : "");
        if (rste && driver != INTEL_RSTE)
            continue;
        win::HANDLE own = yadl_windows_open_shared(cap.port_interfaces.at(n->id).c_str());
        const bool same = yadl_windows_handle_valid(own) && raid_answers(own, csmi) == answers;
        if (yadl_windows_handle_valid(own))
            win::CloseHandle(own);
        if (!same)
            continue;
        auto c = cap.controller_of(n->id, driver, "");
        c->port = port;
        return c;
    }
    return controllers.end();
}

// One port whose driver answers CSMI (`csmi`) or "NvmeRAID": its controller's raid
// section.
void capture_raid_port(Capture& cap, win::HANDLE h, const char* path, uint32_t port, bool csmi,
                       bool rste) {
    std::vector<Controller>& controllers = cap.controllers;
    auto c = std::find_if(controllers.begin(), controllers.end(),
                          [&](const Controller& x) { return x.port == port; });
    if (c == controllers.end())
        c = match_port(cap, h, port, csmi, rste);
    if (c == controllers.end()) {
        cap.unseen.push_back(std::string("RAID port ") + path +
                             ": its controller could not be told; not captured");
        return;
    }
    const size_t at = static_cast<size_t>(c - controllers.begin());
    Raid raid;
    cap.raid_skipped = 0;
    if (csmi)
        capture_csmi_port(cap, h, path, port, controllers[at].driver == INTEL_RST, &raid);
    else
        capture_rste_port(cap, h, path, port, &raid);
    if (cap.raid_skipped != 0)
        cap.unseen.push_back(std::string("RAID port ") + path + ": " +
                             std::to_string(cap.raid_skipped) + " drive entries beyond the " +
                             std::to_string(kMaxRaidDrives) +
                             " drives a capture reads behind RAID ports (kvupdate's scan keeps "
                             "no more devices); not captured");
    Controller& ctl = controllers[at];
    ctl.has_raid = true;
    ctl.raid = raid;
    if (csmi && ctl.driver != INTEL_RST)
        ctl.kind = "csmi_sas";
    if (rste)
        ctl.kind = "intel_rste";
}

} // namespace

bool port_request(win::HANDLE h, win_request& r) {
    return yadl_windows_miniport(h, r) && win_srb_return_code(r) == 0;
}

bool rste_count(win::HANDLE h, uint32_t code, uint32_t* count) {
    win_request r(RSTE_COUNT_SIZE);
    if (!r.ok())
        return false;
    intel_rste_populate_srb(r, code, RSTE_COUNT_SIZE, 0);
    if (!port_request(h, r))
        return false;
    *count = r.get32(RSTE_COUNT);
    return true;
}

bool Capture::raid_room() {
    if (raid_reads < kMaxRaidDrives) {
        ++raid_reads;
        return true;
    }
    ++raid_skipped;
    return false;
}

std::string Capture::raid_drive(yadl_dev* dev, const std::string& what) {
    error_record err{};
    std::string id;
    // RSTe records take their interface from discovery, so a drive the probe passes may
    // still answer nothing.
    if (yadl_dev_probe(&err, dev) == 0)
        id = drive(dev, true);
    if (id.empty())
        unseen.push_back(what + ": no command of the tool reached its drive; not captured");
    if (yadl_windows_handle_valid(dev->rst_handle))
        win::CloseHandle(dev->rst_handle);
    dev->rst_handle = win::INVALID_HANDLE_VALUE;
    yadl_dev_cleanup(dev);
    return id;
}

void capture_raid_ports(Capture& cap) {
    for (uint32_t port = 0; port < kScsiPorts; ++port) {
        char path[32];
        std::snprintf(path, sizeof path, "\\\\.\\Scsi%u:", static_cast<unsigned>(port));
        win::HANDLE h = yadl_windows_open_shared(path);
        if (!yadl_windows_handle_valid(h))
            continue;
        uint32_t volumes = 0;
        const bool csmi = csmi_answers(h);
        const bool rste = !csmi && rste_count(h, RSTE_GET_NUM_RAID_VOLUMES, &volumes);
        if (csmi || rste)
            capture_raid_port(cap, h, path, port, csmi, rste);
        win::CloseHandle(h);
    }
}

} // namespace kvcapture

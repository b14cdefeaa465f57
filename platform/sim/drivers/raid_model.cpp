/*
 * Turns a controller's "raid" JSON object into a RaidModel and answers lookups on the result.
 * parse_raid reads the devices first, because the sets, the pass-through list and the spare list
 * hold indexes into them, which device_list checks against their number. A bad field stops the
 * parse with an error that names its place. The lookups walk the devices in file order and pass
 * over those without a drive.
 */
#include "sim/drivers/raid_model.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace kvsim {
namespace {

// The requests a fault can be set for: the CSMI requests, Intel RST's NVMe
// pass-through, and the Intel RSTe requests.
const char* const kRequests[] = {
    "driver_info",      "phy_info",   "raid_info",   "raid_config",   "stp",
    "intel_nvm",        "volumes",    "volume_info", "volume_config", "passthrough_count",
    "passthrough_list", "spare_list", "nvme",
};

struct FaultName {
    const char* name;
    RaidFault fault;
};
const FaultName kFaultNames[] = {
    {"fail", RaidFault::Fail},       {"return_code", RaidFault::ReturnCode},
    {"garbage", RaidFault::Garbage}, {"short", RaidFault::Short},
    {"flood", RaidFault::Flood},
};

// A SAS address written as 16 hexadecimal digits ("0x5001...", or without the prefix),
// first byte first as the driver reports it.
std::array<uint8_t, 8> sas_address(JsonFields& f, const char* k) {
    std::string s = f.text(k, "");
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        s = s.substr(2);
    // The prefix is gone by now, so both spellings meet the same length check. It also protects
    // the copy below: 16 digits make the 8 bytes that `out` holds.
    if (s.size() != 16)
        f.fail(k, "expected 16 hexadecimal digits such as \"0x500a0b0c00000001\"");
    std::vector<uint8_t> bytes = f.parse_hex(k, s);
    std::array<uint8_t, 8> out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// Reads a list of device indexes and keeps the file's order; a missing field gives an empty list.
// With three devices, [2, 0] comes back as it is, while [3] is out of range and [0, 0] names a
// device twice, and both are errors.
std::vector<size_t> device_list(JsonFields& f, const char* k, size_t devices) {
    std::vector<size_t> out;
    const json* list = f.list(k, "device indexes");
    if (!list)
        return out;
    const FieldPath w = f.where().at(k);
    std::set<size_t> seen;
    for (size_t i = 0; i < list->size(); ++i) {
        const json& v = (*list)[i];
        if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<uint64_t>() >= devices)
            w.at(i).fail("expected the index of a device in raid.devices");
        if (!seen.insert(v.get<size_t>()).second)
            w.at(i).fail("device " + std::to_string(v.get<size_t>()) + " is listed twice");
        out.push_back(v.get<size_t>());
    }
    return out;
}

} // namespace

// Blanks the whole field and then lays the text over it, without a terminating zero. With width 8,
// "1.0" is followed by five blanks and a ten-character text loses its last two. `dst` must have
// `width` bytes.
void put_text(uint8_t* dst, size_t width, const std::string& s) {
    std::memset(dst, ' ', width);
    std::memcpy(dst, s.data(), std::min(width, s.size()));
}

// A request without an entry has no fault. So does a name spelt differently from kRequests, as
// parse_raid lets no other key into the map.
RaidFault RaidModel::fault(const std::string& request) const {
    auto it = faults.find(request);
    return it == faults.end() ? RaidFault::None : it->second;
}

const RaidDevice* RaidModel::by_address(uint8_t path, uint8_t target, uint8_t lun) const {
    for (const RaidDevice& d : devices)
        if (d.drive && d.path_id == path && d.target_id == target && d.lun == lun)
            return &d;
    return nullptr;
}

// `sas` must point to 8 readable bytes. parse_raid does not require these addresses to differ, so
// the first match in file order wins.
const RaidDevice* RaidModel::by_sas_address(const uint8_t* sas) const {
    for (const RaidDevice& d : devices)
        if (d.drive && std::memcmp(d.sas_address.data(), sas, 8) == 0)
            return &d;
    return nullptr;
}

// An id of 0 stands for a device without one. Several devices may have it, so it must not match
// here.
const RaidDevice* RaidModel::by_disk_id(uint32_t id) const {
    for (const RaidDevice& d : devices)
        if (d.drive && d.disk_id != 0 && d.disk_id == id)
            return &d;
    return nullptr;
}

std::shared_ptr<RaidModel> parse_raid(const json& j, const FieldPath& where,
                                      const ResolveDrive& resolve) {
    JsonFields f(j, where);
    f.only({"devices", "sets", "passthrough", "spares", "max_drives_per_set", "resets_after_commit",
            "faults"});
    auto m = std::make_shared<RaidModel>();
    if (const json* list = f.list("devices", "devices")) {
        // Places and ids already taken. They cover devices with a drive only, the ones the lookups
        // can return, so an expander may share its path, target and lun with a drive.
        std::set<uint32_t> addresses, ids;
        for (size_t i = 0; i < list->size(); ++i) {
            const FieldPath w = where.at("devices").at(i);
            JsonFields e((*list)[i], w);
            e.only({"drive", "expander", "on_phy", "phy", "port", "path", "target", "lun",
                    "sas_address", "disk_id"});
            RaidDevice d;
            if (e.has("expander")) {
                const std::string kind = e.text("expander", "");
                if (kind != "edge" && kind != "fanout")
                    e.fail("expander", "expected \"edge\" or \"fanout\"");
                if (e.has("drive"))
                    e.fail("", "an expander has no drive");
                d.device_type = kind == "edge" ? 0x20 : 0x30;
            } else {
                if (!e.has("drive"))
                    e.fail("drive", "missing (a drive object, or the id of a drive)");
                d.drive = resolve((*list)[i]["drive"], w.at("drive"));
            }
            d.on_phy = e.flag("on_phy", true);
            // Fields left out are filled from the position in the list: device 2 gets phy 2, port
            // 2 and target 2, with path and lun 0, and so the SAS address 50 01 00 02 00 00 00 02.
            // The port falls back on the phy, which must be read before it.
            d.phy = static_cast<uint8_t>(e.num("phy", i, 255));
            d.port = static_cast<uint8_t>(e.num("port", d.phy, 255));
            d.path_id = static_cast<uint8_t>(e.num("path", 0, 255));
            d.target_id = static_cast<uint8_t>(e.num("target", i, 255));
            d.lun = static_cast<uint8_t>(e.num("lun", 0, 255));
            d.disk_id = static_cast<uint32_t>(e.num("disk_id", 0, 0xFFFFFFFFu));
            // Intel's drivers report a SATA drive's address built from where it sits.
            d.sas_address = {0x50, 0x01, d.path_id, d.target_id, d.lun, 0, 0, d.phy};
            if (e.has("sas_address"))
                d.sas_address = sas_address(e, "sas_address");
            if (d.drive) {
                // One byte for each part, so different places give different numbers: path 1,
                // target 2, lun 3 is 0x010203.
                uint32_t addr = uint32_t{d.path_id} << 16 | uint32_t{d.target_id} << 8 | d.lun;
                if (!addresses.insert(addr).second)
                    e.fail("", "two devices have the same path, target and lun");
                if (d.disk_id != 0 && !ids.insert(d.disk_id).second)
                    e.fail("disk_id", "disk id " + std::to_string(d.disk_id) + " is used twice");
            }
            m->devices.push_back(std::move(d));
        }
    }
    if (const json* list = f.list("sets", "RAID sets")) {
        for (size_t i = 0; i < list->size(); ++i) {
            JsonFields e((*list)[i], where.at("sets").at(i));
            e.only({"name", "raid_type", "members"});
            RaidSet s;
            s.name = e.text("name", "Volume" + std::to_string(i));
            s.raid_type = static_cast<uint8_t>(e.num("raid_type", 1, 255));
            s.members = device_list(e, "members", m->devices.size());
            for (size_t k = 0; k < s.members.size(); ++k)
                if (!m->devices[s.members[k]].drive)
                    e.where().at("members").at(k).fail("an expander is no RAID member");
            m->sets.push_back(std::move(s));
        }
    }
    m->passthrough = device_list(f, "passthrough", m->devices.size());
    m->spares = device_list(f, "spares", m->devices.size());
    m->max_drives_per_set = static_cast<uint32_t>(f.num("max_drives_per_set", 8, 0xFFFFFFFFu));
    // The limit is read after the sets, so their sizes are checked in a pass of their own.
    for (const RaidSet& s : m->sets)
        if (s.members.size() > m->max_drives_per_set)
            f.fail("sets", "a set has more members than max_drives_per_set");
    m->resets_after_commit = f.flag("resets_after_commit", true);
    if (const json* faults = f.obj("faults")) {
        const FieldPath w = where.at("faults");
        for (auto& [k, v] : faults->items()) {
            // An unknown key is an error; otherwise a misspelt request would run without its fault
            // and without a message.
            if (std::none_of(std::begin(kRequests), std::end(kRequests),
                             [&](const char* r) { return k == r; }))
                w.fail("unknown request \"" + k + "\"");
            auto it = std::find_if(std::begin(kFaultNames), std::end(kFaultNames), [&](auto& n) {
                return v.is_string() && v.get<std::string>() == n.name;
            });
            if (it == std::end(kFaultNames))
                w.at(k).fail("expected \"fail\", \"return_code\", \"garbage\" or \"short\"");
            m->faults[k] = it->fault;
        }
    }
    return m;
}

} // namespace kvsim

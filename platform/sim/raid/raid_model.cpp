#include "sim/raid/raid_model.h"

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
// The error text in parse_raid spells these names out again, so a new fault has to be added in
// both places.
const FaultName kFaultNames[] = {
    {"fail", RaidFault::Fail},
    {"return_code", RaidFault::ReturnCode},
    {"garbage", RaidFault::Garbage},
    {"short", RaidFault::Short},
};

[[noreturn]] void fail(const std::string& where, const std::string& what) {
    throw MachineError(where + ": " + what);
}

uint64_t number(const json& j, const char* key, const std::string& where, uint64_t max,
                uint64_t dflt) {
    if (!j.contains(key))
        return dflt;
    const json& v = j[key];
    uint64_t out = 0;
    if (v.is_number_integer() && v.get<int64_t>() >= 0) {
        out = v.get<uint64_t>();
    } else if (v.is_string()) {
        const std::string s = v.get<std::string>();
        size_t used = 0;
        bool ok = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
        try {
            out = ok ? std::stoull(s.substr(2), &used, 16) : 0;
        } catch (const std::exception&) {
            ok = false;
        }
        if (!ok || used != s.size() - 2)
            fail(where + "." + key, "expected a number or a hexadecimal text such as \"0x1F\"");
    } else {
        fail(where + "." + key, "expected a number");
    }
    if (out > max)
        fail(where + "." + key, "must be at most " + std::to_string(max));
    return out;
}

void check_keys(const json& j, const std::string& where, std::initializer_list<const char*> keys) {
    if (!j.is_object())
        fail(where, "expected an object");
    for (auto& [k, v] : j.items())
        if (std::none_of(keys.begin(), keys.end(), [&](const char* a) { return k == a; }))
            fail(where, "unknown field \"" + k + "\"");
}

// A SAS address written as 16 hexadecimal digits ("0x5001...", or without the prefix),
// first byte first as the driver reports it.
std::array<uint8_t, 8> sas_address(const json& v, const std::string& where) {
    std::string s = v.is_string() ? v.get<std::string>() : std::string();
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        s = s.substr(2);
    std::array<uint8_t, 8> out{};
    if (s.size() != 16 || !std::all_of(s.begin(), s.end(), ::isxdigit))
        fail(where, "expected 16 hexadecimal digits such as \"0x500a0b0c00000001\"");
    for (size_t i = 0; i < 8; ++i)
        out[i] = static_cast<uint8_t>(std::stoul(s.substr(2 * i, 2), nullptr, 16));
    return out;
}

std::vector<size_t> device_list(const json& j, const char* key, const std::string& where,
                                size_t devices) {
    std::vector<size_t> out;
    if (!j.contains(key))
        return out;
    const std::string w = where + "." + key;
    if (!j[key].is_array())
        fail(w, "expected a list of device indexes");
    std::set<size_t> seen;
    for (size_t i = 0; i < j[key].size(); ++i) {
        const json& v = j[key][i];
        const std::string wi = w + "[" + std::to_string(i) + "]";
        if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<uint64_t>() >= devices)
            fail(wi, "expected the index of a device in raid.devices");
        if (!seen.insert(v.get<size_t>()).second)
            fail(wi, "device " + std::to_string(v.get<size_t>()) + " is listed twice");
        out.push_back(v.get<size_t>());
    }
    return out;
}

} // namespace

// Fills a fixed-width field padded with spaces and without a terminating zero: "AB" in width 4
// becomes "AB" and two spaces. Longer text is cut at the width.
void put_text(uint8_t* dst, size_t width, const std::string& s) {
    std::memset(dst, ' ', width);
    std::memcpy(dst, s.data(), std::min(width, s.size()));
}

// A name without an entry means no fault, so a misspelt request name in a caller silently never
// fails; it has to match kRequests.
RaidFault RaidModel::fault(const std::string& request) const {
    auto it = faults.find(request);
    return it == faults.end() ? RaidFault::None : it->second;
}

// The result points into the devices vector, so it stays valid only while that vector is unchanged
// and the model lives.
const RaidDevice* RaidModel::by_address(uint8_t path, uint8_t target, uint8_t lun) const {
    for (const RaidDevice& d : devices)
        if (d.drive && d.path_id == path && d.target_id == target && d.lun == lun)
            return &d;
    return nullptr;
}

// The caller must supply eight bytes. Parsing does not demand distinct SAS addresses, so the first
// match in list order wins.
const RaidDevice* RaidModel::by_sas_address(const uint8_t* sas) const {
    for (const RaidDevice& d : devices)
        if (d.drive && std::memcmp(d.sas_address.data(), sas, 8) == 0)
            return &d;
    return nullptr;
}

// Zero stands for no id assigned, so asking for id 0 finds nothing even when devices carry it.
const RaidDevice* RaidModel::by_disk_id(uint32_t id) const {
    for (const RaidDevice& d : devices)
        if (d.drive && d.disk_id != 0 && d.disk_id == id)
            return &d;
    return nullptr;
}

std::shared_ptr<RaidModel> parse_raid(const json& j, const ResolveDrive& resolve) {
    const std::string where = "raid";
    check_keys(j, where,
               {"devices", "sets", "passthrough", "spares", "max_drives_per_set",
                "resets_after_commit", "faults"});
    auto m = std::make_shared<RaidModel>();
    if (j.contains("devices")) {
        const json& list = j["devices"];
        if (!list.is_array())
            fail(where + ".devices", "expected a list of devices");
        std::set<uint32_t> addresses, ids;
        for (size_t i = 0; i < list.size(); ++i) {
            const json& e = list[i];
            const std::string w = where + ".devices[" + std::to_string(i) + "]";
            check_keys(e, w,
                       {"drive", "expander", "on_phy", "phy", "port", "path", "target", "lun",
                        "sas_address", "disk_id"});
            RaidDevice d;
            const std::string expander = e.contains("expander") && e["expander"].is_string()
                                             ? e["expander"].get<std::string>()
                                             : std::string();
            if (e.contains("expander") && expander != "edge" && expander != "fanout")
                fail(w + ".expander", "expected \"edge\" or \"fanout\"");
            if (!expander.empty()) {
                if (e.contains("drive"))
                    fail(w, "an expander has no drive");
                d.device_type = expander == "edge" ? 0x20 : 0x30;
            } else {
                if (!e.contains("drive"))
                    fail(w + ".drive", "missing (a drive object, or the id of a drive)");
                d.drive = resolve(e["drive"], w + ".drive");
            }
            if (e.contains("on_phy") && !e["on_phy"].is_boolean())
                fail(w + ".on_phy", "expected true or false");
            d.on_phy = e.value("on_phy", true);
            d.phy = static_cast<uint8_t>(number(e, "phy", w, 255, i));
            d.port = static_cast<uint8_t>(number(e, "port", w, 255, d.phy));
            d.path_id = static_cast<uint8_t>(number(e, "path", w, 255, 0));
            d.target_id = static_cast<uint8_t>(number(e, "target", w, 255, i));
            d.lun = static_cast<uint8_t>(number(e, "lun", w, 255, 0));
            d.disk_id = static_cast<uint32_t>(number(e, "disk_id", w, 0xFFFFFFFFu, 0));
            // Intel's drivers report a SATA drive's address built from where it sits.
            d.sas_address = {0x50, 0x01, d.path_id, d.target_id, d.lun, 0, 0, d.phy};
            if (e.contains("sas_address"))
                d.sas_address = sas_address(e["sas_address"], w + ".sas_address");
            if (d.drive) {
                uint32_t addr = uint32_t{d.path_id} << 16 | uint32_t{d.target_id} << 8 | d.lun;
                if (!addresses.insert(addr).second)
                    fail(w, "two devices have the same path, target and lun");
                if (d.disk_id != 0 && !ids.insert(d.disk_id).second)
                    fail(w + ".disk_id", "disk id " + std::to_string(d.disk_id) + " is used twice");
            }
            m->devices.push_back(std::move(d));
        }
    }
    if (j.contains("sets")) {
        const json& list = j["sets"];
        if (!list.is_array())
            fail(where + ".sets", "expected a list of RAID sets");
        for (size_t i = 0; i < list.size(); ++i) {
            const json& e = list[i];
            const std::string w = where + ".sets[" + std::to_string(i) + "]";
            check_keys(e, w, {"name", "raid_type", "members"});
            RaidSet s;
            if (e.contains("name") && !e["name"].is_string())
                fail(w + ".name", "expected a text");
            s.name = e.value("name", "Volume" + std::to_string(i));
            s.raid_type = static_cast<uint8_t>(number(e, "raid_type", w, 255, 1));
            s.members = device_list(e, "members", w, m->devices.size());
            for (size_t k = 0; k < s.members.size(); ++k)
                if (!m->devices[s.members[k]].drive)
                    fail(w + ".members[" + std::to_string(k) + "]",
                         "an expander is no RAID member");
            m->sets.push_back(std::move(s));
        }
    }
    m->passthrough = device_list(j, "passthrough", where, m->devices.size());
    m->spares = device_list(j, "spares", where, m->devices.size());
    m->max_drives_per_set =
        static_cast<uint32_t>(number(j, "max_drives_per_set", where, 0xFFFFFFFFu, 8));
    for (const RaidSet& s : m->sets)
        if (s.members.size() > m->max_drives_per_set)
            fail(where + ".sets", "a set has more members than max_drives_per_set");
    if (j.contains("resets_after_commit") && !j["resets_after_commit"].is_boolean())
        fail(where + ".resets_after_commit", "expected true or false");
    m->resets_after_commit = j.value("resets_after_commit", true);
    if (j.contains("faults")) {
        const json& f = j["faults"];
        if (!f.is_object())
            fail(where + ".faults", "expected an object");
        for (auto& [k, v] : f.items()) {
            if (std::none_of(std::begin(kRequests), std::end(kRequests),
                             [&](const char* r) { return k == r; }))
                fail(where + ".faults", "unknown request \"" + k + "\"");
            auto it = std::find_if(std::begin(kFaultNames), std::end(kFaultNames), [&](auto& n) {
                return v.is_string() && v.get<std::string>() == n.name;
            });
            if (it == std::end(kFaultNames))
                fail(where + ".faults." + k,
                     "expected \"fail\", \"return_code\", \"garbage\" or \"short\"");
            m->faults[k] = it->fault;
        }
    }
    return m;
}

} // namespace kvsim

// The machine file and the device tree built from it.
#include "sim/machine.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "sim/drivers.h"
#include "sim/fuzzed_driver.h"
#include "sim/usb_hub.h"
#include "win/setupapi.h"

namespace kvsim {

using win::GUID_DEVCLASS_DISKDRIVE;
using win::GUID_DEVCLASS_HDC;
using win::GUID_DEVCLASS_SCSIADAPTER;
using win::GUID_DEVCLASS_SYSTEM;
using win::GUID_DEVCLASS_USB;
using win::GUID_DEVINTERFACE_DISK;
using win::GUID_DEVINTERFACE_STORAGEPORT;
using win::GUID_DEVINTERFACE_USB_HUB;

std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string ascii_upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

bool iequals(const std::string& a, const std::string& b) {
    return ascii_lower(a) == ascii_lower(b);
}

std::string guid_text(const win::GUID& g) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

NodeFaults NodeFaults::from_json(const json& j) {
    if (!j.is_object())
        throw MachineError("os_faults: expected an object");
    NodeFaults f;
    for (auto& [key, v] : j.items()) {
        auto flag = [&](bool& out) {
            if (!v.is_boolean())
                throw MachineError("os_faults." + key + ": expected true or false");
            out = v.get<bool>();
        };
        if (key == "interface_detail_size") {
            if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<uint64_t>() > 0xFFFFFFFFu)
                throw MachineError("os_faults.interface_detail_size: expected a number of bytes");
            f.interface_detail_size = v.get<uint32_t>();
        } else if (key == "fail_devnode_status")
            flag(f.fail_devnode_status);
        else if (key == "fail_get_parent")
            flag(f.fail_get_parent);
        else if (key == "fail_get_device_id")
            flag(f.fail_get_device_id);
        else if (key == "fail_open_device_info")
            flag(f.fail_open_device_info);
        else
            throw MachineError("os_faults: unknown setting \"" + key + "\"");
    }
    return f;
}

Machine::~Machine() = default;

int Machine::find_node(const std::string& instance_id) const {
    std::string want = ascii_lower(instance_id);
    for (size_t i = 0; i < nodes.size(); ++i)
        if (ascii_lower(nodes[i].instance_id) == want)
            return static_cast<int>(i);
    return -1;
}

bool Machine::node_present(const DevNode& n) const {
    if (!n.drive)
        return true;
    std::lock_guard<std::mutex> g(n.drive->mutex);
    return !n.drive->faults.gone;
}

namespace {

bool target_present(const Machine& m, const OpenTarget& t) {
    if (t.kind != OpenTarget::Kind::Disk)
        return true;
    const Drive& d = *t.controller->disks[static_cast<size_t>(t.disk)].drive;
    std::lock_guard<std::mutex> g(const_cast<Drive&>(d).mutex);
    (void)m;
    return !d.faults.gone;
}

bool parse_number_after(const std::string& s, size_t pos, size_t end, uint32_t& out) {
    // Object names are "PhysicalDrive1", never "PhysicalDrive01".
    if (pos >= end || end - pos > 9 || (s[pos] == '0' && end - pos > 1))
        return false;
    uint32_t v = 0;
    for (size_t i = pos; i < end; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + static_cast<uint32_t>(s[i] - '0');
    }
    out = v;
    return true;
}

} // namespace

std::optional<OpenTarget> Machine::resolve_path(const std::string& path) const {
    std::string p = ascii_lower(path);
    std::optional<OpenTarget> found;
    const std::string drive_prefix = "\\\\.\\physicaldrive";
    const std::string scsi_prefix = "\\\\.\\scsi";
    const std::string root_prefix = "\\\\.\\globalroot";
    uint32_t n = 0;
    if (p.rfind(drive_prefix, 0) == 0) {
        if (!parse_number_after(p, drive_prefix.size(), p.size(), n))
            return std::nullopt;
        for (auto& c : controllers)
            for (size_t i = 0; i < c->disks.size(); ++i)
                if (c->disks[i].disk_number == n)
                    found = OpenTarget{OpenTarget::Kind::Disk, c.get(), static_cast<int>(i)};
    } else if (p.rfind(scsi_prefix, 0) == 0 && p.size() > scsi_prefix.size() && p.back() == ':') {
        if (!parse_number_after(p, scsi_prefix.size(), p.size() - 1, n))
            return std::nullopt;
        for (auto& c : controllers)
            if (c->port_number == n)
                found = OpenTarget{OpenTarget::Kind::StoragePort, c.get(), -1};
    } else if (p.rfind(root_prefix, 0) == 0) {
        std::string pdo = p.substr(root_prefix.size());
        for (auto& node : nodes)
            if (node.pdo_target && ascii_lower(node.pdo_name) == pdo)
                found = node.pdo_target;
    } else if (p.rfind("\\\\?\\", 0) == 0 || p.rfind("\\\\.\\", 0) == 0) {
        // Interface paths open with either prefix, as on Windows.
        std::string rest = p.substr(4);
        for (auto& node : nodes)
            for (auto& itf : node.interfaces)
                if (itf.path.substr(4) == rest)
                    found = itf.target;
    }
    if (found && !target_present(*this, *found))
        return std::nullopt;
    return found;
}

Driver& Machine::driver_for(const OpenTarget& t) const {
    if (t.kind == OpenTarget::Kind::UsbHub)
        return *hub_drivers.at(t.controller);
    return *t.controller->driver;
}

std::string Machine::describe_target(const OpenTarget& t) const {
    if (!t.controller)
        return "?";
    switch (t.kind) {
    case OpenTarget::Kind::Disk:
        return "disk " +
               std::to_string(t.controller->disks[static_cast<size_t>(t.disk)].disk_number) +
               " on " + t.controller->instance_id;
    case OpenTarget::Kind::StoragePort:
        return "storage port " + std::to_string(t.controller->port_number) + " of " +
               t.controller->instance_id;
    case OpenTarget::Kind::Enclosure:
        return "enclosure " + t.controller->enclosures[static_cast<size_t>(t.disk)].instance_id;
    case OpenTarget::Kind::UsbHub:
        return "USB hub above " + t.controller->instance_id;
    case OpenTarget::Kind::Controller:
        return "controller " + t.controller->instance_id;
    }
    return "?";
}

// ---------------------------------------------------------------------------
// Building a machine from its description.

namespace {

// The path of the field being read, for error messages: "controllers[2].disks[0]".
struct Where {
    std::string path;
    Where at(const std::string& key) const { return {path.empty() ? key : path + "." + key}; }
    Where at(size_t i) const { return {path + "[" + std::to_string(i) + "]"}; }
    [[noreturn]] void fail(const std::string& what) const {
        throw MachineError(path.empty() ? what : path + ": " + what);
    }
};

void check_keys(const json& j, const Where& w, std::initializer_list<const char*> allowed) {
    if (!j.is_object())
        w.fail("expected an object");
    for (auto& [key, v] : j.items()) {
        bool ok = false;
        for (const char* a : allowed)
            ok = ok || key == a;
        if (!ok)
            w.fail("unknown field \"" + key + "\"");
    }
}

std::string get_string(const json& j, const char* key, const Where& w, const std::string& dflt) {
    auto it = j.find(key);
    if (it == j.end())
        return dflt;
    if (!it->is_string())
        w.at(key).fail("expected a text");
    return it->get<std::string>();
}

bool get_bool(const json& j, const char* key, const Where& w, bool dflt) {
    auto it = j.find(key);
    if (it == j.end())
        return dflt;
    if (!it->is_boolean())
        w.at(key).fail("expected true or false");
    return it->get<bool>();
}

// A number written as a JSON number or as a "0x..." text (PCI ids read better in hex).
std::optional<uint64_t> get_number(const json& j, const char* key, const Where& w, uint64_t max) {
    auto it = j.find(key);
    if (it == j.end())
        return std::nullopt;
    uint64_t v = 0;
    if (it->is_number_integer() && it->get<int64_t>() >= 0) {
        v = it->get<uint64_t>();
    } else if (it->is_string()) {
        std::string s = it->get<std::string>();
        if (s.size() < 3 || s.size() > 18 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X'))
            w.at(key).fail("expected a number or a hexadecimal text such as \"0x1F2A\"");
        for (size_t i = 2; i < s.size(); ++i) {
            char c = s[i];
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0)
                w.at(key).fail("expected a number or a hexadecimal text such as \"0x1F2A\"");
            v = v * 16 + static_cast<uint64_t>(d);
        }
    } else {
        w.at(key).fail("expected a number");
    }
    if (v > max)
        w.at(key).fail("must be at most " + std::to_string(max));
    return v;
}

struct ReleaseName {
    const char* name;
    Release release;
};
const ReleaseName release_names[] = {
    {"vista", Release::Vista},
    {"7", Release::Win7},
    {"8", Release::Win8},
    {"8.1", Release::Win81},
    {"10", Release::Win10},
    {"11", Release::Win11},
    {"server 2008 r2", Release::Server2008R2},
    {"server 2012", Release::Server2012},
    {"server 2012 r2", Release::Server2012R2},
    {"server 2016", Release::Server2016},
    {"server 2019", Release::Server2019},
};

Release parse_release(const std::string& text, const Where& w) {
    std::string t = ascii_lower(text);
    if (t.rfind("windows ", 0) == 0)
        t = t.substr(8);
    if (t.rfind("20", 0) == 0) // "2016" for "Server 2016"
        t = "server " + t;
    for (auto& r : release_names)
        if (t == r.name)
            return r.release;
    w.fail("unknown Windows release \"" + text +
           "\" (one of Vista, 7, 8, 8.1, 10, 11, Server 2008 R2, Server 2012, Server 2012 R2, "
           "Server 2016, "
           "Server 2019)");
}

std::string hex(uint64_t v, int width) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%0*llX", width, static_cast<unsigned long long>(v));
    return buf;
}

// Stable pseudo-random parts of instance ids ("4&2b8bf3c7&0&00e8"), so that the same
// machine file gives the same ids every run.
uint32_t id_hash(const std::string& s) {
    uint32_t h = 2166136261u;
    for (unsigned char c : s)
        h = (h ^ c) * 16777619u;
    return h;
}

// The text of a device id part: Windows replaces blanks and unusual characters by
// '_' and keeps at most `max` characters.
std::string id_part(const std::string& s, size_t max) {
    std::string t = s.substr(0, max);
    while (!t.empty() && t.back() == ' ')
        t.pop_back();
    std::string out;
    for (char c : t) {
        unsigned char u = static_cast<unsigned char>(c);
        out += (u <= 0x20 || u >= 0x7F || c == ',' || c == '\\') ? '_' : c;
    }
    return ascii_upper(out);
}

std::vector<uint8_t> reg_sz(const std::string& s) {
    std::vector<uint8_t> v(s.begin(), s.end());
    v.push_back(0);
    return v;
}

// What Windows installs for a kind of controller unless the file says otherwise.
struct KindDefaults {
    const char* kind;
    uint16_t vendor_id, device_id;
    const char* driver_desc;
    const char* class_name; // setup class of the controller node
    const char* inf;
    const char* provider;
    const char* version;
    bool storage_port; // registers a storage port interface
};

const KindDefaults kind_defaults[] = {
    {"inbox_nvme", 0x1E4B, 0x5016, "Standard NVM Express Controller", "SCSIAdapter", "stornvme.inf",
     "Microsoft", "10.0.19041.1", true},
    {"kv_nvme", 0x1E4B, 0x5016, "KV Zentrix SN NVMe Controller", "SCSIAdapter", "oem7.inf",
     "Korvale", "2.4.1.0", true},
    {"inbox_ahci", 0x8086, 0xA352, "Standard SATA AHCI Controller", "HDC", "mshdc.inf", "Microsoft",
     "10.0.19041.1", true},
    {"intel_rst", 0x8086, 0x2822, "Intel(R) Chipset SATA/PCIe RST Premium Controller",
     "SCSIAdapter", "oem12.inf", "Intel Corporation", "17.9.1.1009", true},
    {"sas_hba", 0x1000, 0x0097, "Avago Adapter, SAS3 3008 Fury -StorPort", "SCSIAdapter",
     "oem9.inf", "Avago Technologies", "2.51.25.2", true},
    // A USB bridge is the USB device itself; VID/PID of a common SATA bridge.
    {"usb_bridge", 0x152D, 0x0578, "USB Mass Storage Device", "USB", "usbstor.inf", "Microsoft",
     "10.0.19041.1", false},
};

const KindDefaults& defaults_for(const std::string& kind) {
    for (auto& d : kind_defaults)
        if (kind == d.kind)
            return d;
    // Kinds added later without a row here get neutral defaults; their factory decides
    // whether the kind exists at all.
    static const KindDefaults neutral{
        "",        0x1E4B,    0x0001, "Storage Controller", "SCSIAdapter", "oem1.inf",
        "Unknown", "1.0.0.0", true};
    return neutral;
}

const win::GUID* class_guid_of(const std::string& name) {
    struct Row {
        const char* name;
        const win::GUID* guid;
    };
    static const Row rows[] = {
        {"System", &GUID_DEVCLASS_SYSTEM},
        {"HDC", &GUID_DEVCLASS_HDC},
        {"SCSIAdapter", &GUID_DEVCLASS_SCSIADAPTER},
        {"DiskDrive", &GUID_DEVCLASS_DISKDRIVE},
        {"USB", &GUID_DEVCLASS_USB},
        {"SCSIAdapterUSB", &GUID_DEVCLASS_SCSIADAPTER},
    };
    for (auto& r : rows)
        if (name == r.name)
            return r.guid;
    return nullptr;
}

} // namespace

struct MachineBuilder {
    Machine& m;
    uint32_t pdo_counter = 0x20;
    uint32_t pci_pdo_counter = 0x10;
    uint32_t usb_pdo_counter = 1;

    int add_node(DevNode n, const Where& w) {
        if (m.find_node(n.instance_id) >= 0)
            w.fail("instance id \"" + n.instance_id + "\" is used twice");
        if (n.instance_id.empty() || n.instance_id.size() > 199)
            w.fail("an instance id has 1 to 199 characters");
        const win::GUID* g = class_guid_of(n.class_name);
        if (!g && !n.class_name.empty())
            w.fail("unknown setup class \"" + n.class_name +
                   "\" (System, HDC, SCSIAdapter, DiskDrive, USB)");
        if (g)
            n.class_guid = *g;
        m.nodes.push_back(std::move(n));
        return static_cast<int>(m.nodes.size() - 1);
    }

    void driver_key(DevNode& n, const std::string& desc, const KindDefaults& d,
                    const std::string& matching) {
        n.driver_desc = desc;
        // The values in the order a driver key lists them after installation.
        n.driver_key.push_back({"InfPath", 1, reg_sz(d.inf)});
        n.driver_key.push_back({"InfSection", 1, reg_sz("Install")});
        n.driver_key.push_back({"ProviderName", 1, reg_sz(d.provider)});
        n.driver_key.push_back(
            {"DriverDateData", 3, {0x00, 0x80, 0x8C, 0xA3, 0xC5, 0x94, 0xC6, 0x01}});
        n.driver_key.push_back({"DriverDate", 1, reg_sz("6-21-2006")});
        n.driver_key.push_back({"DriverVersion", 1, reg_sz(d.version)});
        n.driver_key.push_back({"MatchingDeviceId", 1, reg_sz(ascii_lower(matching))});
        n.driver_key.push_back({"DriverDesc", 1, reg_sz(desc)});
    }

    std::string pdo_disk() { return "\\Device\\" + hex(pdo_counter++, 8); }
    std::string pdo_pci() { return "\\Device\\NTPNP_PCI" + hex(pci_pdo_counter++, 4); }
    std::string pdo_usb() { return "\\Device\\USBPDO-" + std::to_string(usb_pdo_counter++); }

    static std::string interface_path(const std::string& instance_id, const win::GUID& g) {
        std::string p = ascii_lower(instance_id);
        std::replace(p.begin(), p.end(), '\\', '#');
        return "\\\\?\\" + p + "#" + guid_text(g);
    }

    void build_tree_root() {
        DevNode root;
        root.instance_id = "HTREE\\ROOT\\0";
        root.pdo_name = "\\Device\\00000001";
        m.nodes.push_back(root);
    }

    void build_pci(const json& doc) {
        json list = doc.contains("pci")
                        ? doc["pci"]
                        : json::array({{{"instance_id", "ACPI\\PNP0A08\\0"}, {"bus", 0}}});
        Where w{"pci"};
        if (!list.is_array())
            w.fail("expected a list of PCI nodes");
        for (size_t i = 0; i < list.size(); ++i) {
            const json& e = list[i];
            Where we = w.at(i);
            check_keys(e, we,
                       {"instance_id", "parent", "bus", "class", "description", "os_faults"});
            DevNode n;
            n.instance_id = get_string(e, "instance_id", we, "");
            if (n.instance_id.empty())
                we.at("instance_id").fail("missing");
            n.class_name = get_string(e, "class", we, "System");
            // The first node hangs at the tree's root, the others below the first.
            n.parent = parent_index(e, we, i == 0 ? 0 : 1);
            if (auto bus = get_number(e, "bus", we, 0xFFFFFFFFu))
                n.bus_number = static_cast<uint32_t>(*bus);
            else
                n.bus_number = 0;
            std::string desc =
                get_string(e, "description", we,
                           n.instance_id.rfind("ACPI\\", 0) == 0 ? "PCI Express Root Complex"
                                                                 : "PCI Express Root Port");
            static const KindDefaults system{"",
                                             0,
                                             0,
                                             "",
                                             "System",
                                             "machine.inf",
                                             "(Standard system devices)",
                                             "10.0.19041.1",
                                             false};
            driver_key(n, desc, system, n.instance_id.substr(0, n.instance_id.rfind('\\')));
            n.pdo_name = n.instance_id.rfind("ACPI\\", 0) == 0
                             ? "\\Device\\0000001" + std::to_string(i)
                             : pdo_pci();
            if (e.contains("os_faults"))
                n.faults = faults_at(e["os_faults"], we);
            add_node(std::move(n), we);
        }
    }

    // Settings objects name themselves in their messages ("os_faults.x: ..."); the
    // owner's place goes in front.
    [[noreturn]] static void nested(const Where& owner, const std::exception& e) {
        throw MachineError(owner.path.empty() ? std::string(e.what())
                                              : owner.path + "." + e.what());
    }

    static NodeFaults faults_at(const json& j, const Where& owner) {
        try {
            return NodeFaults::from_json(j);
        } catch (const MachineError& e) {
            nested(owner, e);
        }
    }

    int parent_index(const json& e, const Where& w, int dflt) {
        auto it = e.find("parent");
        if (it == e.end())
            return dflt;
        if (!it->is_string())
            w.at("parent").fail("expected an instance id");
        int p = m.find_node(it->get<std::string>());
        if (p < 0)
            w.at("parent").fail("no device node \"" + it->get<std::string>() +
                                "\" is described before this one");
        return p;
    }

    // The first PCI node of the file (or the built-in root complex); the tree's root
    // when the file describes no PCI node at all.
    int first_pci_node = 0;
    int default_controller_parent() const { return first_pci_node; }

    void build_drives(const json& doc) {
        if (!doc.contains("drives"))
            return;
        Where w{"drives"};
        const json& list = doc["drives"];
        if (!list.is_array())
            w.fail("expected a list of drives");
        for (size_t i = 0; i < list.size(); ++i)
            define_drive(list[i], w.at(i), json::json_pointer("/drives/" + std::to_string(i)));
    }

    DrivePtr define_drive(const json& j, const Where& w, const json::json_pointer& where) {
        DrivePtr d;
        try {
            d = make_drive(j);
        } catch (const MachineError& e) {
            w.fail(e.what());
        } catch (const json::exception& e) {
            w.fail(e.what());
        }
        if (!d)
            w.fail("drive could not be made");
        if (d->id().empty())
            w.fail("a drive needs an \"id\"");
        if (m.drives.count(d->id()))
            w.fail("drive id \"" + d->id() + "\" is defined twice");
        if (j.contains("faults")) {
            // The drive's own factory may have read them already; reading them here
            // too keeps the common settings in one place for every drive kind.
            try {
                d->faults = CommandFaults::from_json(j["faults"]);
            } catch (const MachineError& e) {
                nested(w, e);
            }
        }
        m.drives[d->id()] = d;
        m.drive_definitions[d->id()] = where;
        return d;
    }

    void build_controllers(const json& doc) {
        if (!doc.contains("controllers"))
            return;
        Where w{"controllers"};
        const json& list = doc["controllers"];
        if (!list.is_array())
            w.fail("expected a list of controllers");
        // Numbers written in the file are reserved first; the others are given in order.
        std::set<uint32_t> ports, disk_numbers;
        for (size_t i = 0; i < list.size(); ++i) {
            Where wc = w.at(i);
            if (!list[i].is_object())
                wc.fail("expected an object");
            if (auto p = get_number(list[i], "port", wc, 255)) {
                if (!ports.insert(static_cast<uint32_t>(*p)).second)
                    wc.at("port").fail("port " + std::to_string(*p) + " is used twice");
            }
            if (list[i].contains("disks") && list[i]["disks"].is_array())
                for (size_t k = 0; k < list[i]["disks"].size(); ++k) {
                    const json& dk = list[i]["disks"][k];
                    if (!dk.is_object())
                        continue;
                    if (auto n = get_number(dk, "disk_number", wc.at("disks").at(k), 999))
                        if (!disk_numbers.insert(static_cast<uint32_t>(*n)).second)
                            wc.at("disks")
                                .at(k)
                                .at("disk_number")
                                .fail("disk number " + std::to_string(*n) + " is used twice");
                }
        }
        uint32_t next_port = 0, next_disk = 0;
        auto take = [](std::set<uint32_t>& used, uint32_t& next) {
            while (used.count(next))
                ++next;
            used.insert(next);
            return next++;
        };
        for (size_t i = 0; i < list.size(); ++i) {
            Where wc = w.at(i);
            const json& e = list[i];
            check_keys(e, wc,
                       {"kind", "instance_id", "parent", "vendor_id", "device_id", "driver_desc",
                        "class", "bus", "port", "settings", "faults", "os_faults", "disks",
                        "enclosures"});
            auto c = std::make_unique<Controller>();
            c->kind = get_string(e, "kind", wc, "");
            if (c->kind.empty())
                wc.at("kind").fail(
                    "missing (inbox_nvme, kv_nvme, inbox_ahci, intel_rst, sas_hba, usb_bridge)");
            const KindDefaults& d = defaults_for(c->kind);
            c->vendor_id =
                static_cast<uint16_t>(get_number(e, "vendor_id", wc, 0xFFFF).value_or(d.vendor_id));
            c->device_id =
                static_cast<uint16_t>(get_number(e, "device_id", wc, 0xFFFF).value_or(d.device_id));
            bool no_driver = e.contains("driver_desc") && e["driver_desc"].is_null();
            c->driver_desc = no_driver ? "" : get_string(e, "driver_desc", wc, d.driver_desc);
            if (auto p = get_number(e, "port", wc, 255))
                c->port_number = static_cast<uint32_t>(*p);
            else
                c->port_number = take(ports, next_port);
            c->settings = e.contains("settings") ? e["settings"] : json::object();
            if (!c->settings.is_object())
                wc.at("settings").fail("expected an object");
            if (e.contains("faults")) {
                try {
                    c->driver_faults = CommandFaults::from_json(e["faults"]);
                } catch (const MachineError& ex) {
                    nested(wc, ex);
                }
            }
            NodeFaults nf = e.contains("os_faults") ? faults_at(e["os_faults"], wc) : NodeFaults{};
            int parent = parent_index(e, wc, default_controller_parent());
            std::optional<uint32_t> bus;
            if (auto b = get_number(e, "bus", wc, 255))
                bus = static_cast<uint32_t>(*b);
            else
                bus = m.nodes[static_cast<size_t>(parent)].bus_number.value_or(0);

            int node = -1;
            if (c->kind == "usb_bridge")
                node = build_usb_chain(*c, e, wc, parent, *bus, nf, d, i);
            else
                node = build_pci_controller(*c, e, wc, parent, *bus, nf, d, i);
            Controller* cp = c.get();
            m.controllers.push_back(std::move(c));
            build_disks(*cp, e, wc, node, disk_numbers, next_disk, take);
            build_enclosures(*cp, e, wc, node);
            try {
                cp->driver = fuzzed_or(make_driver(*cp, m.env));
            } catch (const MachineError& ex) {
                wc.fail(ex.what());
            } catch (const json::exception& ex) {
                wc.at("settings").fail(ex.what());
            }
            if (!cp->driver)
                wc.fail("the driver could not be made");
        }
    }

    int build_pci_controller(Controller& c, const json& e, const Where& wc, int parent,
                             uint32_t bus, const NodeFaults& nf, const KindDefaults& d,
                             size_t index) {
        std::string hw = "PCI\\VEN_" + hex(c.vendor_id, 4) + "&DEV_" + hex(c.device_id, 4);
        std::string dflt = hw + "&SUBSYS_" + hex(uint32_t{c.device_id} << 16 | c.vendor_id, 8) +
                           "&REV_00\\4&" + (hex(id_hash(hw + std::to_string(index)), 8)) + "&0&00" +
                           hex(0xE0 + index * 8 % 0x20, 2);
        c.instance_id = get_string(e, "instance_id", wc, dflt);
        c.parent_instance_id = m.nodes[static_cast<size_t>(parent)].instance_id;
        DevNode n;
        n.instance_id = c.instance_id;
        n.class_name = get_string(e, "class", wc, d.class_name);
        n.parent = parent;
        n.bus_number = bus;
        n.faults = nf;
        n.pdo_name = pdo_pci();
        if (!c.driver_desc.empty())
            driver_key(n, c.driver_desc, d, hw);
        n.pdo_target = OpenTarget{OpenTarget::Kind::Controller, &c, -1};
        if (d.storage_port)
            n.interfaces.push_back({GUID_DEVINTERFACE_STORAGEPORT,
                                    interface_path(c.instance_id, GUID_DEVINTERFACE_STORAGEPORT),
                                    OpenTarget{OpenTarget::Kind::StoragePort, &c, -1}});
        return add_node(std::move(n), wc);
    }

    // A USB bridge hangs below a root hub of its own host controller: host controller
    // (PCI, class USB), root hub (class USB, hub interface), the bridge (the USB device
    // the mass storage driver runs on), then its disks.
    int build_usb_chain(Controller& c, const json& e, const Where& wc, int parent, uint32_t bus,
                        const NodeFaults& nf, const KindDefaults& d, size_t index) {
        bool uas = c.settings.value("uas", false);
        std::string tag = std::to_string(index);
        DevNode host;
        std::string host_hw = "PCI\\VEN_8086&DEV_A36D";
        host.instance_id =
            host_hw + "&SUBSYS_A36D8086&REV_10\\3&" + (hex(id_hash(host_hw + tag), 8)) + "&1&A0";
        host.class_name = "USB";
        host.parent = parent;
        host.bus_number = bus;
        host.pdo_name = pdo_pci();
        static const KindDefaults xhci{"",
                                       0,
                                       0,
                                       "",
                                       "USB",
                                       "usbxhci.inf",
                                       "Generic USB xHCI Host Controller",
                                       "10.0.19041.1",
                                       false};
        driver_key(host, "USB xHCI Compliant Host Controller", xhci, host_hw);
        int host_index = add_node(std::move(host), wc);

        DevNode hub;
        hub.instance_id = "USB\\ROOT_HUB30\\4&" + (hex(id_hash("hub" + tag), 8)) + "&0&0";
        hub.class_name = "USB";
        hub.parent = host_index;
        hub.pdo_name = pdo_usb();
        static const KindDefaults roothub{
            "", 0, 0, "", "USB", "usbhub3.inf", "Microsoft", "10.0.19041.1", false};
        driver_key(hub, "USB Root Hub (USB 3.0)", roothub, "USB\\ROOT_HUB30");
        hub.interfaces.push_back({GUID_DEVINTERFACE_USB_HUB,
                                  interface_path(hub.instance_id, GUID_DEVINTERFACE_USB_HUB),
                                  OpenTarget{OpenTarget::Kind::UsbHub, &c, -1}});
        int hub_index = add_node(std::move(hub), wc);

        std::string hw = "USB\\VID_" + hex(c.vendor_id, 4) + "&PID_" + hex(c.device_id, 4);
        c.instance_id =
            get_string(e, "instance_id", wc, hw + "\\" + hex(id_hash(hw + tag), 8) + "0000");
        c.parent_instance_id = m.nodes[static_cast<size_t>(hub_index)].instance_id;
        // Windows names a USB device after its serial number.
        UsbHubPort port;
        port.manufacturer = "Korvale";
        port.product = uas ? "USB 3.2 UAS Bridge" : "USB 3.2 SATA Bridge";
        port.serial = c.instance_id.substr(c.instance_id.rfind('\\') + 1);
        m.hub_drivers[&c] = fuzzed_or(make_usb_root_hub_driver(c, port));
        if (uas && !e.contains("driver_desc"))
            c.driver_desc = "USB Attached SCSI (UAS) Mass Storage Device";
        DevNode n;
        n.instance_id = c.instance_id;
        n.class_name = get_string(e, "class", wc, uas ? "SCSIAdapter" : "USB");
        n.parent = hub_index;
        n.faults = nf;
        n.pdo_name = pdo_usb();
        if (!c.driver_desc.empty()) {
            static const KindDefaults uasp{
                "", 0, 0, "", "SCSIAdapter", "uaspstor.inf", "Microsoft", "10.0.19041.1", true};
            driver_key(n, c.driver_desc, uas ? uasp : d, hw);
        }
        n.pdo_target = OpenTarget{OpenTarget::Kind::Controller, &c, -1};
        if (uas) // the UAS driver is a storage port driver; the classic one is not
            n.interfaces.push_back({GUID_DEVINTERFACE_STORAGEPORT,
                                    interface_path(c.instance_id, GUID_DEVINTERFACE_STORAGEPORT),
                                    OpenTarget{OpenTarget::Kind::StoragePort, &c, -1}});
        return add_node(std::move(n), wc);
    }

    template <class Take>
    void build_disks(Controller& c, const json& e, const Where& wc, int controller_node,
                     std::set<uint32_t>& disk_numbers, uint32_t& next_disk, Take& take) {
        if (!e.contains("disks"))
            return;
        const json& list = e["disks"];
        Where wl = wc.at("disks");
        if (!list.is_array())
            wl.fail("expected a list of disks");
        std::set<uint32_t> addresses;
        bool usb_classic = c.kind == "usb_bridge" && !c.settings.value("uas", false);
        for (size_t k = 0; k < list.size(); ++k) {
            const json& dk = list[k];
            Where w = wl.at(k);
            check_keys(dk, w,
                       {"drive", "disk_number", "path", "target", "lun", "instance_id", "settings",
                        "os_faults"});
            Attachment a;
            if (!dk.contains("drive"))
                w.at("drive").fail(
                    "missing (a drive object, or the id of a drive described elsewhere)");
            const json& dj = dk["drive"];
            if (dj.is_string()) {
                auto it = m.drives.find(dj.get<std::string>());
                if (it == m.drives.end())
                    w.at("drive").fail("no drive \"" + dj.get<std::string>() +
                                       "\" is described before this disk");
                a.drive = it->second;
            } else {
                a.drive =
                    define_drive(dj, w.at("drive"), json::json_pointer(pointer_of(w) + "/drive"));
            }
            if (auto n = get_number(dk, "disk_number", w, 999))
                a.disk_number = static_cast<uint32_t>(*n);
            else
                a.disk_number = take(disk_numbers, next_disk);
            a.path_id = static_cast<uint8_t>(get_number(dk, "path", w, 255).value_or(0));
            a.target_id = static_cast<uint8_t>(get_number(dk, "target", w, 255).value_or(k));
            a.lun = static_cast<uint8_t>(get_number(dk, "lun", w, 255).value_or(0));
            uint32_t addr = uint32_t{a.path_id} << 16 | uint32_t{a.target_id} << 8 | a.lun;
            if (!addresses.insert(addr).second)
                w.fail("two disks of this controller have the same path, target and lun");
            a.settings = dk.contains("settings") ? dk["settings"] : json::object();
            if (!a.settings.is_object())
                w.at("settings").fail("expected an object");

            DriveIdentity id;
            {
                std::lock_guard<std::mutex> g(a.drive->mutex);
                id = a.drive->identity();
            }
            std::string suffix;
            std::string dflt;
            if (usb_classic) {
                dflt = "USBSTOR\\DISK&VEN_" + id_part(id.vendor, 8) + "&PROD_" +
                       id_part(id.product, 16) + "&REV_" + id_part(id.revision, 4) + "\\" +
                       id_part(id.serial.empty() ? "0" : id.serial, 20) + "&" +
                       std::to_string(a.lun);
            } else {
                dflt = "SCSI\\DISK&VEN_" + id_part(id.vendor, 8) + "&PROD_" +
                       id_part(id.product, 16) + "\\" +
                       std::to_string(4 + (c.kind == "inbox_nvme" || c.kind == "kv_nvme")) + "&" +
                       (hex(id_hash(c.instance_id), 8)) + "&0&" + hex(a.path_id, 2) +
                       hex(a.target_id, 2) + hex(a.lun, 2);
            }
            a.instance_id = get_string(dk, "instance_id", w, dflt);

            size_t disk_index = c.disks.size();
            DevNode n;
            n.instance_id = a.instance_id;
            n.class_name = "DiskDrive";
            n.parent = controller_node;
            n.pdo_name = pdo_disk();
            n.drive = a.drive.get();
            if (dk.contains("os_faults"))
                n.faults = faults_at(dk["os_faults"], w);
            static const KindDefaults disk{
                "", 0, 0, "", "DiskDrive", "disk.inf", "Microsoft", "10.0.19041.1", false};
            driver_key(n, "Disk drive", disk, "GenDisk");
            OpenTarget t{OpenTarget::Kind::Disk, &c, static_cast<int>(disk_index)};
            n.pdo_target = t;
            n.interfaces.push_back(
                {GUID_DEVINTERFACE_DISK, interface_path(n.instance_id, GUID_DEVINTERFACE_DISK), t});
            c.disks.push_back(std::move(a));
            add_node(std::move(n), w);
        }
    }

    // Enclosure services devices share the controller's SCSI addresses with its disks.
    void build_enclosures(Controller& c, const json& e, const Where& wc, int controller_node) {
        if (!e.contains("enclosures"))
            return;
        const json& list = e["enclosures"];
        Where wl = wc.at("enclosures");
        if (!list.is_array())
            wl.fail("expected a list of enclosures");
        std::set<uint32_t> addresses;
        for (auto& a : c.disks)
            addresses.insert(uint32_t{a.path_id} << 16 | uint32_t{a.target_id} << 8 | a.lun);
        for (size_t k = 0; k < list.size(); ++k) {
            const json& ej = list[k];
            Where w = wl.at(k);
            check_keys(ej, w,
                       {"vendor", "product", "revision", "path", "target", "lun", "instance_id",
                        "settings", "os_faults"});
            Enclosure en;
            en.vendor = get_string(ej, "vendor", w, "KORVALE");
            en.product = get_string(ej, "product", w, "KV-ENC24");
            en.revision = get_string(ej, "revision", w, "0100");
            if (en.vendor.size() > 8 || en.product.size() > 16 || en.revision.size() > 4)
                w.fail("vendor, product and revision have at most 8, 16 and 4 characters");
            en.path_id = static_cast<uint8_t>(get_number(ej, "path", w, 255).value_or(0));
            en.target_id =
                static_cast<uint8_t>(get_number(ej, "target", w, 255).value_or(0x20 + k));
            en.lun = static_cast<uint8_t>(get_number(ej, "lun", w, 255).value_or(0));
            uint32_t addr = uint32_t{en.path_id} << 16 | uint32_t{en.target_id} << 8 | en.lun;
            if (!addresses.insert(addr).second)
                w.fail("a disk or enclosure of this controller has the same path, target and lun");
            en.settings = ej.contains("settings") ? ej["settings"] : json::object();
            if (!en.settings.is_object())
                w.at("settings").fail("expected an object");
            en.instance_id = get_string(
                ej, "instance_id", w,
                "SCSI\\ENCLOSURE&VEN_" + id_part(en.vendor, 8) + "&PROD_" +
                    id_part(en.product, 16) + "\\5&" + hex(id_hash(c.instance_id + "enc"), 8) +
                    "&0&" + hex(en.path_id, 2) + hex(en.target_id, 2) + hex(en.lun, 2));
            DevNode n;
            n.instance_id = en.instance_id;
            // The enclosure services driver installs these in the System class.
            n.class_name = "System";
            n.parent = controller_node;
            n.pdo_name = pdo_disk();
            if (ej.contains("os_faults"))
                n.faults = faults_at(ej["os_faults"], w);
            static const KindDefaults ses{
                "", 0, 0, "", "System", "ses.inf", "Microsoft", "10.0.19041.1", false};
            driver_key(n, "SCSI Enclosure Services Device", ses, "SCSI\\EnclosureGen");
            OpenTarget t{OpenTarget::Kind::Enclosure, &c, static_cast<int>(c.enclosures.size())};
            n.pdo_target = t;
            n.interfaces.push_back({win::GUID_DEVINTERFACE_SES,
                                    interface_path(n.instance_id, win::GUID_DEVINTERFACE_SES), t});
            c.enclosures.push_back(std::move(en));
            add_node(std::move(n), w);
        }
    }

    static std::string pointer_of(const Where& w) {
        // "controllers[2].disks[0]" -> "/controllers/2/disks/0"
        std::string out;
        for (char ch : w.path) {
            if (ch == '[' || ch == '.')
                out += '/';
            else if (ch != ']')
                out += ch;
        }
        return "/" + out;
    }

    void build_environment(const json& doc) {
        Where w;
        m.env.release = parse_release(get_string(doc, "release", w, "10"), w.at("release"));
        m.env.winpe = get_bool(doc, "winpe", w, false);
        std::string cv = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
        m.hklm[cv] = {};
        if (m.env.winpe)
            m.hklm[cv + "\\WinPE"] = {{"Version", 1, reg_sz("10.0")}};
    }
};

std::shared_ptr<Machine> Machine::from_json(const json& doc) {
    if (!doc.is_object())
        throw MachineError("a machine is a JSON object");
    Where top;
    check_keys(doc, top, {"release", "winpe", "pci", "controllers", "drives", "comment"});
    auto m = std::make_shared<Machine>();
    m->document = doc;
    MachineBuilder b{*m};
    b.build_environment(doc);
    b.build_tree_root();
    b.build_pci(doc);
    b.first_pci_node = m->nodes.size() > 1 ? 1 : 0;
    b.build_drives(doc);
    b.build_controllers(doc);
    return m;
}

} // namespace kvsim

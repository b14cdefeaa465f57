// The machine's release, its PCI tree and device nodes, and the faults of the
// operating-system calls.
#include "sim/machine/machine_builder.h"

#include <algorithm>
#include <cstdio>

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

namespace {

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

} // namespace

Release parse_release(const std::string& text, const FieldPath& w) {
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

uint32_t id_hash(const std::string& s) {
    uint32_t h = 2166136261u;
    for (unsigned char c : s)
        h = (h ^ c) * 16777619u;
    return h;
}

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

namespace {

const KindDefaults kind_defaults[] = {
    {.kind = "inbox_nvme",
     .vendor_id = 0x1E4B,
     .device_id = 0x5016,
     .driver_desc = "Standard NVM Express Controller",
     .class_name = "SCSIAdapter",
     .inf = "stornvme.inf",
     .provider = "Microsoft",
     .version = "10.0.19041.1",
     .storage_port = true},
    {.kind = "kv_nvme",
     .vendor_id = 0x1E4B,
     .device_id = 0x5016,
     .driver_desc = "KV Zentrix SN NVMe Controller",
     .class_name = "SCSIAdapter",
     .inf = "oem7.inf",
     .provider = "Korvale",
     .version = "2.4.1.0",
     .storage_port = true},
    {.kind = "inbox_ahci",
     .vendor_id = 0x8086,
     .device_id = 0xA352,
     .driver_desc = "Standard SATA AHCI Controller",
     .class_name = "HDC",
     .inf = "mshdc.inf",
     .provider = "Microsoft",
     .version = "10.0.19041.1",
     .storage_port = true},
    {.kind = "intel_rst",
     .vendor_id = 0x8086,
     .device_id = 0x2822,
     .driver_desc = "Intel(R) Chipset SATA/PCIe RST Premium Controller",
     .class_name = "SCSIAdapter",
     .inf = "oem12.inf",
     .provider = "Intel Corporation",
     .version = "17.9.1.1009",
     .storage_port = true},
    {.kind = "sas_hba",
     .vendor_id = 0x1000,
     .device_id = 0x0097,
     .driver_desc = "Avago Adapter, SAS3 3008 Fury -StorPort",
     .class_name = "SCSIAdapter",
     .inf = "oem9.inf",
     .provider = "Avago Technologies",
     .version = "2.51.25.2",
     .storage_port = true},
    {.kind = "intel_rste",
     .vendor_id = 0x8086,
     .device_id = 0x2826,
     .driver_desc = "Intel(R) C600+/C220+ series chipset SATA RAID Controller",
     .class_name = "SCSIAdapter",
     .inf = "oem14.inf",
     .provider = "Intel Corporation",
     .version = "4.7.0.1098",
     .storage_port = true},
    {.kind = "csmi_sas",
     .vendor_id = 0x1000,
     .device_id = 0x0014,
     .driver_desc = "SAS3 RAID Controller (CSMI)",
     .class_name = "SCSIAdapter",
     .inf = "oem15.inf",
     .provider = "Korvale",
     .version = "7.708.18.0",
     .storage_port = true},
    // A USB bridge is the USB device itself; VID/PID of a common SATA bridge.
    {.kind = "usb_bridge",
     .vendor_id = 0x152D,
     .device_id = 0x0578,
     .driver_desc = "USB Mass Storage Device",
     .class_name = "USB",
     .inf = "usbstor.inf",
     .provider = "Microsoft",
     .version = "10.0.19041.1"},
};

} // namespace

const KindDefaults& defaults_for(const std::string& kind) {
    for (auto& d : kind_defaults)
        if (kind == d.kind)
            return d;
    // Kinds added later without a row here get neutral defaults; their factory decides
    // whether the kind exists at all.
    static const KindDefaults neutral{.vendor_id = 0x1E4B,
                                      .device_id = 0x0001,
                                      .driver_desc = "Storage Controller",
                                      .class_name = "SCSIAdapter",
                                      .inf = "oem1.inf",
                                      .provider = "Unknown",
                                      .version = "1.0.0.0",
                                      .storage_port = true};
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

int MachineBuilder::add_node(DevNode n, const FieldPath& w) {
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

void MachineBuilder::driver_key(DevNode& n, const std::string& desc, const KindDefaults& d,
                                const std::string& matching) {
    n.driver_desc = desc;
    // The values in the order a driver key lists them after installation.
    n.driver_key.push_back({"InfPath", 1, reg_sz(d.inf)});
    n.driver_key.push_back({"InfSection", 1, reg_sz("Install")});
    n.driver_key.push_back({"ProviderName", 1, reg_sz(d.provider)});
    n.driver_key.push_back({"DriverDateData", 3, {0x00, 0x80, 0x8C, 0xA3, 0xC5, 0x94, 0xC6, 0x01}});
    n.driver_key.push_back({"DriverDate", 1, reg_sz("6-21-2006")});
    n.driver_key.push_back({"DriverVersion", 1, reg_sz(d.version)});
    n.driver_key.push_back({"MatchingDeviceId", 1, reg_sz(ascii_lower(matching))});
    n.driver_key.push_back({"DriverDesc", 1, reg_sz(desc)});
}

std::string MachineBuilder::interface_path(const std::string& instance_id, const win::GUID& g) {
    std::string p = ascii_lower(instance_id);
    std::replace(p.begin(), p.end(), '\\', '#');
    return "\\\\?\\" + p + "#" + guid_text(g);
}

void MachineBuilder::build_tree_root() {
    DevNode root;
    root.instance_id = "HTREE\\ROOT\\0";
    root.pdo_name = "\\Device\\00000001";
    m.nodes.push_back(root);
}

void MachineBuilder::build_pci(const json& doc) {
    json list = doc.contains("pci")
                    ? doc["pci"]
                    : json::array({{{"instance_id", "ACPI\\PNP0A08\\0"}, {"bus", 0}}});
    FieldPath w{"pci"};
    if (!list.is_array())
        w.fail("expected a list of PCI nodes");
    for (size_t i = 0; i < list.size(); ++i) {
        const json& e = list[i];
        FieldPath we = w.at(i);
        JsonFields fe(e, we);
        fe.only({"instance_id", "parent", "bus", "class", "description", "os_faults"});
        DevNode n;
        n.instance_id = fe.text("instance_id", "");
        if (n.instance_id.empty())
            we.at("instance_id").fail("missing");
        n.class_name = fe.text("class", "System");
        // The first node hangs at the tree's root, the others below the first.
        n.parent = parent_index(e, we, i == 0 ? 0 : 1);
        if (auto bus = fe.num_or_hex("bus", 0xFFFFFFFFu))
            n.bus_number = static_cast<uint32_t>(*bus);
        else
            n.bus_number = 0;
        std::string desc = fe.text("description", n.instance_id.rfind("ACPI\\", 0) == 0
                                                      ? "PCI Express Root Complex"
                                                      : "PCI Express Root Port");
        static const KindDefaults system{.class_name = "System",
                                         .inf = "machine.inf",
                                         .provider = "(Standard system devices)",
                                         .version = "10.0.19041.1"};
        driver_key(n, desc, system, n.instance_id.substr(0, n.instance_id.rfind('\\')));
        n.pdo_name = n.instance_id.rfind("ACPI\\", 0) == 0 ? "\\Device\\0000001" + std::to_string(i)
                                                           : pdo_pci();
        if (e.contains("os_faults"))
            n.faults = faults_at(e["os_faults"], we);
        add_node(std::move(n), we);
    }
}

[[noreturn]] void MachineBuilder::nested(const FieldPath& owner, const std::exception& e) {
    throw MachineError(owner.path.empty() ? std::string(e.what()) : owner.path + "." + e.what());
}

NodeFaults MachineBuilder::faults_at(const json& j, const FieldPath& owner) {
    try {
        return NodeFaults::from_json(j);
    } catch (const MachineError& e) {
        nested(owner, e);
    }
}

int MachineBuilder::parent_index(const json& e, const FieldPath& w, int dflt) {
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

std::string MachineBuilder::pointer_of(const FieldPath& w) {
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

void MachineBuilder::build_machine_faults(const json& doc) {
    if (!doc.contains("os_faults"))
        return;
    FieldPath w{"os_faults"};
    JsonFields f(doc["os_faults"], w);
    f.only({"fail_interface_classes", "fail_create_thread_nth"});
    m.fail_create_thread_nth =
        static_cast<uint32_t>(f.num("fail_create_thread_nth", 0, 0xFFFFFFFFu));
    const json* classes = f.list("fail_interface_classes", "interface class names");
    if (!classes)
        return;
    static const std::pair<const char*, const win::GUID*> names[] = {
        {"disk", &GUID_DEVINTERFACE_DISK},
        {"storage_port", &GUID_DEVINTERFACE_STORAGEPORT},
        {"usb_hub", &GUID_DEVINTERFACE_USB_HUB},
        {"ses", &win::GUID_DEVINTERFACE_SES},
    };
    for (size_t i = 0; i < classes->size(); ++i) {
        const json& c = (*classes)[i];
        const win::GUID* g = nullptr;
        for (auto& [name, guid] : names)
            if (c.is_string() && c.get<std::string>() == name)
                g = guid;
        if (!g)
            w.at("fail_interface_classes")
                .at(i)
                .fail("expected one of \"disk\", \"storage_port\", \"usb_hub\", \"ses\"");
        m.fail_interface_classes.push_back(*g);
    }
}

void MachineBuilder::build_environment(const json& doc) {
    FieldPath w;
    JsonFields fd(doc, w);
    m.env.release = parse_release(fd.text("release", "10"), w.at("release"));
    m.env.winpe = fd.flag("winpe", false);
    std::string cv = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    m.hklm[cv] = {};
    if (m.env.winpe)
        m.hklm[cv + "\\WinPE"] = {{"Version", 1, reg_sz("10.0")}};
}

} // namespace kvsim

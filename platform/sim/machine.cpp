// The machine file and the device tree built from it.
#include "sim/machine.h"
#include "sim/window/window_system.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <tuple>

#include "sim/drivers.h"
#include "sim/fuzzed_driver.h"
#include "sim/json_fields.h"
#include "sim/raid/raid_model.h"
#include "sim/raid/wrapper_library.h"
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

// Changes only the bytes A to Z, with no locale involved, so the bytes of a multi-byte character
// pass through unaltered. The argument is taken by value, and the caller's string stays as it was.
std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The counterpart of ascii_lower, with the same limit to plain ASCII letters. id_part uses it
// because the id parts it makes are written in capitals.
std::string ascii_upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Equal when the lower-cased copies match, so letters outside ASCII must agree byte for byte.
bool iequals(const std::string& a, const std::string& b) {
    return ascii_lower(a) == ascii_lower(b);
}

// Gives the braced text form in lower-case hex, which fits the lower-cased paths interface_path
// puts it into. The text is 38 characters long, 39 with the terminating null, and so fits the
// buffer of 40.
std::string guid_text(const win::GUID& g) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

// Reads an "os_faults" object. A flag that is not written stays false. Errors are labelled
// "os_faults" here, without the place of the node; faults_at adds that in front.
NodeFaults NodeFaults::from_json(const json& j) {
    JsonFields in(j, "os_faults");
    NodeFaults f;
    // Assigned only when the key is present, so that a missing key keeps the member's initial
    // value while a written number, 0 included, replaces it.
    if (in.has("interface_detail_size"))
        f.interface_detail_size =
            static_cast<uint32_t>(in.num("interface_detail_size", 0, 0xFFFFFFFFu));
    f.fail_devnode_status = in.flag("fail_devnode_status", false);
    f.fail_get_parent = in.flag("fail_get_parent", false);
    f.fail_get_device_id = in.flag("fail_get_device_id", false);
    f.fail_open_device_info = in.flag("fail_open_device_info", false);
    f.fail_interface_detail = in.flag("fail_interface_detail", false);
    f.fail_instance_id = in.flag("fail_instance_id", false);
    f.fail_open_nth = static_cast<uint32_t>(in.num("fail_open_nth", 0, 0xFFFFFFFFu));
    in.no_unknown();
    return f;
}

// Defined in this file, where Controller and UsbTree are complete types, as destroying the
// unique_ptr members that hold them requires.
Machine::~Machine() = default;

// ---------------------------------------------------------------------------
// Building a machine from its description.

namespace {

// One accepted spelling of a release. The name has to be lower case and without the "windows "
// prefix, because parse_release compares it after making both changes to the text of the machine
// file.
struct ReleaseName {
    const char* name;
    Release release;
};
// A new row also needs its name in the error message of parse_release, which spells the choices
// out by hand.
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

// Brings the text to the spelling of the table and looks it up. "Windows Server 2016" becomes
// "server 2016", and "2012 R2" becomes "server 2012 r2" through the prefix added below. An unknown
// name ends in fail(), which must not return, since no release is returned after it.
Release parse_release(const std::string& text, const FieldPath& w) {
    std::string t = ascii_lower(text);
    // rfind with position 0 can match only at the start, which makes it a prefix test; the 8
    // characters cut off are "windows " with its blank.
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

// Upper-case hex, padded with zeros to at least `width` digits. The width is a minimum and nothing
// is cut: 0x12345 with width 4 gives "12345". Sixteen digits are the longest a 64-bit value needs,
// and the widths used here are 2, 4 and 8, so 24 bytes are enough.
std::string hex(uint64_t v, int width) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%0*llX", width, static_cast<unsigned long long>(v));
    return buf;
}

// Stable pseudo-random parts of instance ids ("4&2b8bf3c7&0&00e8"), so that the same
// machine file gives the same ids every run.
uint32_t id_hash(const std::string& s) {
    // This is the 32-bit FNV-1a hash: each byte is xored in first and the result multiplied,
    // wrapping modulo 2^32. Changing the constants or the order would change the generated
    // instance ids, and with them the interface paths made from those ids.
    uint32_t h = 2166136261u;
    // The loop variable is unsigned so that bytes from 0x80 up enter as 128 to 255; a signed char
    // would be sign-extended and disturb the upper 24 bits too.
    for (unsigned char c : s)
        h = (h ^ c) * 16777619u;
    return h;
}

// The text of a device id part: Windows replaces blanks and unusual characters by
// '_' and keeps at most `max` characters.
std::string id_part(const std::string& s, size_t max) {
    // The cut comes before the trimming, so blanks that end up last because of the cut are dropped
    // as well: "KORVALE SSD" with a maximum of 8 becomes "KORVALE " and then "KORVALE". Nothing is
    // padded, so a short or empty text stays short or empty.
    std::string t = s.substr(0, max);
    while (!t.empty() && t.back() == ' ')
        t.pop_back();
    std::string out;
    for (char c : t) {
        unsigned char u = static_cast<unsigned char>(c);
        // A backslash has to go because it separates the levels of an instance id. Blanks inside
        // the text are replaced, not dropped: "KV Disk,1" gives "KV_DISK_1". Each byte is judged
        // alone, so a multi-byte character turns into several underscores.
        out += (u <= 0x20 || u >= 0x7F || c == ',' || c == '\\') ? '_' : c;
    }
    return ascii_upper(out);
}

// The data of a registry string as single-byte characters with the terminating null counted in. An
// empty string therefore gives one zero byte, not an empty vector.
std::vector<uint8_t> reg_sz(const std::string& s) {
    std::vector<uint8_t> v(s.begin(), s.end());
    v.push_back(0);
    return v;
}

// What Windows installs for a kind of controller unless the file says otherwise.
// The driver key fields also describe the nodes that are no storage controller (root
// complex, USB host and hub, disks, enclosures); those leave the controller fields
// empty.
struct KindDefaults {
    // The text fields start as "" and not as null because driver_key and the comparisons build
    // std::string objects from them, which a null pointer would not allow.
    const char* kind = "";
    uint16_t vendor_id = 0, device_id = 0;
    const char* driver_desc = "";
    const char* class_name = ""; // setup class of the node
    const char* inf = "";
    const char* provider = "";
    const char* version = "";
    bool storage_port = false; // registers a storage port interface
};

// Looked up by defaults_for with an exact, case-sensitive comparison. Each class_name has to be
// one that class_guid_of knows, or add_node refuses the node. The usb_bridge row leaves
// storage_port false; build_usb_chain adds that interface itself when the bridge runs in UAS mode.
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

// The first row with the same name wins. The result refers to static data in either case, so
// callers can keep the reference for as long as they like.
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
    // The neutral row has an empty kind and does not overwrite the controller's own, so
    // make_driver still sees the name written in the file.
    return neutral;
}

// Matches the class name exactly, case included, and returns null when there is no such row.
// add_node tells the two reasons for null apart: an empty name is a node without a class, any
// other name is an error.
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

// Fills one Machine step by step, and its steps depend on each other: nodes, drives and hubs are
// found by name only if they were added earlier. Machine::from_json fixes the order. The builder
// holds a reference, so the machine must outlive it. An error leaves by exception with the machine
// half filled, and from_json then drops it.
struct MachineBuilder {
    Machine& m;
    // Each family of device object names has a counter of its own, so names within a family do not
    // repeat. Disks and enclosures share this one, the first being \Device\00000020, above the
    // 00000001 of the tree's root.
    uint32_t pdo_counter = 0x20;
    uint32_t pci_pdo_counter = 0x10;
    uint32_t usb_pdo_counter = 1;

    // Checks a node, fills in its class GUID and appends it. The returned index is what callers
    // keep and store as `parent`; nodes are only appended here, so an index stays right, while a
    // pointer into the list could be invalidated by the next call. The parent must be set before
    // the call.
    int add_node(DevNode n, const FieldPath& w) {
        if (m.find_node(n.instance_id) >= 0)
            w.fail("instance id \"" + n.instance_id + "\" is used twice");
        // Windows gives a device instance id at most 200 characters (MAX_DEVICE_ID_LEN) with the
        // terminating null, which leaves 199 for the text.
        if (n.instance_id.empty() || n.instance_id.size() > 199)
            w.fail("an instance id has 1 to 199 characters");
        // A node with an empty class name is accepted and keeps the initial class_guid; a name
        // that is written but unknown is refused.
        const win::GUID* g = class_guid_of(n.class_name);
        if (!g && !n.class_name.empty())
            w.fail("unknown setup class \"" + n.class_name +
                   "\" (System, HDC, SCSIAdapter, DiskDrive, USB)");
        if (g)
            n.class_guid = *g;
        m.nodes.push_back(std::move(n));
        return static_cast<int>(m.nodes.size() - 1);
    }

    // Sets the description and appends the registry values of an installed driver; 1 and 3 are the
    // registry types REG_SZ and REG_BINARY. Callers with a controller that has no driver skip the
    // call, which leaves both description and key empty. It appends without looking at what is
    // there, so it must run once per node.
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
        // The matching id is lower-cased here, so callers can pass it in the capitals they use for
        // the instance id.
        n.driver_key.push_back({"MatchingDeviceId", 1, reg_sz(ascii_lower(matching))});
        n.driver_key.push_back({"DriverDesc", 1, reg_sz(desc)});
    }

    // Each of these three calls uses up a number, so a name has to be taken once per node and
    // stored. The disk and PCI names count in hex, the USB names in decimal.
    std::string pdo_disk() { return "\\Device\\" + hex(pdo_counter++, 8); }
    std::string pdo_pci() { return "\\Device\\NTPNP_PCI" + hex(pci_pdo_counter++, 4); }
    std::string pdo_usb() { return "\\Device\\USBPDO-" + std::to_string(usb_pdo_counter++); }

    static std::string interface_path(const std::string& instance_id, const win::GUID& g) {
        std::string p = ascii_lower(instance_id);
        std::replace(p.begin(), p.end(), '\\', '#');
        return "\\\\?\\" + p + "#" + guid_text(g);
    }

    // Must run before any other node is added: index 0 is taken to be the root by build_pci and by
    // first_pci_node. The node goes in directly and not through add_node, as the list is still
    // empty and it has no class to look up.
    void build_tree_root() {
        DevNode root;
        root.instance_id = "HTREE\\ROOT\\0";
        root.pdo_name = "\\Device\\00000001";
        m.nodes.push_back(root);
    }

    // Without a "pci" entry the machine gets one root complex on bus 0. An empty list is
    // different: it adds no node, and controllers then hang at the tree's root.
    void build_pci(const json& doc) {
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
            // A bus that is not written counts as 0 and is not taken from the parent node, unlike
            // the bus of a controller.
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
            // The matching id is the instance id without its last part: ACPI\PNP0A08\0 gives
            // ACPI\PNP0A08. If there is no backslash, rfind returns npos and the whole id is used.
            driver_key(n, desc, system, n.instance_id.substr(0, n.instance_id.rfind('\\')));
            // ACPI nodes are numbered by their place in the list, so the first entry is
            // \Device\00000010, and they use up no number of the PCI counter.
            n.pdo_name = n.instance_id.rfind("ACPI\\", 0) == 0
                             ? "\\Device\\0000001" + std::to_string(i)
                             : pdo_pci();
            if (e.contains("os_faults"))
                n.faults = faults_at(e["os_faults"], we);
            // Added inside the loop, so that a later entry can already name this one as its
            // parent.
            add_node(std::move(n), we);
        }
    }

    // Settings objects name themselves in their messages ("os_faults.x: ..."); the
    // owner's place goes in front.
    [[noreturn]] static void nested(const FieldPath& owner, const std::exception& e) {
        // Puts the owner's path before a message that starts with the settings object:
        // "controllers[0]" and "os_faults.x: ..." give "controllers[0].os_faults.x: ...". At the
        // top level the path is empty and the leading dot is left out. Being noreturn, it lets
        // faults_at end without returning a value after the catch.
        throw MachineError(owner.path.empty() ? std::string(e.what())
                                              : owner.path + "." + e.what());
    }

    // NodeFaults::from_json does not know whose settings it reads; this wrapper catches its error
    // and throws it again with the owner's place.
    static NodeFaults faults_at(const json& j, const FieldPath& owner) {
        try {
            return NodeFaults::from_json(j);
        } catch (const MachineError& e) {
            nested(owner, e);
        }
    }

    // Finds the node an entry names as its parent, or takes `dflt` when nothing is written. Only
    // nodes added so far can be found, so a parent's index is lower than its child's and the tree
    // can have no cycle. The default is returned unchecked; callers must pass an index that
    // exists.
    int parent_index(const json& e, const FieldPath& w, int dflt) {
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
    // Right only after from_json has set first_pci_node, which happens between build_pci and the
    // steps that place hubs and controllers.
    int default_controller_parent() const { return first_pci_node; }

    // Drives described at the top level must exist before controllers and libraries are read,
    // because those may name them by id. The JSON pointer passed along says where the description
    // stands, such as "/drives/0" for the first.
    void build_drives(const json& doc) {
        if (!doc.contains("drives"))
            return;
        FieldPath w{"drives"};
        const json& list = doc["drives"];
        if (!list.is_array())
            w.fail("expected a list of drives");
        for (size_t i = 0; i < list.size(); ++i)
            define_drive(list[i], w.at(i), json::json_pointer("/drives/" + std::to_string(i)));
    }

    // Makes a drive from its description and enters it under its id, for drives of the top-level
    // list as well as those written inside a disk, a RAID description or a library. A drive
    // written in place can therefore be named by id from entries read after it. `where` must be
    // the JSON pointer of this description within the whole document.
    DrivePtr define_drive(const json& j, const FieldPath& w, const json::json_pointer& where) {
        DrivePtr d;
        try {
            // The factory can fail with its own error or with one from the JSON library, such as a
            // value of the wrong type. Both are caught and reported with the place in the file.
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
        // Ids are unique over the whole machine, so a drive written in place cannot reuse the id
        // of one from the top-level list.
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
        // The map and the returned pointer refer to the same drive, so several attachments that
        // name one id share its state and its faults.
        m.drives[d->id()] = d;
        m.drive_definitions[d->id()] = where;
        return d;
    }

    // Goes through the list twice: first to collect the port and disk numbers written in the file,
    // then to build each controller. With one pass, a number given out automatically could take
    // one that a later entry asks for.
    void build_controllers(const json& doc) {
        if (!doc.contains("controllers"))
            return;
        FieldPath w{"controllers"};
        const json& list = doc["controllers"];
        if (!list.is_array())
            w.fail("expected a list of controllers");
        // Numbers written in the file are reserved first; the others are given in order.
        std::set<uint32_t> ports, disk_numbers;
        for (size_t i = 0; i < list.size(); ++i) {
            FieldPath wc = w.at(i);
            if (!list[i].is_object())
                wc.fail("expected an object");
            // insert() reports through `second` whether the number was new, so a repeated port is
            // caught here, before anything is built.
            if (auto p = JsonFields(list[i], wc).num_or_hex("port", 255)) {
                if (!ports.insert(static_cast<uint32_t>(*p)).second)
                    wc.at("port").fail("port " + std::to_string(*p) + " is used twice");
            }
            // A "disks" entry of the wrong type is passed over at this point; build_disks refuses
            // it with a proper message in the second pass. Disk numbers are collected over the
            // whole machine, not per controller, since \\.\PhysicalDriveN has one numbering.
            if (list[i].contains("disks") && list[i]["disks"].is_array())
                for (size_t k = 0; k < list[i]["disks"].size(); ++k) {
                    const json& dk = list[i]["disks"][k];
                    if (!dk.is_object())
                        continue;
                    if (auto n =
                            JsonFields(dk, wc.at("disks").at(k)).num_or_hex("disk_number", 999))
                        if (!disk_numbers.insert(static_cast<uint32_t>(*n)).second)
                            wc.at("disks")
                                .at(k)
                                .at("disk_number")
                                .fail("disk number " + std::to_string(*n) + " is used twice");
                }
        }
        uint32_t next_port = 0, next_disk = 0;
        // Gives out the lowest free number that is not below `next`. With 0 and 2 reserved, the
        // first call returns 1 and the second 3. The number also goes into the set, so the set
        // holds written and automatic numbers alike, and `next` only grows, so earlier numbers are
        // not searched again.
        auto take = [](std::set<uint32_t>& used, uint32_t& next) {
            while (used.count(next))
                ++next;
            used.insert(next);
            return next++;
        };
        for (size_t i = 0; i < list.size(); ++i) {
            FieldPath wc = w.at(i);
            const json& e = list[i];
            JsonFields fc(e, wc);
            fc.only({"kind", "instance_id", "parent", "vendor_id", "device_id", "driver_desc",
                     "class", "bus", "port", "settings", "faults", "os_faults", "disks",
                     "enclosures", "raid", "usb"});
            // The controller lives on the heap because its address is stored in the open targets
            // of its nodes; moving the unique_ptr into the list later does not move the object.
            auto c = std::make_unique<Controller>();
            c->kind = fc.text("kind", "");
            if (c->kind.empty())
                wc.at("kind").fail(
                    "missing (inbox_nvme, kv_nvme, inbox_ahci, intel_rst, sas_hba, usb_bridge)");
            // From here on, a field missing in the file falls back to this row. The ids are at
            // most 0xFFFF, so the casts lose nothing.
            const KindDefaults& d = defaults_for(c->kind);
            c->vendor_id =
                static_cast<uint16_t>(fc.num_or_hex("vendor_id", 0xFFFF).value_or(d.vendor_id));
            c->device_id =
                static_cast<uint16_t>(fc.num_or_hex("device_id", 0xFFFF).value_or(d.device_id));
            // null and a missing field mean different things: null stands for a controller without
            // an installed driver and gives an empty description, which makes the node builders
            // skip the driver key. A missing field takes the description of the kind.
            bool no_driver = e.contains("driver_desc") && e["driver_desc"].is_null();
            c->driver_desc = no_driver ? "" : fc.text("driver_desc", d.driver_desc);
            // A written port was reserved in the first pass and is used as it stands; passing it
            // through take() would search for another number.
            if (auto p = fc.num_or_hex("port", 255))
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
            // The bus comes from the controller's own field, else from the parent node, else it is
            // 0. One of the branches below sets it in each case, so reading *bus further down is
            // valid.
            std::optional<uint32_t> bus;
            if (auto b = fc.num_or_hex("bus", 255))
                bus = static_cast<uint32_t>(*b);
            else
                bus = m.nodes[static_cast<size_t>(parent)].bus_number.value_or(0);

            if (c->kind != "usb_bridge" && e.contains("usb"))
                wc.at("usb").fail("only a usb_bridge is connected to a USB hub");
            // Index of the controller's own node, which becomes the parent of its disks and
            // enclosures. For a bridge, the USB nodes above it are added on the way, so this is
            // the last link of that chain.
            int node = -1;
            if (c->kind == "usb_bridge")
                node = build_usb_chain(*c, e, wc, parent, *bus, nf, d, i);
            else
                node = build_pci_controller(*c, e, wc, parent, *bus, nf, d, i);
            // The plain pointer is taken before the move, which leaves `c` empty.
            Controller* cp = c.get();
            m.controllers.push_back(std::move(c));
            // The order of the steps from here matters. Enclosures are checked against the
            // addresses of the disks already attached, the RAID description may name drives
            // defined in those disks, and make_driver comes last because it is handed the finished
            // controller.
            build_disks(*cp, e, wc, node, disk_numbers, next_disk, take);
            build_enclosures(*cp, e, wc, node);
            if (e.contains("raid"))
                build_raid(*cp, e["raid"], wc);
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

    // Adds the node of a controller that sits directly on PCI and returns its index. The instance
    // id is written to the controller as well, since the ids of its disks and enclosures are
    // derived from it.
    int build_pci_controller(Controller& c, const json& e, const FieldPath& wc, int parent,
                             uint32_t bus, const NodeFaults& nf, const KindDefaults& d,
                             size_t index) {
        JsonFields fc(e, wc);
        std::string hw = "PCI\\VEN_" + hex(c.vendor_id, 4) + "&DEV_" + hex(c.device_id, 4);
        // For 1E4B:5016 as the first controller this gives
        // PCI\VEN_1E4B&DEV_5016&SUBSYS_50161E4B&REV_00\4&, the hash, and &0&00E0. The last byte
        // moves in steps of 8 and repeats after four controllers (E0, E8, F0, F8, E0), but the
        // index also goes into the hash, so two controllers of one kind still get different ids.
        std::string dflt = hw + "&SUBSYS_" + hex(uint32_t{c.device_id} << 16 | c.vendor_id, 8) +
                           "&REV_00\\4&" + (hex(id_hash(hw + std::to_string(index)), 8)) + "&0&00" +
                           hex(0xE0 + index * 8 % 0x20, 2);
        c.instance_id = fc.text("instance_id", dflt);
        c.parent_instance_id = m.nodes[static_cast<size_t>(parent)].instance_id;
        DevNode n;
        n.instance_id = c.instance_id;
        n.class_name = fc.text("class", d.class_name);
        n.parent = parent;
        n.bus_number = bus;
        n.faults = nf;
        n.pdo_name = pdo_pci();
        // An empty description means no driver is installed, and the node then has neither
        // description nor driver key.
        if (!c.driver_desc.empty())
            driver_key(n, c.driver_desc, d, hw);
        // The -1 stands where a disk or enclosure has its index: the target is the controller as a
        // whole.
        n.pdo_target = OpenTarget{OpenTarget::Kind::Controller, &c, -1};
        // The interface leads to the same controller as the node itself but with the target kind
        // StoragePort, so the two ways of opening it can be told apart.
        if (d.storage_port)
            n.interfaces.push_back({GUID_DEVINTERFACE_STORAGEPORT,
                                    interface_path(c.instance_id, GUID_DEVINTERFACE_STORAGEPORT),
                                    OpenTarget{OpenTarget::Kind::StoragePort, &c, -1}});
        return add_node(std::move(n), wc);
    }

    // A root hub and the host controller it belongs to (PCI, class USB); returns the
    // root hub's node. `tag` keeps the generated ids of different root hubs apart.
    int add_root_hub(UsbTree& tree, int parent, uint32_t bus, const std::string& tag,
                     uint32_t ports, const NodeFaults& nf, const FieldPath& w,
                     const std::string& instance_id = "") {
        // Adds two nodes, the host controller and below it the hub, and makes the hub's entry in
        // `tree`. The tree must be empty: the hub becomes entry 0, and both the open target below
        // and the callers rely on that number.
        DevNode host;
        std::string host_hw = "PCI\\VEN_8086&DEV_A36D";
        // The host's ids are fixed, so only the hash of the tag keeps two hosts apart. Bridges
        // pass their list index as the tag and the file's hubs pass "usb:" with their id, so the
        // two groups cannot produce the same tag.
        host.instance_id =
            host_hw + "&SUBSYS_A36D8086&REV_10\\3&" + (hex(id_hash(host_hw + tag), 8)) + "&1&A0";
        host.class_name = "USB";
        host.parent = parent;
        host.bus_number = bus;
        host.pdo_name = pdo_pci();
        static const KindDefaults xhci{.class_name = "USB",
                                       .inf = "usbxhci.inf",
                                       .provider = "Generic USB xHCI Host Controller",
                                       .version = "10.0.19041.1"};
        driver_key(host, "USB xHCI Compliant Host Controller", xhci, host_hw);
        // The host goes in first because the hub needs its index as parent.
        int host_index = add_node(std::move(host), w);

        DevNode hub;
        hub.instance_id = instance_id.empty()
                              ? "USB\\ROOT_HUB30\\4&" + (hex(id_hash("hub" + tag), 8)) + "&0&0"
                              : instance_id;
        hub.class_name = "USB";
        hub.parent = host_index;
        hub.pdo_name = pdo_usb();
        hub.faults = nf;
        static const KindDefaults roothub{.class_name = "USB",
                                          .inf = "usbhub3.inf",
                                          .provider = "Microsoft",
                                          .version = "10.0.19041.1"};
        driver_key(hub, "USB Root Hub (USB 3.0)", roothub, "USB\\ROOT_HUB30");
        std::string path = interface_path(hub.instance_id, GUID_DEVINTERFACE_USB_HUB);
        // The address of the tree is stored in the target, so the tree must not move; the callers
        // keep it in a unique_ptr for this.
        hub.interfaces.push_back({GUID_DEVINTERFACE_USB_HUB, path,
                                  OpenTarget{OpenTarget::Kind::UsbHub, nullptr, 0, &tree}});
        UsbHub h;
        h.ports = ports;
        h.name = path.substr(4);
        tree.hubs.push_back(std::move(h));
        return add_node(std::move(hub), w);
    }

    // The hubs of the file's "usb_hubs", by id: their tree, their index in it and their
    // device node.
    struct HubPlace {
        // `hub` is the index in tree->hubs and `node` the index in the machine's node list; the
        // two count different things. -1 means not yet known.
        UsbTree* tree = nullptr;
        int hub = -1;
        int node = -1;
    };
    // Filled by build_usb_hubs and read by take_usb_port, so the hubs must be built before the
    // controllers whose bridges name them.
    std::map<std::string, HubPlace> usb_hub_ids{};

    // The port a hub, device or bridge names in the hub above it: that hub's place and
    // the port, free until now.
    std::pair<HubPlace, uint32_t> take_usb_port(JsonFields& f, const FieldPath& w) {
        // Looks up the named hub and checks the port, but does not occupy it: the caller has to
        // enter its device in the hub's `devices`, or the next one could take the same port. The
        // place is returned as a copy, so it stays usable when the tree's list of hubs grows.
        std::string id = f.text("hub", "");
        auto it = usb_hub_ids.find(id);
        if (it == usb_hub_ids.end())
            w.at("hub").fail("no USB hub \"" + id + "\" is described before this one");
        const UsbHub& above = it->second.tree->hubs[static_cast<size_t>(it->second.hub)];
        if (!f.has("port"))
            w.at("port").fail("missing (the port of hub \"" + id + "\" it is connected to)");
        // Ports count from 1 up to the number of ports the hub above was described with.
        uint32_t port = static_cast<uint32_t>(f.num("port", 1, 1, above.ports));
        if (above.devices.count(port))
            w.at("port").fail("port " + std::to_string(port) + " of hub \"" + id +
                              "\" holds another device");
        return {it->second, port};
    }

    static void port_settings(const json& settings, UsbPortDevice& d, const FieldPath& w) {
        // Same purpose as faults_at: the reader of the settings names only the settings object in
        // its message, and the owner's place is put in front.
        try {
            read_usb_port_settings(settings, d);
        } catch (const MachineError& e) {
            nested(w, e);
        }
    }

    // A USB device node below a hub: "USB\VID_vvvv&PID_pppp\<serial>", or a made-up
    // last part for a device without a serial number.
    std::string usb_device_id(uint16_t vid, uint16_t pid, const std::string& serial,
                              const std::string& tag, uint32_t port) {
        // With a serial number the id is, for example, USB\VID_2109&PID_0817\ABC123. Without one
        // the last part is made of the tag's hash and the port. Two devices with the same ids and
        // the same serial number get one and the same id, which add_node refuses.
        std::string hw = "USB\\VID_" + hex(vid, 4) + "&PID_" + hex(pid, 4);
        return hw + "\\" +
               (serial.empty() ? "5&" + hex(id_hash(hw + tag), 8) + "&0&" + std::to_string(port)
                               : serial);
    }

    // The file's USB hub trees: root hubs (no "hub") with their own host controller,
    // hubs below hubs, and other USB devices on their ports. Bridges find their hub
    // here by id.
    void build_usb_hubs(const json& doc) {
        // Hubs are read in the order of the file, so a hub must stand after the one it is
        // connected to. A root hub starts a new tree; any other hub joins the tree of the hub
        // above it.
        if (!doc.contains("usb_hubs"))
            return;
        FieldPath w{"usb_hubs"};
        const json& list = doc["usb_hubs"];
        if (!list.is_array())
            w.fail("expected a list of USB hubs");
        for (size_t i = 0; i < list.size(); ++i) {
            FieldPath wh = w.at(i);
            const json& e = list[i];
            JsonFields f(e, wh);
            f.only({"id", "hub", "port", "ports", "parent", "bus", "instance_id", "vendor_id",
                    "product_id", "serial", "settings", "os_faults", "devices", "comment"});
            std::string id = f.text("id", "");
            if (id.empty())
                wh.at("id").fail("missing (the hub's name, for the hubs and bridges below it)");
            if (usb_hub_ids.count(id))
                wh.at("id").fail("USB hub \"" + id + "\" is described twice");
            uint32_t ports = static_cast<uint32_t>(f.num("ports", 4, 1, 255));
            NodeFaults nf = e.contains("os_faults") ? faults_at(e["os_faults"], wh) : NodeFaults{};
            // Works on a copy, because one key is taken out below while the document itself must
            // stay unchanged.
            json settings = e.contains("settings") ? e["settings"] : json::object();
            if (!settings.is_object())
                wh.at("settings").fail("expected an object");
            bool fail_information = false;
            // This setting belongs to the hub itself, the remaining ones to the port it is
            // connected to. It is removed here so that a root hub, which has no such port, can be
            // refused for anything left over, and so that port_settings is not given it.
            if (settings.contains("fail_hub_information")) {
                if (!settings["fail_hub_information"].is_boolean())
                    wh.at("settings").at("fail_hub_information").fail("expected true or false");
                fail_information = settings["fail_hub_information"].get<bool>();
                settings.erase("fail_hub_information");
            }
            HubPlace place;
            if (!f.has("hub")) {
                // Fields that describe the connection to a hub above would have no effect on a
                // root hub, so they are refused and not silently ignored.
                for (const char* k : {"port", "vendor_id", "product_id", "serial"})
                    if (f.has(k))
                        wh.at(k).fail("a root hub is connected to no port (no \"hub\" is named)");
                if (!settings.empty())
                    wh.at("settings")
                        .fail("a root hub is connected to no port; only "
                              "\"fail_hub_information\" applies");
                int parent = parent_index(e, wh, default_controller_parent());
                uint32_t bus = static_cast<uint32_t>(
                    f.num_or_hex("bus", 255)
                        .value_or(m.nodes[static_cast<size_t>(parent)].bus_number.value_or(0)));
                // Each root hub owns a tree. The trees are held by pointer, so `place.tree` and
                // the targets that refer to a tree stay valid when more are added.
                m.usb_trees.push_back(std::make_unique<UsbTree>());
                place.tree = m.usb_trees.back().get();
                place.hub = 0;
                place.node = add_root_hub(*place.tree, parent, bus, "usb:" + id, ports, nf, wh,
                                          f.text("instance_id", ""));
            } else {
                for (const char* k : {"parent", "bus"})
                    if (f.has(k))
                        wh.at(k).fail("a hub below a hub has no PCI parent of its own");
                if (f.has("instance_id"))
                    wh.at("instance_id")
                        .fail("a hub below a hub is named after its ids and serial number");
                auto [above, port] = take_usb_port(f, wh);
                UsbPortDevice d;
                d.kind = UsbPortDevice::Kind::Hub;
                d.vendor_id =
                    static_cast<uint16_t>(f.num_or_hex("vendor_id", 0xFFFF).value_or(0x2109));
                d.product_id =
                    static_cast<uint16_t>(f.num_or_hex("product_id", 0xFFFF).value_or(0x0817));
                d.serial = f.str("serial", "", 126);
                d.product = "USB3.0 Hub";
                port_settings(settings, d, wh);
                DevNode n;
                n.instance_id =
                    usb_device_id(d.vendor_id, d.product_id, d.serial, "hub:" + id, port);
                n.class_name = "USB";
                n.parent = above.node;
                n.pdo_name = pdo_usb();
                n.faults = nf;
                static const KindDefaults usbhub{.class_name = "USB",
                                                 .inf = "usbhub3.inf",
                                                 .provider = "Microsoft",
                                                 .version = "10.0.19041.1"};
                driver_key(n, "Generic SuperSpeed USB Hub", usbhub,
                           n.instance_id.substr(0, n.instance_id.rfind('\\')));
                place.tree = above.tree;
                // The index the new hub will have once it is appended below. It is needed earlier,
                // for the open target and for the entry on the port above, so nothing may be added
                // to this tree in between.
                place.hub = static_cast<int>(above.tree->hubs.size());
                std::string path = interface_path(n.instance_id, GUID_DEVINTERFACE_USB_HUB);
                n.interfaces.push_back(
                    {GUID_DEVINTERFACE_USB_HUB, path,
                     OpenTarget{OpenTarget::Kind::UsbHub, nullptr, place.hub, place.tree}});
                UsbHub h;
                h.ports = ports;
                h.parent = above.hub;
                h.parent_port = port;
                h.name = path.substr(4);
                // The link goes both ways: the hub records its parent and port, and the device
                // entry on that port records the index of the hub.
                d.hub = place.hub;
                // Appending can move the hubs in memory, which is why the hub above is looked up
                // by index again on the following line and not through a reference kept from
                // before.
                above.tree->hubs.push_back(std::move(h));
                above.tree->hubs[static_cast<size_t>(above.hub)].devices[port] = d;
                place.node = add_node(std::move(n), wh);
            }
            place.tree->hubs[static_cast<size_t>(place.hub)].id = id;
            place.tree->hubs[static_cast<size_t>(place.hub)].fail_hub_information =
                fail_information;
            // Entered once the hub is complete and before its devices are read, since
            // build_usb_devices finds the hub through this map.
            usb_hub_ids[id] = place;
            if (const json* devices = f.list("devices", "USB devices"))
                build_usb_devices(*devices, wh.at("devices"), id);
            // These fields were read from the entry directly, if at all, and not through `f`, so
            // they are skipped by name ahead of the check for unknown fields.
            for (const char* k : {"comment", "os_faults", "settings", "parent"})
                f.skip(k);
            f.no_unknown();
        }
    }

    // USB devices that are no storage (keyboards, cameras, ...) on the ports of hub `id`.
    void build_usb_devices(const json& list, const FieldPath& w, const std::string& id) {
        // Adds a node and a port entry for each device. The entries stay of the default kind, as
        // they are neither hubs nor bridges.
        for (size_t k = 0; k < list.size(); ++k) {
            FieldPath wd = w.at(k);
            JsonFields f(list[k], wd);
            f.only({"port", "vendor_id", "product_id", "manufacturer", "product", "serial",
                    "settings"});
            // take_usb_port expects the hub's name in the entry itself, but a device in this list
            // gets it from the hub around it. The name is added to a copy. A "hub" written by hand
            // was already refused by the list of allowed fields above.
            json located = list[k];
            located["hub"] = id;
            JsonFields fl(located, wd);
            auto [above, port] = take_usb_port(fl, wd);
            UsbPortDevice d;
            d.vendor_id = static_cast<uint16_t>(f.num_or_hex("vendor_id", 0xFFFF).value_or(0x046D));
            d.product_id =
                static_cast<uint16_t>(f.num_or_hex("product_id", 0xFFFF).value_or(0xC31C));
            d.manufacturer = f.str("manufacturer", "", 126);
            d.product = f.str("product", "", 126);
            d.serial = f.str("serial", "", 126);
            if (list[k].contains("settings"))
                port_settings(list[k]["settings"], d, wd);
            DevNode n;
            // The tag holds the hub's id and the port, so two equal devices without serial numbers
            // still get different ids.
            n.instance_id = usb_device_id(d.vendor_id, d.product_id, d.serial,
                                          "dev:" + id + ":" + std::to_string(port), port);
            n.class_name = "USB";
            n.parent = above.node;
            n.pdo_name = pdo_usb();
            static const KindDefaults composite{.class_name = "USB",
                                                .inf = "usb.inf",
                                                .provider = "Microsoft",
                                                .version = "10.0.19041.1"};
            driver_key(n, "USB Composite Device", composite,
                       n.instance_id.substr(0, n.instance_id.rfind('\\')));
            add_node(std::move(n), wd);
            // This is what occupies the port: the next device that names it is refused by
            // take_usb_port.
            above.tree->hubs[static_cast<size_t>(above.hub)].devices[port] = d;
        }
    }

    // A USB bridge hangs below a root hub of its own host controller (host controller,
    // root hub with 4 ports, the bridge on port 1), or, when its "usb" names one, on a
    // port of a hub of the file's "usb_hubs"; then come the bridge (the USB device the
    // mass storage driver runs on) and its disks.
    int build_usb_chain(Controller& c, const json& e, const FieldPath& wc, int parent, uint32_t bus,
                        const NodeFaults& nf, const KindDefaults& d, size_t index) {
        // UAS mode changes several things together: description, setup class, driver files and the
        // storage port interface. build_disks reads the same setting again for the form of the
        // disks' instance ids.
        bool uas = c.settings.value("uas", false);
        JsonFields fc(e, wc);
        std::string tag = std::to_string(index);
        HubPlace above;
        uint32_t port = 1;
        UsbPortDevice entry;
        // Two ways to find the hub above. With "usb" the bridge takes a free port of a described
        // hub; without it the bridge gets a tree of its own and uses port 1 of the new root hub.
        if (const json* usb = fc.obj("usb")) {
            FieldPath wu = wc.at("usb");
            for (const char* k : {"parent", "bus"})
                if (e.contains(k))
                    wc.at(k).fail("a bridge on a hub of usb_hubs is below that hub's root hub, "
                                  "whose host controller has the PCI place");
            JsonFields fu(*usb, wu);
            fu.only({"hub", "port", "settings"});
            std::tie(above, port) = take_usb_port(fu, wu);
            if (usb->contains("settings"))
                port_settings((*usb)["settings"], entry, wu);
        } else {
            m.usb_trees.push_back(std::make_unique<UsbTree>());
            above.tree = m.usb_trees.back().get();
            above.hub = 0;
            // The faults written for the controller are kept for the bridge's own node; the root
            // hub made for it gets none.
            above.node = add_root_hub(*above.tree, parent, bus, tag, 4, NodeFaults{}, wc);
        }
        // Despite its name this is an index into the machine's nodes, the parent for the bridge's
        // node. The position within the tree is above.hub.
        int hub_index = above.node;

        std::string hw = "USB\\VID_" + hex(c.vendor_id, 4) + "&PID_" + hex(c.device_id, 4);
        c.instance_id = fc.text("instance_id", hw + "\\" + hex(id_hash(hw + tag), 8) + "0000");
        c.parent_instance_id = m.nodes[static_cast<size_t>(hub_index)].instance_id;
        // Windows names a USB device after its serial number.
        entry.kind = UsbPortDevice::Kind::Bridge;
        entry.vendor_id = c.vendor_id;
        entry.product_id = c.device_id;
        entry.manufacturer = "Korvale";
        entry.product = uas ? "USB 3.2 UAS Bridge" : "USB 3.2 SATA Bridge";
        // The serial number is read back from the instance id, so the two agree even when the file
        // gives its own id. An id without a backslash serves as the serial number as a whole,
        // since npos plus 1 wraps to 0.
        entry.serial = c.instance_id.substr(c.instance_id.rfind('\\') + 1);
        above.tree->hubs[static_cast<size_t>(above.hub)].devices[port] = entry;
        // Replaces the default only when the file says nothing. A description in the file stays,
        // and so does null, which means that no driver is installed.
        if (uas && !e.contains("driver_desc"))
            c.driver_desc = "USB Attached SCSI (UAS) Mass Storage Device";
        DevNode n;
        n.instance_id = c.instance_id;
        n.class_name = fc.text("class", uas ? "SCSIAdapter" : "USB");
        n.parent = hub_index;
        n.faults = nf;
        n.pdo_name = pdo_usb();
        if (!c.driver_desc.empty()) {
            static const KindDefaults uasp{.class_name = "SCSIAdapter",
                                           .inf = "uaspstor.inf",
                                           .provider = "Microsoft",
                                           .version = "10.0.19041.1",
                                           .storage_port = true};
            driver_key(n, c.driver_desc, uas ? uasp : d, hw);
        }
        n.pdo_target = OpenTarget{OpenTarget::Kind::Controller, &c, -1};
        if (uas) // the UAS driver is a storage port driver; the classic one is not
            n.interfaces.push_back({GUID_DEVINTERFACE_STORAGEPORT,
                                    interface_path(c.instance_id, GUID_DEVINTERFACE_STORAGEPORT),
                                    OpenTarget{OpenTarget::Kind::StoragePort, &c, -1}});
        return add_node(std::move(n), wc);
    }

    // A template because `take` is a lambda, whose type has no name. The method attaches each
    // listed drive to the controller and adds a disk node for it, unless the drive has no usable
    // namespace. The number set and counter are shared by the controllers, so automatic disk
    // numbers run on from one controller to the next.
    template <class Take>
    void build_disks(Controller& c, const json& e, const FieldPath& wc, int controller_node,
                     std::set<uint32_t>& disk_numbers, uint32_t& next_disk, Take& take) {
        if (!e.contains("disks"))
            return;
        const json& list = e["disks"];
        FieldPath wl = wc.at("disks");
        if (!list.is_array())
            wl.fail("expected a list of disks");
        // Addresses must differ within one controller only; another controller may use the same
        // ones. Drives without a namespace are counted too, as they still occupy an address.
        std::set<uint32_t> addresses;
        bool usb_classic = c.kind == "usb_bridge" && !c.settings.value("uas", false);
        for (size_t k = 0; k < list.size(); ++k) {
            const json& dk = list[k];
            FieldPath w = wl.at(k);
            JsonFields fd(dk, w);
            fd.only({"drive", "disk_number", "path", "target", "lun", "instance_id", "settings",
                     "os_faults", "namespace"});
            Attachment a;
            if (!dk.contains("drive"))
                w.at("drive").fail(
                    "missing (a drive object, or the id of a drive described elsewhere)");
            const json& dj = dk["drive"];
            // A string names a drive defined earlier, either in the top-level list or inside a
            // disk read before this one. Anything else is taken as a description and defined on
            // the spot.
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
            // An NVMe drive whose namespace is not usable is no disk: no node, no
            // number, no \\.\PhysicalDriveN; its controller's storage port reaches it.
            a.no_disk = !fd.flag("namespace", true);
            if (a.no_disk) {
                if (c.kind != "inbox_nvme" && c.kind != "kv_nvme")
                    w.at("namespace").fail("only an NVMe controller's drive can lack a namespace");
                if (fd.has("disk_number"))
                    w.at("disk_number").fail("a drive without a namespace has no disk number");
                // Stands for no disk number; written numbers end at 999.
                a.disk_number = 0xFFFFFFFFu;
            } else if (auto n = fd.num_or_hex("disk_number", 999)) {
                a.disk_number = static_cast<uint32_t>(*n);
            } else {
                // Numbers written in the file are already in the set, so this cannot hand out one
                // that a later disk asks for.
                a.disk_number = take(disk_numbers, next_disk);
            }
            a.path_id = static_cast<uint8_t>(fd.num_or_hex("path", 255).value_or(0));
            // Without a written target the position in the list is used, so plain lists need no
            // addresses at all: the third disk gets path 0, target 2, lun 0.
            a.target_id = static_cast<uint8_t>(fd.num_or_hex("target", 255).value_or(k));
            a.lun = static_cast<uint8_t>(fd.num_or_hex("lun", 255).value_or(0));
            // One byte each for path, target and lun: path 1, target 2, lun 3 give 0x010203. Two
            // addresses are equal exactly when the packed numbers are.
            uint32_t addr = uint32_t{a.path_id} << 16 | uint32_t{a.target_id} << 8 | a.lun;
            if (!addresses.insert(addr).second)
                w.fail("two disks of this controller have the same path, target and lun");
            a.settings = dk.contains("settings") ? dk["settings"] : json::object();
            if (!a.settings.is_object())
                w.at("settings").fail("expected an object");

            DriveIdentity id;
            {
                // The identity is read under the drive's own mutex and copied out, so the lock is
                // released before the id is put together.
                std::lock_guard<std::mutex> g(a.drive->mutex);
                id = a.drive->identity();
            }
            std::string suffix;
            std::string dflt;
            if (usb_classic) {
                // The classic mass storage driver names a disk after its identity and serial
                // number, with the lun last. A drive without a serial number gets "0" in its
                // place, so two such drives with the same vendor, product, revision and lun need
                // an instance_id in the file.
                dflt = "USBSTOR\\DISK&VEN_" + id_part(id.vendor, 8) + "&PROD_" +
                       id_part(id.product, 16) + "&REV_" + id_part(id.revision, 4) + "\\" +
                       id_part(id.serial.empty() ? "0" : id.serial, 20) + "&" +
                       std::to_string(a.lun);
            } else {
                // Here the id depends on the place and not on the serial number: after the hash of
                // the controller's id come path, target and lun, so target 1 ends in &0&000100.
                // The comparison adds 1 as a bool, which gives a leading 5 for the two NVMe kinds
                // and 4 for others.
                dflt = "SCSI\\DISK&VEN_" + id_part(id.vendor, 8) + "&PROD_" +
                       id_part(id.product, 16) + "\\" +
                       std::to_string(4 + (c.kind == "inbox_nvme" || c.kind == "kv_nvme")) + "&" +
                       (hex(id_hash(c.instance_id), 8)) + "&0&" + hex(a.path_id, 2) +
                       hex(a.target_id, 2) + hex(a.lun, 2);
            }
            a.instance_id = fd.text("instance_id", dflt);

            // The drive joins the controller's list, where its driver can reach it, but gets no
            // node. Positions in c.disks and the number of disk nodes can therefore differ.
            if (a.no_disk) {
                c.disks.push_back(std::move(a));
                continue;
            }
            // The position the disk will have after the push below. It is stored in the open
            // target, so entries of c.disks must not be removed or reordered afterwards.
            size_t disk_index = c.disks.size();
            DevNode n;
            n.instance_id = a.instance_id;
            n.class_name = "DiskDrive";
            n.parent = controller_node;
            n.pdo_name = pdo_disk();
            // A borrowed pointer. The drive stays alive through the attachment in c.disks and the
            // entry in m.drives.
            n.drive = a.drive.get();
            if (dk.contains("os_faults"))
                n.faults = faults_at(dk["os_faults"], w);
            static const KindDefaults disk{.class_name = "DiskDrive",
                                           .inf = "disk.inf",
                                           .provider = "Microsoft",
                                           .version = "10.0.19041.1"};
            driver_key(n, "Disk drive", disk, "GenDisk");
            // The node and its disk interface lead to the same target, so opening either reaches
            // the same disk.
            OpenTarget t{OpenTarget::Kind::Disk, &c, static_cast<int>(disk_index)};
            n.pdo_target = t;
            n.interfaces.push_back(
                {GUID_DEVINTERFACE_DISK, interface_path(n.instance_id, GUID_DEVINTERFACE_DISK), t});
            c.disks.push_back(std::move(a));
            add_node(std::move(n), w);
        }
    }

    // The RAID description of a controller; its drives are defined in place or named by
    // id, as a disk's are.
    void build_raid(Controller& c, const json& j, const FieldPath& wc) {
        // Handed to parse_raid, which gives it each drive field with its place. A string must name
        // a drive that exists already; a description is defined there and then. `w` points at the
        // field itself, so its path is converted as it is, whereas build_disks has to append
        // "/drive".
        auto resolve = [&](const json& field, const FieldPath& w) -> DrivePtr {
            if (field.is_string()) {
                auto it = m.drives.find(field.get<std::string>());
                if (it == m.drives.end())
                    w.fail("no drive \"" + field.get<std::string>() +
                           "\" is described before this device");
                return it->second;
            }
            return define_drive(field, w, json::json_pointer(pointer_of(w)));
        };
        c.raid = parse_raid(j, wc.at("raid"), resolve);
    }

    // Enclosure services devices share the controller's SCSI addresses with its disks.
    void build_enclosures(Controller& c, const json& e, const FieldPath& wc, int controller_node) {
        if (!e.contains("enclosures"))
            return;
        const json& list = e["enclosures"];
        FieldPath wl = wc.at("enclosures");
        if (!list.is_array())
            wl.fail("expected a list of enclosures");
        // Starts with the addresses of the disks, including those without a namespace, so
        // build_disks must have run for this controller. Each enclosure then adds its own.
        std::set<uint32_t> addresses;
        for (auto& a : c.disks)
            addresses.insert(uint32_t{a.path_id} << 16 | uint32_t{a.target_id} << 8 | a.lun);
        for (size_t k = 0; k < list.size(); ++k) {
            const json& ej = list[k];
            FieldPath w = wl.at(k);
            JsonFields fe(ej, w);
            fe.only({"vendor", "product", "revision", "path", "target", "lun", "instance_id",
                     "settings", "os_faults"});
            Enclosure en;
            en.vendor = fe.text("vendor", "KORVALE");
            en.product = fe.text("product", "KV-ENC24");
            en.revision = fe.text("revision", "0100");
            // These are the widths of the vendor, product and revision fields in SCSI INQUIRY
            // data. Longer texts are refused and not cut.
            if (en.vendor.size() > 8 || en.product.size() > 16 || en.revision.size() > 4)
                w.fail("vendor, product and revision have at most 8, 16 and 4 characters");
            en.path_id = static_cast<uint8_t>(fe.num_or_hex("path", 255).value_or(0));
            // Targets start at 32 by default, above those that the first 32 disks get from their
            // list positions. A longer list of disks would meet them, and the check below then
            // reports the conflict.
            en.target_id = static_cast<uint8_t>(fe.num_or_hex("target", 255).value_or(0x20 + k));
            en.lun = static_cast<uint8_t>(fe.num_or_hex("lun", 255).value_or(0));
            uint32_t addr = uint32_t{en.path_id} << 16 | uint32_t{en.target_id} << 8 | en.lun;
            if (!addresses.insert(addr).second)
                w.fail("a disk or enclosure of this controller has the same path, target and lun");
            en.settings = ej.contains("settings") ? ej["settings"] : json::object();
            if (!en.settings.is_object())
                w.at("settings").fail("expected an object");
            // The text "enc" goes into the hash with the controller's id, so the hashed part
            // differs from the one used for the disks.
            en.instance_id = fe.text(
                "instance_id", "SCSI\\ENCLOSURE&VEN_" + id_part(en.vendor, 8) + "&PROD_" +
                                   id_part(en.product, 16) + "\\5&" +
                                   hex(id_hash(c.instance_id + "enc"), 8) + "&0&" +
                                   hex(en.path_id, 2) + hex(en.target_id, 2) + hex(en.lun, 2));
            DevNode n;
            n.instance_id = en.instance_id;
            // The enclosure services driver installs these in the System class.
            n.class_name = "System";
            n.parent = controller_node;
            n.pdo_name = pdo_disk();
            if (ej.contains("os_faults"))
                n.faults = faults_at(ej["os_faults"], w);
            static const KindDefaults ses{.class_name = "System",
                                          .inf = "ses.inf",
                                          .provider = "Microsoft",
                                          .version = "10.0.19041.1"};
            driver_key(n, "SCSI Enclosure Services Device", ses, "SCSI\\EnclosureGen");
            // The index is the list's size before the enclosure is appended, so the push below
            // must remain the next change to the list.
            OpenTarget t{OpenTarget::Kind::Enclosure, &c, static_cast<int>(c.enclosures.size())};
            n.pdo_target = t;
            n.interfaces.push_back({win::GUID_DEVINTERFACE_SES,
                                    interface_path(n.instance_id, win::GUID_DEVINTERFACE_SES), t});
            // Moved only after the node has copied the instance id; `en` must not be used past
            // this point.
            c.enclosures.push_back(std::move(en));
            add_node(std::move(n), w);
        }
    }

    // The vendor wrapper libraries; their drives are defined in place or named by id.
    void build_libraries(const json& doc) {
        // Runs after the controllers, so a library can name drives from the top-level list as well
        // as those defined inside disks and RAID descriptions.
        if (!doc.contains("libraries"))
            return;
        // Does the same as the function in build_raid, with a message that speaks of a library.
        auto resolve = [&](const json& field, const FieldPath& w) -> DrivePtr {
            if (field.is_string()) {
                auto it = m.drives.find(field.get<std::string>());
                if (it == m.drives.end())
                    w.fail("no drive \"" + field.get<std::string>() +
                           "\" is described before this library");
                return it->second;
            }
            return define_drive(field, w, json::json_pointer(pointer_of(w)));
        };
        m.libraries = parse_libraries(doc["libraries"], FieldPath{"libraries"}, resolve);
    }

    static std::string pointer_of(const FieldPath& w) {
        // "controllers[2].disks[0]" -> "/controllers/2/disks/0"
        std::string out;
        // A '[' or '.' starts a new level and a ']' is dropped, so "]." gives one slash and not
        // two. This holds only while field names contain none of these characters, nor a '/' or
        // '~', which a JSON pointer would need escaped. The names used in these paths contain
        // none.
        for (char ch : w.path) {
            if (ch == '[' || ch == '.')
                out += '/';
            else if (ch != ']')
                out += ch;
        }
        return "/" + out;
    }

    // Failures of the operating-system calls that belong to no node.
    void build_machine_faults(const json& doc) {
        if (!doc.contains("os_faults"))
            return;
        FieldPath w{"os_faults"};
        JsonFields f(doc["os_faults"], w);
        f.only({"fail_interface_classes", "fail_create_thread_nth"});
        // 0 when nothing is written. It is set before the class list is looked at, because a
        // missing list ends the method early.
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
            // An entry that is not a string matches no row, leaves `g` null and gets the same
            // message as an unknown name.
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

    void build_environment(const json& doc) {
        // An empty path stands for the top level, so messages name the field alone.
        FieldPath w;
        JsonFields fd(doc, w);
        // A file without a release describes Windows 10.
        m.env.release = parse_release(fd.text("release", "10"), w.at("release"));
        m.env.winpe = fd.flag("winpe", false);
        std::string cv = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
        // Creates the key with no values in it, so that looking it up finds an existing but empty
        // key.
        m.hklm[cv] = {};
        // The WinPE subkey exists only in this mode, so its mere presence marks the environment;
        // an ordinary machine does not have it.
        if (m.env.winpe)
            m.hklm[cv + "\\WinPE"] = {{"Version", 1, reg_sz("10.0")}};
    }
};

// Builds a whole machine or throws; a half-built one is not returned. Each step below looks up
// what the earlier ones added: PCI nodes serve as parents for hubs and controllers, drives are
// named by disks, RAID descriptions and libraries, and hubs are named by bridges.
std::shared_ptr<Machine> Machine::from_json(const json& doc) {
    if (!doc.is_object())
        throw MachineError("a machine is a JSON object");
    FieldPath top;
    JsonFields(doc, top).only({"release", "winpe", "pci", "usb_hubs", "controllers", "drives",
                               "libraries", "window", "os_faults", "comment"});
    // The result is thrown away; only the check matters here. The settings remain available
    // through the stored document.
    if (doc.contains("window"))
        window::Settings::from_json(doc["window"]); // refused here, before the run starts
    auto m = std::make_shared<Machine>();
    // The machine keeps its own copy of the description. The JSON pointers in drive_definitions
    // are paths into this document.
    m->document = doc;
    MachineBuilder b{*m};
    b.build_environment(doc);
    b.build_tree_root();
    b.build_pci(doc);
    // The first PCI node has index 1, right after the root. If build_pci added none, index 1 does
    // not exist yet and the root at 0 takes its place. This must be set before hubs and
    // controllers ask for their default parent.
    b.first_pci_node = m->nodes.size() > 1 ? 1 : 0;
    b.build_machine_faults(doc);
    b.build_drives(doc);
    b.build_usb_hubs(doc);
    b.build_controllers(doc);
    b.build_libraries(doc);
    // The hub drivers are made last, because build_controllers may still add trees and put bridges
    // on the ports of existing hubs.
    for (auto& tree : m->usb_trees)
        tree->driver = fuzzed_or(make_usb_hub_driver(*tree));
    return m;
}

} // namespace kvsim

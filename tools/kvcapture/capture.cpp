// kvcapture: writes the storage of the machine it runs on as a machine file. The tree
// comes from the device information the operating system keeps, the drives from the
// tool's own scan and its read-only identity commands; nothing is sent that changes a
// drive's state.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "kvcapture/capture.h"
#include "scan/yextscan.h"
#include "win/setupapi.h"
#include "win/win.h"
#include "yadl/windows/yadl_windows_enumerate_disk.h"
#include "yadl/yadl_dev.h"
#include "yadl/yadl_environment.h"
#include "yextata/yextata.h"
#include "yextbasics/identification.h"
#include "yextfirmware/firmware.h"
#include "yextnvme/yextnvme.h"
#include "yextscsi/yextscsi.h"

namespace {

const char kUsage[] = "usage: kvcapture OUTPUT.json [--keep-serials]\n"
                      "\n"
                      "Writes this machine's storage (device tree, controllers, disks and\n"
                      "each drive's identity and firmware state) as a machine file.\n"
                      "Drive serial numbers are replaced by pseudonyms unless\n"
                      "--keep-serials is given. Nothing is written to any drive.\n";

// JSON text of a string: the escapes a machine file's parser needs.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string hex16(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04X", v & 0xFFFFu);
    return quoted(buf);
}

struct Node {
    std::string id, parent, cls, driver_desc;
    bool has_driver = false;
    bool has_bus = false;
    uint32_t bus = 0;
    size_t order = 0;
};

bool text_property(win::HDEVINFO set, win::SP_DEVINFO_DATA* info, const win::DEVPROPKEY& key,
                   std::string* out) {
    uint8_t buffer[2048] = {};
    win::DEVPROPTYPE type = 0;
    win::DWORD size = 0;
    if (!win::SetupDiGetDevicePropertyW(set, info, &key, &type, buffer, sizeof buffer, &size, 0))
        return false;
    // The reply's own size is not trusted beyond the buffer it was written to.
    size = std::min<win::DWORD>(size, sizeof buffer);
    out->clear();
    for (size_t i = 0; i + 1 < size; i += 2) {
        char16_t c = static_cast<char16_t>(buffer[i] | buffer[i + 1] << 8);
        if (c == 0)
            break;
        out->push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return true;
}

bool dword_property(win::HDEVINFO set, win::SP_DEVINFO_DATA* info, const win::DEVPROPKEY& key,
                    uint32_t* out) {
    uint8_t buffer[4] = {};
    win::DEVPROPTYPE type = 0;
    win::DWORD size = 0;
    if (!win::SetupDiGetDevicePropertyW(set, info, &key, &type, buffer, sizeof buffer, &size, 0) ||
        size < 4)
        return false;
    *out = uint32_t{buffer[0]} | uint32_t{buffer[1]} << 8 | uint32_t{buffer[2]} << 16 |
           uint32_t{buffer[3]} << 24;
    return true;
}

// Every present device node, by instance id, in the order the system lists them.
std::map<std::string, Node> read_tree() {
    std::map<std::string, Node> nodes;
    win::HDEVINFO set = win::SetupDiGetClassDevsA(nullptr, nullptr, nullptr,
                                                  win::DIGCF_ALLCLASSES | win::DIGCF_PRESENT);
    if (set == win::INVALID_HANDLE_VALUE)
        return nodes;
    for (win::DWORD i = 0;; ++i) {
        win::SP_DEVINFO_DATA info{};
        info.cbSize = sizeof info;
        if (!win::SetupDiEnumDeviceInfo(set, i, &info))
            break;
        Node n;
        if (!text_property(set, &info, win::DEVPKEY_Device_InstanceId, &n.id) || n.id.empty())
            continue;
        text_property(set, &info, win::DEVPKEY_Device_Parent, &n.parent);
        text_property(set, &info, win::DEVPKEY_Device_Class, &n.cls);
        n.has_driver = text_property(set, &info, win::DEVPKEY_Device_DriverDesc, &n.driver_desc);
        n.has_bus = dword_property(set, &info, win::DEVPKEY_Device_BusNumber, &n.bus);
        n.order = i;
        nodes[n.id] = n;
    }
    win::SetupDiDestroyDeviceInfoList(set);
    return nodes;
}

bool starts_with_no_case(const std::string& s, const char* prefix) {
    size_t n = std::strlen(prefix);
    if (s.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::toupper(static_cast<unsigned char>(s[i])) != prefix[i])
            return false;
    return true;
}

// The machine file's controller kind for a driver the tool recognises. The in-box AHCI
// driver is also what recognition falls back to for a description no table knows, so
// there the command set its disks speak decides.
std::string controller_kind(uint32_t driver, const std::string& drive_kind) {
    switch (driver) {
    case WINDOWS_INBOX_NVME:
        return "inbox_nvme";
    case KV_NVME:
        return "kv_nvme";
    case INTEL_RST:
        return "intel_rst";
    case INTEL_RSTE:
        return "intel_rste";
    case INBOX_USB_MASS_STORAGE:
    case INBOX_UAS_MASS_STORAGE:
        return "usb_bridge";
    default:
        break;
    }
    if (drive_kind == "ata")
        return "inbox_ahci";
    if (drive_kind == "nvme")
        return "inbox_nvme";
    return "sas_hba";
}

struct Disk {
    std::string drive_id;
    uint32_t disk_number = 0xFFFFFFFFu;
    uint8_t path = 0, target = 0, lun = 0;
    std::string instance_id;
};

struct Controller {
    std::string id;
    std::string kind;
    uint32_t port = 0xFFFFFFFFu;
    uint32_t driver = DRIVER_NONE;
    std::vector<Disk> disks;
};

struct DriveRecord {
    std::string id, kind, json;
};

std::string trim(const char* s) {
    std::string t(s);
    while (!t.empty() && t.back() == ' ')
        t.pop_back();
    size_t b = t.find_first_not_of(' ');
    return b == std::string::npos ? std::string() : t.substr(b);
}

// Identify-controller fields the simulator's NVMe drives hold, read at the published
// offsets.
void nvme_fields(yadl_dev* dev, std::string* out, std::vector<std::string>* unseen,
                 const std::string& id) {
    uint8_t idc[4096] = {};
    error_record err{};
    if (yextnvme_execute_identify_controller(&err, dev, idc, sizeof idc) != 0) {
        unseen->push_back(id + ": identify controller unreadable; its fields left at their "
                               "defaults");
        return;
    }
    unsigned vid = idc[0] | idc[1] << 8, ssvid = idc[2] | idc[3] << 8;
    uint8_t frmw = idc[260];
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  ", \"vendor_id\": %u, \"subsystem_vendor_id\": %u, \"mdts\": %u, \"fwug\": %u, "
                  "\"slot_count\": %u, \"slot1_read_only\": %s",
                  vid, ssvid, idc[77], idc[319], (frmw >> 1) & 7u, (frmw & 1) ? "true" : "false");
    *out += buf;
    std::string component(reinterpret_cast<const char*>(idc + 3126), 8);
    if (component.find_first_not_of('\0') != std::string::npos) {
        component = trim(component.c_str());
        if (!component.empty())
            *out += ", \"component_id\": " + quoted(component);
    }
}

// The release as the version checks tell it. They are version-or-greater checks of
// major and minor, so Windows 11 reads as 10 and Server 2019 as Server 2016, and an
// older release than 7 as Vista.
std::string windows_release() {
    yadl_environment_init();
    yadl_environment e = yadl_environment_snapshot();
    if (e.server2016 == 1)
        return "Server 2016";
    if (e.windows10 == 1)
        return "10";
    if (e.server2012r2 == 1)
        return "Server 2012 R2";
    if (e.windows81 == 1)
        return "8.1";
    if (e.server2012 == 1)
        return "Server 2012";
    if (e.windows8 == 1)
        return "8";
    if (e.server2008r2 == 1)
        return "Server 2008 R2";
    if (e.windows7 == 1)
        return "7";
    return "Vista";
}

// IDENTIFY DEVICE fields the simulator's ATA drives hold, read at the published word
// offsets. Which download subcommands the drive's data log lists beyond 03h is left to
// the defaults.
void ata_fields(yadl_dev* dev, std::string* out, std::vector<std::string>* unseen,
                const std::string& id) {
    uint8_t data[512] = {};
    error_record err{};
    if (yextata_execute_identify(&err, dev, data, sizeof data) != 0) {
        unseen->push_back(id + ": IDENTIFY DEVICE unreadable; its fields left at their defaults");
        return;
    }
    auto word = [&](int w) { return static_cast<unsigned>(data[2 * w] | data[2 * w + 1] << 8); };
    // Strings are byte pairs swapped.
    std::string component;
    for (int w = 137; w <= 140; ++w) {
        component += static_cast<char>(data[2 * w + 1]);
        component += static_cast<char>(data[2 * w]);
    }
    component = trim(component.c_str());
    unsigned long long capacity = 0;
    for (int w = 103; w >= 100; --w)
        capacity = capacity << 16 | word(w);
    const unsigned w119 = word(119);
    const bool offsets_immediate = (w119 & 0xC000u) == 0x4000u && (w119 & 0x10u) != 0;
    char buf[320];
    std::snprintf(buf, sizeof buf,
                  ", \"implementation_level\": %u, \"capacity_sectors\": %llu, "
                  "\"download_microcode\": {\"min_blocks\": %u, \"max_blocks\": %u, "
                  "\"offsets_immediate\": %s, \"dma\": %s}",
                  word(142), capacity, word(234), word(235), offsets_immediate ? "true" : "false",
                  (word(69) & 0x100u) ? "true" : "false");
    *out += buf;
    if (!component.empty() && component.find('\0') == std::string::npos)
        *out += ", \"component_id\": " + quoted(component);
}

} // namespace

int kvcapture_main(const char* command_line) {
    std::string output;
    bool keep_serials = false;
    {
        std::string line(command_line);
        size_t at = 0;
        while (at < line.size()) {
            while (at < line.size() && line[at] == ' ')
                ++at;
            // Double quotes keep the blanks of a path together (as a Windows command line
            // quotes them) and are not part of the argument.
            std::string arg;
            for (bool quoted = false; at < line.size() && (quoted || line[at] != ' '); ++at) {
                if (line[at] == '"')
                    quoted = !quoted;
                else
                    arg += line[at];
            }
            if (arg.empty())
                continue;
            if (arg == "--keep-serials")
                keep_serials = true;
            else if (arg == "--help" || arg == "-h") {
                std::fputs(kUsage, stdout);
                return 0;
            } else if (arg[0] == '-' || !output.empty()) {
                std::fprintf(stderr, "kvcapture: unknown argument %s\n%s", arg.c_str(), kUsage);
                return 2;
            } else
                output = arg;
        }
    }
    if (output.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }

    std::map<std::string, Node> nodes = read_tree();
    std::vector<std::string> unseen;

    // A list of 128 records of several KiB each: kept off the stack.
    static yextscan_device_list list;
    yextscan_scan(&list, 1);

    std::vector<Controller> controllers;
    std::vector<DriveRecord> drives;
    std::map<std::string, std::string> serial_pseudonym; // serial -> pseudonym
    std::map<std::string, std::string> drive_by_key;     // kind+model+serial -> drive id
    for (uint32_t i = 0; i < list.count; ++i) {
        yadl_dev* dev = &list.devices[i];
        if (yadl_dev_is_usb_hub(dev))
            continue;
        if (dev->conn.type != CONN_DISK) {
            unseen.push_back(std::string("device ") + dev->name + " (" + dev->handle_path +
                             "): reached through a RAID path; not captured");
            continue;
        }
        if (dev->parent_id[0] == '\0') {
            unseen.push_back(std::string("device ") + dev->name + " (" + dev->handle_path +
                             "): its controller is not known; not captured");
            continue;
        }
        error_record err{};
        char model[64] = {}, serial[64] = {}, revision[16] = {};
        yextbasics_get_model(&err, dev, model, sizeof model);
        yextbasics_get_serial(&err, dev, serial, sizeof serial);
        yextfirmware_get_current_firmware_revision(&err, dev, revision, sizeof revision);
        std::string kind = yadl_dev_is_nvme(dev) ? "nvme" : yadl_dev_is_ata(dev) ? "ata" : "scsi";
        std::string key = kind + '\n' + trim(model) + '\n' + trim(serial);
        std::string drive_id;
        auto known = drive_by_key.find(key);
        if (known != drive_by_key.end() && serial[0] != '\0') {
            drive_id = known->second;
        } else {
            drive_id = "drive" + std::to_string(drives.size());
            drive_by_key[key] = drive_id;
            std::string shown = trim(serial);
            if (!keep_serials && !shown.empty()) {
                auto p = serial_pseudonym.find(shown);
                if (p == serial_pseudonym.end()) {
                    char buf[24];
                    std::snprintf(buf, sizeof buf, "KVCAP%04zu", serial_pseudonym.size() + 1);
                    p = serial_pseudonym.emplace(shown, buf).first;
                }
                shown = p->second;
            }
            DriveRecord d;
            d.id = drive_id;
            d.kind = kind;
            d.json = "{\"kind\": " + quoted(kind) + ", \"id\": " + quoted(drive_id);
            std::string m = trim(model);
            if (kind == "scsi") {
                // The vendor identification of the standard INQUIRY data (bytes 8-15).
                uint8_t inquiry[96] = {};
                std::string vendor;
                if (yextscsi_execute_inquiry(&err, dev, 0, 0, inquiry, sizeof inquiry) == 0) {
                    char v[9] = {};
                    std::memcpy(v, inquiry + 8, 8);
                    vendor = trim(v);
                } else {
                    unseen.push_back(drive_id + ": vendor identification unreadable");
                }
                if (!vendor.empty())
                    d.json += ", \"vendor\": " + quoted(vendor);
            }
            if (!m.empty())
                d.json += ", \"model\": " + quoted(m);
            else
                unseen.push_back(drive_id + ": model unreadable");
            // What could not be read stays out of the file, so the machine's default takes
            // its place, and the comment names it.
            if (!shown.empty())
                d.json += ", \"serial\": " + quoted(shown);
            else
                unseen.push_back(drive_id + ": serial number unreadable");
            if (revision[0] != '\0')
                d.json += ", \"firmware\": " + quoted(trim(revision));
            else
                unseen.push_back(drive_id + ": firmware revision unreadable");
            if (kind == "nvme")
                nvme_fields(dev, &d.json, &unseen, drive_id);
            if (kind == "ata")
                ata_fields(dev, &d.json, &unseen, drive_id);
            d.json += "}";
            drives.push_back(d);
        }
        auto c = std::find_if(controllers.begin(), controllers.end(),
                              [&](const Controller& x) { return x.id == dev->parent_id; });
        if (c == controllers.end()) {
            Controller nc;
            nc.id = dev->parent_id;
            nc.driver = dev->conn.driver;
            nc.kind = controller_kind(dev->conn.driver, kind);
            controllers.push_back(nc);
            c = controllers.end() - 1;
        }
        if (c->port == 0xFFFFFFFFu && dev->scsi_addr.PortNumber != 0xFF)
            c->port = dev->scsi_addr.PortNumber;
        Disk disk;
        disk.drive_id = drive_id;
        disk.disk_number = dev->disk_number;
        disk.path = dev->scsi_addr.PathId;
        disk.target = dev->scsi_addr.TargetId;
        disk.lun = dev->scsi_addr.Lun;
        c->disks.push_back(disk);
    }
    // The scan's handles are closed before anything is written.
    for (uint32_t i = 0; i < list.count; ++i)
        yadl_dev_cleanup(&list.devices[i]);

    // Disks the tree shows that no scanned device stands for: the tool cannot speak to
    // their drives (a driver it does not reach, a fault), so the file leaves them out.
    {
        std::map<std::string, size_t> shown, captured;
        for (const auto& [id, n] : nodes)
            if (n.cls == "DiskDrive")
                ++shown[n.parent];
        for (const Controller& c : controllers)
            captured[c.id] = c.disks.size();
        for (const auto& [parent, count] : shown) {
            size_t have = captured.count(parent) ? captured[parent] : 0;
            if (have < count)
                unseen.push_back("controller " + parent + ": " + std::to_string(count - have) +
                                 " of its " + std::to_string(count) +
                                 " disks answered no command of the tool; not captured");
        }
    }

    // The PCI nodes: System-class functions and root complexes, parents first.
    std::vector<const Node*> pci;
    for (const auto& [id, n] : nodes)
        if ((starts_with_no_case(id, "PCI\\") || starts_with_no_case(id, "ACPI\\")) &&
            n.cls == "System")
            pci.push_back(&n);
    std::sort(pci.begin(), pci.end(),
              [](const Node* a, const Node* b) { return a->order < b->order; });

    // The first PCI node of a controller's ancestors (a USB bridge hangs below its root hub
    // and host controller, which the machine file builds itself).
    auto pci_parent = [&](const std::string& id) -> std::string {
        std::string at = id;
        for (int depth = 0; depth < 16; ++depth) {
            auto n = nodes.find(at);
            if (n == nodes.end())
                return "";
            at = n->second.parent;
            auto p = nodes.find(at);
            if (p != nodes.end() && p->second.cls == "System")
                return at;
        }
        return "";
    };

    std::string text = "{\n  \"comment\": ";
    std::string release = windows_release();
    std::string comment = "Captured by kvcapture.";
    if (!keep_serials)
        comment += " Serial numbers are pseudonyms.";
    for (const std::string& u : unseen)
        comment += " Not seen: " + u + ".";
    comment += " Left at their defaults: drive faults and driver quirks, RAID sets behind "
               "CSMI and Intel RSTe, enclosures, firmware slot contents beyond the active "
               "revision, ATA download subcommands beyond 03h, SCSI download limits, the "
               "vendor-unique channel.";
    text += quoted(comment) + ",\n";
    text += "  \"release\": " + quoted(release) + ",\n";
    if (yadl_environment_snapshot().winpe == 1)
        text += "  \"winpe\": true,\n";
    text += "  \"pci\": [";
    for (size_t i = 0; i < pci.size(); ++i) {
        const Node& n = *pci[i];
        text += i ? ",\n    " : "\n    ";
        text += "{\"instance_id\": " + quoted(n.id);
        if (i > 0 && nodes.count(n.parent))
            text += ", \"parent\": " + quoted(n.parent);
        text += ", \"bus\": " + std::to_string(n.bus);
        if (n.has_driver && !n.driver_desc.empty())
            text += ", \"description\": " + quoted(n.driver_desc);
        text += "}";
    }
    text += pci.empty() ? "],\n" : "\n  ],\n";
    text += "  \"drives\": [";
    for (size_t i = 0; i < drives.size(); ++i)
        text += (i ? ",\n    " : "\n    ") + drives[i].json;
    text += drives.empty() ? "],\n" : "\n  ],\n";
    text += "  \"controllers\": [";
    size_t usb_pseudonyms = 0;
    for (size_t i = 0; i < controllers.size(); ++i) {
        const Controller& c = controllers[i];
        auto node = nodes.find(c.id);
        text += i ? ",\n    " : "\n    ";
        // Windows names a USB device after its serial number, which a bridge may take
        // from the drive behind it: without --keep-serials that part is a pseudonym too.
        std::string instance_id = c.id;
        size_t cut = instance_id.rfind('\\');
        if (!keep_serials && starts_with_no_case(instance_id, "USB\\") &&
            cut != std::string::npos) {
            char buf[24];
            std::snprintf(buf, sizeof buf, "KVCAPUSB%04zu", ++usb_pseudonyms);
            instance_id = instance_id.substr(0, cut + 1) + buf;
        }
        text += "{\"kind\": " + quoted(c.kind) + ", \"instance_id\": " + quoted(instance_id);
        unsigned vendor = 0, device = 0;
        if (std::sscanf(c.id.c_str(), "PCI\\VEN_%4x&DEV_%4x", &vendor, &device) == 2 ||
            std::sscanf(c.id.c_str(), "USB\\VID_%4x&PID_%4x", &vendor, &device) == 2)
            text += ", \"vendor_id\": " + hex16(vendor) + ", \"device_id\": " + hex16(device);
        if (node != nodes.end()) {
            const Node& n = node->second;
            text += n.has_driver ? ", \"driver_desc\": " + quoted(n.driver_desc)
                                 : std::string(", \"driver_desc\": null");
            if (!n.cls.empty())
                text += ", \"class\": " + quoted(n.cls);
            if (n.has_bus)
                text += ", \"bus\": " + std::to_string(n.bus);
        }
        if (c.driver == INBOX_UAS_MASS_STORAGE)
            text += ", \"settings\": {\"uas\": true}";
        std::string parent = pci_parent(c.id);
        if (!parent.empty())
            text += ", \"parent\": " + quoted(parent);
        if (c.port != 0xFFFFFFFFu)
            text += ", \"port\": " + std::to_string(c.port);
        text += ",\n     \"disks\": [";
        for (size_t k = 0; k < c.disks.size(); ++k) {
            const Disk& d = c.disks[k];
            text += k ? ",\n       " : "\n       ";
            text += "{\"drive\": " + quoted(d.drive_id);
            if (d.disk_number != 0xFFFFFFFFu)
                text += ", \"disk_number\": " + std::to_string(d.disk_number);
            text += ", \"path\": " + std::to_string(d.path) +
                    ", \"target\": " + std::to_string(d.target) +
                    ", \"lun\": " + std::to_string(d.lun) + "}";
        }
        text += c.disks.empty() ? "]}" : "\n     ]}";
    }
    text += controllers.empty() ? "]\n}\n" : "\n  ]\n}\n";

    std::FILE* f = std::fopen(output.c_str(), "wb");
    if (f == nullptr) {
        std::fprintf(stderr, "kvcapture: cannot write %s\n", output.c_str());
        return 1;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "kvcapture: cannot write %s\n", output.c_str());
        return 1;
    }
    std::printf("kvcapture: wrote %s: %zu controller%s, %zu drive%s\n", output.c_str(),
                controllers.size(), controllers.size() == 1 ? "" : "s", drives.size(),
                drives.size() == 1 ? "" : "s");
    return 0;
}

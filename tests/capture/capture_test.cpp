// kvcapture on simulated machines, in this process: what each drive received (through
// the simulator's inspection interface), and the capture loaded as a machine of its own
// and compared with the original, disk by disk.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "kvcapture/capture.h"
#include "sim/drivers/nevox.h"
#include "sim/drivers/raid_model.h"
#include "sim/drivers/wrapper_library.h"
#include "sim/drives/ata_drive.h"
#include "sim/drives/nvme_drive.h"
#include "sim/drives/scsi_drive.h"
#include "sim/layouts/storage_nvme.h"
#include "sim/machine/machine.h"
#include "sim/machine/sim.h"
#include "win/ioctl.h"
#include "yadl/yadl_environment.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One disk as the machine presents it, with everything a capture is to carry over.
struct DiskView {
    std::string controller_kind, driver_desc, controller_id, parent;
    uint32_t port = 0;
    uint16_t vendor_id = 0, device_id = 0;
    uint32_t disk_number = 0;
    uint8_t path = 0, target = 0, lun = 0;
    std::string drive_kind, vendor, product, revision, serial;
    std::string nvme;  // identify fields of an NVMe drive
    std::string ata;   // IDENTIFY DEVICE words of an ATA drive
    std::string slots; // an NVMe drive's slots, active and pending slot
    std::string more;  // download subcommands of the data log, the vendor channel
    bool operator==(const DiskView&) const = default;
};

std::ostream& operator<<(std::ostream& o, const DiskView& d) {
    return o << d.controller_kind << " '" << d.driver_desc << "' " << d.controller_id << " < "
             << d.parent << " port " << d.port << " ids " << d.vendor_id << ":" << d.device_id
             << " disk " << d.disk_number << " " << int(d.path) << "/" << int(d.target) << "/"
             << int(d.lun) << " " << d.drive_kind << " '" << d.vendor << "' '" << d.product << "' "
             << d.revision << " serial " << d.serial << " " << d.nvme << " " << d.ata << " "
             << d.slots << " " << d.more;
}

// A drive as a capture is to carry it over, into the drive fields of a disk view.
void describe_drive(const kvsim::DrivePtr& drive, DiskView* d) {
    d->drive_kind = drive->kind();
    // identify_data, history and vendor_channel take the drive's lock themselves.
    if (auto* t = dynamic_cast<kvsim::AtaDrive*>(drive.get())) {
        std::array<uint8_t, 512> words = t->identify_data();
        // DMA download (69), capacity (100-103), download modes (119, 120), component
        // id (137-140), implementation level (142), download limits (234, 235).
        for (int w : {69, 100, 101, 102, 103, 119, 120, 137, 138, 139, 140, 142, 234, 235})
            d->ata += std::to_string(words[size_t(2 * w)] | words[size_t(2 * w + 1)] << 8) + ",";
        const kvsim::AtaDriveConfig& c = t->config();
        d->more = "data log " + std::to_string(c.id_data_log);
        // Without the data log a drive tells no more of its download subcommands than
        // IDENTIFY does.
        if (c.id_data_log)
            d->more += " 07h " + std::to_string(c.dm_immediate) + " 0Eh/0Fh " +
                       std::to_string(c.dm_offsets_deferred);
        // The tool's vendor identify speaks to level-4 drives.
        if (std::optional<kvsim::VendorChannel> ch = t->vendor_channel();
            ch && c.implementation_level == 4) {
            kvsim::json j = ch->to_json();
            d->more += " channel " + ch->revisions().controller + "/" + ch->revisions().servo +
                       "/" + ch->revisions().overlay + " " + j.at("global_product_id").dump();
        }
    }
    std::lock_guard<std::mutex> g(drive->mutex);
    kvsim::DriveIdentity id = drive->identity();
    d->vendor = id.vendor;
    d->product = id.product;
    d->revision = id.revision;
    d->serial = id.serial;
    if (auto* n = dynamic_cast<kvsim::NvmeDrive*>(drive.get())) {
        std::vector<uint8_t> idc = n->identify_controller();
        // VID, SSVID, MDTS, FRMW, FWUG at their published offsets.
        for (size_t at : {0u, 1u, 2u, 3u, 77u, 260u, 319u})
            d->nvme += std::to_string(idc.at(at)) + ",";
        d->nvme += n->firmware_revision();
        for (const kvsim::NvmeDrive::Slot& s : n->slots())
            d->slots += (s.revision.empty() ? "-" : s.revision) + ",";
        d->slots += " active " + std::to_string(n->active_slot()) + " pending " +
                    std::to_string(n->pending_slot());
    }
}

// A RAID controller's phys, sets and disk lists. Which fields the driver shows depends on
// the driver: CSMI names no set, no drive's path and no phy of a drive on none; Intel RST
// names drives by their path as well; RSTe names them by disk id only. Devices stand by
// their drive's serial (or an expander's SAS address), not by their place in the list.
struct RaidView {
    std::vector<std::string> devices, sets;
    std::vector<DiskView> drives;
    std::string lists;
    bool operator==(const RaidView&) const = default;
};

RaidView raid_view(const kvsim::Controller& c) {
    RaidView v;
    const kvsim::RaidModel& m = *c.raid;
    // A NevoX controller names its drives by physical disk id, whatever driver it is on.
    const bool nevox = kvsim::is_nevox(c);
    const bool csmi = !nevox && c.kind != "intel_rste", intel = !nevox && c.kind == "intel_rst";
    auto key = [&](size_t i) {
        const kvsim::RaidDevice& d = m.devices[i];
        if (!d.drive) {
            char sas[20];
            std::snprintf(sas, sizeof sas, "%02x%02x%02x%02x%02x%02x%02x%02x", d.sas_address[0],
                          d.sas_address[1], d.sas_address[2], d.sas_address[3], d.sas_address[4],
                          d.sas_address[5], d.sas_address[6], d.sas_address[7]);
            return std::string("expander ") + sas;
        }
        std::lock_guard<std::mutex> g(d.drive->mutex);
        return d.drive->identity().serial;
    };
    for (size_t i = 0; i < m.devices.size(); ++i) {
        const kvsim::RaidDevice& d = m.devices[i];
        std::string e = key(i) + " type " + std::to_string(d.device_type);
        if (csmi) {
            e += " on_phy " + std::to_string(d.on_phy);
            if (d.on_phy)
                e += " phy " + std::to_string(d.phy) + " port " + std::to_string(d.port);
            for (uint8_t b : d.sas_address)
                e += " " + std::to_string(b);
        }
        if (intel && d.drive)
            e += " at " + std::to_string(d.path_id) + "/" + std::to_string(d.target_id) + "/" +
                 std::to_string(d.lun);
        if (!csmi)
            e += " disk id " + std::to_string(d.disk_id);
        v.devices.push_back(e);
        if (d.drive) {
            DiskView dv;
            describe_drive(d.drive, &dv);
            v.drives.push_back(dv);
        }
    }
    for (const kvsim::RaidSet& s : m.sets) {
        std::string e = (csmi ? std::string() : s.name) + " type " + std::to_string(s.raid_type);
        for (size_t i : s.members)
            e += ", " + key(i);
        v.sets.push_back(e);
    }
    for (size_t i : m.passthrough)
        v.lists += "passthrough " + key(i) + ", ";
    for (size_t i : m.spares)
        v.lists += "spare " + key(i) + ", ";
    if (csmi)
        v.lists += "max " + std::to_string(m.max_drives_per_set);
    std::sort(v.devices.begin(), v.devices.end());
    std::sort(v.drives.begin(), v.drives.end(),
              [](const DiskView& a, const DiskView& b) { return a.serial < b.serial; });
    return v;
}

// A controller as the machine presents it, with what a capture is to carry over.
struct ControllerView {
    std::string kind, driver_desc, id, parent;
    uint32_t port = 0;
    std::vector<std::string> enclosures;
    bool has_raid = false;
    RaidView raid;
    bool operator==(const ControllerView&) const = default;
};

std::ostream& operator<<(std::ostream& o, const ControllerView& c) {
    o << c.kind << " '" << c.driver_desc << "' " << c.id << " < " << c.parent << " port " << c.port;
    for (const std::string& e : c.enclosures)
        o << "\n  enclosure " << e;
    if (c.has_raid) {
        o << "\n  raid " << c.raid.lists;
        for (const std::string& d : c.raid.devices)
            o << "\n  device " << d;
        for (const std::string& s : c.raid.sets)
            o << "\n  set " << s;
        for (const DiskView& d : c.raid.drives)
            o << "\n  drive " << d;
    }
    return o;
}

// A vendor library as the tool's loader and discovery meet it: its folder, and per
// index the path, the kind the tool takes the drive for (as each library's discovery
// reads is_ata and is_scsi), the MegaRAID drive state and the drive. Its faults are no
// part of it: a capture sees no more of them than "not found" or "listed nothing".
struct LibraryView {
    std::string vendor, folder;
    std::vector<std::string> slots;
    std::vector<DiskView> drives; // by index, of the slots with a drive the tool reaches
    bool operator==(const LibraryView&) const = default;
};

std::ostream& operator<<(std::ostream& o, const LibraryView& l) {
    o << l.vendor << " in " << l.folder;
    for (const std::string& s : l.slots)
        o << "\n  slot " << s;
    for (const DiskView& d : l.drives)
        o << "\n  drive " << d;
    return o;
}

LibraryView library_view(kvsim::WrapperLibrary& lib) {
    LibraryView v;
    const bool adaptec = lib.vendor == kvsim::LibraryVendor::Adaptec;
    v.vendor = adaptec ? "adaptec" : "megaraid";
    v.folder = lib.folder == kvsim::LibraryFolder::Application ? "application" : "system";
    for (size_t i = 0; i < lib.drives.size(); ++i) {
        const kvsim::LibraryDrive& d = lib.drives[i];
        // Adaptec's discovery takes any answer but 0, MegaRAID's only one above 0.
        const bool ata = adaptec ? d.is_ata != 0 : d.is_ata > 0;
        const bool scsi = !ata && (adaptec ? d.is_scsi != 0 : d.is_scsi > 0);
        std::string e = std::to_string(i) + " " + d.path + (ata ? " ata" : scsi ? " scsi" : "");
        if (!adaptec)
            e += " state " + std::to_string(d.pd_state);
        v.slots.push_back(e);
        if (d.drive && (ata || scsi)) {
            DiskView dv;
            describe_drive(d.drive, &dv);
            v.drives.push_back(dv);
        }
    }
    return v;
}

// A USB hub's ports as the hub driver answers for them: what each port holds, with the
// ids and the serial number (as far as the tool keeps one: 16 characters) a port
// reports, and the hubs below, through any depth. The string descriptors other than
// the serial and the ports' faults are no part of it: the tool reads none of them.
std::string usb_hub_view(const kvsim::UsbTree& t, size_t index) {
    const kvsim::UsbHub& h = t.hubs.at(index);
    std::string out = "ports " + std::to_string(h.ports) + " {";
    for (const auto& [port, d] : h.devices) {
        char ids[16];
        std::snprintf(ids, sizeof ids, "%04x:%04x", d.vendor_id, d.product_id);
        out += " " + std::to_string(port) + ": ";
        out += d.kind == kvsim::UsbPortDevice::Kind::Hub      ? "hub "
               : d.kind == kvsim::UsbPortDevice::Kind::Bridge ? "bridge "
                                                              : "device ";
        out += std::string(ids) + " '" + d.serial.substr(0, 16) + "'";
        if (d.kind == kvsim::UsbPortDevice::Kind::Hub)
            out += " " + usb_hub_view(t, static_cast<size_t>(d.hub));
    }
    return out + " }";
}

// Every USB tree: its root hub's instance id (the tool logs the root hub's path), the
// PCI node and bus of its host controller, and its hubs.
std::vector<std::string> usb_view(const kvsim::Machine& m) {
    std::vector<std::string> out;
    for (const auto& t : m.usb_trees) {
        std::string root, below;
        for (const kvsim::DevNode& n : m.nodes)
            for (const kvsim::DeviceInterface& i : n.interfaces)
                if (i.path.size() > 4 && i.path.substr(4) == t->hubs.at(0).name) {
                    root = n.instance_id;
                    if (n.parent >= 0) {
                        const kvsim::DevNode& host = m.nodes[size_t(n.parent)];
                        below = (host.parent >= 0 ? m.nodes[size_t(host.parent)].instance_id : "") +
                                " bus " + std::to_string(host.bus_number.value_or(0));
                    }
                }
        out.push_back(root + " host below " + below + " " + usb_hub_view(*t, 0));
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct MachineView {
    int release = 0;
    std::vector<std::string> pci;            // id < parent id, bus
    std::vector<DiskView> disks;             // by disk number
    std::vector<ControllerView> controllers; // by port
    // The libraries the safe search finds: one in the current folder the tool never loads.
    std::vector<LibraryView> libraries;
    std::vector<std::string> usb; // the USB hub trees
};

// The PCI node a controller hangs below: a USB bridge hangs below a root hub and a host
// controller the machine makes itself, with ids of its own; the PCI node above them is
// what a file names.
std::string pci_parent(const kvsim::Machine& m, const kvsim::Controller& c) {
    for (int at = m.find_node(c.instance_id), depth = 0; at >= 0 && depth < 8; ++depth) {
        const kvsim::DevNode& n = m.nodes[size_t(at)];
        if (n.class_name == "System" && n.instance_id != c.instance_id)
            return n.instance_id;
        at = n.parent;
    }
    return c.parent_instance_id;
}

MachineView view() {
    kvsim::Machine& m = kvsim::machine();
    MachineView v;
    v.release = static_cast<int>(m.env.release);
    for (const kvsim::DevNode& n : m.nodes)
        if (n.class_name == "System" &&
            (n.instance_id.rfind("PCI\\", 0) == 0 || n.instance_id.rfind("ACPI\\", 0) == 0)) {
            std::string parent = n.parent >= 0 ? m.nodes[size_t(n.parent)].instance_id : "";
            v.pci.push_back(n.instance_id + " < " + parent + " bus " +
                            std::to_string(n.bus_number.value_or(0)) + " " + n.driver_desc);
        }
    for (const auto& c : m.controllers)
        for (const kvsim::Attachment& a : c->disks) {
            if (a.no_disk)
                continue;
            DiskView d;
            d.controller_kind = c->kind;
            d.driver_desc = c->driver_desc;
            d.controller_id = c->instance_id;
            // A USB bridge hangs below a root hub and a host controller the machine makes
            // itself, with ids of its own; the PCI node above them is what a file names.
            d.parent = pci_parent(m, *c);
            d.port = c->port_number;
            d.vendor_id = c->vendor_id;
            d.device_id = c->device_id;
            d.disk_number = a.disk_number;
            d.path = a.path_id;
            d.target = a.target_id;
            d.lun = a.lun;
            describe_drive(a.drive, &d);
            v.disks.push_back(d);
        }
    std::sort(v.disks.begin(), v.disks.end(),
              [](const DiskView& a, const DiskView& b) { return a.disk_number < b.disk_number; });
    for (const auto& c : m.controllers) {
        ControllerView cv;
        cv.kind = c->kind;
        cv.driver_desc = c->driver_desc;
        cv.id = c->instance_id;
        cv.parent = pci_parent(m, *c);
        cv.port = c->port_number;
        for (const kvsim::Enclosure& e : c->enclosures)
            cv.enclosures.push_back(e.vendor + "/" + e.product + "/" + e.revision + " at " +
                                    std::to_string(e.path_id) + "/" + std::to_string(e.target_id) +
                                    "/" + std::to_string(e.lun) + " " + e.instance_id);
        // Intel RST answers CSMI only with a raid section; RSTe always has one.
        cv.has_raid = c->raid != nullptr || c->kind == "intel_rste";
        if (c->raid)
            cv.raid = raid_view(*c);
        v.controllers.push_back(cv);
    }
    std::sort(v.controllers.begin(), v.controllers.end(),
              [](const ControllerView& a, const ControllerView& b) { return a.port < b.port; });
    for (const auto& lib : m.libraries)
        if (lib->folder != kvsim::LibraryFolder::Current)
            v.libraries.push_back(library_view(*lib));
    v.usb = usb_view(m);
    std::sort(v.libraries.begin(), v.libraries.end(),
              [](const LibraryView& a, const LibraryView& b) { return a.vendor < b.vendor; });
    return v;
}

// What a drive holds that a write would change, with the commands it saw.
struct DriveTrace {
    std::vector<kvsim::AtaCommandRecord> ata;
    std::vector<kvsim::ScsiCommandRecord> scsi;
    std::string state;
    uint32_t nvme_resets = 0;
    size_t nvme_staged = 0;
    bool nvme_apst = false;
    uint8_t nvme_active = 0, nvme_pending = 0;
    // Request sectors the vendor channel took (action, function), and its mode.
    std::vector<std::pair<uint16_t, uint16_t>> channel_requests;
    bool vendor_mode = false;
};

std::map<std::string, DriveTrace> traces() {
    std::map<std::string, DriveTrace> out;
    for (const auto& [id, d] : kvsim::machine().drives) {
        DriveTrace t;
        std::optional<kvsim::VendorChannel> channel;
        if (auto* a = dynamic_cast<kvsim::AtaDrive*>(d.get())) {
            t.ata = a->history();
            channel = a->vendor_channel();
        }
        if (auto* s = dynamic_cast<kvsim::ScsiDrive*>(d.get())) {
            t.scsi = s->history();
            channel = s->vendor_channel();
        }
        if (channel) {
            t.channel_requests = channel->requests();
            t.vendor_mode = channel->in_vendor_mode();
        }
        std::lock_guard<std::mutex> g(d->mutex);
        t.state = d->to_json().dump();
        if (auto* n = dynamic_cast<kvsim::NvmeDrive*>(d.get())) {
            t.nvme_resets = n->controller_resets();
            t.nvme_staged = n->staged().size();
            t.nvme_apst = n->apst_enabled();
            t.nvme_active = n->active_slot();
            t.nvme_pending = n->pending_slot();
        }
        out[id] = t;
    }
    return out;
}

struct MachineCase {
    std::string name; // an example machine, "default", or a machine of this file
    std::string text; // the machine's text when it is one of this file
};

std::ostream& operator<<(std::ostream& o, const MachineCase& c) {
    return o << c.name;
}

// Drives whose firmware slots, download subcommands and vendor channel are not the
// defaults, behind drivers whose routes read them.
const char kSlotsAndModes[] = R"({"release": "10", "controllers": [
  {"kind": "kv_nvme",
   "disks": [{"drive": {"kind": "nvme", "id": "slots", "model": "KORVALE KV-N800 960GB",
      "serial": "KV2412N80000900", "firmware": "KN800A13", "slot_count": 4,
      "slot1_read_only": true, "activation": "immediate", "fwug": 8, "mdts": 6,
      "slots": [{"revision": "KN800A11"}, {"revision": "KN800A13"}, {"revision": "KN800A12"}, null],
      "active_slot": 2, "pending_slot": 3}}]},
  {"kind": "inbox_ahci",
   "disks": [
     {"drive": {"kind": "ata", "id": "modes", "model": "KORVALE KV-S500 480GB",
        "serial": "KV2403S50000901", "firmware": "KS500B07",
        "download_microcode": {"min_blocks": 2, "max_blocks": 64, "offsets_immediate": false,
                               "immediate": true, "offsets_deferred": false, "dma": false},
        "vendor_channel": {"controller": "KC2A7R05", "servo": "SV10B3A2", "overlay": "OV0012A6",
                           "global_product_id": 4661}}},
     {"drive": {"kind": "ata", "id": "no-log", "model": "KORVALE KV-S500 960GB",
        "serial": "KV2403S50000902", "firmware": "KS500B07", "id_data_log": false}}]}]})";

// Two CSMI controllers without a Windows disk, the first in the tree on the higher port,
// and an Intel RSTe controller between them: each RAID port goes to the controller whose
// own storage port gives the same answers, not to the next in the tree.
const char kRaidPortsOutOfOrder[] = R"({"release": "10", "controllers": [
  {"kind": "csmi_sas", "port": 5, "raid": {"devices": [
    {"drive": {"kind": "ata", "id": "a", "serial": "KVS0000000000000005A"},
     "sas_address": "0x4433221100000005"}]}},
  {"kind": "intel_rste", "port": 1, "raid": {"devices": [
    {"drive": {"kind": "nvme", "id": "r"}, "disk_id": 7}], "passthrough": [0]}},
  {"kind": "csmi_sas", "port": 2, "raid": {"devices": [
    {"drive": {"kind": "ata", "id": "b", "serial": "KVS0000000000000002B"},
     "sas_address": "0x4433221100000002"},
    {"expander": "edge", "sas_address": "0x500a0b0c0d0e0f02"}],
    "max_drives_per_set": 4}}]})";

// USB devices that stall every string request without a LANGID, each speaking one
// language that is not English: a hub below the root hub, a bridge below it and a
// camera beside it. The capture reads their serials in their own languages.
const char kUsbLanguages[] = R"({"usb_hubs": [{"id": "root", "ports": 2},
    {"id": "desk", "hub": "root", "port": 1, "serial": "HUB0001",
     "settings": {"langids": ["0x0411"], "stalls_without_langid": true},
     "devices": [{"port": 3, "serial": "CAM0001",
                  "settings": {"langids": ["0x040C", "0x0409"], "stalls_without_langid": true}}]}],
  "controllers": [{"kind": "usb_bridge", "instance_id": "USB\\VID_152D&PID_0578\\KVDE0001",
    "usb": {"hub": "desk", "port": 2,
            "settings": {"langids": ["0x0407"], "stalls_without_langid": true}},
    "disks": [{"drive": {"kind": "ata", "id": "a0", "serial": "KVA0000000000000001"}}]}]})";

// Example machines a capture cannot carry whole, with the reason. Every other example
// machine takes part in the round trip, so a new one is tried the day it is added.
const std::map<std::string, std::string> kNotRoundTripped = {};

std::vector<MachineCase> round_trip_machines() {
    std::vector<MachineCase> out = {{"default", ""},
                                    {"slots-and-modes", kSlotsAndModes},
                                    {"raid-ports-out-of-order", kRaidPortsOutOfOrder},
                                    {"usb-languages", kUsbLanguages}};
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fs::path(KV_SOURCE_DIR) / "examples/machines"))
        if (e.path().extension() == ".json" && !kNotRoundTripped.count(e.path().stem().string()))
            names.push_back(e.path().stem().string());
    std::sort(names.begin(), names.end());
    for (const std::string& n : names)
        out.push_back({n, ""});
    return out;
}

class Capture : public ::testing::TestWithParam<MachineCase> {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kvcapture_test_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        fs::remove_all(dir);
        kvsim::load_default_machine();
        yadl_environment_reset_for_tests();
    }

    void load_original() {
        yadl_environment_reset_for_tests();
        std::string name = GetParam().name;
        if (name == "default")
            kvsim::load_default_machine();
        else if (!GetParam().text.empty())
            kvsim::load_machine_text(GetParam().text);
        else
            kvsim::load_machine_text(
                slurp(fs::path(KV_SOURCE_DIR) / "examples/machines" / (name + ".json")));
    }

    // Captures the loaded machine and returns the file's text.
    std::string capture(const std::string& extra = "") {
        fs::path out = dir / "captured.json";
        std::string line = out.string() + extra;
        EXPECT_EQ(kvcapture_main(line.c_str()), 0);
        return slurp(out);
    }

    void load_capture(const std::string& text) {
        yadl_environment_reset_for_tests();
        kvsim::load_machine_text(text);
    }

    fs::path dir;
};

// Every disk of the capture is the original disk of that number, field by field. A disk
// the capture lacks is one the tool could not speak to, and the comment names its
// controller; on the default machine every disk is there.
TEST_P(Capture, KeptSerialsDescribeTheSameMachine) {
    load_original();
    MachineView before = view();
    std::string text = capture(" --keep-serials");
    std::string comment = json::parse(text).at("comment").get<std::string>();
    load_capture(text);
    MachineView after = view();
    EXPECT_EQ(after.release, before.release);
    EXPECT_EQ(after.pci, before.pci);
    std::map<uint32_t, DiskView> captured;
    for (const DiskView& d : after.disks)
        captured[d.disk_number] = d;
    EXPECT_EQ(captured.size(), after.disks.size()) << "two disks of one number\n" << text;
    for (const DiskView& b : before.disks) {
        auto a = captured.find(b.disk_number);
        if (a == captured.end()) {
            EXPECT_NE(comment.find("controller " + b.controller_id), std::string::npos)
                << "disk " << b.disk_number << " left out and not named: " << comment;
            EXPECT_NE(GetParam().name, "default") << "disk " << b.disk_number << " missing";
            continue;
        }
        DiskView got = a->second;
        // A serial the tool could not read is left to the machine's default.
        if (got.serial != b.serial && comment.find("serial number unreadable") != std::string::npos)
            got.serial = b.serial;
        // The in-box NVMe driver's route of the tool does not reach the slot log (its log
        // request carries CDW10 whole as the log specific field): the slots other than
        // the active one stay empty, and the comment says so.
        if (b.controller_kind == "inbox_nvme" && got.slots != b.slots) {
            EXPECT_NE(comment.find("firmware slot log unreadable"), std::string::npos) << comment;
            got.slots = b.slots;
        }
        EXPECT_EQ(got, b) << "disk " << b.disk_number;
        captured.erase(a);
    }
    EXPECT_TRUE(captured.empty()) << "disks the machine does not have\n" << text;

    // Every controller with its enclosures and its RAID section, also those with no disk
    // Windows sees. One the capture lacks is one whose disks the tool could not speak to.
    std::map<uint32_t, ControllerView> ports;
    for (const ControllerView& c : after.controllers)
        ports[c.port] = c;
    for (const ControllerView& b : before.controllers) {
        auto a = ports.find(b.port);
        if (a == ports.end()) {
            EXPECT_NE(comment.find("controller " + b.id), std::string::npos)
                << "controller " << b.id << " left out and not named: " << comment;
            continue;
        }
        EXPECT_EQ(a->second, b) << "\n" << text;
        ports.erase(a);
    }
    EXPECT_TRUE(ports.empty()) << "controllers the machine does not have\n" << text;

    // The USB hub trees, port by port.
    EXPECT_EQ(after.usb, before.usb) << text;

    // The vendor libraries, slot by slot and drive by drive.
    ASSERT_EQ(after.libraries.size(), before.libraries.size()) << text;
    for (size_t i = 0; i < before.libraries.size(); ++i)
        EXPECT_EQ(after.libraries[i], before.libraries[i]) << "\n" << text;
}

TEST_P(Capture, PseudonymsAreOnePerDriveAndCarryNoSerial) {
    load_original();
    MachineView before = view();
    std::string text = capture();
    // Stable: the same machine, loaded afresh, is captured to the same file.
    load_original();
    EXPECT_EQ(capture(), text);
    for (const DiskView& d : before.disks)
        if (!d.serial.empty()) {
            std::string bare = d.serial;
            bare.erase(bare.find_last_not_of(' ') + 1);
            EXPECT_EQ(text.find(bare), std::string::npos) << "serial " << bare << " in\n" << text;
        }
    // The drives behind RAID ports: no serial in the file, and as many pseudonyms as
    // there are drives.
    std::set<std::string> raid_serials;
    std::vector<const DiskView*> behind; // drives behind RAID ports, NevoX and libraries
    for (const ControllerView& c : before.controllers)
        for (const DiskView& d : c.raid.drives)
            behind.push_back(&d);
    for (const LibraryView& l : before.libraries)
        for (const DiskView& d : l.drives)
            behind.push_back(&d);
    for (const DiskView* d : behind) {
        std::string bare = d->serial;
        bare.erase(bare.find_last_not_of(' ') + 1);
        raid_serials.insert(bare);
        EXPECT_EQ(text.find(bare), std::string::npos) << "serial " << bare << " in\n" << text;
    }
    // Nor the serial numbers of USB hubs and other USB devices (a bridge's is in its
    // instance id, checked below).
    for (const auto& t : kvsim::machine().usb_trees)
        for (const kvsim::UsbHub& h : t->hubs)
            for (const auto& [port, d] : h.devices)
                if (!d.serial.empty() && d.kind != kvsim::UsbPortDevice::Kind::Bridge) {
                    EXPECT_EQ(text.find(d.serial.substr(0, 16)), std::string::npos)
                        << "USB serial " << d.serial << " in\n"
                        << text;
                }
    load_capture(text);
    MachineView after = view();
    std::set<std::string> raid_pseudonyms;
    std::vector<const DiskView*> behind_after;
    for (const ControllerView& c : after.controllers)
        for (const DiskView& d : c.raid.drives)
            behind_after.push_back(&d);
    for (const LibraryView& l : after.libraries)
        for (const DiskView& d : l.drives)
            behind_after.push_back(&d);
    for (const DiskView* d : behind_after) {
        EXPECT_EQ(d->serial.rfind("KVCAP", 0), 0u) << d->serial;
        raid_pseudonyms.insert(d->serial);
    }
    EXPECT_EQ(raid_pseudonyms.size(), raid_serials.size());
    std::map<uint32_t, DiskView> original;
    for (const DiskView& d : before.disks)
        original[d.disk_number] = d;
    // The pseudonyms map one to one onto the serials: a drive at two places keeps one.
    std::map<std::string, std::string> forward, backward;
    const bool unreadable = text.find("serial number unreadable") != std::string::npos;
    for (DiskView a : after.disks) {
        ASSERT_EQ(original.count(a.disk_number), 1u);
        if (unreadable && a.serial.rfind("KVCAP", 0) != 0)
            continue; // left to the machine's default
        const DiskView& b = original[a.disk_number];
        auto f = forward.emplace(b.serial, a.serial).first;
        auto r = backward.emplace(a.serial, b.serial).first;
        EXPECT_EQ(f->second, a.serial) << "serial " << b.serial << " got two pseudonyms";
        EXPECT_EQ(r->second, b.serial) << "pseudonym " << a.serial << " stands for two serials";
        a.serial = b.serial;
        // A USB bridge's instance id ends in its serial number: a pseudonym as well.
        if (b.controller_kind == "usb_bridge") {
            EXPECT_EQ(a.controller_id.find("\\KVCAPUSB"), a.controller_id.rfind('\\'))
                << a.controller_id;
            EXPECT_EQ(text.find(b.controller_id.substr(b.controller_id.rfind('\\') + 1)),
                      std::string::npos);
            a.controller_id = b.controller_id;
        }
        EXPECT_EQ(a, b);
    }
    if (GetParam().name == "default") {
        // The drive at two places (AHCI and the USB bridge) is one pseudonym.
        EXPECT_EQ(after.disks.at(1).serial, after.disks.at(4).serial);
        EXPECT_NE(after.disks.at(1).serial, after.disks.at(2).serial);
    }
}

// ATA commands that change a drive: DOWNLOAD MICROCODE (PIO and DMA), SET FEATURES,
// SMART WRITE LOG, the write logs, SECURITY and the writes of data.
const std::set<uint8_t> kAtaChanging = {0x92, 0x93, 0xEF, 0x3F, 0x57, 0xF1, 0xF2, 0xF3, 0xF4,
                                        0xF5, 0xF6, 0x30, 0x34, 0xCA, 0x35, 0x3D, 0x61};
// SCSI commands that do: WRITE BUFFER, MODE SELECT, SEND DIAGNOSTIC, SECURITY PROTOCOL OUT,
// FORMAT UNIT and the writes of data.
const std::set<uint8_t> kScsiChanging = {0x3B, 0x15, 0x55, 0x1D, 0xB5,
                                         0x04, 0x0A, 0x2A, 0xAA, 0x8A};

TEST_P(Capture, SendsNothingThatChangesADrive) {
    load_original();
    std::map<std::string, DriveTrace> before = traces();
    const std::string text = capture();
    EXPECT_EQ(kvsim::open_handle_count(), 0u) << "the capture left device handles open";
    std::map<std::string, DriveTrace> after = traces();
    ASSERT_EQ(after.size(), before.size());
    size_t read_commands = 0;
    for (auto& [id, t] : after) {
        const DriveTrace& b = before.at(id);
        read_commands += t.ata.size() - b.ata.size() + t.scsi.size() - b.scsi.size();
        EXPECT_EQ(t.state, b.state) << id;
        EXPECT_EQ(t.nvme_resets, b.nvme_resets) << id;
        EXPECT_EQ(t.nvme_staged, b.nvme_staged) << id;
        EXPECT_EQ(t.nvme_apst, b.nvme_apst) << id;
        EXPECT_EQ(t.nvme_active, b.nvme_active) << id;
        EXPECT_EQ(t.nvme_pending, b.nvme_pending) << id;
        for (size_t i = b.ata.size(); i < t.ata.size(); ++i) {
            const kvsim::AtaCommandRecord& c = t.ata[i];
            EXPECT_EQ(kAtaChanging.count(c.command), 0u)
                << id << " saw ATA command " << std::hex << int(c.command);
            // The vendor identify is the one request that travels in a write: one sector
            // to the channel's request log BEh.
            if (c.command == 0xB0 && (c.feature & 0xFF) == 0xD6) {
                EXPECT_TRUE((c.lba & 0xFF) == 0xBE && (c.count & 0xFF) == 1)
                    << id << " saw SMART WRITE LOG to log " << std::hex << (c.lba & 0xFF);
            }
            // The vendor-specific FAh is the level-4 mode switch: into vendor mode and out.
            if (c.command == 0xFA) {
                EXPECT_TRUE(c.feature == 0xC5 || c.feature == 0xD4)
                    << id << " saw FAh with feature " << std::hex << c.feature;
            }
        }
        // Whatever reached the vendor channel was its identify or its own mode switch, and
        // the drive is out of vendor mode again.
        for (size_t i = b.channel_requests.size(); i < t.channel_requests.size(); ++i) {
            const auto [action, function] = t.channel_requests[i];
            EXPECT_TRUE((action == 13 && function == 1) ||
                        (action == 0x0F01 && (function == 1 || function == 2)))
                << id << " took channel request " << action << "/" << function;
        }
        EXPECT_FALSE(t.vendor_mode) << id << " left in vendor mode";
        for (size_t i = b.scsi.size(); i < t.scsi.size(); ++i) {
            uint8_t op = t.scsi[i].cdb.empty() ? 0 : t.scsi[i].cdb[0];
            EXPECT_EQ(kScsiChanging.count(op), 0u) << id << " saw SCSI " << std::hex << int(op);
        }
    }
    // NVMe drives keep no history: what a NevoX controller's tunnel carried to its drives
    // is read from the requests its driver took, as storage protocol commands (the
    // in-box driver) or "IntelNvm" pass-through (Intel RST). The controller was asked
    // for its drive list (E2h) and its drives only for their identify data and logs,
    // each from the drive (C2h): a C3h would carry data to a drive or none at all.
    for (kvsim::Controller* c : kvsim::controllers()) {
        if (!kvsim::is_nevox(*c))
            continue;
        constexpr size_t kProtocolSqe = offsetof(kvsim::layout::StorageProtocolCommand, Command);
        constexpr size_t kIntelNvmSqe = 32, kSqeSize = 64;
        size_t tunnelled = 0;
        for (const kvsim::Driver::Received& r : c->driver->requests()) {
            const uint8_t* sqe = nullptr;
            if (r.code == win::IOCTL_STORAGE_PROTOCOL_COMMAND &&
                r.in.size() >= kProtocolSqe + kSqeSize)
                sqe = r.in.data() + kProtocolSqe;
            else if (r.code == win::IOCTL_SCSI_MINIPORT && r.in.size() >= kIntelNvmSqe + kSqeSize &&
                     std::memcmp(r.in.data() + 4, "IntelNvm", 8) == 0)
                sqe = r.in.data() + kIntelNvmSqe;
            if (sqe == nullptr)
                continue;
            uint8_t op = sqe[0];
            if (op == 0xC2 || op == 0xC3) {
                EXPECT_EQ(op, 0xC2)
                    << c->instance_id << " tunnelled opcode " << std::hex << int(sqe[56])
                    << " to drive " << std::dec << (sqe[4] | sqe[5] << 8);
                op = sqe[56]; // cdw14: the tunnelled opcode
                ++tunnelled;
            }
            // Identify, Get Log Page, and the controller's own information command.
            EXPECT_TRUE(op == 0x06 || op == 0x02 || op == 0xE2)
                << c->instance_id << " was handed NVMe opcode " << std::hex << int(op);
        }
        EXPECT_GT(tunnelled, 0u) << c->instance_id << ": nothing reached its drives";
    }
    // What each library's execute entry carried, as the library received it: SCSI CDBs,
    // and ATA commands inside ATA PASS-THROUGH (16) for the drives behind the SAT layer.
    for (const auto& lib : kvsim::machine().libraries) {
        size_t carried = 0, reachable = 0;
        for (size_t i = 0; i < lib->drives.size(); ++i) {
            reachable += lib->drives[i].drive != nullptr;
            for (const kvsim::LibraryCommand& c : lib->commands(i)) {
                ASSERT_FALSE(c.cdb.empty());
                ++carried;
                const uint8_t op = c.cdb[0];
                EXPECT_EQ(kScsiChanging.count(op), 0u)
                    << lib->file << " drive " << i << " took SCSI " << std::hex << int(op);
                EXPECT_EQ(c.direction == 1,
                          op == 0x85 && c.cdb.size() >= 16 && c.cdb[14] == 0xB0 && c.cdb[4] == 0xD6)
                    << lib->file << " drive " << i << ": data to the drive only for the vendor "
                    << "identify's request sector";
                if (op != 0x85 || c.cdb.size() < 16)
                    continue;
                // SAT (16): features 3-4, count 5-6, LBA low 8, command 14.
                const uint8_t command = c.cdb[14], feature = c.cdb[4], lba = c.cdb[8];
                EXPECT_EQ(kAtaChanging.count(command), 0u)
                    << lib->file << " drive " << i << " took ATA " << std::hex << int(command);
                if (command == 0xB0 && feature == 0xD6) {
                    EXPECT_TRUE(lba == 0xBE && c.cdb[6] == 1)
                        << lib->file << " drive " << i << " took SMART WRITE LOG to log "
                        << std::hex << int(lba);
                }
                if (command == 0xFA) {
                    EXPECT_TRUE(feature == 0xC5 || feature == 0xD4)
                        << lib->file << " drive " << i << " took FAh with feature " << std::hex
                        << int(feature);
                }
            }
        }
        if (reachable > 0 && lib->folder != kvsim::LibraryFolder::Current) {
            EXPECT_GT(carried, 0u) << lib->file << ": nothing reached its drives";
        }
    }
    // The capture did read the drives it lists: ATA and SCSI drives keep a history, an
    // NVMe drive's identify fields show in the file.
    if (GetParam().name != "empty") {
        EXPECT_TRUE(read_commands > 0 || text.find("\"vendor_id\"") != std::string::npos) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Machines, Capture, ::testing::ValuesIn(round_trip_machines()),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

class CaptureRaid : public Capture {};

// Behind RAID controllers the capture sends the drives nothing that changes them either,
// and the comment names what a RAID section leaves to its defaults.
TEST_P(CaptureRaid, SendsNothingThatChangesADriveAndNamesWhatItLeft) {
    load_original();
    std::map<std::string, DriveTrace> before = traces();
    std::string text = capture();
    std::map<std::string, DriveTrace> after = traces();
    for (auto& [id, t] : after) {
        EXPECT_EQ(t.state, before.at(id).state) << id;
        for (size_t i = before.at(id).ata.size(); i < t.ata.size(); ++i)
            EXPECT_NE(t.ata[i].command, 0x92) << id;
        for (size_t i = before.at(id).scsi.size(); i < t.scsi.size(); ++i)
            EXPECT_NE(t.scsi[i].cdb.at(0), 0x3B) << id;
    }
    json j = json::parse(text);
    EXPECT_NE(j.at("comment").get<std::string>().find("RAID"), std::string::npos);
    EXPECT_NO_THROW(load_capture(text)) << text;
}

const MachineCase kRaidMachines[] = {
    {"raid-intel-rst", ""},
    {"raid-intel-rste", ""},
    {"raid-csmi-sas", ""},
};
INSTANTIATE_TEST_SUITE_P(Machines, CaptureRaid, ::testing::ValuesIn(kRaidMachines),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

// A RAID driver that refuses one of its requests: the capture still writes a machine that
// loads, leaves out what it could not read and names it in the comment.
struct RaidFaultCase {
    const char* name;
    const char* machine;
    const char* named; // what the comment says
};

const char kCsmiMachine[] = R"({"controllers": [{"kind": "csmi_sas", "port": 0, "raid": {
  "devices": [{"drive": {"kind": "ata", "id": "s0", "serial": "KVS0000000000000000A"},
               "sas_address": "0x4433221100000000"},
              {"drive": {"kind": "ata", "id": "s1", "serial": "KVS0000000000000000B"},
               "on_phy": false, "sas_address": "0x4433221155000000"}],
  "sets": [{"members": [0, 1]}], "faults": {%s}}}]})";
const char kRsteMachine[] = R"({"controllers": [{"kind": "intel_rste", "port": 0, "raid": {
  "devices": [{"drive": {"kind": "nvme", "id": "m0"}, "disk_id": 1},
              {"drive": {"kind": "nvme", "id": "p0"}, "disk_id": 2},
              {"drive": {"kind": "nvme", "id": "p1"}, "disk_id": 0},
              {"drive": {"kind": "nvme", "id": "s0"}, "disk_id": 3}],
  "sets": [{"members": [0]}], "passthrough": [1, 2], "spares": [3], "faults": {%s}}}]})";

class CaptureRaidFault : public ::testing::TestWithParam<RaidFaultCase> {
  protected:
    void TearDown() override {
        fs::remove_all(dir);
        kvsim::load_default_machine();
        yadl_environment_reset_for_tests();
    }
    fs::path dir = fs::temp_directory_path() / ("kvcapture_fault_" + std::to_string(::getpid()));
};

TEST_P(CaptureRaidFault, NamesWhatItCouldNotRead) {
    const RaidFaultCase& c = GetParam();
    fs::create_directories(dir);
    yadl_environment_reset_for_tests();
    kvsim::load_machine_text(c.machine);
    const std::string out = (dir / "captured.json").string();
    ASSERT_EQ(kvcapture_main(out.c_str()), 0);
    EXPECT_EQ(kvsim::open_handle_count(), 0u);
    const std::string text = slurp(out);
    const std::string comment = json::parse(text).at("comment").get<std::string>();
    EXPECT_NE(comment.find(c.named), std::string::npos) << comment;
    yadl_environment_reset_for_tests();
    EXPECT_NO_THROW(kvsim::load_machine_text(text)) << text;
}

std::string with_fault(const char* machine, const char* fault) {
    std::string s = machine;
    return s.replace(s.find("%s"), 2, fault);
}

// The texts are kept for the whole run: gtest keeps the parameters.
const std::vector<std::string>& fault_machines() {
    static const std::vector<std::string> m = {
        with_fault(kCsmiMachine, R"("phy_info": "fail")"),
        with_fault(kCsmiMachine, R"("raid_info": "fail")"),
        with_fault(kCsmiMachine, R"("raid_config": "return_code")"),
        with_fault(kCsmiMachine, R"("stp": "fail")"),
        with_fault(kRsteMachine, ""),
        with_fault(kRsteMachine, R"("volume_info": "fail")"),
        with_fault(kRsteMachine, R"("volume_config": "fail")"),
        with_fault(kRsteMachine, R"("passthrough_count": "fail")"),
        with_fault(kRsteMachine, R"("spare_list": "fail")"),
        with_fault(kRsteMachine, R"("nvme": "fail")"),
    };
    return m;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CaptureRaidFault,
    ::testing::Values(
        RaidFaultCase{"PhyInfo", fault_machines()[0].c_str(), "CSMI phy information of"},
        RaidFaultCase{"RaidInfo", fault_machines()[1].c_str(), "CSMI RAID information of"},
        RaidFaultCase{"RaidConfig", fault_machines()[2].c_str(), "CSMI RAID set 0 of"},
        RaidFaultCase{"Stp", fault_machines()[3].c_str(),
                      "phy 0 of \\\\.\\Scsi0:: no command of the tool reached its drive"},
        RaidFaultCase{"DiskIdZero", fault_machines()[4].c_str(),
                      "disk list of \\\\.\\Scsi0: entry 1: disk id 0"},
        RaidFaultCase{"VolumeInfo", fault_machines()[5].c_str(),
                      "Intel RSTe volume 1 of \\\\.\\Scsi0: unreadable"},
        RaidFaultCase{"VolumeConfig", fault_machines()[6].c_str(), ": members unreadable"},
        RaidFaultCase{"DiskCount", fault_machines()[7].c_str(), "Intel RSTe disk count of"},
        RaidFaultCase{"SpareList", fault_machines()[8].c_str(),
                      "Intel RSTe spare disk list of \\\\.\\Scsi0: unreadable"},
        RaidFaultCase{"RsteNvme", fault_machines()[9].c_str(),
                      "Intel RSTe volume 1 of \\\\.\\Scsi0: entry 0: no command of the tool"}),
    [](const auto& info) { return std::string(info.param.name); });

// What a NevoX controller, a vendor library or a USB hub does not answer: the capture
// writes a machine that loads and names what it left out.
const char kNevoxGone[] = R"({"controllers": [{"kind": "inbox_nvme", "vendor_id": "0x1B4B",
  "device_id": "0x2241", "disks": [{"drive": {"kind": "nvme", "id": "vd"}}],
  "raid": {"devices": [{"drive": {"kind": "nvme", "id": "pd",
                                  "faults": {"fail_opcode": 6}}, "disk_id": 5}]}}]})";
// Slot 0 is neither ATA nor SCSI, so its probe fails; drive 1 answers the probe and
// nothing after it.
const char kLibrarySlots[] = R"({"libraries": [{"vendor": "adaptec", "drives": [
  {},
  {"drive": {"kind": "scsi", "id": "a1"}, "faults": {"disappear_after": 1}},
  {"drive": {"kind": "ata", "id": "a2"}}]}]})";
const char kLibraryNotInitialised[] = R"({"libraries": [{"vendor": "adaptec",
  "initialize_result": 1, "drives": [{"drive": {"kind": "scsi", "id": "a0"}}]}]})";
const char kLibraryListsNothing[] = R"({"libraries": [{"vendor": "megaraid", "folder": "system",
  "drive_count": 0, "drives": [{"drive": {"kind": "scsi", "id": "m0"}}]}]})";
// The tool's own root hub pass opens the hub first; the capture's open is the second.
const char kHubOpen[] = R"({"usb_hubs": [{"id": "r", "os_faults": {"fail_open_nth": 2}}]})";
const char kHubInformation[] = R"({"usb_hubs": [{"id": "r",
  "settings": {"fail_hub_information": true}}]})";
const char kHubConnection[] = R"({"usb_hubs": [{"id": "r", "devices": [
  {"port": 1, "serial": "CAM1", "settings": {"fail_connection_information": true}}]}]})";
const char kHubSerial[] = R"({"usb_hubs": [{"id": "r", "devices": [
  {"port": 3, "serial": "CAM1", "settings": {"fail_serial": true}}]}]})";
const char kHubName[] = R"({"usb_hubs": [{"id": "r"},
  {"id": "h", "hub": "r", "port": 2, "settings": {"fail_name": true}}]})";
// Drivers that name more ports than a hub can have, a root hub and a hub below it.
const char kHubPorts[] = R"({"usb_hubs": [{"id": "r", "settings": {"highest_port_number": 65535}},
  {"id": "h", "hub": "r", "port": 2, "settings": {"highest_port_number": 300}}]})";

INSTANTIATE_TEST_SUITE_P(
    Devices, CaptureRaidFault,
    ::testing::Values(
        RaidFaultCase{"NevoxDriveGone", kNevoxGone,
                      ".pd5: no command of the tool reached it; not captured"},
        RaidFaultCase{"LibraryProbeFailed", kLibrarySlots,
                      "adaptec library drive 0: its probe failed, so the scan kept no record"},
        RaidFaultCase{"LibraryDriveGone", kLibrarySlots,
                      "adaptec library drive 1: no command of the tool reached it"},
        RaidFaultCase{"LibraryNotInitialised", kLibraryNotInitialised,
                      "adaptec_wrapper.DLL: found, but its discovery listed no drive"},
        RaidFaultCase{"LibraryListsNothing", kLibraryListsNothing,
                      "megaraid_wrapper.DLL: found, but its discovery listed no drive"},
        RaidFaultCase{"HubOpen", kHubOpen, ": could not be opened; not captured"},
        RaidFaultCase{"HubInformation", kHubInformation,
                      ": its hub information is unreadable; not captured"},
        RaidFaultCase{"HubConnection", kHubConnection, "port 1 of USB hub USB\\ROOT_HUB30\\"},
        RaidFaultCase{"HubSerial", kHubSerial, ": its serial number is unreadable"},
        RaidFaultCase{"HubName", kHubName, "port 2 of USB hub USB\\ROOT_HUB30\\"},
        RaidFaultCase{"HubPorts", kHubPorts,
                      " names 65535 ports, more than a hub can have; ports above 255 not "
                      "captured"},
        RaidFaultCase{"LowerHubPorts", kHubPorts,
                      ": the hub on it names 300 ports, more than a hub can have; ports above "
                      "255 not captured"}),
    [](const auto& info) { return std::string(info.param.name); });

// RAID drivers that list far more drives than kvupdate's scan could ever keep: a
// capture reads the first 128 behind all its RAID ports together and names, port by
// port, how many entries it passed over. One drive stands behind every entry, at an
// address or disk id of its own, so a machine stays cheap to load.
struct RaidBoundPort {
    bool rste;
    bool on_phy;    // CSMI: the devices are on phys (else RAID drives on none)
    size_t devices; // entries with an address (disk id) of their own
    size_t sets;    // CSMI: sets listing `per_set` devices; RSTe: one pass-through list
    size_t per_set; // the devices of a set
    bool every_set; // each set lists the same devices (else each its own)
    size_t read;    // devices the capture is to write
    size_t members; // set members and pass-through disks it is to write
    size_t skipped; // entries past the bound
};

struct RaidBoundCase {
    const char* name;
    std::vector<RaidBoundPort> ports;
};

std::string raid_bound_machine(const std::vector<RaidBoundPort>& ports) {
    std::string m = R"({"controllers": [)";
    for (size_t p = 0; p < ports.size(); ++p) {
        const RaidBoundPort& port = ports[p];
        const std::string drive = "d" + std::to_string(p);
        m += p ? ", " : "";
        m += std::string(R"({"kind": )") + (port.rste ? R"("intel_rste")" : R"("csmi_sas")") +
             R"(, "port": )" + std::to_string(p) + R"(, "raid": {"devices": [)";
        for (size_t i = 0; i < port.devices; ++i) {
            char d[200];
            std::snprintf(
                d, sizeof d, R"(%s{"drive": %s, "path": %zu, "target": %zu, )", i ? ", " : "",
                i ? ("\"" + drive + "\"").c_str()
                  : (std::string(R"({"kind": )") + (port.rste ? R"("nvme")" : R"("ata")") +
                     R"(, "id": ")" + drive + R"("})")
                        .c_str(),
                i / 256, i % 256);
            m += d;
            if (port.rste)
                std::snprintf(d, sizeof d, R"("disk_id": %zu})", i + 1);
            else
                std::snprintf(d, sizeof d, R"("on_phy": %s, "sas_address": "0x4433%02zx11%08zx"})",
                              port.on_phy ? "true" : "false", p, i);
            m += d;
        }
        m += "]";
        auto list = [&](size_t s) {
            std::string l = "[";
            for (size_t k = 0; k < port.per_set; ++k)
                l += (k ? ", " : "") + std::to_string((port.every_set ? 0 : s * port.per_set) + k);
            return l + "]";
        };
        // RSTe names no drive count of a volume, so a capture writes none: its drives are
        // pass-through disks here.
        if (port.rste) {
            m += R"(, "passthrough": )" + list(0);
        } else {
            m += R"(, "max_drives_per_set": )" + std::to_string(port.per_set) + R"(, "sets": [)";
            for (size_t s = 0; s < port.sets; ++s)
                m += (s ? ", " : "") + std::string(R"({"members": )") + list(s) + "}";
            m += "]";
        }
        m += "}}";
    }
    return m + "]}";
}

class CaptureRaidBound : public ::testing::TestWithParam<RaidBoundCase> {
  protected:
    void TearDown() override {
        fs::remove_all(dir);
        kvsim::load_default_machine();
        yadl_environment_reset_for_tests();
    }
    fs::path dir = fs::temp_directory_path() / ("kvcapture_bound_" + std::to_string(::getpid()));
};

TEST_P(CaptureRaidBound, ReadsNoMoreDrivesThanTheScanKeeps) {
    const RaidBoundCase& c = GetParam();
    fs::create_directories(dir);
    yadl_environment_reset_for_tests();
    kvsim::load_machine_text(raid_bound_machine(c.ports));
    const std::string out = (dir / "captured.json").string();
    ASSERT_EQ(kvcapture_main(out.c_str()), 0);
    EXPECT_EQ(kvsim::open_handle_count(), 0u);
    const std::string text = slurp(out);
    const json j = json::parse(text);
    const std::string comment = j.at("comment").get<std::string>();
    ASSERT_EQ(j.at("controllers").size(), c.ports.size());
    for (size_t p = 0; p < c.ports.size(); ++p) {
        const RaidBoundPort& port = c.ports[p];
        const json& raid = j.at("controllers").at(p).at("raid");
        EXPECT_EQ(raid.at("devices").size(), port.read) << p;
        // The drives read are the entries' first; no later entry is a member or listed.
        size_t members = raid.value("passthrough", json::array()).size();
        for (const json& s : raid.value("sets", json::array()))
            members += s.at("members").size();
        EXPECT_EQ(members, port.members) << p;
        const std::string named = "RAID port \\\\.\\Scsi" + std::to_string(p) +
                                  ":: " + std::to_string(port.skipped) +
                                  " drive entries beyond the 128 drives a capture reads";
        EXPECT_EQ(comment.find(named) != std::string::npos, port.skipped != 0) << named << "\n"
                                                                               << comment;
    }
    EXPECT_EQ(comment.find("no command of the tool reached"), std::string::npos) << comment;
    yadl_environment_reset_for_tests();
    EXPECT_NO_THROW(kvsim::load_machine_text(text));
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, CaptureRaidBound,
    ::testing::Values(
        // 255 sets of 255 drives, the same ones in every set: read once, members of
        // every set. (A machine of 65,025 entries at addresses of their own takes the
        // simulator seconds to load; the bound is the same.)
        RaidBoundCase{"CsmiSetsOfTheSameDrives",
                      {{false, false, 255, 255, 255, true, 128, 255 * 128, 255 * 127}}},
        // 255 sets of two drives of their own: the bound falls in the 65th set.
        RaidBoundCase{"CsmiSetsOfTheirOwnDrives",
                      {{false, false, 510, 255, 2, false, 128, 128, 510 - 128}}},
        RaidBoundCase{"RstePassThrough", {{true, false, 200, 1, 200, false, 128, 128, 72}}},
        // The bound is the capture's, not a port's: the phys and pass-through disks of
        // the later ports get what the first left.
        RaidBoundCase{"ThreePorts",
                      {{false, false, 120, 1, 120, false, 120, 120, 0},
                       {false, true, 20, 0, 0, false, 8, 0, 12},
                       {true, false, 10, 1, 10, false, 0, 0, 10}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A library slot whose probe failed stays a slot without a drive, so the drives after
// it keep their indexes; the capture names the folder the loader found it in.
TEST(CaptureLibrary, KeepsTheIndexesOfTheDrivesAfterASlotItCouldNotRead) {
    yadl_environment_reset_for_tests();
    kvsim::load_machine_text(kLibrarySlots);
    char tmpl[] = "/tmp/kvcapture_lib_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    const std::string out = (dir / "captured.json").string();
    ASSERT_EQ(kvcapture_main(out.c_str()), 0);
    const json j = json::parse(slurp(out));
    fs::remove_all(dir);
    const json& lib = j.at("libraries").at(0);
    EXPECT_EQ(lib.at("vendor"), "adaptec");
    EXPECT_EQ(lib.at("folder"), "application");
    const json& drives = lib.at("drives");
    ASSERT_EQ(drives.size(), 3u) << j.dump(1);
    EXPECT_TRUE(drives[0].empty()) << drives[0];
    EXPECT_FALSE(drives[1].contains("drive")) << drives[1];
    EXPECT_EQ(drives[1].at("path"), "adaptec0-drive1");
    ASSERT_TRUE(drives[2].contains("drive")) << drives[2];
    EXPECT_EQ(drives[2].at("path"), "adaptec0-drive2");
    kvsim::load_default_machine();
    yadl_environment_reset_for_tests();
}

TEST(CaptureCommandLine, RefusesWhatItCannotDo) {
    EXPECT_EQ(kvcapture_main(""), 2);
    EXPECT_EQ(kvcapture_main("--bogus"), 2);
    EXPECT_EQ(kvcapture_main("a.json b.json"), 2);
    EXPECT_EQ(kvcapture_main("/nonexistent-folder/x.json"), 1);
}

} // namespace

// The last phase, writing the file: the machine file's text, section by section in the
// order a machine file lists them, and the one line kvcapture prints.
#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "kvcapture/capture_model.h"
#include "yadl/yadl_dev.h"
#include "yadl/yadl_environment.h"

namespace kvcapture {

namespace {

// Builds the whole JSON text from a Capture and then puts it on disk. machine_text runs the
// section methods in file order, each appending to the shared text: head opens the object,
// machine_text closes it. The USB hub section has to come before the controllers, because it fills
// bridge_place, from which each controller learns whether it sits on a hub port. A counter shared
// by both sections numbers the serial pseudonyms. Separators are placed by hand, so an optional
// section also carries its own comma or leaves no trace.
struct Writer {
    explicit Writer(Capture& c) : cap(c) {}

    Capture& cap;
    const std::map<std::string, Node>& nodes = cap.nodes;
    const bool keep_serials = cap.keep_serials;
    std::string text;
    // Counts up across hubs, ports and controllers and is never reset, so no two written
    // pseudonyms share a number.
    size_t usb_pseudonyms = 0;
    // Where each bridge on a hub is written: its instance id -> hub id, port.
    std::map<std::string, std::pair<std::string, uint32_t>> bridge_place;

    // USB serial numbers are the devices' own, like a drive's: without --keep-serials
    // they become pseudonyms as well.
    std::string usb_serial(const std::string& serial) {
        if (keep_serials)
            return serial;
        char buf[24];
        std::snprintf(buf, sizeof buf, "KVCAPUSB%04zu", ++usb_pseudonyms);
        return std::string(buf);
    }

    // The first PCI node of a controller's ancestors (a USB bridge hangs below its root
    // hub and host controller, which the machine file builds itself).
    std::string pci_parent(const std::string& id) const {
        std::string at = id;
        // The limit of 16 steps ends the climb even if the parent links form a loop. The search
        // starts above id itself: a bridge under a root hub and host controller steps to the hub,
        // then to the controller, and returns the System node above it on the third step.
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
    }

    // The comment (what the capture did not see and what it leaves at the defaults),
    // the release and WinPE.
    void head() {
        text = "{\n  \"comment\": ";
        // windows_release initializes the environment, so it has to run before the WinPE check
        // further down takes its snapshot.
        std::string release = windows_release();
        std::string comment = "Captured by kvcapture.";
        if (!keep_serials)
            comment += " Serial numbers are pseudonyms.";
        for (const std::string& u : cap.unseen)
            comment += " Not seen: " + u + ".";
        comment +=
            " Left at their defaults: drive faults and driver quirks, the activation kinds, "
            "staged and pending images beyond the slot the next reset activates, the models "
            "slot images bring, SCSI download limits, the vendor-unique channel of SCSI "
            "drives and level-5 ATA drives, the names of CSMI RAID sets, whether a RAID "
            "driver resets a drive after a firmware commit, the phys of RAID drives on no "
            "phy, the addresses of drives behind CSMI SAS and Intel RSTe controllers, a vendor "
            "library's faults (missing entry points, initialize and uninitialize results, "
            "its drive count beyond the drives it listed, execute faults and the result of "
            "a CHECK CONDITION) and the case of its file name, the string descriptors of USB "
            "devices other than the serial number, serial numbers beyond 16 characters, "
            "the faults of USB hubs and their ports, and the ids of USB host controllers.";
        // Quoting the joined comment as a whole escapes the backslashes that instance ids and
        // device paths bring into the unseen entries.
        text += quoted(comment) + ",\n";
        text += "  \"release\": " + quoted(release) + ",\n";
        if (yadl_environment_snapshot().winpe == 1)
            text += "  \"winpe\": true,\n";
    }

    // The PCI nodes: System-class functions and root complexes, parents first.
    void pci_nodes() {
        std::vector<const Node*> pci;
        for (const auto& [id, n] : nodes)
            if ((starts_with_no_case(id, "PCI\\") || starts_with_no_case(id, "ACPI\\")) &&
                n.cls == "System")
                pci.push_back(&n);
        // nodes is a map keyed by instance id, so walking it gives id order. Sorting by order
        // brings back the sequence in which the system listed the nodes, and the parents-first
        // rule rests on that.
        std::sort(pci.begin(), pci.end(),
                  [](const Node* a, const Node* b) { return a->order < b->order; });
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
    }

    // Each drive's json goes in as it is, so it has to be a complete JSON value already.
    void drives() {
        text += "  \"drives\": [";
        for (size_t i = 0; i < cap.drives.size(); ++i)
            text += (i ? ",\n    " : "\n    ") + cap.drives[i].json;
        text += cap.drives.empty() ? "],\n" : "\n  ],\n";
    }

    // Hub `k` of `tree`, written as `id`; the tree's root hub is `usb<first>`.
    void hub(const UsbTreeRec& tree, size_t k, size_t first, const std::string& id) {
        const UsbHubRec& hub = tree[k];
        // Only the very first hub of the file has the id usb0, so the id also tells whether a
        // comma is due.
        text += id == "usb0" ? "\n    " : ",\n    ";
        text += "{\"id\": " + quoted(id) + ", \"ports\": " + std::to_string(hub.ports);
        if (hub.parent < 0) {
            // The root hub's host controller has the PCI place.
            text += ", \"instance_id\": " + quoted(hub.instance_id);
            // Climbs from the root hub to its host controller and from there to the PCI node.
            // Without a host node neither parent nor bus is written; if only the PCI node is
            // missing or not of class System, the bus can still be written.
            auto rh = nodes.find(hub.instance_id);
            auto host = rh == nodes.end() ? nodes.end() : nodes.find(rh->second.parent);
            if (host != nodes.end()) {
                auto pci = nodes.find(host->second.parent);
                if (pci != nodes.end() && pci->second.cls == "System")
                    text += ", \"parent\": " + quoted(pci->first);
                if (host->second.has_bus)
                    text += ", \"bus\": " + std::to_string(host->second.bus);
            }
        } else {
            const UsbHubRec& above = tree[static_cast<size_t>(hub.parent)];
            const UsbPortRec* me = nullptr;
            // A lower hub's ids and serial number are not in its own record but in the port entry
            // of the hub above, the one whose hub index is k.
            for (const UsbPortRec& d : above.devices)
                if (d.hub == static_cast<int>(k))
                    me = &d;
            // hub.parent counts within the tree, while written ids run through all trees, so first
            // is added. With three hubs in the first tree, first is 3 for the second, and a parent
            // index of 1 becomes usb4.
            text += ", \"hub\": " +
                    quoted("usb" + std::to_string(first + static_cast<size_t>(hub.parent))) +
                    ", \"port\": " + std::to_string(hub.parent_port);
            if (me != nullptr) {
                text += ", \"vendor_id\": " + hex16(me->vendor_id) +
                        ", \"product_id\": " + hex16(me->product_id);
                if (!me->serial.empty())
                    text += ", \"serial\": " + quoted(usb_serial(me->serial));
            }
        }
        std::string devices;
        for (const UsbPortRec& d : hub.devices) {
            // A bridge is not listed among the hub's devices. Its place is noted here, and
            // controller writes it as the usb key of the bridge's own entry.
            if (!d.bridge.empty()) {
                bridge_place[d.bridge] = {id, d.port};
                continue;
            }
            if (d.hub >= 0)
                continue;
            devices += devices.empty() ? "" : ", ";
            devices += "{\"port\": " + std::to_string(d.port) +
                       ", \"vendor_id\": " + hex16(d.vendor_id) +
                       ", \"product_id\": " + hex16(d.product_id);
            if (!d.serial.empty())
                devices += ", \"serial\": " + quoted(usb_serial(d.serial));
            devices += "}";
        }
        if (!devices.empty())
            text += ",\n     \"devices\": [" + devices + "]";
        text += "}";
    }

    void usb_hubs() {
        const std::vector<UsbTreeRec>& usb_trees = cap.usb_trees;
        if (usb_trees.empty())
            return;
        text += "  \"usb_hubs\": [";
        size_t hubs = 0;
        for (size_t t = 0; t < usb_trees.size(); ++t) {
            const UsbTreeRec& tree = usb_trees[t];
            // Hub k of this tree gets the number first + k, which hub relies on when it turns a
            // parent index into an id.
            const size_t first = hubs;
            for (size_t k = 0; k < tree.size(); ++k)
                hub(tree, k, first, "usb" + std::to_string(hubs++));
        }
        text += "\n  ],\n";
    }

    static std::string indexes(const std::vector<size_t>& v) {
        std::string s = "[";
        for (size_t k = 0; k < v.size(); ++k)
            s += (k ? ", " : "") + std::to_string(v[k]);
        return s + "]";
    }

    void disks(const Controller& c) {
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
        text += c.disks.empty() ? "]" : "\n     ]";
    }

    void enclosures(const Controller& c) {
        if (c.enclosures.empty())
            return;
        text += ",\n     \"enclosures\": [";
        for (size_t k = 0; k < c.enclosures.size(); ++k) {
            const Enclosure& e = c.enclosures[k];
            text += k ? ",\n       " : "\n       ";
            text +=
                "{\"vendor\": " + quoted(e.vendor) + ", \"product\": " + quoted(e.product) +
                ", \"revision\": " + quoted(e.revision) + ", \"path\": " + std::to_string(e.path) +
                ", \"target\": " + std::to_string(e.target) + ", \"lun\": " + std::to_string(e.lun);
            if (!e.instance_id.empty())
                text += ", \"instance_id\": " + quoted(e.instance_id);
            text += "}";
        }
        text += "\n     ]";
    }

    void raid(const Raid& r) {
        text += ",\n     \"raid\": {\"devices\": [";
        // Sets, pass-through and spare lists point into this array by position, so every device is
        // written in its stored order. Skipping one would shift the references behind it.
        for (size_t k = 0; k < r.devices.size(); ++k) {
            const RaidDevice& d = r.devices[k];
            text += k ? ",\n         " : "\n         ";
            text += d.expander.empty() ? "{\"drive\": " + quoted(d.drive_id)
                                       : "{\"expander\": " + quoted(d.expander);
            // on_phy false rules out phy and port even when a SAS address is known; the address
            // itself depends only on has_sas and is still written below.
            if (!d.on_phy)
                text += ", \"on_phy\": false";
            else if (d.has_sas)
                text +=
                    ", \"phy\": " + std::to_string(d.phy) + ", \"port\": " + std::to_string(d.port);
            if (d.has_address && d.expander.empty())
                text += ", \"path\": " + std::to_string(d.path) +
                        ", \"target\": " + std::to_string(d.target) +
                        ", \"lun\": " + std::to_string(d.lun);
            if (d.has_sas)
                text += ", \"sas_address\": " + quoted(sas_text(d.sas));
            // The RSTe walk refuses disk id 0, so 0 can serve here as the mark of a device without
            // one.
            if (d.disk_id != 0)
                text += ", \"disk_id\": " + std::to_string(d.disk_id);
            text += "}";
        }
        text += r.devices.empty() ? "]" : "\n       ]";
        if (!r.sets.empty()) {
            text += ",\n       \"sets\": [";
            for (size_t k = 0; k < r.sets.size(); ++k) {
                const RaidSet& s = r.sets[k];
                text += k ? ", " : "";
                text += "{";
                // Each optional key brings the comma after it, which works because members is
                // written in every case and comes last.
                if (!s.name.empty())
                    text += "\"name\": " + quoted(s.name) + ", ";
                if (s.raid_type >= 0)
                    text += "\"raid_type\": " + std::to_string(s.raid_type) + ", ";
                text += "\"members\": " + indexes(s.members) + "}";
            }
            text += "]";
        }
        if (!r.passthrough.empty())
            text += ",\n       \"passthrough\": " + indexes(r.passthrough);
        if (!r.spares.empty())
            text += ",\n       \"spares\": " + indexes(r.spares);
        if (r.max_drives_per_set >= 0)
            text += ",\n       \"max_drives_per_set\": " + std::to_string(r.max_drives_per_set);
        text += "}";
    }

    // Controller `i`: its place, ids and driver, then its disks, enclosures and RAID
    // section.
    void controller(size_t i) {
        const Controller& c = cap.controllers[i];
        auto node = nodes.find(c.id);
        text += i ? ",\n    " : "\n    ";
        // Windows names a USB device after its serial number, which a bridge may take
        // from the drive behind it: without --keep-serials that part is a pseudonym too.
        std::string instance_id = c.id;
        // Only the part after the last backslash is replaced: USB\VID_1234&PID_5678\ABC becomes
        // USB\VID_1234&PID_5678\KVCAPUSB0001 when the counter stood at 0. Lookups and the id scan
        // below go on using c.id, since the tree and bridge_place are keyed by the real id.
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
            // No driver description gives null, and an empty one gives an empty string, so the two
            // cases stay apart in the file.
            text += n.has_driver ? ", \"driver_desc\": " + quoted(n.driver_desc)
                                 : std::string(", \"driver_desc\": null");
            if (!n.cls.empty())
                text += ", \"class\": " + quoted(n.cls);
            // A bridge on a hub takes its PCI place from the root hub's host controller.
            if (n.has_bus && !bridge_place.count(c.id))
                text += ", \"bus\": " + std::to_string(n.bus);
        }
        if (c.driver == INBOX_UAS_MASS_STORAGE)
            text += ", \"settings\": {\"uas\": true}";
        std::string parent = pci_parent(c.id);
        // A bridge placed on a hub gets the usb key instead of a parent, even when pci_parent
        // found one. This needs usb_hubs to have filled bridge_place before.
        if (auto placed = bridge_place.find(c.id); placed != bridge_place.end())
            text += ", \"usb\": {\"hub\": " + quoted(placed->second.first) +
                    ", \"port\": " + std::to_string(placed->second.second) + "}";
        else if (!parent.empty())
            text += ", \"parent\": " + quoted(parent);
        if (c.port != 0xFFFFFFFFu)
            text += ", \"port\": " + std::to_string(c.port);
        disks(c);
        enclosures(c);
        if (c.has_raid)
            raid(c.raid);
        text += "}";
    }

    void controllers() {
        // In the order the system lists them, as a machine numbers them.
        std::stable_sort(cap.controllers.begin(), cap.controllers.end(),
                         [&](const Controller& a, const Controller& b) {
                             // A controller without a node counts as SIZE_MAX and goes to the end,
                             // where the stable sort keeps such controllers in their captured
                             // order. The sort changes cap itself; ports name their bridges by
                             // instance id, so they are not affected.
                             auto na = nodes.find(a.id), nb = nodes.find(b.id);
                             size_t oa = na == nodes.end() ? SIZE_MAX : na->second.order;
                             size_t ob = nb == nodes.end() ? SIZE_MAX : nb->second.order;
                             return oa < ob;
                         });
        text += "  \"controllers\": [";
        for (size_t i = 0; i < cap.controllers.size(); ++i)
            controller(i);
        // No comma follows, because libraries may write nothing; when it does write, it puts the
        // comma in front itself.
        text += cap.controllers.empty() ? "]" : "\n  ]";
    }

    void libraries() {
        bool any_library = false;
        for (const Library& lib : cap.libraries) {
            // A library without a folder is left out entirely. any_library rather than the loop
            // index picks the opening, so the key appears before the first library really written.
            if (lib.folder.empty())
                continue;
            text += any_library ? ",\n    " : ",\n  \"libraries\": [\n    ";
            any_library = true;
            text += "{\"vendor\": " + quoted(lib.vendor) + ", \"folder\": " + quoted(lib.folder) +
                    ", \"drives\": [";
            // By index: a slot the scan kept no record for (its probe failed) stays a slot
            // without a drive, so the indexes after it keep their drives.
            std::vector<const LibraryDrive*> by_index;
            for (const LibraryDrive& d : lib.drives) {
                // Grows the table to reach this index, with null in the gaps: records 0 and 2 give
                // three slots, and slot 1 is written as {}. If two records share an index, the
                // later one wins.
                if (d.index >= by_index.size())
                    by_index.resize(d.index + 1, nullptr);
                by_index[d.index] = &d;
            }
            for (size_t k = 0; k < by_index.size(); ++k) {
                text += k ? ",\n       " : "\n       ";
                const LibraryDrive* d = by_index[k];
                if (d == nullptr) {
                    text += "{}";
                    continue;
                }
                text += "{";
                if (!d->drive_id.empty())
                    text += "\"drive\": " + quoted(d->drive_id) + ", ";
                text += "\"path\": " + quoted(d->path);
                if (d->has_state)
                    text += ", \"state\": " + std::to_string(d->state);
                text += "}";
            }
            text += by_index.empty() ? "]}" : "\n     ]}";
        }
        if (any_library)
            text += "\n  ]";
    }
};

} // namespace

// Takes cap by non-const reference because controllers reorders cap.controllers. A caller that
// goes on using cap afterwards sees the sorted list.
std::string machine_text(Capture& cap) {
    Writer w(cap);
    w.head();
    w.pci_nodes();
    w.drives();
    w.usb_hubs();
    w.controllers();
    w.libraries();
    w.text += "\n}\n";
    return w.text;
}

int write_machine_file(const Capture& cap, const std::string& output, const std::string& text) {
    // Binary mode keeps the line ends as they are; on Windows, text mode would turn each line feed
    // into a carriage return and line feed.
    std::FILE* f = std::fopen(output.c_str(), "wb");
    if (f == nullptr) {
        std::fprintf(stderr, "kvcapture: cannot write %s\n", output.c_str());
        return 1;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose stands first so that it runs even after a short write. It also flushes, so an error
    // that shows up only then, such as a full disk, still counts as failure.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "kvcapture: cannot write %s\n", output.c_str());
        return 1;
    }
    std::printf("kvcapture: wrote %s: %zu controller%s, %zu drive%s\n", output.c_str(),
                cap.controllers.size(), cap.controllers.size() == 1 ? "" : "s", cap.drives.size(),
                cap.drives.size() == 1 ? "" : "s");
    return 0;
}

} // namespace kvcapture

// Controllers with their driver, their disks and their enclosures.
#include "sim/machine/machine_builder.h"

#include <tuple>

#include "sim/drivers/drivers.h"
#include "sim/drivers/fuzzed_driver.h"
#include "win/setupapi.h"

namespace kvsim {

using win::GUID_DEVINTERFACE_DISK;
using win::GUID_DEVINTERFACE_STORAGEPORT;

// Works in two passes over the list. The first only collects the ports and disk numbers written in
// the file; the second creates the controllers, with nodes, disks, enclosures, RAID and finally a
// driver. A missing "controllers" key is accepted and adds nothing.
void MachineBuilder::build_controllers(const json& doc) {
    if (!doc.contains("controllers"))
        return;
    FieldPath w{"controllers"};
    const json& list = doc["controllers"];
    if (!list.is_array())
        w.fail("expected a list of controllers");
    // Numbers written in the file are reserved first; the others are given in order.
    std::set<uint32_t> ports, disk_numbers;
    // This pass must finish before any number is handed out. Otherwise an entry without a port
    // could be given 0 while a later entry asks for 0 explicitly.
    for (size_t i = 0; i < list.size(); ++i) {
        FieldPath wc = w.at(i);
        if (!list[i].is_object())
            wc.fail("expected an object");
        if (auto p = JsonFields(list[i], wc).num_or_hex("port", 255)) {
            if (!ports.insert(static_cast<uint32_t>(*p)).second)
                wc.at("port").fail("port " + std::to_string(*p) + " is used twice");
        }
        // A badly shaped "disks" value is passed over here and not reported; build_disks looks at
        // the same entry again in the second pass and fails there.
        if (list[i].contains("disks") && list[i]["disks"].is_array())
            for (size_t k = 0; k < list[i]["disks"].size(); ++k) {
                const json& dk = list[i]["disks"][k];
                if (!dk.is_object())
                    continue;
                // The set covers the whole machine and not one controller, so two controllers that
                // both ask for disk number 3 are refused.
                if (auto n = JsonFields(dk, wc.at("disks").at(k)).num_or_hex("disk_number", 999))
                    if (!disk_numbers.insert(static_cast<uint32_t>(*n)).second)
                        wc.at("disks")
                            .at(k)
                            .at("disk_number")
                            .fail("disk number " + std::to_string(*n) + " is used twice");
            }
    }
    // Both counters live outside the loop, so numbering runs on from one controller to the next:
    // two unnumbered disks on the first and one on the second get 0, 1 and 2.
    uint32_t next_port = 0, next_disk = 0;
    // Returns the lowest number from next upwards that is not in the set, then marks it as used.
    // With 0 and 2 reserved, the first call skips 0 and returns 1, and the second skips 2 and
    // returns 3.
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
        fc.only({"kind", "instance_id", "parent", "vendor_id", "device_id", "driver_desc", "class",
                 "bus", "port", "settings", "faults", "os_faults", "disks", "enclosures", "raid",
                 "usb"});
        auto c = std::make_unique<Controller>();
        c->kind = fc.text("kind", "");
        if (c->kind.empty())
            wc.at("kind").fail(
                "missing (inbox_nvme, kv_nvme, inbox_ahci, intel_rst, sas_hba, usb_bridge)");
        const KindDefaults& d = defaults_for(c->kind);
        c->vendor_id =
            static_cast<uint16_t>(fc.num_or_hex("vendor_id", 0xFFFF).value_or(d.vendor_id));
        c->device_id =
            static_cast<uint16_t>(fc.num_or_hex("device_id", 0xFFFF).value_or(d.device_id));
        // An explicit null differs from a missing key: null leaves the description empty, which
        // makes build_pci_controller skip the driver key, while a missing key takes the default of
        // the kind.
        bool no_driver = e.contains("driver_desc") && e["driver_desc"].is_null();
        c->driver_desc = no_driver ? "" : fc.text("driver_desc", d.driver_desc);
        // A port written in the file is already in the set from the first pass, so it is only
        // stored here; inserting it again would look like a duplicate.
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
        // The entry's own bus wins, then the bus of the parent node, then 0. Both branches assign
        // a value, which is why *bus can be read below.
        std::optional<uint32_t> bus;
        if (auto b = fc.num_or_hex("bus", 255))
            bus = static_cast<uint32_t>(*b);
        else
            bus = m.nodes[static_cast<size_t>(parent)].bus_number.value_or(0);

        if (c->kind != "usb_bridge" && e.contains("usb"))
            wc.at("usb").fail("only a usb_bridge is connected to a USB hub");
        // Either call returns the index of the node under which the disks and enclosures are
        // placed. It has to run first, because the default instance ids of both are hashed from
        // the controller's own instance id.
        int node = -1;
        if (c->kind == "usb_bridge")
            node = build_usb_chain(*c, e, wc, parent, *bus, nf, d, i);
        else
            node = build_pci_controller(*c, e, wc, parent, *bus, nf, d, i);
        // The nodes keep the address of this Controller in their open targets. It stays the same
        // when the unique_ptr moves into the list or the list grows, but c itself is null after
        // the move, so the code below goes through cp.
        Controller* cp = c.get();
        m.controllers.push_back(std::move(c));
        // Disks come before enclosures because build_enclosures reads the disk addresses to find
        // clashes. The driver is made last, once the controller has its attachments and RAID
        // setup.
        build_disks(*cp, e, wc, node, disk_numbers, next_disk, take);
        build_enclosures(*cp, e, wc, node);
        if (e.contains("raid"))
            build_raid(*cp, e["raid"], wc);
        // The two handlers differ in the place they blame: a MachineError is reported at the
        // controller, a JSON error, such as a value of the wrong type, at its "settings".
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

// Fills in the controller's instance ids and adds one PCI node for it. The returned index serves
// as parent for its disks and enclosures. The node stores &c, so c must already be at its final
// address.
int MachineBuilder::build_pci_controller(Controller& c, const json& e, const FieldPath& wc,
                                         int parent, uint32_t bus, const NodeFaults& nf,
                                         const KindDefaults& d, size_t index) {
    JsonFields fc(e, wc);
    std::string hw = "PCI\\VEN_" + hex(c.vendor_id, 4) + "&DEV_" + hex(c.device_id, 4);
    // The subsystem part puts the device id in the high half: vendor 1234 and device 5678 give
    // SUBSYS_56781234. The last two digits run E0, E8, F0, F8 and start again at the fifth
    // controller, so the list index is also hashed in to tell equal models apart.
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
    if (!c.driver_desc.empty())
        driver_key(n, c.driver_desc, d, hw);
    // The index is -1 because the target is the controller itself; disks and enclosures pass their
    // position in the controller's lists instead.
    n.pdo_target = OpenTarget{OpenTarget::Kind::Controller, &c, -1};
    if (d.storage_port)
        n.interfaces.push_back({GUID_DEVINTERFACE_STORAGEPORT,
                                interface_path(c.instance_id, GUID_DEVINTERFACE_STORAGEPORT),
                                OpenTarget{OpenTarget::Kind::StoragePort, &c, -1}});
    return add_node(std::move(n), wc);
}

// Take is a template parameter because the lambda from build_controllers has a type that cannot be
// named. The number set and counter are shared by reference with the other controllers, while the
// address check below starts afresh for each one.
template <class Take>
void MachineBuilder::build_disks(Controller& c, const json& e, const FieldPath& wc,
                                 int controller_node, std::set<uint32_t>& disk_numbers,
                                 uint32_t& next_disk, Take& take) {
    if (!e.contains("disks"))
        return;
    const json& list = e["disks"];
    FieldPath wl = wc.at("disks");
    if (!list.is_array())
        wl.fail("expected a list of disks");
    std::set<uint32_t> addresses;
    // A USB bridge counts as classic unless its settings turn "uas" on. This selects the USBSTOR
    // form of the default instance id; with "uas" true the disks get the SCSI form.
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
        // A string refers to a drive already in m.drives, so several disk entries can share one
        // drive. Anything else is handed to define_drive together with its JSON pointer.
        if (dj.is_string()) {
            auto it = m.drives.find(dj.get<std::string>());
            if (it == m.drives.end())
                w.at("drive").fail("no drive \"" + dj.get<std::string>() +
                                   "\" is described before this disk");
            a.drive = it->second;
        } else {
            a.drive = define_drive(dj, w.at("drive"), json::json_pointer(pointer_of(w) + "/drive"));
        }
        // An NVMe drive whose namespace is not usable is no disk: no node, no
        // number, no \\.\PhysicalDriveN; its controller's storage port reaches it.
        a.no_disk = !fd.flag("namespace", true);
        if (a.no_disk) {
            if (c.kind != "inbox_nvme" && c.kind != "kv_nvme")
                w.at("namespace").fail("only an NVMe controller's drive can lack a namespace");
            if (fd.has("disk_number"))
                w.at("disk_number").fail("a drive without a namespace has no disk number");
            // This value lies outside the range accepted for "disk_number", so it cannot be
            // mistaken for a number from the file. The counter is not advanced either, and the
            // next unnumbered disk gets the number this one would have had.
            a.disk_number = 0xFFFFFFFFu;
        } else if (auto n = fd.num_or_hex("disk_number", 999)) {
            a.disk_number = static_cast<uint32_t>(*n);
        } else {
            a.disk_number = take(disk_numbers, next_disk);
        }
        a.path_id = static_cast<uint8_t>(fd.num_or_hex("path", 255).value_or(0));
        // The target defaults to the position in the list, so the third disk gets target 2. A
        // default can meet a written value: if the first disk asks for target 1 and the second
        // names none, both land on 1 and the check below fails.
        a.target_id = static_cast<uint8_t>(fd.num_or_hex("target", 255).value_or(k));
        a.lun = static_cast<uint8_t>(fd.num_or_hex("lun", 255).value_or(0));
        // Packs the three bytes into one key without overlap: path 1, target 2, lun 3 becomes
        // 0x010203.
        uint32_t addr = uint32_t{a.path_id} << 16 | uint32_t{a.target_id} << 8 | a.lun;
        if (!addresses.insert(addr).second)
            w.fail("two disks of this controller have the same path, target and lun");
        a.settings = dk.contains("settings") ? dk["settings"] : json::object();
        if (!a.settings.is_object())
            w.at("settings").fail("expected an object");

        DriveIdentity id;
        {
            // The drive's mutex is held only while its identity is copied; the ids below are then
            // built from the copy without the lock.
            std::lock_guard<std::mutex> g(a.drive->mutex);
            id = a.drive->identity();
        }
        std::string suffix;
        std::string dflt;
        if (usb_classic) {
            // A drive without a serial number uses "0" in its place, so that part of the id is not
            // left blank.
            dflt = "USBSTOR\\DISK&VEN_" + id_part(id.vendor, 8) + "&PROD_" +
                   id_part(id.product, 16) + "&REV_" + id_part(id.revision, 4) + "\\" +
                   id_part(id.serial.empty() ? "0" : id.serial, 20) + "&" + std::to_string(a.lun);
        } else {
            // The digit after the backslash is 5 for the two NVMe kinds and 4 for the others, as
            // the bool adds 0 or 1. The tail is path, target and lun in hex, so target 2 on path 0
            // ends in 000200.
            dflt = "SCSI\\DISK&VEN_" + id_part(id.vendor, 8) + "&PROD_" + id_part(id.product, 16) +
                   "\\" + std::to_string(4 + (c.kind == "inbox_nvme" || c.kind == "kv_nvme")) +
                   "&" + (hex(id_hash(c.instance_id), 8)) + "&0&" + hex(a.path_id, 2) +
                   hex(a.target_id, 2) + hex(a.lun, 2);
        }
        a.instance_id = fd.text("instance_id", dflt);

        if (a.no_disk) {
            // The attachment still takes a place in c.disks, so the index of a following disk
            // counts it.
            c.disks.push_back(std::move(a));
            continue;
        }
        // Read before the push, so it is the position this attachment is about to take. The open
        // target stores this index and not a pointer, so it stays valid when the list grows.
        size_t disk_index = c.disks.size();
        DevNode n;
        n.instance_id = a.instance_id;
        n.class_name = "DiskDrive";
        n.parent = controller_node;
        n.pdo_name = pdo_disk();
        // The node only borrows the drive; ownership stays with the attachment, which moves into
        // c.disks below.
        n.drive = a.drive.get();
        if (dk.contains("os_faults"))
            n.faults = faults_at(dk["os_faults"], w);
        static const KindDefaults disk{.class_name = "DiskDrive",
                                       .inf = "disk.inf",
                                       .provider = "Microsoft",
                                       .version = "10.0.19041.1"};
        driver_key(n, "Disk drive", disk, "GenDisk");
        OpenTarget t{OpenTarget::Kind::Disk, &c, static_cast<int>(disk_index)};
        n.pdo_target = t;
        n.interfaces.push_back(
            {GUID_DEVINTERFACE_DISK, interface_path(n.instance_id, GUID_DEVINTERFACE_DISK), t});
        c.disks.push_back(std::move(a));
        add_node(std::move(n), w);
    }
}

void MachineBuilder::build_enclosures(Controller& c, const json& e, const FieldPath& wc,
                                      int controller_node) {
    if (!e.contains("enclosures"))
        return;
    const json& list = e["enclosures"];
    FieldPath wl = wc.at("enclosures");
    if (!list.is_array())
        wl.fail("expected a list of enclosures");
    std::set<uint32_t> addresses;
    // Starts from the disks' addresses, including drives without a usable namespace, because both
    // sorts of device share one address space on the controller.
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
        // These are the widths of the vendor, product and revision fields in SCSI INQUIRY data.
        if (en.vendor.size() > 8 || en.product.size() > 16 || en.revision.size() > 4)
            w.fail("vendor, product and revision have at most 8, 16 and 4 characters");
        en.path_id = static_cast<uint8_t>(fe.num_or_hex("path", 255).value_or(0));
        // Default targets start at 32, above the defaults of the first 32 disks. With 33 disks on
        // default targets, the last one also has 32 and the first default enclosure is refused
        // below.
        en.target_id = static_cast<uint8_t>(fe.num_or_hex("target", 255).value_or(0x20 + k));
        en.lun = static_cast<uint8_t>(fe.num_or_hex("lun", 255).value_or(0));
        uint32_t addr = uint32_t{en.path_id} << 16 | uint32_t{en.target_id} << 8 | en.lun;
        if (!addresses.insert(addr).second)
            w.fail("a disk or enclosure of this controller has the same path, target and lun");
        en.settings = ej.contains("settings") ? ej["settings"] : json::object();
        if (!en.settings.is_object())
            w.at("settings").fail("expected an object");
        en.instance_id =
            fe.text("instance_id", "SCSI\\ENCLOSURE&VEN_" + id_part(en.vendor, 8) + "&PROD_" +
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
        // The size before the push is the index this enclosure will have, so this line has to stay
        // above the push_back.
        OpenTarget t{OpenTarget::Kind::Enclosure, &c, static_cast<int>(c.enclosures.size())};
        n.pdo_target = t;
        n.interfaces.push_back({win::GUID_DEVINTERFACE_SES,
                                interface_path(n.instance_id, win::GUID_DEVINTERFACE_SES), t});
        c.enclosures.push_back(std::move(en));
        add_node(std::move(n), w);
    }
}

} // namespace kvsim

// USB hub trees, the USB devices on their ports and the USB bridges' chains.
#include "sim/machine/machine_builder.h"

#include "win/setupapi.h"

namespace kvsim {

using win::GUID_DEVINTERFACE_STORAGEPORT;
using win::GUID_DEVINTERFACE_USB_HUB;

int MachineBuilder::add_root_hub(UsbTree& tree, int parent, uint32_t bus, const std::string& tag,
                                 uint32_t ports, const NodeFaults& nf, const FieldPath& w,
                                 const std::string& instance_id) {
    DevNode host;
    std::string host_hw = "PCI\\VEN_8086&DEV_A36D";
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
    hub.interfaces.push_back(
        {GUID_DEVINTERFACE_USB_HUB, path, OpenTarget{OpenTarget::Kind::UsbHub, nullptr, 0, &tree}});
    UsbHub h;
    h.ports = ports;
    h.name = path.substr(4);
    tree.hubs.push_back(std::move(h));
    return add_node(std::move(hub), w);
}

std::pair<MachineBuilder::HubPlace, uint32_t> MachineBuilder::take_usb_port(JsonFields& f,
                                                                            const FieldPath& w) {
    std::string id = f.text("hub", "");
    auto it = usb_hub_ids.find(id);
    if (it == usb_hub_ids.end())
        w.at("hub").fail("no USB hub \"" + id + "\" is described before this one");
    const UsbHub& above = it->second.tree->hubs[static_cast<size_t>(it->second.hub)];
    if (!f.has("port"))
        w.at("port").fail("missing (the port of hub \"" + id + "\" it is connected to)");
    uint32_t port = static_cast<uint32_t>(f.num("port", 1, 1, above.ports));
    if (above.devices.count(port))
        w.at("port").fail("port " + std::to_string(port) + " of hub \"" + id +
                          "\" holds another device");
    return {it->second, port};
}

void MachineBuilder::port_settings(const json& settings, UsbPortDevice& d, const FieldPath& w) {
    try {
        read_usb_port_settings(settings, d);
    } catch (const MachineError& e) {
        nested(w, e);
    }
}

std::string MachineBuilder::usb_device_id(uint16_t vid, uint16_t pid, const std::string& serial,
                                          const std::string& tag, uint32_t port) {
    std::string hw = "USB\\VID_" + hex(vid, 4) + "&PID_" + hex(pid, 4);
    return hw + "\\" +
           (serial.empty() ? "5&" + hex(id_hash(hw + tag), 8) + "&0&" + std::to_string(port)
                           : serial);
}

void MachineBuilder::build_usb_hubs(const json& doc) {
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
        json settings = e.contains("settings") ? e["settings"] : json::object();
        if (!settings.is_object())
            wh.at("settings").fail("expected an object");
        // The hub's own faults, read and taken out; what stays are the faults of the port
        // it is plugged into. Its driver may name more ports than the hub has (a hub's
        // descriptor counts them in one byte; the driver's HighestPortNumber is 16 bits).
        bool fail_information = false;
        uint32_t highest_port = 0;
        {
            JsonFields sf(settings, wh.at("settings"));
            fail_information = sf.flag("fail_hub_information", false);
            highest_port = static_cast<uint32_t>(sf.num("highest_port_number", 0, ports, 65535));
        }
        settings.erase("fail_hub_information");
        settings.erase("highest_port_number");
        HubPlace place;
        if (!f.has("hub")) {
            for (const char* k : {"port", "vendor_id", "product_id", "serial"})
                if (f.has(k))
                    wh.at(k).fail("a root hub is connected to no port (no \"hub\" is named)");
            if (!settings.empty())
                wh.at("settings")
                    .fail("a root hub is connected to no port; only "
                          "\"fail_hub_information\" and \"highest_port_number\" apply");
            int parent = parent_index(e, wh, default_controller_parent());
            uint32_t bus = static_cast<uint32_t>(
                f.num_or_hex("bus", 255)
                    .value_or(m.nodes[static_cast<size_t>(parent)].bus_number.value_or(0)));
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
            d.vendor_id = static_cast<uint16_t>(f.num_or_hex("vendor_id", 0xFFFF).value_or(0x2109));
            d.product_id =
                static_cast<uint16_t>(f.num_or_hex("product_id", 0xFFFF).value_or(0x0817));
            d.serial = f.str("serial", "", 126);
            d.product = "USB3.0 Hub";
            port_settings(settings, d, wh);
            DevNode n;
            n.instance_id = usb_device_id(d.vendor_id, d.product_id, d.serial, "hub:" + id, port);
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
            d.hub = place.hub;
            above.tree->hubs.push_back(std::move(h));
            above.tree->hubs[static_cast<size_t>(above.hub)].devices[port] = d;
            place.node = add_node(std::move(n), wh);
        }
        place.tree->hubs[static_cast<size_t>(place.hub)].id = id;
        place.tree->hubs[static_cast<size_t>(place.hub)].fail_hub_information = fail_information;
        place.tree->hubs[static_cast<size_t>(place.hub)].highest_port_number = highest_port;
        usb_hub_ids[id] = place;
        if (const json* devices = f.list("devices", "USB devices"))
            build_usb_devices(*devices, wh.at("devices"), id);
        for (const char* k : {"comment", "os_faults", "settings", "parent"})
            f.skip(k);
        f.no_unknown();
    }
}

void MachineBuilder::build_usb_devices(const json& list, const FieldPath& w,
                                       const std::string& id) {
    for (size_t k = 0; k < list.size(); ++k) {
        FieldPath wd = w.at(k);
        JsonFields f(list[k], wd);
        f.only(
            {"port", "vendor_id", "product_id", "manufacturer", "product", "serial", "settings"});
        json located = list[k];
        located["hub"] = id;
        JsonFields fl(located, wd);
        auto [above, port] = take_usb_port(fl, wd);
        UsbPortDevice d;
        d.vendor_id = static_cast<uint16_t>(f.num_or_hex("vendor_id", 0xFFFF).value_or(0x046D));
        d.product_id = static_cast<uint16_t>(f.num_or_hex("product_id", 0xFFFF).value_or(0xC31C));
        d.manufacturer = f.str("manufacturer", "", 126);
        d.product = f.str("product", "", 126);
        d.serial = f.str("serial", "", 126);
        if (list[k].contains("settings"))
            port_settings(list[k]["settings"], d, wd);
        DevNode n;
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
        above.tree->hubs[static_cast<size_t>(above.hub)].devices[port] = d;
    }
}

int MachineBuilder::build_usb_chain(Controller& c, const json& e, const FieldPath& wc, int parent,
                                    uint32_t bus, const NodeFaults& nf, const KindDefaults& d,
                                    size_t index) {
    bool uas = c.settings.value("uas", false);
    JsonFields fc(e, wc);
    std::string tag = std::to_string(index);
    HubPlace above;
    uint32_t port = 1;
    UsbPortDevice entry;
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
        above.node = add_root_hub(*above.tree, parent, bus, tag, 4, NodeFaults{}, wc);
    }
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
    entry.serial = c.instance_id.substr(c.instance_id.rfind('\\') + 1);
    above.tree->hubs[static_cast<size_t>(above.hub)].devices[port] = entry;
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

} // namespace kvsim

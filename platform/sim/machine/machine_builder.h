#pragma once
// Building a machine from its description: the builder the machine's areas share.
// Each area reads its part of the machine file in a file of its own:
//   build_tree.cpp         release, PCI tree, nodes and their faults, machine faults
//   build_drives.cpp       the file's "drives" and drives defined in place
//   build_controllers.cpp  controllers, their disks and enclosures
//   build_usb.cpp          USB hub trees, USB devices, the USB bridges' chains
//   build_raid.cpp         a controller's RAID description
//   build_libraries.cpp    the vendor wrapper libraries
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/drivers/usb_hub.h"
#include "sim/drives/json_fields.h"
#include "sim/machine/machine.h"

namespace kvsim {

Release parse_release(const std::string& text, const FieldPath& w);
std::string hex(uint64_t v, int width);
// Stable pseudo-random parts of instance ids ("4&2b8bf3c7&0&00e8"), so that the same
// machine file gives the same ids every run.
uint32_t id_hash(const std::string& s);
// The text of a device id part: Windows replaces blanks and unusual characters by
// '_' and keeps at most `max` characters.
std::string id_part(const std::string& s, size_t max);
std::vector<uint8_t> reg_sz(const std::string& s);

// What Windows installs for a kind of controller unless the file says otherwise.
// The driver key fields also describe the nodes that are no storage controller (root
// complex, USB host and hub, disks, enclosures); those leave the controller fields
// empty.
struct KindDefaults {
    const char* kind = "";
    uint16_t vendor_id = 0, device_id = 0;
    const char* driver_desc = "";
    const char* class_name = ""; // setup class of the node
    const char* inf = "";
    const char* provider = "";
    const char* version = "";
    bool storage_port = false; // registers a storage port interface
};

const KindDefaults& defaults_for(const std::string& kind);
const win::GUID* class_guid_of(const std::string& name);

struct MachineBuilder {
    Machine& m;
    uint32_t pdo_counter = 0x20;
    uint32_t pci_pdo_counter = 0x10;
    uint32_t usb_pdo_counter = 1;

    int add_node(DevNode n, const FieldPath& w);

    void driver_key(DevNode& n, const std::string& desc, const KindDefaults& d,
                    const std::string& matching);

    std::string pdo_disk() { return "\\Device\\" + hex(pdo_counter++, 8); }
    std::string pdo_pci() { return "\\Device\\NTPNP_PCI" + hex(pci_pdo_counter++, 4); }
    std::string pdo_usb() { return "\\Device\\USBPDO-" + std::to_string(usb_pdo_counter++); }

    static std::string interface_path(const std::string& instance_id, const win::GUID& g);

    void build_tree_root();

    void build_pci(const json& doc);

    // Settings objects name themselves in their messages ("os_faults.x: ..."); the
    // owner's place goes in front.
    [[noreturn]] static void nested(const FieldPath& owner, const std::exception& e);

    static NodeFaults faults_at(const json& j, const FieldPath& owner);

    int parent_index(const json& e, const FieldPath& w, int dflt);

    // The first PCI node of the file (or the built-in root complex); the tree's root
    // when the file describes no PCI node at all.
    int first_pci_node = 0;

    int default_controller_parent() const { return first_pci_node; }

    void build_drives(const json& doc);

    DrivePtr define_drive(const json& j, const FieldPath& w, const json::json_pointer& where);

    void build_controllers(const json& doc);

    int build_pci_controller(Controller& c, const json& e, const FieldPath& wc, int parent,
                             uint32_t bus, const NodeFaults& nf, const KindDefaults& d,
                             size_t index);

    // A root hub and the host controller it belongs to (PCI, class USB); returns the
    // root hub's node. `tag` keeps the generated ids of different root hubs apart.
    int add_root_hub(UsbTree& tree, int parent, uint32_t bus, const std::string& tag,
                     uint32_t ports, const NodeFaults& nf, const FieldPath& w,
                     const std::string& instance_id = "");

    // The hubs of the file's "usb_hubs", by id: their tree, their index in it and their
    // device node.
    struct HubPlace {
        UsbTree* tree = nullptr;
        int hub = -1;
        int node = -1;
    };

    std::map<std::string, HubPlace> usb_hub_ids{};

    // The port a hub, device or bridge names in the hub above it: that hub's place and
    // the port, free until now.
    std::pair<HubPlace, uint32_t> take_usb_port(JsonFields& f, const FieldPath& w);

    static void port_settings(const json& settings, UsbPortDevice& d, const FieldPath& w);

    // A USB device node below a hub: "USB\VID_vvvv&PID_pppp\<serial>", or a made-up
    // last part for a device without a serial number.
    std::string usb_device_id(uint16_t vid, uint16_t pid, const std::string& serial,
                              const std::string& tag, uint32_t port);

    // The file's USB hub trees: root hubs (no "hub") with their own host controller,
    // hubs below hubs, and other USB devices on their ports. Bridges find their hub
    // here by id.
    void build_usb_hubs(const json& doc);

    // USB devices that are no storage (keyboards, cameras, ...) on the ports of hub `id`.
    void build_usb_devices(const json& list, const FieldPath& w, const std::string& id);

    // A USB bridge hangs below a root hub of its own host controller (host controller,
    // root hub with 4 ports, the bridge on port 1), or, when its "usb" names one, on a
    // port of a hub of the file's "usb_hubs"; then come the bridge (the USB device the
    // mass storage driver runs on) and its disks.
    int build_usb_chain(Controller& c, const json& e, const FieldPath& wc, int parent, uint32_t bus,
                        const NodeFaults& nf, const KindDefaults& d, size_t index);

    template <class Take>
    void build_disks(Controller& c, const json& e, const FieldPath& wc, int controller_node,
                     std::set<uint32_t>& disk_numbers, uint32_t& next_disk, Take& take);

    // The RAID description of a controller; its drives are defined in place or named by
    // id, as a disk's are.
    void build_raid(Controller& c, const json& j, const FieldPath& wc);

    // Enclosure services devices share the controller's SCSI addresses with its disks.
    void build_enclosures(Controller& c, const json& e, const FieldPath& wc, int controller_node);

    // The vendor wrapper libraries; their drives are defined in place or named by id.
    void build_libraries(const json& doc);

    static std::string pointer_of(const FieldPath& w);

    // Failures of the operating-system calls that belong to no node.
    void build_machine_faults(const json& doc);

    void build_environment(const json& doc);
};

} // namespace kvsim

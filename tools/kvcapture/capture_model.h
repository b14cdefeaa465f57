#pragma once
// What a capture gathers on its way to the machine file, shared by its phases: the
// device tree, the controllers with their disks, enclosures and RAID sections, the
// vendor libraries, the USB hub trees and the drives, each described once. Every phase
// reads what the phases before it left and adds its own part; the last one writes it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "scan/yextscan.h"
#include "win/types.h"
#include "yadl/windows/win_request.h"
#include "yadl/yadl_dev.h"

namespace kvcapture {

// ---- Text of the machine file (text.cpp)

// JSON text of a string: the escapes a machine file's parser needs.
std::string quoted(const std::string& s);
std::string hex16(unsigned v);
std::string trim(const char* s);
// A fixed-width text field of an answer: up to its first zero byte, blanks trimmed.
std::string field(const uint8_t* p, size_t width);
std::string sas_text(const uint8_t* sas);
// `prefix` is upper case.
bool starts_with_no_case(const std::string& s, const char* prefix);

// ---- What a capture gathers

struct Node {
    std::string id, parent, cls, driver_desc;
    bool has_driver = false;
    bool has_bus = false;
    uint32_t bus = 0;
    size_t order = 0;
};

struct Disk {
    std::string drive_id;
    uint32_t disk_number = 0xFFFFFFFFu;
    uint8_t path = 0, target = 0, lun = 0;
};

struct Enclosure {
    std::string vendor, product, revision, instance_id;
    uint8_t path = 0, target = 0, lun = 0;
};

// One device of a RAID controller's `raid` section: a drive (by id) or an expander.
struct RaidDevice {
    std::string drive_id; // empty for an expander
    std::string expander; // "edge" or "fanout"
    bool on_phy = true;
    uint8_t phy = 0, port = 0;
    bool has_address = false; // path, target and lun are known
    uint8_t path = 0, target = 0, lun = 0;
    uint8_t sas[8] = {};
    bool has_sas = false;
    uint32_t disk_id = 0;
};

struct RaidSet {
    std::string name; // empty: the driver does not tell it
    int raid_type = -1;
    std::vector<size_t> members;
};

struct Raid {
    std::vector<RaidDevice> devices;
    std::vector<RaidSet> sets;
    std::vector<size_t> passthrough, spares;
    int64_t max_drives_per_set = -1;
};

struct Controller {
    std::string id;
    std::string kind;
    uint32_t port = 0xFFFFFFFFu;
    uint32_t driver = DRIVER_NONE;
    std::vector<Disk> disks;
    std::vector<Enclosure> enclosures;
    bool has_raid = false;
    Raid raid;
};

// One drive of a vendor wrapper library, by the library's index.
struct LibraryDrive {
    uint32_t index = 0;
    std::string drive_id; // empty: none of the tool's reads reached it
    std::string path;
    bool has_state = false;
    uint32_t state = 0;
};

struct Library {
    std::string vendor; // "adaptec", "megaraid"
    const char* file = "";
    std::string folder; // empty: the loader no longer finds it
    std::vector<LibraryDrive> drives;
};

struct DriveRecord {
    std::string id, kind, json;
};

// One port of a USB hub that holds something: a hub (by its index in the tree), a
// bridge (a controller of the capture, by instance id) or another USB device.
struct UsbPortRec {
    uint32_t port = 0;
    uint16_t vendor_id = 0, product_id = 0;
    std::string serial; // as the tool's USB records keep it: at most 16 characters
    int hub = -1;
    std::string bridge;
};

struct UsbHubRec {
    std::string path, instance_id; // the interface path in lower case, the node's id
    uint32_t ports = 0;
    int parent = -1; // index of the hub above in the tree
    uint32_t parent_port = 0;
    std::vector<UsbPortRec> devices;
};

using UsbTreeRec = std::vector<UsbHubRec>; // [0] the root hub

// Drives behind RAID ports that one capture reads. kvupdate's scan keeps at most this
// many devices, every RAID drive a device of its own, so no run of the tool reaches a
// drive beyond them; a driver that lists more (255 sets of 255 drives, say) would
// otherwise have the capture probe and read each one. Counted over all ports, so that
// sixteen ports cannot multiply it.
constexpr uint32_t kMaxRaidDrives = YEXTSCAN_MAX_DEVICES;

struct Capture {
    bool keep_serials = false;
    std::vector<std::string> unseen; // what the comment names as not seen, in order
    std::vector<DriveRecord> drives;
    std::map<std::string, std::string> serial_pseudonym; // serial -> pseudonym
    std::map<std::string, std::string> drive_by_key;     // kind+model+serial -> drive id

    std::map<std::string, Node> nodes;                  // by instance id
    std::map<std::string, std::string> port_interfaces; // instance id -> storage port path
    std::map<std::string, std::string> ses_interfaces;  // instance id -> enclosure path
    std::vector<Controller> controllers;
    // In the order the scan's passes meet them (discovery flag bits 16 and 17).
    Library libraries[2] = {{"adaptec", "adaptec_wrapper.DLL", {}, {}},
                            {"megaraid", "megaraid_wrapper.DLL", {}, {}}};
    std::vector<yadl_dev*> enclosures; // the scan's enclosure records
    std::vector<UsbTreeRec> usb_trees;

    uint32_t raid_reads = 0;   // drives behind RAID ports read so far
    uint32_t raid_skipped = 0; // drive entries of the current port passed over since

    // The drive a probed record reaches, described once; its id. With `reached`, a drive
    // that answered none of the identity reads is not described and the id is empty.
    std::string drive(yadl_dev* dev, bool reached = false);
    // A drive's serial as the file shows it: itself with --keep-serials, else its
    // pseudonym.
    std::string shown_serial(const std::string& serial);
    // A record of our own for a drive behind a RAID port, probed and read; its drive id,
    // or empty when no command reached it.
    std::string raid_drive(yadl_dev* dev, const std::string& what);
    // Whether one more drive behind a RAID port may be read (and counts it); false once
    // kMaxRaidDrives were, counting the entry passed over.
    bool raid_room();
    // The controller of that instance id, added with its kind when it is new.
    std::vector<Controller>::iterator controller_of(const std::string& id, uint32_t driver,
                                                    const std::string& kind);
};

// ---- The device tree (tree.cpp)

// Every device interface of one class: its path (lower case) by the instance id of its
// node.
std::map<std::string, std::string> interface_paths(const win::GUID& guid);
// The release as the version checks tell it.
std::string windows_release();

// ---- Requests to a RAID port (raid_ports.cpp)

// One miniport request that the driver took: DeviceIoControl succeeded and ReturnCode
// is 0.
bool port_request(win::HANDLE h, win_request& r);
// The Intel RSTe volume or disk count (`code`): whether the port's driver speaks
// "NvmeRAID".
bool rste_count(win::HANDLE h, uint32_t code, uint32_t* count);

// ---- The phases, in the order kvcapture_main runs them

// The device tree and the storage port and enclosure interfaces (tree.cpp).
void capture_tree(Capture& cap);
// The scan's records: controllers with their disks, NevoX drives, library drives and
// the enclosure records for later (controllers.cpp).
void capture_scan_records(Capture& cap, yextscan_device_list& list);
// A drive behind a Marvell NevoX controller, from its scan record (nevox.cpp).
void capture_nevox_drive(Capture& cap, yadl_dev* dev);
// A drive behind a vendor library, from its scan record (libraries.cpp).
void capture_library_drive(Capture& cap, yadl_dev* dev);
// The RAID ports \\.\ScsiN: that answer CSMI or "NvmeRAID" (raid_ports.cpp).
void capture_raid_ports(Capture& cap);
// One CSMI port's phys, RAID sets and drives (raid_csmi.cpp).
void capture_csmi_port(Capture& cap, win::HANDLE h, const char* path, uint32_t port, bool intel,
                       Raid* raid);
// One Intel RSTe port's volumes, pass-through and spare disks (raid_rste.cpp).
void capture_rste_port(Capture& cap, win::HANDLE h, const char* path, uint32_t port, Raid* raid);
// The enclosure services devices, on their controllers (controllers.cpp).
void capture_enclosures(Capture& cap);
// Closes the scan's handles, so nothing is held while the rest runs (controllers.cpp).
void release_scan_records(yextscan_device_list& list);
// Which folder each library lies in, and the slots its scan left out (libraries.cpp).
void capture_library_folders(Capture& cap);
// Disks the tree shows that no scanned device stands for (controllers.cpp).
void note_unreached_disks(Capture& cap);
// The USB hub trees and the bridges' places on them (usb.cpp).
void capture_usb_trees(Capture& cap);
// The machine file's text (write.cpp).
std::string machine_text(Capture& cap);
// Writes the file and prints the line; the exit code (write.cpp).
int write_machine_file(const Capture& cap, const std::string& output, const std::string& text);

} // namespace kvcapture

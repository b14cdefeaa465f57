// Phase 2, controllers and disks: the scan's records, each on the controller its disk
// hangs below, with its disk number and SCSI address; the enclosure services devices on
// the controller of their port; and the disks the tree shows that no record stands for.
#include <algorithm>
#include <cstdint>

#include "kvcapture/capture_model.h"
#include "win/ioctl.h"
#include "win/win.h"
#include "yadl/windows/yadl_windows_enumerate.h"
#include "yadl/windows/yadl_windows_enumerate_disk.h"
#include "yadl/yadl_dev.h"

namespace kvcapture {

namespace {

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

// A disk of a controller the tree knows: its drive, disk number and SCSI address.
void capture_disk(Capture& cap, yadl_dev* dev) {
    std::string drive_id = cap.drive(dev);
    auto drive = std::find_if(cap.drives.begin(), cap.drives.end(),
                              [&](const DriveRecord& d) { return d.id == drive_id; });
    auto c = cap.controller_of(dev->parent_id, dev->conn.driver, drive->kind);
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

// An enclosure's identity: the storage device descriptor with its strings.
bool enclosure_identity(yadl_dev* dev, Enclosure* e) {
    uint8_t query[12] = {}; // StorageDeviceProperty, PropertyStandardQuery
    uint8_t desc[512] = {};
    win::DWORD returned = 0;
    if (!win::DeviceIoControl(dev->handle, win::IOCTL_STORAGE_QUERY_PROPERTY, query, sizeof query,
                              desc, sizeof desc, &returned, nullptr) ||
        returned < 40)
        return false;
    const uint32_t got = std::min<uint32_t>(returned, sizeof desc);
    // The strings' offsets come from the driver: each is read only inside the reply.
    auto text = [&](uint32_t at) {
        uint32_t off = desc[at] | desc[at + 1] << 8 | desc[at + 2] << 16 |
                       static_cast<uint32_t>(desc[at + 3]) << 24;
        if (off == 0 || off >= got)
            return std::string();
        return field(desc + off, got - off);
    };
    // VendorIdOffset, ProductIdOffset, ProductRevisionOffset of STORAGE_DEVICE_DESCRIPTOR.
    e->vendor = text(12);
    e->product = text(16);
    e->revision = text(20);
    return true;
}

} // namespace

std::vector<Controller>::iterator Capture::controller_of(const std::string& id, uint32_t driver,
                                                         const std::string& kind) {
    auto c = std::find_if(controllers.begin(), controllers.end(),
                          [&](const Controller& x) { return x.id == id; });
    if (c != controllers.end())
        return c;
    Controller nc;
    nc.id = id;
    nc.driver = driver;
    nc.kind = controller_kind(driver, kind);
    controllers.push_back(nc);
    return controllers.end() - 1;
}

// In the scan's order, which numbers the drives and orders the comment.
void capture_scan_records(Capture& cap, yextscan_device_list& list) {
    for (uint32_t i = 0; i < list.count; ++i) {
        yadl_dev* dev = &list.devices[i];
        if (yadl_dev_is_usb_hub(dev))
            continue;
        if (dev->conn.type == CONN_SES) {
            cap.enclosures.push_back(dev);
            continue;
        }
        // Drives behind RAID ports are read port by port, by the RAID port phase.
        if (dev->conn.type == CONN_CSMI || dev->conn.type == CONN_RSTE)
            continue;
        if (dev->conn.type == CONN_ADAPTEC || dev->conn.type == CONN_MEGARAID) {
            capture_library_drive(cap, dev);
            continue;
        }
        if (dev->conn.type != CONN_DISK) {
            cap.unseen.push_back(std::string("device ") + dev->name + " (" + dev->handle_path +
                                 "): its connection is not one a machine file describes; not "
                                 "captured");
            continue;
        }
        if (dev->iface == MARVELL_NEVOX && dev->parent_id[0] != '\0') {
            capture_nevox_drive(cap, dev);
            continue;
        }
        if (dev->parent_id[0] == '\0') {
            cap.unseen.push_back(std::string("device ") + dev->name + " (" + dev->handle_path +
                                 "): its controller is not known; not captured");
            continue;
        }
        capture_disk(cap, dev);
    }
}

// On the controller whose port their SCSI address names.
void capture_enclosures(Capture& cap) {
    const std::map<std::string, Node>& nodes = cap.nodes;
    std::vector<Controller>& controllers = cap.controllers;
    for (yadl_dev* dev : cap.enclosures) {
        Enclosure e;
        e.path = dev->scsi_addr.PathId;
        e.target = dev->scsi_addr.TargetId;
        e.lun = dev->scsi_addr.Lun;
        for (const auto& [id, p] : cap.ses_interfaces)
            if (p == dev->handle_path)
                e.instance_id = id;
        auto c = std::find_if(controllers.begin(), controllers.end(), [&](const Controller& x) {
            return x.port == dev->scsi_addr.PortNumber;
        });
        if (c == controllers.end() && !e.instance_id.empty() && nodes.count(e.instance_id)) {
            const std::string parent = nodes.at(e.instance_id).parent;
            const Node* pn = nodes.count(parent) ? &nodes.at(parent) : nullptr;
            if (pn != nullptr) {
                c = cap.controller_of(
                    parent,
                    yadl_windows_recognize_driver(pn->has_driver ? pn->driver_desc.c_str() : ""),
                    "scsi");
                c->port = dev->scsi_addr.PortNumber;
            }
        }
        if (c == controllers.end() || !enclosure_identity(dev, &e)) {
            cap.unseen.push_back(std::string("enclosure ") + dev->name + ": not captured");
            continue;
        }
        c->enclosures.push_back(e);
    }
}

// A CSMI RAID drive's second handle to its port is held for a whole kvupdate run and
// belongs to no record's clean-up: the capture closes it itself.
void release_scan_records(yextscan_device_list& list) {
    for (uint32_t i = 0; i < list.count; ++i) {
        yadl_dev* dev = &list.devices[i];
        if (dev->conn.type == CONN_CSMI && yadl_windows_handle_valid(dev->rst_handle))
            win::CloseHandle(dev->rst_handle);
        dev->rst_handle = dev->conn.type == CONN_CSMI ? win::INVALID_HANDLE_VALUE : dev->rst_handle;
        yadl_dev_cleanup(dev);
    }
}

// The tool cannot speak to their drives (a driver it does not reach, a fault), so the
// file leaves them out.
void note_unreached_disks(Capture& cap) {
    std::map<std::string, size_t> shown, captured;
    for (const auto& [id, n] : cap.nodes)
        if (n.cls == "DiskDrive")
            ++shown[n.parent];
    for (const Controller& c : cap.controllers)
        captured[c.id] = c.disks.size();
    for (const auto& [parent, count] : shown) {
        size_t have = captured.count(parent) ? captured[parent] : 0;
        if (have < count)
            cap.unseen.push_back("controller " + parent + ": " + std::to_string(count - have) +
                                 " of its " + std::to_string(count) +
                                 " disks answered no command of the tool; not captured");
    }
}

} // namespace kvcapture

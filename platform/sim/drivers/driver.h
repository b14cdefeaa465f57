#pragma once
// The simulated Windows machine: the pieces every driver shares and the machine
// model they are part of (environment, controllers, attachments, open targets).
//
// Layout of the simulator, by role; an include runs from a higher role to a lower
// one only (tests/sim/include_roles.cmake checks it):
//   sim/os/         the simulated Win32 calls, handles, library loading
//   sim/machine/    machine files (reader, paths, write-back), the default machine
//   sim/window/     window system and users (sim/presenter/: FLTK)
//   sim/drivers/    one handler per driver, RAID models, wrapper libraries, USB hubs
//   sim/drives/     NVMe, ATA and SCSI drives, SAT, NVMe-over-SCSI, vendor channel,
//                   firmware images and their staging
//   sim/layouts/    the simulator's own definitions of the published layouts
// The device side never includes a tool header: every request is decoded here from
// the simulator's own definitions of the published layouts.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/drives/drive.h"
#include "win/types.h"

namespace kvsim {

enum class Release {
    Vista,
    Win7,
    Win8,
    Win81,
    Win10,
    Win11,
    Server2008R2,
    Server2012,
    Server2012R2,
    Server2016,
    Server2019,
};

struct Environment {
    Release release = Release::Win10;
    bool winpe = false;
    // Windows 10 / Server 2016 and later: the in-box NVMe driver has the protocol
    // queries and commands, the in-box AHCI driver the storage firmware requests.
    bool has_win10_storage_stack() const;
    // Windows 8.1 / Server 2012 R2.
    bool is_81_generation() const;
    bool has_inbox_nvme() const; // 8.1 / 2012 R2 and later
};

// The drive object of a machine file: dispatches on "kind" ("nvme", "ata", "scsi").
// Throws MachineError naming the field that is wrong.
DrivePtr make_drive(const json& j);

// A request as DeviceIoControl hands it to a driver.
struct IoRequest {
    win::DWORD code = 0;
    const uint8_t* in = nullptr;
    win::DWORD in_len = 0;
    uint8_t* out = nullptr;
    win::DWORD out_len = 0;
    win::DWORD returned = 0; // bytes written to `out`
};

struct Controller;
struct UsbTree; // sim/drivers/usb_hub.h

// What an open handle refers to.
struct OpenTarget {
    enum class Kind { Disk, StoragePort, Enclosure, UsbHub, Controller } kind = Kind::Disk;
    Controller* controller = nullptr;
    int disk = -1;                // index into controller->disks for Kind::Disk, into
                                  // controller->enclosures for Kind::Enclosure, into usb->hubs for
                                  // Kind::UsbHub
    const UsbTree* usb = nullptr; // Kind::UsbHub: the hub tree

    bool operator==(const OpenTarget&) const = default;
};

// One handler per driver. It decodes the requests it accepts from the raw bytes and
// refuses the rest with the error the real driver gives.
class Driver {
  public:
    virtual ~Driver() = default;
    virtual const char* name() const = 0;
    // Share-access check of an open, as the driver does it. ERROR_SUCCESS or the error.
    virtual win::DWORD open(const OpenTarget& t, win::DWORD access, win::DWORD share);
    virtual void close(const OpenTarget& t);
    // CloseHandle calls this with the access and share values the open was accepted
    // with, so a driver can end exactly that open; the default calls close(t).
    virtual void close_open(const OpenTarget& t, win::DWORD access, win::DWORD share);
    // ERROR_SUCCESS, or the error GetLastError reports after a failed DeviceIoControl.
    virtual win::DWORD ioctl(const OpenTarget& t, IoRequest& r) = 0;
    // Recorded for the inspection interface: DeviceIoControl records every request
    // after the driver answered it (drivers do not record themselves). In `received`
    // the buffer pointers are cleared, since the caller's buffers are gone by then;
    // requests() has a copy of each input.
    std::vector<IoRequest> received;
    struct Received {
        win::DWORD code = 0;
        OpenTarget target;
        std::vector<uint8_t> in;
        win::DWORD out_len = 0;
        win::DWORD returned = 0;
        win::DWORD error = 0; // what DeviceIoControl reported
    };
    void record(const OpenTarget& t, const IoRequest& r, std::vector<uint8_t> in, win::DWORD error);
    std::vector<Received> requests() const; // a snapshot
    void clear_requests();
    // Whether DeviceIoControl records requests at all, for every driver of the process
    // (on by default). A fuzz target that never looks at them turns it off: the copies
    // of a run's inputs are kept until its machine goes, and a RAID pass asked for 255
    // configurations of 35 KB each keeps 9 MB.
    static void set_recording(bool on);
    static bool recording();

  private:
    mutable std::mutex received_mutex_;
    std::vector<Received> requests_;
};

// A disk behind a controller.
struct Attachment {
    DrivePtr drive;
    uint32_t disk_number = 0;
    uint8_t path_id = 0, target_id = 0, lun = 0;
    std::string instance_id; // disk node instance id (SCSI\DISK&VEN_...\...)
    // An NVMe drive without a usable namespace: Windows shows no disk for it, only the
    // controller's storage port reaches it (disk_number is then meaningless).
    bool no_disk = false;
    // Per-attachment settings of the machine file (the disk entry's "settings"), among
    // them "fail_device_number": true (IOCTL_STORAGE_GET_DEVICE_NUMBER fails) and
    // "descriptor_size": N (the device descriptor reports N bytes as its size).
    json settings;
};

// An enclosure services device on a controller's bus: a node with an SES interface,
// opened as OpenTarget::Kind::Enclosure. Its requests go to the controller's driver.
struct Enclosure {
    std::string vendor, product, revision; // as its standard INQUIRY names it
    uint8_t path_id = 0, target_id = 0, lun = 0;
    std::string instance_id; // SCSI\ENCLOSURE&VEN_...&PROD_...\...
    json settings;
};

struct RaidModel; // sim/drivers/raid_model.h

struct Controller {
    std::string kind; // "inbox_nvme", "inbox_ahci", "intel_rst", "sas_hba", "usb_bridge",
                      // "kv_nvme", ... (see the machine file format)
    uint16_t vendor_id = 0, device_id = 0;
    std::string driver_desc;
    std::string instance_id;        // PCI\VEN_...&DEV_...\...
    std::string parent_instance_id; // bridge or root complex node
    uint32_t port_number = 0;       // N of \\.\ScsiN:
    std::vector<Attachment> disks;
    std::vector<Enclosure> enclosures;
    std::unique_ptr<Driver> driver;
    CommandFaults driver_faults;
    // Driver quirks and other per-controller settings (the controller's "settings"),
    // among them "held_open_elsewhere": true (another process holds the storage port
    // open, so an exclusive open is refused) and "uas": true for a USB bridge.
    json settings;
    // What a RAID-capable driver knows beyond the disks (the controller's "raid"):
    // phys, RAID sets and their members. Null for other controllers.
    std::shared_ptr<RaidModel> raid;
};

} // namespace kvsim

#pragma once
// The simulated Windows machine: the pieces every driver and drive model shares.
//
// Layout of the simulator:
//   sim/core.h, sim/machine.*   machine model, machine file, device tree, handles
//   sim/nvme/                   NVMe drive model, in-box NVMe driver, SCSI translation
//   sim/ata/                    ATA drive model, SAT layer, AHCI and Intel RST drivers
//   sim/scsi/                   SCSI drive model, SAS HBA, USB bridges
//   sim/image.*                 simulated firmware image format
// The device side never includes a tool header: every request is decoded here from
// the simulator's own definitions of the published layouts.
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "win/types.h"

namespace kvsim {

using json = nlohmann::json;

// A machine file that cannot be used. The message names the problem; the loader
// adds the file name.
struct MachineError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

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

// When a drive runs a newly activated firmware image: at once, at the next reset of
// the device (or controller), only after a power cycle (for NVMe: it needs a
// conventional reset), or, NVMe only, only after an NVM subsystem reset (which the
// simulator brings only with a power cycle). The machine file names them "immediate",
// "reset", "power_cycle" and "subsystem_reset" (activation_name in sim/json_fields.h);
// each drive kind says which it offers.
enum class ActivationTiming { Immediate, Reset, PowerCycle, SubsystemReset };

// An image a drive has accepted and runs at the next reset or power cycle.
struct PendingActivation {
    std::string revision;
    std::string model; // empty: unchanged
    ActivationTiming timing = ActivationTiming::Reset;

    json to_json() const;         // the write-back's "pending" object
    std::string describe() const; // "pending KS20 after reset", as kvsim shows it
};

// Faults and timing of one drive or one driver, as the machine file sets them
// ("faults": {...}). Counting is per object; `on_command` is called once per
// command the object receives, under the object's lock.
struct CommandFaults {
    uint32_t fail_nth = 0;        // fail the n-th command (1-based); 0: never
    int32_t fail_opcode = -1;     // fail every command with this opcode; -1: none
    uint32_t error_status = 0;    // status a failed command answers with; 0: protocol default
    bool garbage_lengths = false; // replies carry garbage lengths and offsets
    uint32_t disappear_after = 0; // gone (not connected) after n commands; 0: never
    bool zero_identify = false;   // identify data all zero
    uint32_t latency_us = 0;      // per command
    uint32_t latency_ns_per_byte = 0;

    uint32_t commands_seen = 0;
    bool gone = false;

    enum class Outcome { Pass, Fail, Gone };
    // Counts the command, sleeps the latency for `bytes`, and says what to do.
    Outcome on_command(int opcode, uint64_t bytes);

    static CommandFaults from_json(const json& j); // throws MachineError
    json to_json() const;                          // settings only
};

// What a storage device descriptor and the disk's identity need from a drive.
struct DriveIdentity {
    std::string vendor;      // vendor id text of the descriptor
    std::string product;     // product id text
    std::string revision;    // product revision text
    std::string serial;      // serial number text
    uint8_t bus_type = 0;    // STORAGE_BUS_TYPE (layout::kBusType* of sim/layouts/scsi.h)
    uint8_t device_type = 0; // SCSI peripheral device type: 0 a direct-access block device
};

// Which way a command's data moves.
enum class DataDirection : uint8_t { None, ToDevice, FromDevice };

// One SCSI command as a driver hands it down. `data` is the caller's buffer of
// `data_len` bytes; the target sets `transferred`, `status` and the sense bytes.
struct ScsiIo {
    const uint8_t* cdb = nullptr;
    uint32_t cdb_len = 0;
    uint8_t* data = nullptr;
    uint32_t data_len = 0;
    DataDirection direction = DataDirection::None;
    uint32_t transferred = 0;
    uint8_t status = 0; // 0 GOOD, 2 CHECK CONDITION
    uint8_t sense[32] = {};
    uint32_t sense_len = 0;
};

// Anything a SCSI pass-through can reach: a SCSI drive, the SAT layer in front of
// an ATA drive, the SCSI translation of the NVMe driver.
class ScsiTarget {
  public:
    virtual ~ScsiTarget() = default;
    virtual void scsi(ScsiIo& io) = 0;
};

// A drive. Commands to one drive are serialised by its mutex; different drives run
// in parallel. The same drive object can be attached at two places.
// identity(), to_json(), describe_state() and power_cycle() are called with `mutex`
// held by the caller (the write-back, the descriptor request and kvsim do so), so
// they take no lock themselves.
class Drive {
  public:
    explicit Drive(std::string id) : id_(std::move(id)) {}
    virtual ~Drive() = default;

    const std::string& id() const { return id_; }
    virtual const char* kind() const = 0; // "nvme", "ata", "scsi"
    virtual DriveIdentity identity() const = 0;
    // The drive as a machine file describes it, with its current firmware state,
    // for the write-back and `kvsim show`.
    virtual json to_json() const = 0;
    // Human-readable firmware state for `kvsim show` (active, staged, pending).
    virtual std::string describe_state() const = 0;
    // Pending activations take effect.
    virtual void power_cycle() = 0;

    std::mutex mutex;
    CommandFaults faults;

  private:
    std::string id_;
};
using DrivePtr = std::shared_ptr<Drive>;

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
struct UsbTree; // sim/usb_hub.h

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

struct RaidModel; // sim/raid/raid_model.h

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

#pragma once
// The simulated Windows machine: what every drive model shares, and what the drivers
// above them hand down (SCSI commands, drive identity, firmware activation, faults).
// The device side never includes a tool header: every request is decoded here from
// the simulator's own definitions of the published layouts.
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kvsim {

using json = nlohmann::json;

// A machine file that cannot be used. The message names the problem; the loader
// adds the file name.
struct MachineError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// When a drive runs a newly activated firmware image: at once, at the next reset of
// the device (or controller), only after a power cycle (for NVMe: it needs a
// conventional reset), or, NVMe only, only after an NVM subsystem reset (which the
// simulator brings only with a power cycle). The machine file names them "immediate",
// "reset", "power_cycle" and "subsystem_reset" (activation_name in sim/drives/json_fields.h);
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

} // namespace kvsim

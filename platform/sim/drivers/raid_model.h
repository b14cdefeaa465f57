#pragma once
// What a RAID-capable controller knows about the drives behind it, beyond the disks
// Windows sees: the phys and what is attached to them, the RAID sets and their
// members, and for Intel RSTe the pass-through and spare disks with their disk ids.
// The machine file's "raid" object of a controller describes it.
//
// A device is reached by the driver's own requests: by its SCSI path, target and lun
// (Intel RST "IntelNvm" and "IntelFw "), by its SAS address (CSMI STP pass-through) or
// by its disk id (Intel RSTe "NvmeRAID"). A drive may be a Windows disk of the same
// controller as well; a RAID member usually is not, its volume's disk stands for it.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/drivers/driver.h"
#include "sim/drives/json_fields.h"

namespace kvsim {

struct RaidDevice {
    DrivePtr drive;             // null for an expander
    uint8_t device_type = 0x10; // CSMI bDeviceType: 10h end device, 20h/30h expanders
    bool on_phy = true;         // listed in the phy information
    uint8_t phy = 0, port = 0;  // CSMI phy and port identifiers
    uint8_t path_id = 0, target_id = 0, lun = 0;
    std::array<uint8_t, 8> sas_address{};
    uint32_t disk_id = 0; // Intel RSTe disk id
};

struct RaidSet {
    std::string name;
    uint8_t raid_type = 1;       // CSMI bRaidType: 0 RAID 0, 1 RAID 1, 5 RAID 5, ...
    std::vector<size_t> members; // indexes into RaidModel::devices
};

// What one kind of request answers when the machine file sets a fault for it.
enum class RaidFault {
    None,
    Fail,       // DeviceIoControl fails (ERROR_IO_DEVICE)
    ReturnCode, // the request completes with a non-zero ReturnCode
    Garbage,    // counts and lengths in the answer are garbage
    Short,      // only the header comes back
    Flood,      // the largest configuration the layout can carry: 255 sets (volumes) of
                // 255 drives (members), each drive with an address of its own
};

struct RaidModel {
    std::vector<RaidDevice> devices;
    std::vector<RaidSet> sets;
    std::vector<size_t> passthrough, spares; // Intel RSTe
    uint32_t max_drives_per_set = 8;
    // Whether the driver resets the NVMe controller after a firmware commit, so that
    // an image waiting for a reset runs at once. Without it the drive stays on its old
    // firmware until the machine restarts.
    bool resets_after_commit = true;
    std::map<std::string, RaidFault> faults; // by request name

    RaidFault fault(const std::string& request) const;
    const RaidDevice* by_address(uint8_t path, uint8_t target, uint8_t lun) const;
    const RaidDevice* by_sas_address(const uint8_t* sas) const;
    const RaidDevice* by_disk_id(uint32_t id) const;
};

// Turns the "drive" field of a device (a drive object, or the id of a drive described
// before) into the drive; `where` is the field's place, for messages and the write-back.
using ResolveDrive = std::function<DrivePtr(const json& field, const FieldPath& where)>;

// Reads a controller's "raid" object at `where`. Throws MachineError naming the field
// ("controllers[0].raid.sets[0].members[1]: ...").
std::shared_ptr<RaidModel> parse_raid(const json& j, const FieldPath& where,
                                      const ResolveDrive& resolve);

// Text of a fixed-width identity field, blank-padded.
void put_text(uint8_t* dst, size_t width, const std::string& s);

} // namespace kvsim

/*
 * Serves controllers whose disks all answer SCSI commands, with SATA drives reached through a
 * translation. The constructor builds one target for each disk, and scsi_target hands it out by
 * the same index. ioctl_own settles just two cases itself, a device reset and a pass-through over
 * the transfer limit, and returns false for the rest. The two factory functions differ only in the
 * name and bus type they pass.
 */
#include "sim/drivers/scsi_port_driver.h"

#include <cstring>

#include "sim/drivers/drivers.h"
#include "sim/drives/ata_drive.h"
#include "sim/drives/sat.h"
#include "sim/drives/scsi_drive.h"
#include "sim/layouts/scsi.h"
#include "win/base.h"
#include "win/ioctl.h"

namespace kvsim {

namespace {

// A bridge without a SAT layer: it knows no ATA PASS-THROUGH, and everything else
// reaches the translation it does have.
class NoPassThrough : public ScsiTarget {
  public:
    explicit NoPassThrough(std::shared_ptr<ScsiTarget> inner) : inner_(std::move(inner)) {}
    void scsi(ScsiIo& io) override {
        // The length is tested first, as an empty command block has no opcode to read. A match is
        // answered here with Illegal Request and the invalid opcode sense code, and the inner
        // target never sees it.
        if (io.cdb_len != 0 && (io.cdb[0] == layout::kScsiOpAtaPassThrough12 ||
                                io.cdb[0] == layout::kScsiOpAtaPassThrough16)) {
            io.status = layout::kScsiStatusCheckCondition;
            io.transferred = 0;
            io.sense_len =
                layout::fixed_sense(io.sense, sizeof io.sense, layout::kSenseKeyIllegalRequest,
                                    layout::kAscInvalidOpcode, 0x00);
            return;
        }
        inner_->scsi(io);
    }

  private:
    std::shared_ptr<ScsiTarget> inner_;
};

// A missing key gives `def`, but a value of another type is an error, so "sat": 0 does not pass
// for false.
bool flag_setting(const json& s, const char* key, bool def) {
    if (!s.is_object() || !s.contains(key))
        return def;
    if (!s[key].is_boolean())
        throw MachineError(std::string("settings.") + key + ": expected true or false");
    return s[key].get<bool>();
}

} // namespace

ScsiPortDriver::ScsiPortDriver(Controller& c, const char* name, uint8_t bus_type,
                               bool sat_by_default)
    : name_(name), bus_type_(bus_type) {
    attach(&c);
    if (c.settings.is_object() && c.settings.contains("max_transfer_length")) {
        const json& v = c.settings["max_transfer_length"];
        // 0 is refused because ioctl_own takes a max_transfer_ of 0 to mean no limit.
        if (!v.is_number_integer() || v.get<int64_t>() < 1 || v.get<int64_t>() > 0xFFFFFFFFll)
            throw MachineError(
                "settings.max_transfer_length: expected a number from 1 to 4294967295");
        max_transfer_ = static_cast<uint32_t>(v.get<int64_t>());
    }
    SatOptions sat;
    sat.fixed_sense = flag_setting(c.settings, "fixed_sense", false);
    bool has_sat = flag_setting(c.settings, "sat", sat_by_default);
    for (size_t i = 0; i < c.disks.size(); ++i) {
        const DrivePtr& d = c.disks[i].drive;
        std::shared_ptr<ScsiTarget> t;
        if (auto scsi = std::dynamic_pointer_cast<ScsiDrive>(d)) {
            t = scsi;
        } else if (auto ata = ata_drive_of(d)) {
            t = std::make_shared<SatLayer>(ata, sat);
            // The wrapper goes around the finished SAT layer, so all other commands still reach
            // the translation. Both factories turn "sat" on by default, so with them this takes
            // "sat": false in the settings.
            if (!has_sat)
                t = std::make_shared<NoPassThrough>(t);
        } else {
            throw MachineError("disks[" + std::to_string(i) + "]: a " + std::string(name) +
                               " carries SCSI and SATA drives, not \"" + (d ? d->kind() : "none") +
                               "\" drives");
        }
        targets_.push_back(std::move(t));
    }
}

bool ScsiPortDriver::ioctl_own(const OpenTarget& t, IoRequest& r, win::DWORD& error) {
    if (r.code == layout::kIoctlStorageResetDevice) {
        Attachment* a = attachment(t);
        if (a == nullptr) {
            error = win::ERROR_INVALID_FUNCTION;
            return true;
        }
        if (auto scsi = std::dynamic_pointer_cast<ScsiDrive>(a->drive))
            scsi->reset();
        else if (auto ata = ata_drive_of(a->drive))
            ata->reset();
        error = win::ERROR_SUCCESS;
        r.returned = 0;
        return true;
    }
    // The limit applies to this request code alone. The header is copied out because the caller's
    // buffer need not be aligned for it. With a limit of 65536, a request for 65536 bytes goes on
    // and one for 65537 gets ERROR_INVALID_PARAMETER.
    if (r.code == win::IOCTL_SCSI_PASS_THROUGH && max_transfer_ != 0 && r.in != nullptr &&
        r.in_len >= sizeof(layout::SCSI_PASS_THROUGH)) {
        layout::SCSI_PASS_THROUGH spt;
        std::memcpy(&spt, r.in, sizeof spt);
        if (spt.DataTransferLength > max_transfer_) {
            error = win::ERROR_INVALID_PARAMETER;
            return true;
        }
    }
    return false;
}

ScsiTarget* ScsiPortDriver::scsi_target(const OpenTarget& t) {
    if (t.kind != OpenTarget::Kind::Disk || t.disk < 0 ||
        static_cast<size_t>(t.disk) >= targets_.size())
        return nullptr;
    return targets_[static_cast<size_t>(t.disk)].get();
}

uint8_t ScsiPortDriver::descriptor_bus_type(const Attachment&, uint8_t) const {
    return bus_type_;
}

std::unique_ptr<Driver> make_sas_hba_driver(Controller& c, const Environment&) {
    // A SAS HBA's own SAT layer carries ATA PASS-THROUGH to SATA drives.
    return std::make_unique<ScsiPortDriver>(c, "sas_hba", layout::kBusTypeSas, true);
}

std::unique_ptr<Driver> make_usb_bridge_driver(Controller& c, const Environment&) {
    return std::make_unique<ScsiPortDriver>(c, "usb_bridge", layout::kBusTypeUsb, true);
}

} // namespace kvsim

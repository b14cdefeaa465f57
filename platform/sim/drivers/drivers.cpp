// The dispatch tables from the machine file's kinds to the factories: adding a
// driver or a drive kind is one factory and one row here.
#include "sim/drivers/drivers.h"

#include <string_view>

namespace kvsim {
namespace {

// Ties a controller kind to its factory. `kind` is a view, so it must refer to text that outlives
// the table, as string literals do.
struct DriverRow {
    std::string_view kind;
    std::unique_ptr<Driver> (*make)(Controller&, const Environment&);
};

const DriverRow driver_table[] = {
    {"inbox_nvme", make_inbox_nvme_driver}, {"kv_nvme", make_kv_nvme_port_driver},
    {"inbox_ahci", make_inbox_ahci_driver}, {"intel_rst", make_intel_rst_driver},
    {"sas_hba", make_sas_hba_driver},       {"usb_bridge", make_usb_bridge_driver},
    {"intel_rste", make_intel_rste_driver}, {"csmi_sas", make_csmi_sas_driver},
};

struct DriveRow {
    std::string_view kind;
    DrivePtr (*make)(const json&);
};

const DriveRow drive_table[] = {
    {"nvme", make_nvme_drive},
    {"ata", make_ata_drive},
    {"scsi", make_scsi_drive},
};

// Joins the kinds of a table in row order for the error messages; drive_table gives "nvme, ata,
// scsi".
std::string kinds_of(auto const& table) {
    std::string out;
    for (auto& row : table) {
        if (!out.empty())
            out += ", ";
        out += row.kind;
    }
    return out;
}

} // namespace

std::unique_ptr<Driver> make_driver(Controller& c, const Environment& env) {
    // The match is exact and the first matching row wins, so a second row with the same kind would
    // never be reached.
    for (auto& row : driver_table)
        if (row.kind == c.kind)
            return row.make(c, env);
    throw MachineError("unknown controller kind \"" + c.kind +
                       "\" (known: " + kinds_of(driver_table) + ")");
}

DrivePtr make_drive(const json& j) {
    if (!j.is_object())
        throw MachineError("expected a drive object");
    auto it = j.find("kind");
    // The type is checked here because the conversion below would otherwise throw the JSON
    // library's own exception and not a MachineError.
    if (it == j.end() || !it->is_string())
        throw MachineError("kind: missing (one of " + kinds_of(drive_table) + ")");
    std::string kind = it->get<std::string>();
    // Only the kind is checked here; the factory receives the whole object.
    for (auto& row : drive_table)
        if (row.kind == kind)
            return row.make(j);
    throw MachineError("kind: unknown drive kind \"" + kind +
                       "\" (known: " + kinds_of(drive_table) + ")");
}

} // namespace kvsim

// The dispatch tables from the machine file's kinds to the factories: adding a
// driver or a drive kind is one factory and one row here.
#include "sim/drivers.h"

#include <string_view>

namespace kvsim {
namespace {

struct DriverRow {
    // Views a string literal in the table, so the text outlives every lookup.
    std::string_view kind;
    std::unique_ptr<Driver> (*make)(Controller&, const Environment&);
};

const DriverRow driver_table[] = {
    {"", nullptr},
};

struct DriveRow {
    std::string_view kind;
    DrivePtr (*make)(const json&);
};

const DriveRow drive_table[] = {
    {"nvme", make_nvme_drive},
};

std::string kinds_of(auto const& table) {
    std::string out;
    for (auto& row : table) {
        if (!row.make)
            continue;
        if (!out.empty())
            out += ", ";
        out += row.kind;
    }
    return out.empty() ? "none" : out;
}

} // namespace

std::unique_ptr<Driver> make_driver(Controller& c, const Environment& env) {
    for (auto& row : driver_table)
        if (row.make && row.kind == c.kind)
            return row.make(c, env);
    throw MachineError("unknown controller kind \"" + c.kind + "\" (known: " + kinds_of(driver_table) +
                       ")");
}

DrivePtr make_drive(const json& j) {
    if (!j.is_object())
        throw MachineError("expected a drive object");
    auto it = j.find("kind");
    if (it == j.end() || !it->is_string())
        throw MachineError("kind: missing (one of " + kinds_of(drive_table) + ")");
    std::string kind = it->get<std::string>();
    for (auto& row : drive_table)
        if (row.make && row.kind == kind)
            return row.make(j);
    throw MachineError("kind: unknown drive kind \"" + kind + "\" (known: " + kinds_of(drive_table) +
                       ")");
}

} // namespace kvsim

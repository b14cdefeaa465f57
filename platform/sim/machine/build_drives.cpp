// The machine file's drives: the "drives" list and drives defined in place.
#include "sim/machine/machine_builder.h"

#include "sim/drivers/drivers.h"

namespace kvsim {

void MachineBuilder::build_drives(const json& doc) {
    if (!doc.contains("drives"))
        return;
    FieldPath w{"drives"};
    const json& list = doc["drives"];
    if (!list.is_array())
        w.fail("expected a list of drives");
    for (size_t i = 0; i < list.size(); ++i)
        define_drive(list[i], w.at(i), json::json_pointer("/drives/" + std::to_string(i)));
}

DrivePtr MachineBuilder::define_drive(const json& j, const FieldPath& w,
                                      const json::json_pointer& where) {
    DrivePtr d;
    try {
        d = make_drive(j);
    } catch (const MachineError& e) {
        w.fail(e.what());
    } catch (const json::exception& e) {
        w.fail(e.what());
    }
    if (!d)
        w.fail("drive could not be made");
    if (d->id().empty())
        w.fail("a drive needs an \"id\"");
    if (m.drives.count(d->id()))
        w.fail("drive id \"" + d->id() + "\" is defined twice");
    if (j.contains("faults")) {
        // The drive's own factory may have read them already; reading them here
        // too keeps the common settings in one place for every drive kind.
        try {
            d->faults = CommandFaults::from_json(j["faults"]);
        } catch (const MachineError& e) {
            nested(w, e);
        }
    }
    m.drives[d->id()] = d;
    m.drive_definitions[d->id()] = where;
    return d;
}

} // namespace kvsim

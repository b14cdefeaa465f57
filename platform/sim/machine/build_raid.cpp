// The RAID description of a controller.
#include "sim/machine/machine_builder.h"

#include "sim/drivers/raid_model.h"

namespace kvsim {

void MachineBuilder::build_raid(Controller& c, const json& j, const FieldPath& wc) {
    auto resolve = [&](const json& field, const FieldPath& w) -> DrivePtr {
        if (field.is_string()) {
            auto it = m.drives.find(field.get<std::string>());
            if (it == m.drives.end())
                w.fail("no drive \"" + field.get<std::string>() +
                       "\" is described before this device");
            return it->second;
        }
        return define_drive(field, w, json::json_pointer(pointer_of(w)));
    };
    c.raid = parse_raid(j, wc.at("raid"), resolve);
}

} // namespace kvsim

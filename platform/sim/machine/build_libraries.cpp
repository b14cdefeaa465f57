// The vendor wrapper libraries the machine places in its folders.
#include "sim/machine/machine_builder.h"

#include "sim/drivers/wrapper_library.h"

namespace kvsim {

void MachineBuilder::build_libraries(const json& doc) {
    if (!doc.contains("libraries"))
        return;
    auto resolve = [&](const json& field, const FieldPath& w) -> DrivePtr {
        if (field.is_string()) {
            auto it = m.drives.find(field.get<std::string>());
            if (it == m.drives.end())
                w.fail("no drive \"" + field.get<std::string>() +
                       "\" is described before this library");
            return it->second;
        }
        return define_drive(field, w, json::json_pointer(pointer_of(w)));
    };
    m.libraries = parse_libraries(doc["libraries"], FieldPath{"libraries"}, resolve);
}

} // namespace kvsim

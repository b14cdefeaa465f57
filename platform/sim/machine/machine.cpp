// The machine: text helpers of the win implementations, and building a machine from
// its description (the areas in build_*.cpp, sim/machine/machine_builder.h).
#include "sim/machine/machine.h"
#include "sim/window/window_system.h"

#include <cstdio>

#include "sim/drivers/fuzzed_driver.h"
#include "sim/drivers/usb_hub.h"
#include "sim/drives/json_fields.h"
#include "sim/machine/machine_builder.h"

namespace kvsim {

// Turns a parsed machine description into a connected Machine, and supplies the ASCII case folding
// and GUID formatting. One MachineBuilder works through the sections in a fixed order and fills
// the same Machine, so later steps can refer to what earlier ones made. The machine is returned
// only after the last step; an exception on the way leaves the caller without a half-built one.
std::string ascii_lower(std::string s) {
    // Bytes outside A-Z, UTF-8 included, pass unchanged and the length stays the same, so offsets
    // in the folded copy also fit the original.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string ascii_upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

bool iequals(const std::string& a, const std::string& b) {
    return ascii_lower(a) == ascii_lower(b);
}

std::string guid_text(const win::GUID& g) {
    char buf[40];
    // The text takes 38 characters plus the terminator, which fits the 40 bytes.
    std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

NodeFaults NodeFaults::from_json(const json& j) {
    JsonFields in(j, "os_faults");
    NodeFaults f;
    // Set only when the key is present, so a reported size of 0 stays distinct from no fault.
    if (in.has("interface_detail_size"))
        f.interface_detail_size =
            static_cast<uint32_t>(in.num("interface_detail_size", 0, 0xFFFFFFFFu));
    f.fail_devnode_status = in.flag("fail_devnode_status", false);
    f.fail_get_parent = in.flag("fail_get_parent", false);
    f.fail_get_device_id = in.flag("fail_get_device_id", false);
    f.fail_open_device_info = in.flag("fail_open_device_info", false);
    f.fail_interface_detail = in.flag("fail_interface_detail", false);
    f.fail_instance_id = in.flag("fail_instance_id", false);
    f.fail_open_nth = static_cast<uint32_t>(in.num("fail_open_nth", 0, 0xFFFFFFFFu));
    in.no_unknown();
    return f;
}

Machine::~Machine() = default;

std::shared_ptr<Machine> Machine::from_json(const json& doc) {
    if (!doc.is_object())
        throw MachineError("a machine is a JSON object");
    FieldPath top;
    JsonFields(doc, top).only({"release", "winpe", "pci", "usb_hubs", "controllers", "drives",
                               "libraries", "window", "os_faults", "comment"});
    if (doc.contains("window"))
        window::Settings::from_json(doc["window"]); // refused here, before the run starts
    auto m = std::make_shared<Machine>();
    m->document = doc;
    MachineBuilder b{*m};
    b.build_environment(doc);
    b.build_tree_root();
    b.build_pci(doc);
    // Node 0 is the tree's root, made just before; with no further node, controllers without a
    // parent hang there.
    b.first_pci_node = m->nodes.size() > 1 ? 1 : 0;
    b.build_machine_faults(doc);
    b.build_drives(doc);
    b.build_usb_hubs(doc);
    b.build_controllers(doc);
    b.build_libraries(doc);
    // Runs after the controllers, because bridges that name no hub add trees of their own.
    for (auto& tree : m->usb_trees)
        tree->driver = fuzzed_or(make_usb_hub_driver(*tree));
    return m;
}

} // namespace kvsim

#pragma once
// The simulated machine: its Windows release, the device tree (PCI nodes,
// controllers, disks, USB and enclosure nodes), the device interfaces, the
// registry, and the machine file it came from.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/drivers/driver.h"
#include "sim/drivers/usb_hub.h"
#include "win/types.h"

namespace kvsim {

// Failures of the operating-system calls on one device node ("os_faults" of a
// node, controller or disk in the machine file).
struct NodeFaults {
    std::optional<uint32_t> interface_detail_size; // required size reported instead of the real one
    bool fail_devnode_status = false;              // CM_Get_DevNode_Status
    bool fail_get_parent = false;                  // CM_Get_Parent
    bool fail_get_device_id = false;               // CM_Get_Device_IDA
    bool fail_open_device_info = false;            // SetupDiOpenDeviceInfoA naming this node
    bool fail_interface_detail = false; // SetupDiGetDeviceInterfaceDetailA with room for it
    bool fail_instance_id = false;      // DEVPKEY_Device_InstanceId of the node
    uint32_t fail_open_nth = 0;         // the n-th CreateFileA of the node (1-based); 0: never

    static NodeFaults from_json(const json& j); // throws MachineError
};

// A registry value of a driver key or of a machine key.
struct RegValue {
    std::string name;
    win::DWORD type = 1; // REG_SZ
    std::vector<uint8_t> data;
};

struct DeviceInterface {
    win::GUID guid{};
    std::string path; // \\?\...#{guid}, lower case as Windows returns it
    OpenTarget target;
};

class WrapperLibrary; // sim/drivers/wrapper_library.h

struct DevNode {
    std::string instance_id;
    std::string
        class_name; // setup class name: "System", "HDC", "SCSIAdapter", "DiskDrive", "USB", ...
    win::GUID class_guid{};
    int parent = -1;                  // index into Machine::nodes; -1 for the device tree's root
    std::string driver_desc;          // empty: no driver installed (no driver key, no DriverDesc)
    std::vector<RegValue> driver_key; // values of the driver key, in the order Windows lists them
    std::optional<uint32_t> bus_number;
    std::string pdo_name; // \Device\000000NN
    std::vector<DeviceInterface> interfaces;
    NodeFaults faults;
    // The drive behind a disk node: a vanished drive takes its node out of the tree.
    Drive* drive = nullptr;
    // Set for controller and disk nodes: what opening the node's PDO name reaches.
    std::optional<OpenTarget> pdo_target;
};

class Machine {
  public:
    // Builds and checks a machine from its description. Throws MachineError naming
    // the field that is wrong (the caller adds the file name).
    static std::shared_ptr<Machine> from_json(const json& doc);

    Environment env;
    std::vector<std::unique_ptr<Controller>> controllers; // pointers stay valid
    std::vector<DevNode> nodes;
    std::map<std::string, DrivePtr> drives; // by drive id
    // The USB hub trees: the root hubs of the file's "usb_hubs" and of every bridge
    // that names no hub, with the hubs below them and their hub driver.
    std::vector<std::unique_ptr<UsbTree>> usb_trees;
    // The driver a handle on the target talks to.
    Driver& driver_for(const OpenTarget& t) const;
    // Vendor wrapper libraries placed in the machine's folders (the "libraries").
    std::vector<std::shared_ptr<WrapperLibrary>> libraries;
    // Interface classes whose device information sets cannot be had (the file's
    // top-level "os_faults": SetupDiGetClassDevsA fails for them).
    std::vector<win::GUID> fail_interface_classes;
    // Counts an open of the node the target belongs to; true when its os_faults refuse
    // this one.
    bool open_refused(const OpenTarget& t) const;
    // The top-level os_faults' fail_create_thread_nth: the n-th CreateThread since the
    // machine was loaded (1-based) fails; 0: none does.
    uint32_t fail_create_thread_nth = 0;
    // Counts a CreateThread; true when the os_faults refuse this one.
    bool create_thread_refused() const {
        return fail_create_thread_nth != 0 && ++threads_created_ == fail_create_thread_nth;
    }
    // HKEY_LOCAL_MACHINE keys that exist (paths in their case as written), with values.
    std::map<std::string, std::vector<RegValue>> hklm;

    // Write-back: the description as loaded and, per drive, where it is defined in it.
    json document;
    std::map<std::string, json::json_pointer> drive_definitions;
    std::string file; // empty: nothing is written back

    // Lookups; ids and paths compare without regard to case, as Windows does.
    int find_node(const std::string& instance_id) const;
    bool node_present(const DevNode& n) const;
    std::optional<OpenTarget> resolve_path(const std::string& path) const;
    std::string describe_target(const OpenTarget& t) const;

    Machine() = default;
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;
    ~Machine();

  private:
    friend struct MachineBuilder;
    mutable std::mutex opens_mutex_;
    mutable std::map<size_t, uint32_t> opens_; // by node index, for fail_open_nth
    mutable std::atomic<uint32_t> threads_created_{0};
};

// The machine the process runs on now; never null (a `{}` machine before any load).
std::shared_ptr<Machine> current_machine();

// Text helpers shared by the win implementations.
std::string ascii_lower(std::string s);
std::string ascii_upper(std::string s);
bool iequals(const std::string& a, const std::string& b);
std::string guid_text(const win::GUID& g); // {xxxxxxxx-xxxx-...}, lower case

} // namespace kvsim

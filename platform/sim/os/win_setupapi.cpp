// Device installation and configuration manager calls over the machine's device
// tree. A device information set is a snapshot of node indices taken when it is
// made; DEVINST values are node indices plus one on the current machine.
#include <algorithm>
#include <cstring>

#include "sim/machine/machine.h"
#include "sim/os/handles.h"
#include "win/base.h"
#include "win/cfgmgr.h"
#include "win/registry.h"
#include "win/setupapi.h"

namespace kvsim {

// Answers device queries from the simulated machine's node list. SetupDiGetClassDevsA filters the
// nodes into a set held behind a handle; the enumeration calls then hand out small records whose
// DevInst and Reserved fields carry indices plus one, and the detail, property and key calls turn
// those back into nodes. The set holds the machine it was made from, so its indices keep their
// meaning, whereas the CM_ calls look a DEVINST up on whichever machine is current. Per-node fault
// settings make chosen calls fail at fixed points.
struct DevInfoSet : KernelObject {
    std::shared_ptr<Machine> machine;
    std::vector<int> members;                 // node indices
    std::vector<std::pair<int, size_t>> itfs; // (node, interface index), when made for interfaces
};

// Takes both arguments by value, so the key object owns its own copy of the path and values. The
// handle has to be released with RegCloseKey.
win::HKEY open_reg_key(std::string path, std::vector<RegValue> values) {
    auto k = std::make_shared<RegKeyObject>();
    k->path = std::move(path);
    k->values = std::move(values);
    return reinterpret_cast<win::HKEY>(handle_add(std::move(k)));
}

} // namespace kvsim

namespace win {
namespace {

using kvsim::DevInfoSet;
using kvsim::DevNode;
using kvsim::Machine;

// 4 bytes of cbSize, 16 of GUID, 4 of DevInst and 4 of a 32-bit pointer make 28. The sizes are
// written out because sizeof would give more where pointers have 8 bytes.
constexpr DWORD DEVINFO_DATA_SIZE = 28;   // 32-bit SP_DEVINFO_DATA
constexpr DWORD INTERFACE_DATA_SIZE = 28; // 32-bit SP_DEVICE_INTERFACE_DATA
// A 4-byte cbSize plus the one declared character of the path, without padding.
constexpr DWORD DETAIL_DATA_SIZE = 5;     // 32-bit SP_DEVICE_INTERFACE_DETAIL_DATA_A
constexpr DWORD DETAIL_PATH_OFFSET = 4;

// Lets a failing call set the last error and return FALSE in one statement.
BOOL fail(DWORD e) {
    SetLastError(e);
    return FALSE;
}

std::shared_ptr<DevInfoSet> get_set(HDEVINFO h) {
    return kvsim::handle_get_as<DevInfoSet>(h);
}

// DevInst is what later calls use to find the node; the caller's cbSize is left alone, as it was
// checked before. For node 4 at member 0 this gives DevInst 5 and Reserved 1.
void fill_devinfo(const Machine& m, int node, DWORD member, SP_DEVINFO_DATA& d) {
    d.ClassGuid = m.nodes[static_cast<size_t>(node)].class_guid;
    d.DevInst = static_cast<DEVINST>(node + 1);
    d.Reserved = member + 1;
}

// The member a caller's SP_DEVINFO_DATA names, or -1.
int member_node(const DevInfoSet& s, const SP_DEVINFO_DATA& d) {
    // A zeroed DevInst becomes -1, which is never a member, so a record that was never filled in
    // is rejected. Membership is checked as well, so a node outside this set is refused even if it
    // exists on the machine.
    int node = static_cast<int>(d.DevInst) - 1;
    return std::find(s.members.begin(), s.members.end(), node) != s.members.end() ? node : -1;
}

// An empty enumerator lets every node through. Otherwise it has to be the whole first part of the
// instance id, or, where allowed, the complete id.
bool enumerator_matches(const DevNode& n, const std::string& enumerator, bool allow_instance_id) {
    if (enumerator.empty())
        return true;
    if (allow_instance_id && kvsim::iequals(n.instance_id, enumerator))
        return true;
    std::string id = kvsim::ascii_lower(n.instance_id);
    // The added backslash stops partial matches: "PCI" accepts "PCI\X" but not "PCIX\Y".
    std::string e = kvsim::ascii_lower(enumerator) + "\\";
    return id.rfind(e, 0) == 0;
}

// Property values as Windows returns them: strings in UTF-16 with their terminating
// unit, numbers as 32-bit little-endian values.
struct PropValue {
    DEVPROPTYPE type = DEVPROP_TYPE_EMPTY;
    std::vector<uint8_t> bytes;
};

// Each byte of the string becomes one UTF-16 unit with a zero high byte, which is correct for
// ASCII text. "AB" becomes 41 00 42 00 00 00, 6 bytes with the terminator.
PropValue utf16(const std::string& s) {
    PropValue v;
    v.type = DEVPROP_TYPE_STRING;
    for (unsigned char c : s) {
        v.bytes.push_back(c);
        v.bytes.push_back(0);
    }
    v.bytes.push_back(0);
    v.bytes.push_back(0);
    return v;
}

// An empty result means the device lacks the property or the key is not simulated; the caller
// reports both as ERROR_NOT_FOUND.
std::optional<PropValue> property_of(const Machine& m, const DevNode& n, const DEVPROPKEY& key) {
    if (key == DEVPKEY_Device_InstanceId)
        return utf16(n.instance_id);
    if (key == DEVPKEY_Device_DriverDesc) {
        if (n.driver_desc.empty())
            return std::nullopt;
        return utf16(n.driver_desc);
    }
    if (key == DEVPKEY_Device_Parent) {
        // A negative parent index marks a node at the top of the tree.
        if (n.parent < 0)
            return std::nullopt;
        return utf16(m.nodes[static_cast<size_t>(n.parent)].instance_id);
    }
    if (key == DEVPKEY_Device_Class) {
        if (n.class_name.empty())
            return std::nullopt;
        return utf16(n.class_name);
    }
    if (key == DEVPKEY_Device_ClassGuid) {
        // The class name decides here too, so a device without a class reports neither name nor
        // GUID.
        if (n.class_name.empty())
            return std::nullopt;
        PropValue v;
        v.type = DEVPROP_TYPE_GUID;
        v.bytes.resize(16);
        std::memcpy(v.bytes.data(), &n.class_guid, 16);
        return v;
    }
    if (key == DEVPKEY_Device_PDOName)
        return utf16(n.pdo_name);
    if (key == DEVPKEY_Device_BusNumber) {
        if (!n.bus_number)
            return std::nullopt;
        PropValue v;
        v.type = DEVPROP_TYPE_UINT32;
        // Split by shifts so that the byte order does not depend on the host: bus 258 is stored as
        // 02 01 00 00.
        uint32_t b = *n.bus_number;
        v.bytes = {static_cast<uint8_t>(b), static_cast<uint8_t>(b >> 8),
                   static_cast<uint8_t>(b >> 16), static_cast<uint8_t>(b >> 24)};
        return v;
    }
    return std::nullopt;
}

// Turns a DEVINST back into its node: 1 is the first node and 0 is never valid. The pointer refers
// into the machine's list, so the caller has to hold the machine while using it.
const DevNode* devinst_node(const Machine& m, DEVINST d) {
    if (d == 0 || d > m.nodes.size())
        return nullptr;
    return &m.nodes[d - 1];
}

} // namespace

HDEVINFO SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND, DWORD Flags) {
    constexpr DWORD known =
        DIGCF_DEFAULT | DIGCF_PRESENT | DIGCF_ALLCLASSES | DIGCF_PROFILE | DIGCF_DEVICEINTERFACE;
    // The default and profile flags are accepted but do not influence the selection.
    if ((Flags & ~known) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return INVALID_HANDLE_VALUE;
    }
    bool interfaces = (Flags & DIGCF_DEVICEINTERFACE) != 0;
    // Without a class GUID everything is taken. The comparisons below test this first, which keeps
    // them from dereferencing a null ClassGuid.
    bool all = (Flags & DIGCF_ALLCLASSES) != 0 || ClassGuid == nullptr;
    bool present = (Flags & DIGCF_PRESENT) != 0;
    std::string enumerator = Enumerator ? Enumerator : "";

    auto set = std::make_shared<DevInfoSet>();
    set->machine = kvsim::current_machine();
    const Machine& m = *set->machine;
    // Simulates a failing query for chosen interface classes; it applies only in interface mode
    // with a GUID given.
    if (interfaces && ClassGuid != nullptr &&
        std::find(m.fail_interface_classes.begin(), m.fail_interface_classes.end(), *ClassGuid) !=
            m.fail_interface_classes.end()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    for (size_t i = 0; i < m.nodes.size(); ++i) {
        const DevNode& n = m.nodes[i];
        // An instance id selects its one device only in interface mode, as on Windows.
        if (!enumerator_matches(n, enumerator, interfaces))
            continue;
        // Without DIGCF_PRESENT, absent devices become members too.
        if (present && !m.node_present(n))
            continue;
        bool take = false;
        if (interfaces) {
            for (size_t k = 0; k < n.interfaces.size(); ++k)
                if (all || n.interfaces[k].guid == *ClassGuid) {
                    // One entry for each matching interface, while the node itself is added to the
                    // members once after the loop. A node with two matches gives two entries here
                    // and one member.
                    set->itfs.emplace_back(static_cast<int>(i), k);
                    take = true;
                }
            // With all classes the device is a member even when it has no interface.
            take = take || all;
        } else {
            // In this mode the GUID is compared with the device's setup class, not with its
            // interfaces.
            take = all || n.class_guid == *ClassGuid;
        }
        if (take)
            set->members.push_back(static_cast<int>(i));
    }
    // The handle table takes over the set; it stays registered until SetupDiDestroyDeviceInfoList.
    return kvsim::handle_add(std::move(set));
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    if (!kvsim::handle_remove_as<DevInfoSet>(DeviceInfoSet))
        return fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex,
                           PSP_DEVINFO_DATA DeviceInfoData) {
    // The shared pointer keeps the set alive for the length of the call.
    auto s = get_set(DeviceInfoSet);
    if (!s)
        return fail(ERROR_INVALID_HANDLE);
    if (DeviceInfoData == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    // The caller has to fill in cbSize beforehand; a wrong size is refused before anything is
    // written.
    if (DeviceInfoData->cbSize != DEVINFO_DATA_SIZE)
        return fail(ERROR_INVALID_USER_BUFFER);
    // Ends the usual loop that counts up from 0, and is also the first answer for an empty set.
    if (MemberIndex >= s->members.size())
        return fail(ERROR_NO_MORE_ITEMS);
    fill_devinfo(*s->machine, s->members[MemberIndex], MemberIndex, *DeviceInfoData);
    return TRUE;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                 PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
    auto s = get_set(DeviceInfoSet);
    if (!s)
        return fail(ERROR_INVALID_HANDLE);
    if (InterfaceClassGuid == nullptr || DeviceInterfaceData == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    if (DeviceInterfaceData->cbSize != INTERFACE_DATA_SIZE)
        return fail(ERROR_INVALID_USER_BUFFER);
    // Stays -1 when no device is given, which means interfaces of all members count.
    int only = -1;
    if (DeviceInfoData) {
        if (DeviceInfoData->cbSize != DEVINFO_DATA_SIZE)
            return fail(ERROR_INVALID_USER_BUFFER);
        only = member_node(*s, *DeviceInfoData);
        if (only < 0)
            return fail(ERROR_INVALID_PARAMETER);
    }
    // MemberIndex counts only the entries that pass the filter, not positions in the list. If
    // entries 0 and 2 match, index 1 selects entry 2 and Reserved becomes 3.
    DWORD seen = 0;
    for (size_t i = 0; i < s->itfs.size(); ++i) {
        auto [node, k] = s->itfs[i];
        const auto& itf = s->machine->nodes[static_cast<size_t>(node)].interfaces[k];
        if (!(itf.guid == *InterfaceClassGuid) || (only >= 0 && node != only))
            continue;
        if (seen++ == MemberIndex) {
            DeviceInterfaceData->InterfaceClassGuid = itf.guid;
            DeviceInterfaceData->Flags = SPINT_ACTIVE;
            // The position in the whole list, plus one, is what SetupDiGetDeviceInterfaceDetailA
            // uses to find the interface again; 0 is left to mean not filled in.
            DeviceInterfaceData->Reserved = static_cast<DWORD>(i + 1);
            return TRUE;
        }
    }
    return fail(ERROR_NO_MORE_ITEMS);
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet,
                                      PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                      PSP_DEVINFO_DATA DeviceInfoData) {
    auto s = get_set(DeviceInfoSet);
    if (!s)
        return fail(ERROR_INVALID_HANDLE);
    if (DeviceInterfaceData == nullptr || DeviceInterfaceData->cbSize != INTERFACE_DATA_SIZE)
        return fail(DeviceInterfaceData ? ERROR_INVALID_USER_BUFFER : ERROR_INVALID_PARAMETER);
    DWORD slot = DeviceInterfaceData->Reserved;
    // The slot comes from the caller's memory, so it is checked against this set's list before it
    // is used as an index.
    if (slot == 0 || slot > s->itfs.size())
        return fail(ERROR_INVALID_PARAMETER);
    auto [node, k] = s->itfs[slot - 1];
    const DevNode& n = s->machine->nodes[static_cast<size_t>(node)];
    const std::string& path = n.interfaces[k].path;
    // Offset, path and NUL: a path of 20 characters needs 4 + 20 + 1 = 25 bytes.
    DWORD needed = DETAIL_PATH_OFFSET + static_cast<DWORD>(path.size()) + 1;
    // A fault setting can replace the size told to the caller. The length check and the copy still
    // use the real one, so a false size never widens the write.
    DWORD reported = n.faults.interface_detail_size.value_or(needed);

    // The size query: a null buffer must come with size 0, and it ends in
    // ERROR_INSUFFICIENT_BUFFER even though the size was delivered.
    if (DeviceInterfaceDetailData == nullptr) {
        if (DeviceInterfaceDetailDataSize != 0)
            return fail(ERROR_INVALID_USER_BUFFER);
        if (RequiredSize)
            *RequiredSize = reported;
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    if (DeviceInterfaceDetailData->cbSize != DETAIL_DATA_SIZE)
        return fail(ERROR_INVALID_USER_BUFFER);
    // Comes after the size query, so with this fault a caller still gets the size and fails only
    // on the real fetch.
    if (n.faults.fail_interface_detail)
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    if (DeviceInterfaceDetailDataSize < needed) {
        if (RequiredSize)
            *RequiredSize = reported;
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    if (DeviceInfoData) {
        if (DeviceInfoData->cbSize != DEVINFO_DATA_SIZE)
            return fail(ERROR_INVALID_USER_BUFFER);
        // The search finds the node because each one with an interface entry was also made a
        // member when the set was built, and members are never removed.
        auto it = std::find(s->members.begin(), s->members.end(), node);
        fill_devinfo(*s->machine, node, static_cast<DWORD>(it - s->members.begin()),
                     *DeviceInfoData);
    }
    // The path runs on past the 5-byte structure into the caller's buffer.
    char* out = reinterpret_cast<char*>(DeviceInterfaceDetailData) + DETAIL_PATH_OFFSET;
    // The NUL is copied too, which is the 1 counted in the needed size.
    std::memcpy(out, path.c_str(), path.size() + 1);
    if (RequiredSize)
        *RequiredSize = needed;
    return TRUE;
}

BOOL SetupDiGetDevicePropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                               const DEVPROPKEY* PropertyKey, DEVPROPTYPE* PropertyType,
                               PBYTE PropertyBuffer, DWORD PropertyBufferSize, PDWORD RequiredSize,
                               DWORD Flags) {
    auto s = get_set(DeviceInfoSet);
    if (!s)
        return fail(ERROR_INVALID_HANDLE);
    if (Flags != 0)
        return fail(ERROR_INVALID_FLAGS);
    if (DeviceInfoData == nullptr || PropertyKey == nullptr || PropertyType == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    if (DeviceInfoData->cbSize != DEVINFO_DATA_SIZE)
        return fail(ERROR_INVALID_USER_BUFFER);
    // Only size 0 may go with a null buffer; this keeps the copy at the end from writing through
    // null.
    if (PropertyBuffer == nullptr && PropertyBufferSize != 0)
        return fail(ERROR_INVALID_USER_BUFFER);
    int node = member_node(*s, *DeviceInfoData);
    if (node < 0)
        return fail(ERROR_NO_SUCH_DEVINST);
    const DevNode& n = s->machine->nodes[static_cast<size_t>(node)];
    auto v = property_of(*s->machine, n, *PropertyKey);
    // The fault turns an existing instance id into a missing property, so it takes the same path
    // as any other absent one.
    if (*PropertyKey == DEVPKEY_Device_InstanceId && n.faults.fail_instance_id)
        v.reset();
    if (!v) {
        *PropertyType = DEVPROP_TYPE_EMPTY;
        if (RequiredSize)
            *RequiredSize = 0;
        return fail(ERROR_NOT_FOUND);
    }
    *PropertyType = v->type;
    DWORD size = static_cast<DWORD>(v->bytes.size());
    // Type and size are set before the length check, so a caller learns both from a call with a
    // buffer that is too small.
    if (RequiredSize)
        *RequiredSize = size;
    // Also answers the size query with a null buffer, as each property value holds at least 2
    // bytes and size 0 is therefore always too small.
    if (PropertyBufferSize < size)
        return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(PropertyBuffer, v->bytes.data(), size);
    return TRUE;
}

BOOL SetupDiOpenDeviceInfoA(HDEVINFO DeviceInfoSet, PCSTR DeviceInstanceId, HWND, DWORD OpenFlags,
                            PSP_DEVINFO_DATA DeviceInfoData) {
    auto s = get_set(DeviceInfoSet);
    if (!s)
        return fail(ERROR_INVALID_HANDLE);
    constexpr DWORD DIOD_CANCEL_REMOVE = 0x00000004u;
    if ((OpenFlags & ~(DIOD_INHERIT_CLASSDRVS | DIOD_CANCEL_REMOVE)) != 0)
        return fail(ERROR_INVALID_FLAGS);
    if (DeviceInstanceId == nullptr || *DeviceInstanceId == '\0')
        return fail(ERROR_INVALID_DEVINST_NAME);
    if (DeviceInfoData && DeviceInfoData->cbSize != DEVINFO_DATA_SIZE)
        return fail(ERROR_INVALID_USER_BUFFER);
    const Machine& m = *s->machine;
    int node = m.find_node(DeviceInstanceId);
    // Unknown, absent and fault-marked devices all give the same error, and the set stays
    // unchanged.
    if (node < 0 || !m.node_present(m.nodes[static_cast<size_t>(node)]) ||
        m.nodes[static_cast<size_t>(node)].faults.fail_open_device_info)
        return fail(ERROR_NO_SUCH_DEVINST);
    auto it = std::find(s->members.begin(), s->members.end(), node);
    // A device already in the set is not added twice. A new one goes at the end, so the indices of
    // the earlier members do not shift; its interfaces are not added to the interface list.
    if (it == s->members.end()) {
        s->members.push_back(node);
        it = s->members.end() - 1;
    }
    if (DeviceInfoData)
        fill_devinfo(m, node, static_cast<DWORD>(it - s->members.begin()), *DeviceInfoData);
    return TRUE;
}

HKEY SetupDiOpenDevRegKey(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Scope,
                          DWORD, DWORD KeyType, REGSAM) {
    // Failure is signalled by INVALID_HANDLE_VALUE, not by null, so callers have to compare with
    // that value.
    HKEY invalid = reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
    auto s = get_set(DeviceInfoSet);
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return invalid;
    }
    if (DeviceInfoData == nullptr ||
        (Scope != DICS_FLAG_GLOBAL && Scope != DICS_FLAG_CONFIGSPECIFIC) ||
        (KeyType != DIREG_DEV && KeyType != DIREG_DRV)) {
        // A missing record is reported as a bad parameter; with a record present, the scope or key
        // type was wrong.
        SetLastError(DeviceInfoData ? ERROR_INVALID_FLAGS : ERROR_INVALID_PARAMETER);
        return invalid;
    }
    if (DeviceInfoData->cbSize != DEVINFO_DATA_SIZE) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return invalid;
    }
    int node = member_node(*s, *DeviceInfoData);
    if (node < 0) {
        SetLastError(ERROR_NO_SUCH_DEVINST);
        return invalid;
    }
    const DevNode& n = s->machine->nodes[static_cast<size_t>(node)];
    // The device's own key always opens but holds no values, so enumerating it ends at once.
    if (KeyType == DIREG_DEV)
        return kvsim::open_reg_key("device parameters of " + n.instance_id, {});
    // A device without a driver has no driver key.
    if (n.driver_key.empty()) {
        SetLastError(ERROR_KEY_DOES_NOT_EXIST);
        return invalid;
    }
    // The path is only a label, and the handle carries its own copy of the driver values for
    // RegEnumValueA.
    return kvsim::open_reg_key("driver key of " + n.instance_id, n.driver_key);
}

CONFIGRET CM_Get_DevNode_Status(PULONG pulStatus, PULONG pulProblemNumber, DEVINST dnDevInst,
                                ULONG ulFlags) {
    if (pulStatus == nullptr || pulProblemNumber == nullptr)
        return CR_INVALID_POINTER;
    if (ulFlags != 0)
        return CR_INVALID_FLAG;
    auto m = kvsim::current_machine();
    const DevNode* n = devinst_node(*m, dnDevInst);
    if (!n)
        return CR_INVALID_DEVNODE;
    if (!m->node_present(*n))
        return CR_NO_SUCH_DEVNODE;
    // The outputs are written only after this last check, so on failure the caller's variables
    // keep their old values.
    if (n->faults.fail_devnode_status)
        return CR_FAILURE;
    *pulStatus = DN_NT_ENUMERATOR | DN_DISABLEABLE |
                 (n->driver_desc.empty() ? 0 : DN_DRIVER_LOADED | DN_STARTED | DN_NT_DRIVER);
    *pulProblemNumber = 0;
    return CR_SUCCESS;
}

CONFIGRET CM_Get_Parent(DEVINST* pdnDevInst, DEVINST dnDevInst, ULONG ulFlags) {
    if (pdnDevInst == nullptr)
        return CR_INVALID_POINTER;
    *pdnDevInst = 0;
    if (ulFlags != 0)
        return CR_INVALID_FLAG;
    auto m = kvsim::current_machine();
    const DevNode* n = devinst_node(*m, dnDevInst);
    if (!n)
        return CR_INVALID_DEVNODE;
    // A node at the top of the tree ends a walk towards the root with the same code that the fault
    // produces.
    if (n->faults.fail_get_parent || n->parent < 0)
        return CR_NO_SUCH_DEVNODE;
    *pdnDevInst = static_cast<DEVINST>(n->parent + 1);
    return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_IDA(DEVINST dnDevInst, PSTR Buffer, ULONG BufferLen, ULONG ulFlags) {
    if (Buffer == nullptr)
        return CR_INVALID_POINTER;
    // The configuration manager calls return their error directly and do not set the last error.
    if (ulFlags != 0)
        return CR_INVALID_FLAG;
    auto m = kvsim::current_machine();
    const DevNode* n = devinst_node(*m, dnDevInst);
    if (!n)
        return CR_INVALID_DEVNODE;
    if (n->faults.fail_get_device_id)
        return CR_NO_SUCH_DEVNODE;
    const std::string& id = n->instance_id;
    // The length excludes the NUL. For an id of 10 characters, a buffer of 9 is refused, 10
    // receives the text alone and 11 also gets the terminator.
    if (BufferLen < id.size())
        return CR_BUFFER_SMALL;
    // As Windows does, an id that exactly fills the buffer is copied without its
    // terminating NUL; callers size the buffer MAX_DEVICE_ID_LEN to be safe.
    std::memcpy(Buffer, id.data(), id.size());
    if (BufferLen > id.size())
        Buffer[id.size()] = '\0';
    return CR_SUCCESS;
}

} // namespace win

// The device installation, registry and version definitions of the win surface
// held against the mingw-w64 headers: structure sizes and offsets in the 32-bit
// layout, GUIDs, property keys, flags and error values. Compile-only.
#include <cstddef>

#include "win/win.h"

// Our values, taken before the Windows headers turn these names into macros.
namespace ours {
// GUIDs and property keys are structures, so they cannot join the list of DWORDs below; each gets
// a named copy and an assert of its own. Being constexpr, the copies also require the win::
// originals to be usable at compile time.
constexpr win::GUID devclass_system = win::GUID_DEVCLASS_SYSTEM;
constexpr win::GUID devclass_hdc = win::GUID_DEVCLASS_HDC;
constexpr win::GUID devclass_scsiadapter = win::GUID_DEVCLASS_SCSIADAPTER;
constexpr win::GUID devclass_diskdrive = win::GUID_DEVCLASS_DISKDRIVE;
constexpr win::GUID devclass_usb = win::GUID_DEVCLASS_USB;
// Device interface classes, as opposed to the setup classes above. Both are plain GUIDs, so the
// type system would not notice one used for the other; only the comparison by value does.
constexpr win::GUID itf_disk = win::GUID_DEVINTERFACE_DISK;
constexpr win::GUID itf_storageport = win::GUID_DEVINTERFACE_STORAGEPORT;
constexpr win::GUID itf_usb_hub = win::GUID_DEVINTERFACE_USB_HUB;
constexpr win::GUID itf_ses = win::GUID_DEVINTERFACE_SES;
// A property key is a format GUID plus a number. Keys such as Class and ClassGuid share the GUID
// and differ only in the number, so both parts have to be compared.
constexpr win::DEVPROPKEY key_driverdesc = win::DEVPKEY_Device_DriverDesc;
constexpr win::DEVPROPKEY key_class = win::DEVPKEY_Device_Class;
constexpr win::DEVPROPKEY key_classguid = win::DEVPKEY_Device_ClassGuid;
constexpr win::DEVPROPKEY key_pdoname = win::DEVPKEY_Device_PDOName;
constexpr win::DEVPROPKEY key_busnumber = win::DEVPKEY_Device_BusNumber;
constexpr win::DEVPROPKEY key_instanceid = win::DEVPKEY_Device_InstanceId;
constexpr win::DEVPROPKEY key_parent = win::DEVPKEY_Device_Parent;

// Entry i here is paired with entry i of theirs further down, by position and not by name. Add,
// remove or move an entry in both lists together. The list has to stay above the Windows includes:
// once DIGCF_PRESENT is a macro, win::DIGCF_PRESENT would expand to win:: followed by a number and
// no longer parse.
constexpr win::DWORD values[] = {
    win::DIGCF_DEFAULT,
    win::DIGCF_PRESENT,
    win::DIGCF_ALLCLASSES,
    win::DIGCF_PROFILE,
    win::DIGCF_DEVICEINTERFACE,
    win::SPINT_ACTIVE,
    win::SPINT_DEFAULT,
    win::SPINT_REMOVED,
    win::DICS_FLAG_GLOBAL,
    win::DICS_FLAG_CONFIGSPECIFIC,
    win::DIREG_DEV,
    win::DIREG_DRV,
    win::DIOD_INHERIT_CLASSDRVS,
    win::DEVPROP_TYPE_EMPTY,
    win::DEVPROP_TYPE_UINT32,
    win::DEVPROP_TYPE_GUID,
    win::DEVPROP_TYPE_STRING,
    win::ERROR_INVALID_CLASS,
    win::ERROR_NO_SUCH_DEVINST,
    win::ERROR_INVALID_REG_PROPERTY,
    win::ERROR_KEY_DOES_NOT_EXIST,
    win::ERROR_INVALID_DEVINST_NAME,
    win::ERROR_NO_SUCH_DEVICE_INTERFACE,
    win::CR_SUCCESS,
    win::CR_INVALID_POINTER,
    win::CR_INVALID_FLAG,
    win::CR_INVALID_DEVNODE,
    win::CR_NO_SUCH_DEVNODE,
    win::CR_FAILURE,
    win::CR_BUFFER_SMALL,
    win::CR_INVALID_DEVICE_ID,
    win::CR_NO_SUCH_VALUE,
    win::DN_DRIVER_LOADED,
    win::DN_STARTED,
    win::DN_DISABLEABLE,
    win::DN_NT_ENUMERATOR,
    win::DN_NT_DRIVER,
    win::MAX_DEVICE_ID_LEN,
    win::KEY_QUERY_VALUE,
    win::KEY_ENUMERATE_SUB_KEYS,
    win::KEY_NOTIFY,
    win::KEY_READ,
    win::KEY_WOW64_64KEY,
    win::KEY_WOW64_32KEY,
    win::REG_NONE,
    win::REG_SZ,
    win::REG_EXPAND_SZ,
    win::REG_BINARY,
    win::REG_DWORD,
    win::REG_MULTI_SZ,
    win::VER_MINORVERSION,
    win::VER_MAJORVERSION,
    win::VER_BUILDNUMBER,
    win::VER_PLATFORMID,
    win::VER_SERVICEPACKMINOR,
    win::VER_SERVICEPACKMAJOR,
    win::VER_SUITENAME,
    win::VER_PRODUCT_TYPE,
    win::VER_EQUAL,
    win::VER_GREATER,
    win::VER_GREATER_EQUAL,
    win::VER_LESS,
    win::VER_LESS_EQUAL,
    win::VER_AND,
    win::VER_OR,
    win::VER_NT_WORKSTATION,
    win::VER_NT_DOMAIN_CONTROLLER,
    win::VER_NT_SERVER,
    win::VER_PLATFORM_WIN32_NT,
    win::ERROR_OLD_WIN_VERSION,
    win::LOAD_LIBRARY_SEARCH_APPLICATION_DIR,
    win::LOAD_LIBRARY_SEARCH_SYSTEM32,
    // base.h
    win::GENERIC_READ,
    win::GENERIC_WRITE,
    win::FILE_SHARE_READ,
    win::FILE_SHARE_WRITE,
    win::FILE_SHARE_DELETE,
    win::CREATE_NEW,
    win::CREATE_ALWAYS,
    win::OPEN_EXISTING,
    win::OPEN_ALWAYS,
    win::FILE_ATTRIBUTE_NORMAL,
    win::ERROR_SUCCESS,
    win::ERROR_INVALID_FUNCTION,
    win::ERROR_FILE_NOT_FOUND,
    win::ERROR_PATH_NOT_FOUND,
    win::ERROR_ACCESS_DENIED,
    win::ERROR_INVALID_HANDLE,
    win::ERROR_NOT_ENOUGH_MEMORY,
    win::ERROR_BAD_COMMAND,
    win::ERROR_CRC,
    win::ERROR_GEN_FAILURE,
    win::ERROR_SHARING_VIOLATION,
    win::ERROR_NOT_SUPPORTED,
    win::ERROR_INVALID_PARAMETER,
    win::ERROR_INSUFFICIENT_BUFFER,
    win::ERROR_MOD_NOT_FOUND,
    win::ERROR_PROC_NOT_FOUND,
    win::ERROR_ALREADY_EXISTS,
    win::ERROR_MORE_DATA,
    win::ERROR_NO_MORE_ITEMS,
    win::ERROR_IO_DEVICE,
    win::ERROR_DEVICE_NOT_CONNECTED,
    win::ERROR_NOT_FOUND,
    win::ERROR_TIMEOUT,
    win::ERROR_INVALID_DATA,
    win::ERROR_BAD_LENGTH,
    win::ERROR_NOT_OWNER,
    win::ERROR_NOACCESS,
    win::ERROR_INVALID_FLAGS,
    win::ERROR_INVALID_USER_BUFFER,
    win::INFINITE,
    win::WAIT_OBJECT_0,
    win::WAIT_ABANDONED,
    win::WAIT_TIMEOUT,
    win::WAIT_FAILED,
    // ioctl.h
    win::IOCTL_STORAGE_QUERY_PROPERTY,
    win::IOCTL_STORAGE_GET_DEVICE_NUMBER,
    win::IOCTL_STORAGE_PROTOCOL_COMMAND,
    win::IOCTL_STORAGE_SET_TEMPERATURE_THRESHOLD,
    win::IOCTL_STORAGE_FIRMWARE_GET_INFO,
    win::IOCTL_STORAGE_FIRMWARE_DOWNLOAD,
    win::IOCTL_STORAGE_FIRMWARE_ACTIVATE,
    win::IOCTL_SCSI_PASS_THROUGH,
    win::IOCTL_SCSI_MINIPORT,
    win::IOCTL_SCSI_GET_ADDRESS,
    win::IOCTL_ATA_PASS_THROUGH,
};

// Layout facts are saved as plain numbers so that the asserts at the end can set them beside the
// Windows types. In the 32-bit layout this structure has ClassGuid at 4, DevInst at 20, Reserved
// at 24, and 28 bytes in all.
constexpr std::size_t devinfo_size = sizeof(win::SP_DEVINFO_DATA);
constexpr std::size_t devinfo_class = offsetof(win::SP_DEVINFO_DATA, ClassGuid);
constexpr std::size_t devinfo_devinst = offsetof(win::SP_DEVINFO_DATA, DevInst);
// Reserved is pointer-sized, which makes the total depend on the target: 28 bytes in 32-bit code,
// 32 in 64-bit code. SetupAPI checks the size a caller puts in cbSize, so a wrong total would make
// calls fail.
constexpr std::size_t devinfo_reserved = offsetof(win::SP_DEVINFO_DATA, Reserved);
constexpr std::size_t itf_size = sizeof(win::SP_DEVICE_INTERFACE_DATA);
constexpr std::size_t itf_guid = offsetof(win::SP_DEVICE_INTERFACE_DATA, InterfaceClassGuid);
constexpr std::size_t itf_flags = offsetof(win::SP_DEVICE_INTERFACE_DATA, Flags);
constexpr std::size_t itf_reserved = offsetof(win::SP_DEVICE_INTERFACE_DATA, Reserved);
// In 32-bit code setupapi.h packs its structures to one byte, so this is 4 bytes of cbSize plus
// one char: 5, not 8. Callers put this fixed size in cbSize, whatever the length of the buffer
// they pass.
constexpr std::size_t detail_size = sizeof(win::SP_DEVICE_INTERFACE_DETAIL_DATA_A);
// The path starts right after cbSize, at 4, and runs on past the one-element array into the rest
// of the caller's buffer.
constexpr std::size_t detail_path = offsetof(win::SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
constexpr std::size_t osv_size = sizeof(win::OSVERSIONINFOEXW);
constexpr std::size_t osv_major = offsetof(win::OSVERSIONINFOEXW, dwMajorVersion);
constexpr std::size_t osv_build = offsetof(win::OSVERSIONINFOEXW, dwBuildNumber);
// The service pack text starts at 20 and holds 128 UTF-16 units, so wServicePackMajor comes at 20
// + 256 = 276. Checking both offsets therefore also checks the length of the array and the width
// of its characters.
constexpr std::size_t osv_csd = offsetof(win::OSVERSIONINFOEXW, szCSDVersion);
constexpr std::size_t osv_spmajor = offsetof(win::OSVERSIONINFOEXW, wServicePackMajor);
constexpr std::size_t osv_suite = offsetof(win::OSVERSIONINFOEXW, wSuiteMask);
constexpr std::size_t osv_product = offsetof(win::OSVERSIONINFOEXW, wProductType);
// A GUID takes 16 bytes, which puts pid at 16 and makes a property key 20 bytes long.
constexpr std::size_t guid_size = sizeof(win::GUID);
constexpr std::size_t propkey_size = sizeof(win::DEVPROPKEY);
constexpr std::size_t propkey_pid = offsetof(win::DEVPROPKEY, pid);
} // namespace ours

// The order of these includes and macros matters: keep it.
// clang-format off
// Lean, so that winioctl.h (and its GUIDs) comes only below.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <setupapi.h>
#include <cfgmgr32.h>

// The Windows headers' GUIDs and property keys become constants we can compare at
// compile time: with INITGUID they are definitions, and their selectany marker is
// turned into constexpr for the headers included below.
#define INITGUID
#undef DECLSPEC_SELECTANY
// Must stand before guiddef.h, which sets up DEFINE_GUID again on each inclusion and, with
// INITGUID defined, makes it emit definitions. Without constexpr these would be const objects of
// class type, whose members cannot be read in a constant expression, and the asserts on same()
// would not compile. A header already included above would be skipped by its include guard and
// keep its GUIDs as mere declarations.
#define DECLSPEC_SELECTANY constexpr
#include <guiddef.h>
#include <devguid.h>
#include <winioctl.h>
#include <usbiodef.h>
#include <devpkey.h>
#include <ntddscsi.h>

// clang-format on

namespace {

// The two GUID types are unrelated, so there is no built-in comparison between them, and memcmp
// cannot run at compile time. Comparing member by member works for both and is independent of
// where the members lie, which the offset asserts cover.
constexpr bool same(const win::GUID& a, const GUID& b) {
    // The three integers make up the first 8 bytes of the GUID; one mismatch settles the answer.
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
        return false;
    // Data4 is an array of 8 bytes and needs a loop: != between two arrays would compare their
    // addresses, not their contents.
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i])
            return false;
    // Reached only when all 16 bytes agree.
    return true;
}
// Overload for property keys; the argument types choose between the two, so the asserts below read
// alike for GUIDs and keys.
constexpr bool same(const win::DEVPROPKEY& a, const DEVPROPKEY& b) {
    // The inner call goes to the GUID overload. With a matching format GUID but pid 9 against 10,
    // the result is still false.
    return same(a.fmtid, b.fmtid) && a.pid == b.pid;
}

// Unqualified names here are the Windows headers' constants, those in ours are the copies made
// above. One assert per name lets the failing line identify the constant.
static_assert(same(ours::devclass_system, GUID_DEVCLASS_SYSTEM));
static_assert(same(ours::devclass_hdc, GUID_DEVCLASS_HDC));
static_assert(same(ours::devclass_scsiadapter, GUID_DEVCLASS_SCSIADAPTER));
static_assert(same(ours::devclass_diskdrive, GUID_DEVCLASS_DISKDRIVE));
static_assert(same(ours::devclass_usb, GUID_DEVCLASS_USB));
static_assert(same(ours::itf_disk, GUID_DEVINTERFACE_DISK));
static_assert(same(ours::itf_storageport, GUID_DEVINTERFACE_STORAGEPORT));
static_assert(same(ours::itf_usb_hub, GUID_DEVINTERFACE_USB_HUB));
static_assert(same(ours::itf_ses, GUID_DEVINTERFACE_SES));
// A wrong key would still be well formed and would simply ask for another property, so a slip in
// the number shows up here and not as a type error.
static_assert(same(ours::key_driverdesc, DEVPKEY_Device_DriverDesc));
static_assert(same(ours::key_class, DEVPKEY_Device_Class));
static_assert(same(ours::key_classguid, DEVPKEY_Device_ClassGuid));
static_assert(same(ours::key_pdoname, DEVPKEY_Device_PDOName));
static_assert(same(ours::key_busnumber, DEVPKEY_Device_BusNumber));
static_assert(same(ours::key_instanceid, DEVPKEY_Device_InstanceId));
static_assert(same(ours::key_parent, DEVPKEY_Device_Parent));

// Same names, same order as ours::values. The casts are for setup error codes such as 0xE0000206,
// which have the top bit set: inside braces a negative signed constant would be rejected as
// narrowing, and the cast accepts the code whatever integer type the header gives it.
constexpr DWORD theirs[] = {
    DIGCF_DEFAULT,
    DIGCF_PRESENT,
    DIGCF_ALLCLASSES,
    DIGCF_PROFILE,
    DIGCF_DEVICEINTERFACE,
    SPINT_ACTIVE,
    SPINT_DEFAULT,
    SPINT_REMOVED,
    DICS_FLAG_GLOBAL,
    DICS_FLAG_CONFIGSPECIFIC,
    DIREG_DEV,
    DIREG_DRV,
    DIOD_INHERIT_CLASSDRVS,
    DEVPROP_TYPE_EMPTY,
    DEVPROP_TYPE_UINT32,
    DEVPROP_TYPE_GUID,
    DEVPROP_TYPE_STRING,
    static_cast<DWORD>(ERROR_INVALID_CLASS),
    static_cast<DWORD>(ERROR_NO_SUCH_DEVINST),
    static_cast<DWORD>(ERROR_INVALID_REG_PROPERTY),
    static_cast<DWORD>(ERROR_KEY_DOES_NOT_EXIST),
    static_cast<DWORD>(ERROR_INVALID_DEVINST_NAME),
    static_cast<DWORD>(ERROR_NO_SUCH_DEVICE_INTERFACE),
    CR_SUCCESS,
    CR_INVALID_POINTER,
    CR_INVALID_FLAG,
    CR_INVALID_DEVNODE,
    CR_NO_SUCH_DEVNODE,
    CR_FAILURE,
    CR_BUFFER_SMALL,
    CR_INVALID_DEVICE_ID,
    CR_NO_SUCH_VALUE,
    DN_DRIVER_LOADED,
    DN_STARTED,
    DN_DISABLEABLE,
    DN_NT_ENUMERATOR,
    DN_NT_DRIVER,
    MAX_DEVICE_ID_LEN,
    KEY_QUERY_VALUE,
    KEY_ENUMERATE_SUB_KEYS,
    KEY_NOTIFY,
    KEY_READ,
    KEY_WOW64_64KEY,
    KEY_WOW64_32KEY,
    REG_NONE,
    REG_SZ,
    REG_EXPAND_SZ,
    REG_BINARY,
    REG_DWORD,
    REG_MULTI_SZ,
    VER_MINORVERSION,
    VER_MAJORVERSION,
    VER_BUILDNUMBER,
    VER_PLATFORMID,
    VER_SERVICEPACKMINOR,
    VER_SERVICEPACKMAJOR,
    VER_SUITENAME,
    VER_PRODUCT_TYPE,
    VER_EQUAL,
    VER_GREATER,
    VER_GREATER_EQUAL,
    VER_LESS,
    VER_LESS_EQUAL,
    VER_AND,
    VER_OR,
    VER_NT_WORKSTATION,
    VER_NT_DOMAIN_CONTROLLER,
    VER_NT_SERVER,
    VER_PLATFORM_WIN32_NT,
    ERROR_OLD_WIN_VERSION,
    LOAD_LIBRARY_SEARCH_APPLICATION_DIR,
    LOAD_LIBRARY_SEARCH_SYSTEM32,
    GENERIC_READ,
    GENERIC_WRITE,
    FILE_SHARE_READ,
    FILE_SHARE_WRITE,
    FILE_SHARE_DELETE,
    CREATE_NEW,
    CREATE_ALWAYS,
    OPEN_EXISTING,
    OPEN_ALWAYS,
    FILE_ATTRIBUTE_NORMAL,
    ERROR_SUCCESS,
    ERROR_INVALID_FUNCTION,
    ERROR_FILE_NOT_FOUND,
    ERROR_PATH_NOT_FOUND,
    ERROR_ACCESS_DENIED,
    ERROR_INVALID_HANDLE,
    ERROR_NOT_ENOUGH_MEMORY,
    ERROR_BAD_COMMAND,
    ERROR_CRC,
    ERROR_GEN_FAILURE,
    ERROR_SHARING_VIOLATION,
    ERROR_NOT_SUPPORTED,
    ERROR_INVALID_PARAMETER,
    ERROR_INSUFFICIENT_BUFFER,
    ERROR_MOD_NOT_FOUND,
    ERROR_PROC_NOT_FOUND,
    ERROR_ALREADY_EXISTS,
    ERROR_MORE_DATA,
    ERROR_NO_MORE_ITEMS,
    ERROR_IO_DEVICE,
    ERROR_DEVICE_NOT_CONNECTED,
    ERROR_NOT_FOUND,
    ERROR_TIMEOUT,
    ERROR_INVALID_DATA,
    ERROR_BAD_LENGTH,
    ERROR_NOT_OWNER,
    ERROR_NOACCESS,
    ERROR_INVALID_FLAGS,
    ERROR_INVALID_USER_BUFFER,
    INFINITE,
    WAIT_OBJECT_0,
    WAIT_ABANDONED,
    WAIT_TIMEOUT,
    WAIT_FAILED,
    IOCTL_STORAGE_QUERY_PROPERTY,
    IOCTL_STORAGE_GET_DEVICE_NUMBER,
    IOCTL_STORAGE_PROTOCOL_COMMAND,
    IOCTL_STORAGE_SET_TEMPERATURE_THRESHOLD,
    IOCTL_STORAGE_FIRMWARE_GET_INFO,
    IOCTL_STORAGE_FIRMWARE_DOWNLOAD,
    IOCTL_STORAGE_FIRMWARE_ACTIVATE,
    IOCTL_SCSI_PASS_THROUGH,
    IOCTL_SCSI_MINIPORT,
    IOCTL_SCSI_GET_ADDRESS,
    IOCTL_ATA_PASS_THROUGH,
};
// Both lists hold 4-byte elements, so equal sizes mean equal counts. This has to hold before the
// element loop means anything: with ours longer, its last entries would go uncompared; with theirs
// longer, the loop would read past the end of ours.
static_assert(sizeof(theirs) == sizeof(ours::values), "one value of theirs per value of ours");

// Gives the position and not just a yes or no, since a single assert for the whole list could not
// otherwise say which entry is wrong. If SPINT_DEFAULT differed, the result would be 6, counting
// from 0. Later differences appear only once the first is resolved.
constexpr int first_difference() {
    for (std::size_t i = 0; i < sizeof(theirs) / sizeof(theirs[0]); ++i)
        if (theirs[i] != ours::values[i])
            return static_cast<int>(i);
    // No index is negative, so -1 cannot be confused with a difference at the first entry, which
    // gives 0.
    return -1;
}
// Evaluating the function inside static_assert forces the loop to run in the compiler; nothing is
// left for run time.
static_assert(first_difference() == -1,
              "a value differs: its index in the lists above is first_difference()");

// From here on it is layout and not values: the right constants are of no use if a structure
// passed to Windows has its fields elsewhere.
static_assert(ours::devinfo_size == sizeof(SP_DEVINFO_DATA));
static_assert(ours::devinfo_class == offsetof(SP_DEVINFO_DATA, ClassGuid));
static_assert(ours::devinfo_devinst == offsetof(SP_DEVINFO_DATA, DevInst));
static_assert(ours::devinfo_reserved == offsetof(SP_DEVINFO_DATA, Reserved));
static_assert(ours::itf_size == sizeof(SP_DEVICE_INTERFACE_DATA));
static_assert(ours::itf_guid == offsetof(SP_DEVICE_INTERFACE_DATA, InterfaceClassGuid));
static_assert(ours::itf_flags == offsetof(SP_DEVICE_INTERFACE_DATA, Flags));
static_assert(ours::itf_reserved == offsetof(SP_DEVICE_INTERFACE_DATA, Reserved));
// Holds only if our definition follows the one-byte packing of the 32-bit header; natural
// alignment would give 8.
static_assert(ours::detail_size == sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A));
static_assert(ours::detail_path == offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath));
// 284 bytes: the service pack, suite and product fields after the text end at 284, a multiple of
// 4, so no padding follows.
static_assert(ours::osv_size == sizeof(OSVERSIONINFOEXW));
static_assert(ours::osv_major == offsetof(OSVERSIONINFOEXW, dwMajorVersion));
static_assert(ours::osv_build == offsetof(OSVERSIONINFOEXW, dwBuildNumber));
static_assert(ours::osv_csd == offsetof(OSVERSIONINFOEXW, szCSDVersion));
static_assert(ours::osv_spmajor == offsetof(OSVERSIONINFOEXW, wServicePackMajor));
static_assert(ours::osv_suite == offsetof(OSVERSIONINFOEXW, wSuiteMask));
static_assert(ours::osv_product == offsetof(OSVERSIONINFOEXW, wProductType));
// same() compares members by name and would accept a GUID laid out differently, so the size is
// checked separately.
static_assert(ours::guid_size == sizeof(GUID));
static_assert(ours::propkey_size == sizeof(DEVPROPKEY));
// With fmtid 16 bytes long, pid at 16 shows that nothing lies between the two members that same()
// compares.
static_assert(ours::propkey_pid == offsetof(DEVPROPKEY, pid));

} // namespace

// Device installation services and the configuration manager over setupapi and
// cfgmgr32.
#include "win32/native.h"

namespace win {

using kvwin32::devinfo_io;
using kvwin32::interface_io;
using kvwin32::native;
using kvwin32::native_guid;
using kvwin32::out_word;

// The set is a resource the caller gives back through SetupDiDestroyDeviceInfoList. Failure is
// INVALID_HANDLE_VALUE, not null, so a null test does not catch it.
HDEVINFO SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND hwndParent,
                              DWORD Flags) {
    return ::SetupDiGetClassDevsA(native_guid(ClassGuid), Enumerator, native<::HWND>(hwndParent),
                                  Flags);
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    return ::SetupDiDestroyDeviceInfoList(DeviceInfoSet);
}

// Callers count MemberIndex up from 0 until the call fails with ERROR_NO_MORE_ITEMS. They set
// cbSize beforehand, since it is copied to Windows as it stands.
BOOL SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex,
                           PSP_DEVINFO_DATA DeviceInfoData) {
    // The copy back happens in the destructor, after the return value has been computed, and on
    // failure too. It only moves memory, so the last error Windows set is still there for the
    // caller.
    devinfo_io info(DeviceInfoData);
    return ::SetupDiEnumDeviceInfo(DeviceInfoSet, MemberIndex, info.get());
}

// A null DeviceInfoData stays null and leaves the enumeration open to the whole set; a record
// limits it to that one device.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                 PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
    devinfo_io info(DeviceInfoData);
    interface_io itf(DeviceInterfaceData);
    return ::SetupDiEnumDeviceInterfaces(DeviceInfoSet, info.get(), native_guid(InterfaceClassGuid),
                                         MemberIndex, itf.get());
}

// Usually called twice: first with a null detail buffer and size 0, which fails with
// ERROR_INSUFFICIENT_BUFFER but still delivers RequiredSize, then with a buffer of that size. The
// write-back on failure is what makes the first call useful. The detail's cbSize is the fixed
// structure's size, not the buffer's.
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet,
                                      PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                      PSP_DEVINFO_DATA DeviceInfoData) {
    interface_io itf(DeviceInterfaceData);
    devinfo_io info(DeviceInfoData);
    out_word<DWORD> required(RequiredSize);
    return ::SetupDiGetDeviceInterfaceDetailA(
        DeviceInfoSet, itf.get(),
        reinterpret_cast<::PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(DeviceInterfaceDetailData),
        DeviceInterfaceDetailDataSize, required.get(), info.get());
}

BOOL SetupDiGetDevicePropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                               const DEVPROPKEY* PropertyKey, DEVPROPTYPE* PropertyType,
                               PBYTE PropertyBuffer, DWORD PropertyBufferSize, PDWORD RequiredSize,
                               DWORD Flags) {
    ::DEVPROPKEY key{};
    // The key is copied into a native one, and a null key is passed on as null below instead of as
    // a zeroed key.
    if (PropertyKey != nullptr) {
        // The two GUID types cannot be assigned to each other, but native.h checks that their
        // layouts match, so the bytes are copied.
        std::memcpy(&key.fmtid, &PropertyKey->fmtid, sizeof key.fmtid);
        key.pid = PropertyKey->pid;
    }
    devinfo_io info(DeviceInfoData);
    out_word<DEVPROPTYPE, ::DEVPROPTYPE> type(PropertyType);
    out_word<DWORD> required(RequiredSize);
    return ::SetupDiGetDevicePropertyW(DeviceInfoSet, info.get(),
                                       PropertyKey != nullptr ? &key : nullptr, type.get(),
                                       PropertyBuffer, PropertyBufferSize, required.get(), Flags);
}

// Adds the device with this instance ID to an existing set. DeviceInfoData may be null when the
// caller does not need the record.
BOOL SetupDiOpenDeviceInfoA(HDEVINFO DeviceInfoSet, PCSTR DeviceInstanceId, HWND hwndParent,
                            DWORD OpenFlags, PSP_DEVINFO_DATA DeviceInfoData) {
    devinfo_io info(DeviceInfoData);
    return ::SetupDiOpenDeviceInfoA(DeviceInfoSet, DeviceInstanceId, native<::HWND>(hwndParent),
                                    OpenFlags, info.get());
}

// Failure comes back as INVALID_HANDLE_VALUE, which the cast leaves unchanged, so callers compare
// with that and not with null. A key that did open is closed with RegCloseKey.
HKEY SetupDiOpenDevRegKey(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Scope,
                          DWORD HwProfile, DWORD KeyType, REGSAM samDesired) {
    devinfo_io info(DeviceInfoData);
    return native<HKEY>(
        ::SetupDiOpenDevRegKey(DeviceInfoSet, info.get(), Scope, HwProfile, KeyType, samDesired));
}

// The configuration manager reports through the returned CONFIGRET, where CR_SUCCESS is 0, and not
// through the last error as the SetupDi calls do.
CONFIGRET CM_Get_DevNode_Status(PULONG pulStatus, PULONG pulProblemNumber, DEVINST dnDevInst,
                                ULONG ulFlags) {
    out_word<ULONG, ::ULONG> status(pulStatus);
    out_word<ULONG, ::ULONG> problem(pulProblemNumber);
    return ::CM_Get_DevNode_Status(status.get(), problem.get(), dnDevInst, ulFlags);
}

// The starting node goes in by value and the result is written after the call, so one variable can
// serve as both while walking up the tree. If Windows writes nothing, the caller's word keeps its
// earlier value.
CONFIGRET CM_Get_Parent(DEVINST* pdnDevInst, DEVINST dnDevInst, ULONG ulFlags) {
    out_word<DEVINST, ::DEVINST> parent(pdnDevInst);
    return ::CM_Get_Parent(parent.get(), dnDevInst, ulFlags);
}

CONFIGRET CM_Get_Device_IDA(DEVINST dnDevInst, PSTR Buffer, ULONG BufferLen, ULONG ulFlags) {
    return ::CM_Get_Device_IDA(dnDevInst, Buffer, BufferLen, ulFlags);
}

} // namespace win

/*
 * Lists devices and their interfaces, and reads their properties and driver keys.
 * SetupDiGetClassDevsA builds a set, the enumeration calls walk it by index, and each element then
 * serves as the key for detail, property and registry calls. Elements have meaning only together
 * with their set, so SetupDiDestroyDeviceInfoList comes last. The caller fills in cbSize before a
 * structure is passed in.
 */
#pragma once
// Device installation services: device information sets, device interfaces,
// device properties and driver keys, with Windows' published GUIDs, property keys
// and flags. The structures are the 32-bit ones: the tool sets the cbSize values
// 32-bit Windows expects (SP_DEVINFO_DATA 28, SP_DEVICE_INTERFACE_DATA 28,
// SP_DEVICE_INTERFACE_DETAIL_DATA_A 5), and those are the only ones accepted.
#include "win/types.h"

namespace win {

using HDEVINFO = void*;
using DEVINST = DWORD;
using DEVPROPTYPE = ULONG;

// A property is named by both parts: the class, class GUID, PDO name and bus number keys below
// share one fmtid and differ only in pid (9, 10, 16, 23).
struct DEVPROPKEY {
    GUID fmtid;
    ULONG pid;
};

constexpr bool operator==(const DEVPROPKEY& a, const DEVPROPKEY& b) {
    return a.fmtid == b.fmtid && a.pid == b.pid;
}

// Reserved is a pointer-sized field on Windows; it holds a small index here, so the
// structure keeps its 32-bit size on every build.
struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    // The node number that the CM_ calls in win/cfgmgr.h take.
    DEVINST DevInst;
    DWORD Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;
// 4 + 16 + 4 + 4 = 28 bytes; a pointer-sized last field would make it larger on a 64-bit build.
static_assert(sizeof(SP_DEVINFO_DATA) == 28);

struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    DWORD Reserved;
};
using PSP_DEVICE_INTERFACE_DATA = SP_DEVICE_INTERFACE_DATA*;
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 28);

#pragma pack(push, 1)
// Allocate room for the whole path but set cbSize to 5, the size of the fixed part, not of the
// allocation.
struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
    DWORD cbSize;
    CHAR DevicePath[1]; // the path runs on past the structure, NUL-terminated
};
#pragma pack(pop)
using PSP_DEVICE_INTERFACE_DETAIL_DATA_A = SP_DEVICE_INTERFACE_DETAIL_DATA_A*;
// 4 + 1 = 5 holds only because of the one-byte packing; default alignment would pad the structure
// to 8.
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 5);

constexpr DWORD DIGCF_DEFAULT = 0x00000001u;
constexpr DWORD DIGCF_PRESENT = 0x00000002u;
constexpr DWORD DIGCF_ALLCLASSES = 0x00000004u;
constexpr DWORD DIGCF_PROFILE = 0x00000008u;
// Needed when the GUID given to SetupDiGetClassDevsA is an interface class; without it the GUID is
// taken as a setup class.
constexpr DWORD DIGCF_DEVICEINTERFACE = 0x00000010u;

constexpr DWORD SPINT_ACTIVE = 0x00000001u;
constexpr DWORD SPINT_DEFAULT = 0x00000002u;
constexpr DWORD SPINT_REMOVED = 0x00000004u;

constexpr DWORD DICS_FLAG_GLOBAL = 0x00000001u;
constexpr DWORD DICS_FLAG_CONFIGSPECIFIC = 0x00000002u;
constexpr DWORD DIREG_DEV = 0x00000001u;
// Selects the driver's key, where DIREG_DEV selects the device's own hardware key. An opened key
// is closed with RegCloseKey.
constexpr DWORD DIREG_DRV = 0x00000002u;
constexpr DWORD DIOD_INHERIT_CLASSDRVS = 0x00000002u;

constexpr DEVPROPTYPE DEVPROP_TYPE_EMPTY = 0x00000000u;
constexpr DEVPROPTYPE DEVPROP_TYPE_UINT32 = 0x00000007u;
constexpr DEVPROPTYPE DEVPROP_TYPE_GUID = 0x0000000Du;
// Text comes as UTF-16, since the property call is the W form, and its size is counted in bytes
// with the terminator included.
constexpr DEVPROPTYPE DEVPROP_TYPE_STRING = 0x00000012u;

// Errors of the device installation services (customer bit and error severity set).
constexpr DWORD ERROR_INVALID_CLASS = 0xE0000206u;
constexpr DWORD ERROR_NO_SUCH_DEVINST = 0xE000020Bu;
constexpr DWORD ERROR_INVALID_REG_PROPERTY = 0xE0000209u;
constexpr DWORD ERROR_KEY_DOES_NOT_EXIST = 0xE0000204u;
constexpr DWORD ERROR_INVALID_DEVINST_NAME = 0xE0000205u;
constexpr DWORD ERROR_NO_SUCH_DEVICE_INTERFACE = 0xE0000225u;

// Device setup classes.
constexpr GUID GUID_DEVCLASS_SYSTEM = {
    0x4D36E97D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
constexpr GUID GUID_DEVCLASS_HDC = {
    0x4D36E96A, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
// A second name for the same GUID, so a comparison cannot tell the two apart.
constexpr GUID GUID_DEVCLASS_HDCCONTROLLER = GUID_DEVCLASS_HDC;
constexpr GUID GUID_DEVCLASS_SCSIADAPTER = {
    0x4D36E97B, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
constexpr GUID GUID_DEVCLASS_DISKDRIVE = {
    0x4D36E967, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
constexpr GUID GUID_DEVCLASS_USB = {
    0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

// Device interface classes.
constexpr GUID GUID_DEVINTERFACE_DISK = {
    0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
constexpr GUID GUID_DEVINTERFACE_STORAGEPORT = {
    0x2ACCFE60, 0xC130, 0x11D2, {0xB0, 0x82, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
constexpr GUID GUID_DEVINTERFACE_USB_HUB = {
    0xF18A0E88, 0xC30C, 0x11D0, {0x88, 0x15, 0x00, 0xA0, 0xC9, 0x06, 0xBE, 0xD8}};
constexpr GUID GUID_DEVINTERFACE_SES = {
    0x1790C9EC, 0x47D5, 0x4DF3, {0xB5, 0xAF, 0x9A, 0xDF, 0x3C, 0xF2, 0x3E, 0x48}};

// Device properties.
constexpr DEVPROPKEY DEVPKEY_Device_DriverDesc = {
    {0xA8B865DD, 0x2E3D, 0x4094, {0xAD, 0x97, 0xE5, 0x93, 0xA7, 0x0C, 0x75, 0xD6}}, 4};
constexpr DEVPROPKEY DEVPKEY_Device_Class = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 9};
constexpr DEVPROPKEY DEVPKEY_Device_ClassGuid = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 10};
constexpr DEVPROPKEY DEVPKEY_Device_PDOName = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 16};
constexpr DEVPROPKEY DEVPKEY_Device_BusNumber = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 23};
constexpr DEVPROPKEY DEVPKEY_Device_InstanceId = {
    {0x78C34FC8, 0x104A, 0x4ACA, {0x9E, 0xA4, 0x52, 0x4D, 0x52, 0x99, 0x6E, 0x57}}, 256};
constexpr DEVPROPKEY DEVPKEY_Device_Parent = {
    {0x4340A6C5, 0x93FA, 0x4706, {0x97, 0x2C, 0x7B, 0x64, 0x80, 0x08, 0xA5, 0xA7}}, 8};

// Fails with INVALID_HANDLE_VALUE.
HDEVINFO SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND hwndParent,
                              DWORD Flags);
// Frees the set; INVALID_HANDLE_VALUE from a failed SetupDiGetClassDevsA is no set and must not be
// used as one.
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);
// Count MemberIndex up from 0 until the call fails; ERROR_NO_MORE_ITEMS marks the normal end, any
// other code a real failure.
BOOL SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex,
                           PSP_DEVINFO_DATA DeviceInfoData);
// A null DeviceInfoData walks the interfaces of the whole set, otherwise only those of that
// device. The end is reported as for SetupDiEnumDeviceInfo.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                 PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
// Usually called twice. The first call, with a null detail pointer and size 0, fails with
// ERROR_INSUFFICIENT_BUFFER and stores the size needed; the second fills a buffer of that size. A
// path of 20 characters needs at least 4 + 20 + 1 = 25 bytes. DeviceInfoData may be null, or
// receives the device that owns the interface.
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet,
                                      PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                      PSP_DEVINFO_DATA DeviceInfoData);
// Check PropertyType before reading the buffer, because the bytes may be a number, a GUID or text.
// Sizes are in bytes, not characters.
BOOL SetupDiGetDevicePropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                               const DEVPROPKEY* PropertyKey, DEVPROPTYPE* PropertyType,
                               PBYTE PropertyBuffer, DWORD PropertyBufferSize, PDWORD RequiredSize,
                               DWORD Flags);
// Adds the device with this instance ID to an existing set, so a parent found by its ID can be
// queried like an enumerated device.
BOOL SetupDiOpenDeviceInfoA(HDEVINFO DeviceInfoSet, PCSTR DeviceInstanceId, HWND hwndParent,
                            DWORD OpenFlags, PSP_DEVINFO_DATA DeviceInfoData);
// Fails with INVALID_HANDLE_VALUE (as an HKEY).
HKEY SetupDiOpenDevRegKey(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Scope,
                          DWORD HwProfile, DWORD KeyType, REGSAM samDesired);

} // namespace win

#pragma once
// What the discovery passes read of a device node through SetupDi: the walk over the
// interfaces of a class, each interface's detail, a node's properties, raw or as narrow
// text, and instance ids compared as Windows compares them.
#include <cstddef>
#include <cstdint>

#include "win/setupapi.h"
#include "win/types.h"

// Room for an interface's detail, and so for its path.
constexpr uint32_t YADL_WINDOWS_DETAIL_BUFFER = 1024;

// An interface's detail: its path into `path`, always terminated and never read past
// the detail, and its device node into `info` when one is given. 0; 2 when the size
// it asks for is out of range; 1 when the detail cannot be read. Each pass logs the
// reason in its own words.
int yadl_windows_interface_detail(win::HDEVINFO set, win::SP_DEVICE_INTERFACE_DATA* iface,
                                  char (&path)[YADL_WINDOWS_DETAIL_BUFFER],
                                  win::SP_DEVINFO_DATA* info);

// How a pass words an interface it passes over: `why` is the answer of
// yadl_windows_interface_detail (2 or 1). Each pass has words of its own, so each
// names them; nullptr passes over it without a word.
using yadl_windows_interface_skip = void (*)(win::DWORD index, int why);

// The words of the disk, storage port and enclosure passes.
void yadl_windows_log_interface_skip(win::DWORD index, int why);

// Walks the present interfaces of the interface class `guid` in index order. Each
// interface's path and device node go to `visit (set, index, path, info)`, which answers
// false to stop the walk; one whose detail cannot be read goes to `skip` instead. False,
// with nothing walked, when the class cannot be listed; GetLastError still says why.
template <class Visit>
bool yadl_windows_for_each_interface(const win::GUID* guid, yadl_windows_interface_skip skip,
                                     Visit&& visit) {
    win::HDEVINFO set = win::SetupDiGetClassDevsA(guid, nullptr, nullptr,
                                                  win::DIGCF_PRESENT | win::DIGCF_DEVICEINTERFACE);
    if (set == win::INVALID_HANDLE_VALUE)
        return false;
    for (win::DWORD index = 0;; ++index) {
        win::SP_DEVICE_INTERFACE_DATA iface{};
        iface.cbSize = sizeof(win::SP_DEVICE_INTERFACE_DATA);
        if (!win::SetupDiEnumDeviceInterfaces(set, nullptr, guid, index, &iface))
            break;
        win::SP_DEVINFO_DATA info{};
        info.cbSize = sizeof(win::SP_DEVINFO_DATA);
        char path[YADL_WINDOWS_DETAIL_BUFFER] = {};
        if (const int why = yadl_windows_interface_detail(set, &iface, path, &info); why != 0) {
            if (skip != nullptr)
                skip(index, why);
            continue;
        }
        if (!visit(set, index, static_cast<const char*>(path), &info))
            break;
    }
    win::SetupDiDestroyDeviceInfoList(set);
    return true;
}

// Walks the devices of a set listed by class, enumerator and flags, as
// SetupDiGetClassDevsA takes them, in index order: `visit (set, index, info)` answers
// false to stop the walk. False, with nothing walked, when the set cannot be had;
// GetLastError still says why.
template <class Visit>
bool yadl_windows_for_each_device(const win::GUID* class_guid, const char* enumerator,
                                  win::DWORD flags, Visit&& visit) {
    win::HDEVINFO set = win::SetupDiGetClassDevsA(class_guid, enumerator, nullptr, flags);
    if (set == win::INVALID_HANDLE_VALUE)
        return false;
    for (win::DWORD index = 0;; ++index) {
        win::SP_DEVINFO_DATA info{};
        info.cbSize = sizeof(win::SP_DEVINFO_DATA);
        if (!win::SetupDiEnumDeviceInfo(set, index, &info))
            break;
        if (!visit(set, index, &info))
            break;
    }
    win::SetupDiDestroyDeviceInfoList(set);
    return true;
}

// Room for one property: every property the passes read (instance ids, PDO names,
// driver descriptions, classes, bus numbers) fits, and a longer one fails to read.
constexpr uint32_t YADL_WINDOWS_PROPERTY_BUFFER = 512;

// Reads a property into a zeroed `buffer`; `size` is what the call reports (0 on a
// failure before it answers).
bool yadl_windows_read_property(win::HDEVINFO set, win::SP_DEVINFO_DATA* info,
                                const win::DEVPROPKEY* key,
                                uint8_t (&buffer)[YADL_WINDOWS_PROPERTY_BUFFER], win::DWORD* size);

// A text property as narrow text: the low byte of each UTF-16 unit, never past what
// was returned or what fits, always terminated. `out` is left alone when the property
// cannot be read.
bool yadl_windows_read_text_property(win::HDEVINFO set, win::SP_DEVINFO_DATA* info,
                                     const win::DEVPROPKEY* key, char* out, size_t out_size);

// Instance ids are case-insensitive.
bool yadl_windows_equal_no_case(const char* a, const char* b);

#pragma once
// What the discovery passes read of a device node through SetupDi: its properties, raw
// or as narrow text, and instance ids compared as Windows compares them.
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

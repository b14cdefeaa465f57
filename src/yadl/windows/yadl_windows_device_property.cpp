/*
 * Reads interface paths and device properties through SetupDi into fixed-size buffers for the
 * discovery passes. Text properties go through the raw property read and are then narrowed to one
 * byte per character, while interface details are fetched in two calls, size first and content
 * second. Nothing is allocated, and the device information set stays the caller's to destroy.
 */
#include "yadl/windows/yadl_windows_device_property.h"

#include <cctype>
#include <cstring>

#include "common/log.h"

namespace {

// The narrow text keeps the low byte of each unit, the terminating unit included.
void narrow(char* dst, size_t dst_size, const uint8_t* utf16, win::DWORD bytes) {
    // An odd last byte is dropped. Characters beyond one byte are not converted: U+0142 becomes
    // 0x42, and a unit such as U+0100, whose low byte is 0, ends the text. dst_size must be at
    // least 1.
    size_t units = bytes / 2;
    size_t n = 0;
    for (; n < units && n + 1 < dst_size; ++n) {
        dst[n] = static_cast<char>(utf16[2 * n]);
        if (dst[n] == '\0')
            break;
    }
    if (n < dst_size)
        dst[n] = '\0';
    dst[dst_size - 1] = '\0';
}

} // namespace

int yadl_windows_interface_detail(win::HDEVINFO set, win::SP_DEVICE_INTERFACE_DATA* iface,
                                  char (&path)[YADL_WINDOWS_DETAIL_BUFFER],
                                  win::SP_DEVINFO_DATA* info) {
    win::DWORD required = 0;
    // With no buffer this call is expected to fail; it is made only for the size it reports, so
    // its result is ignored.
    win::SetupDiGetDeviceInterfaceDetailA(set, iface, nullptr, 0, &required, nullptr);
    if (required == 0 || required > YADL_WINDOWS_DETAIL_BUFFER)
        return 2;
    alignas(4) uint8_t buffer[YADL_WINDOWS_DETAIL_BUFFER] = {};
    auto* detail = reinterpret_cast<win::SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer);
    // SetupDi wants the size of the fixed structure here, not that of the buffer behind it, and
    // rejects the call otherwise.
    detail->cbSize = sizeof(win::SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!win::SetupDiGetDeviceInterfaceDetailA(set, iface, detail, YADL_WINDOWS_DETAIL_BUFFER,
                                               nullptr, info))
        return 1;
    // The detail ends inside the buffer whatever the path's length.
    const size_t room = YADL_WINDOWS_DETAIL_BUFFER -
                        static_cast<size_t>(detail->DevicePath - reinterpret_cast<char*>(buffer));
    // The path starts after the 4-byte cbSize, so room is 1020 and n at most 1019, which leaves
    // space for the terminator in the 1024-byte path.
    const size_t n = strnlen(detail->DevicePath, room - 1);
    std::memcpy(path, detail->DevicePath, n);
    path[n] = '\0';
    return 0;
}

void yadl_windows_log_interface_skip(win::DWORD index, int why) {
    if (log_level >= LOG_DETAIL)
        log_printf(why == 2 ? "failed to capture device interface size - interface %u - skip\n"
                            : "failed to capture device interface detail - interface %u - skip\n",
                   static_cast<unsigned>(index));
}

bool yadl_windows_read_property(win::HDEVINFO set, win::SP_DEVINFO_DATA* info,
                                const win::DEVPROPKEY* key,
                                uint8_t (&buffer)[YADL_WINDOWS_PROPERTY_BUFFER], win::DWORD* size) {
    // The reported type is dropped, so callers must know from the key how to read the bytes.
    win::DEVPROPTYPE type = 0;
    std::memset(buffer, 0, sizeof buffer);
    *size = 0;
    return win::SetupDiGetDevicePropertyW(set, info, key, &type, buffer, sizeof buffer, size, 0) !=
           0;
}

bool yadl_windows_read_text_property(win::HDEVINFO set, win::SP_DEVINFO_DATA* info,
                                     const win::DEVPROPKEY* key, char* out, size_t out_size) {
    uint8_t buffer[YADL_WINDOWS_PROPERTY_BUFFER];
    win::DWORD size = 0;
    if (!yadl_windows_read_property(set, info, key, buffer, &size))
        return false;
    // The reported size may be what the property needs, not what was written.
    narrow(out, out_size, buffer, size < sizeof buffer ? size : sizeof buffer);
    return true;
}

bool yadl_windows_equal_no_case(const char* a, const char* b) {
    // The casts matter because tolower is undefined for negative char values other than EOF.
    for (; *a && *b; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) !=
            std::tolower(static_cast<unsigned char>(*b)))
            return false;
    // At least one string has ended here, so they are equal only if both have: "abc" against
    // "abcd" compares the terminator with 'd' and gives false.
    return *a == *b;
}

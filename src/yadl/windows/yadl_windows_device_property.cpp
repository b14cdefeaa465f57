#include "yadl/windows/yadl_windows_device_property.h"

#include <cctype>
#include <cstring>

namespace {

// The narrow text keeps the low byte of each unit, the terminating unit included.
void narrow(char* dst, size_t dst_size, const uint8_t* utf16, win::DWORD bytes) {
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

bool yadl_windows_read_property(win::HDEVINFO set, win::SP_DEVINFO_DATA* info,
                                const win::DEVPROPKEY* key,
                                uint8_t (&buffer)[YADL_WINDOWS_PROPERTY_BUFFER], win::DWORD* size) {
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
    for (; *a && *b; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) !=
            std::tolower(static_cast<unsigned char>(*b)))
            return false;
    return *a == *b;
}

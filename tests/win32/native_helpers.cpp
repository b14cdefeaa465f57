/*
 * Sets up system state through the native Windows API for tests that use the win surface: a string
 * property on a device, or a pipe already holding known bytes. The two functions share no state
 * and report failure by returning false.
 */
#include "native_helpers.h"

// clang-format off
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <setupapi.h>
#include <devpropdef.h>
// clang-format on

#include <cstring>

// Vista's setupapi exports it; the mingw-w64 headers do not declare it. The published
// prototype:
extern "C" __declspec(dllimport) BOOL WINAPI
    SetupDiSetDevicePropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                              const DEVPROPKEY* PropertyKey, DEVPROPTYPE PropertyType,
                              const BYTE* PropertyBuffer, DWORD PropertyBufferSize, DWORD Flags);

namespace kvwin32_test {

bool set_string_property(win::HDEVINFO set, const win::SP_DEVINFO_DATA& info,
                         const win::DEVPROPKEY& key, const std::u16string& value) {
    ::SP_DEVINFO_DATA native{};
    // SetupAPI checks this size and refuses the structure without it.
    native.cbSize = sizeof native;
    std::memcpy(&native.ClassGuid, &info.ClassGuid, sizeof native.ClassGuid);
    native.DevInst = info.DevInst;
    native.Reserved = info.Reserved;
    ::DEVPROPKEY native_key{};
    std::memcpy(&native_key.fmtid, &key.fmtid, sizeof native_key.fmtid);
    native_key.pid = key.pid;
    // The size is in bytes and includes the terminator: two characters give (2 + 1) * 2 = 6.
    return ::SetupDiSetDevicePropertyW(set, &native, &native_key, DEVPROP_TYPE_STRING,
                                       reinterpret_cast<const BYTE*>(value.c_str()),
                                       static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)),
                                       0) != FALSE;
}

// The outputs are set only on success, and the caller then closes both handles. Keep `data` within
// the pipe's buffer: nothing reads here, so a full pipe would block the write.
bool make_pipe_holding(const std::string& data, win::HANDLE* read_end, win::HANDLE* write_end) {
    HANDLE reader = nullptr, writer = nullptr;
    if (!::CreatePipe(&reader, &writer, nullptr, 4096))
        return false;
    DWORD written = 0;
    if (!::WriteFile(writer, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) ||
        written != data.size()) {
        ::CloseHandle(reader);
        ::CloseHandle(writer);
        return false;
    }
    *read_end = reader;
    *write_end = writer;
    return true;
}

} // namespace kvwin32_test

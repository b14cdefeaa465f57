// Registry reads over advapi32.
#include "win32/native.h"

namespace win {

using kvwin32::native;
using kvwin32::out_word;

// The opened key travels through a native local because the caller's PHKEY points at a differently
// named handle type. The local starts as null, so an open that writes nothing hands null back. The
// caller closes the key with RegCloseKey.
LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                      PHKEY phkResult) {
    ::HKEY opened = nullptr;
    LSTATUS status = ::RegOpenKeyExA(native<::HKEY>(hKey), lpSubKey, ulOptions, samDesired,
                                     phkResult != nullptr ? &opened : nullptr);
    if (phkResult != nullptr)
        *phkResult = native<HKEY>(opened);
    return status;
}

LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName,
                      LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    // Both lengths work in two directions: capacity goes in, the stored length comes back. A loop
    // over dwIndex has to set them again before each call, or the next value meets the previous
    // one's length as its capacity.
    out_word<DWORD> name_length(lpcchValueName);
    out_word<DWORD> reserved(lpReserved);
    out_word<DWORD> type(lpType);
    out_word<DWORD> data_length(lpcbData);
    return ::RegEnumValueA(native<::HKEY>(hKey), dwIndex, lpValueName, name_length.get(),
                           reserved.get(), type.get(), lpData, data_length.get());
}

LSTATUS RegCloseKey(HKEY hKey) {
    return ::RegCloseKey(native<::HKEY>(hKey));
}

} // namespace win

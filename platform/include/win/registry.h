#pragma once
// Registry reads: open a key, list its values, close it.
#include "win/types.h"

namespace win {

// Predefined keys are sign-extended 32-bit values, as in the Windows headers.
inline HKEY const HKEY_CLASSES_ROOT =
    reinterpret_cast<HKEY>(static_cast<uintptr_t>(intptr_t{INT32_MIN + 0}));
inline HKEY const HKEY_CURRENT_USER =
    reinterpret_cast<HKEY>(static_cast<uintptr_t>(intptr_t{INT32_MIN + 1}));
inline HKEY const HKEY_LOCAL_MACHINE =
    reinterpret_cast<HKEY>(static_cast<uintptr_t>(intptr_t{INT32_MIN + 2}));
inline HKEY const HKEY_USERS =
    reinterpret_cast<HKEY>(static_cast<uintptr_t>(intptr_t{INT32_MIN + 3}));

constexpr REGSAM KEY_QUERY_VALUE = 0x0001u;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008u;
constexpr REGSAM KEY_NOTIFY = 0x0010u;
constexpr REGSAM KEY_READ = 0x00020019u;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100u;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200u;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;

// Each returns ERROR_SUCCESS or a system error code (not through GetLastError).
LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                      PHKEY phkResult);
// lpcchValueName: characters of the name buffer in, of the name (without NUL) out.
// lpcbData: bytes of the data buffer in, of the data out.
LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName,
                      LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
LSTATUS RegCloseKey(HKEY hKey);

} // namespace win

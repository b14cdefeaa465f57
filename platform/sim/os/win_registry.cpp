// Registry reads over the machine's keys (HKEY_LOCAL_MACHINE) and the driver keys
// SetupDiOpenDevRegKey hands out.
#include <cstring>

#include "sim/machine/machine.h"
#include "sim/os/handles.h"
#include "win/base.h"
#include "win/registry.h"

namespace win {
namespace {

// Opens, enumerates and closes simulated registry keys. An open resolves the parent handle to a
// path, joins the subkey to it and looks the whole path up in the machine's flat list; the handle
// it returns carries the key's path and values. Enumeration reads those values by index, so it
// works alike on driver keys that have no entry in that list. Opened handles end with RegCloseKey,
// while the predefined roots are constants that need no closing.
bool is_predefined(HKEY k) {
    return k == HKEY_CLASSES_ROOT || k == HKEY_CURRENT_USER || k == HKEY_LOCAL_MACHINE ||
           k == HKEY_USERS;
}

} // namespace

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM, PHKEY phkResult) {
    constexpr DWORD REG_OPTION_OPEN_LINK = 0x00000008u;
    if (phkResult == nullptr || (ulOptions & ~REG_OPTION_OPEN_LINK) != 0)
        return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
    *phkResult = nullptr;
    std::string base;
    if (hKey == HKEY_LOCAL_MACHINE) {
        base = "";
    } else if (is_predefined(hKey)) {
        return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND); // only the machine's keys are simulated
    } else if (auto k = kvsim::handle_get_as<kvsim::RegKeyObject>(reinterpret_cast<HANDLE>(hKey))) {
        // The stored path lets a further open continue from this key.
        base = k->path;
    } else {
        return static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
    }
    std::string sub = lpSubKey ? lpSubKey : "";
    // The separator goes in only when both parts are present: "A" and "B" give "A\B", while an
    // empty part leaves the other one unchanged.
    std::string path = base.empty() ? sub : sub.empty() ? base : base + "\\" + sub;
    auto m = kvsim::current_machine();
    // Keys are matched by full path, ignoring case, so a parent key opens only if it has its own
    // entry; "A\B" in the list does not make "A" openable.
    for (auto& [name, values] : m->hklm)
        if (kvsim::iequals(name, path)) {
            *phkResult = kvsim::open_reg_key(name, values);
            return static_cast<LSTATUS>(ERROR_SUCCESS);
        }
    return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
}

LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName,
                      LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    auto k = kvsim::handle_get_as<kvsim::RegKeyObject>(reinterpret_cast<HANDLE>(hKey));
    if (!k)
        return static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
    if (lpValueName == nullptr || lpcchValueName == nullptr || lpReserved != nullptr ||
        (lpData != nullptr && lpcbData == nullptr))
        return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
    // Callers count up from 0 until this result ends the enumeration.
    if (dwIndex >= k->values.size())
        return static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS);
    const kvsim::RegValue& v = k->values[dwIndex];
    // The name buffer must hold the name and its NUL; the data buffer the data.
    bool name_fits = v.name.size() < *lpcchValueName;
    bool data_fits = lpData == nullptr || v.data.size() <= *lpcbData;
    if (!name_fits || !data_fits) {
        // Only the data size is reported back on a short buffer; the name length stays as the
        // caller set it.
        if (lpcbData)
            *lpcbData = static_cast<DWORD>(v.data.size());
        return static_cast<LSTATUS>(ERROR_MORE_DATA);
    }
    // The copy includes the NUL but the count returned leaves it out: a value called "Path" needs
    // room for 5 characters and reports 4.
    std::memcpy(lpValueName, v.name.c_str(), v.name.size() + 1);
    *lpcchValueName = static_cast<DWORD>(v.name.size());
    if (lpType)
        *lpType = v.type;
    if (lpData)
        std::memcpy(lpData, v.data.data(), v.data.size());
    // Reported even without a data buffer, so a caller can ask for the size first.
    if (lpcbData)
        *lpcbData = static_cast<DWORD>(v.data.size());
    return static_cast<LSTATUS>(ERROR_SUCCESS);
}

LSTATUS RegCloseKey(HKEY hKey) {
    // Closing a root succeeds and does nothing, since there is no handle object behind it.
    if (is_predefined(hKey))
        return static_cast<LSTATUS>(ERROR_SUCCESS);
    if (!kvsim::handle_remove_as<kvsim::RegKeyObject>(reinterpret_cast<HANDLE>(hKey)))
        return static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
    return static_cast<LSTATUS>(ERROR_SUCCESS);
}

} // namespace win

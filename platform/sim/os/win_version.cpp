// Version tests against the machine's Windows release.
#include "sim/machine/machine.h"
#include "sim/os/handles.h"
#include "win/base.h"
#include "win/version.h"

namespace win {
namespace {

struct Version {
    DWORD major, minor, build;
    WORD sp_major;
    BYTE product_type;
};

Version version_of(const kvsim::Environment& env) {
    using R = kvsim::Release;
    switch (env.release) {
    case R::Vista:
        return {6, 0, 6002, 2, VER_NT_WORKSTATION};
    case R::Win7:
        return {6, 1, 7601, 1, VER_NT_WORKSTATION};
    case R::Win8:
        return {6, 2, 9200, 0, VER_NT_WORKSTATION};
    case R::Win81:
        return {6, 3, 9600, 0, VER_NT_WORKSTATION};
    case R::Win10:
        return {10, 0, 19045, 0, VER_NT_WORKSTATION};
    case R::Win11:
        return {10, 0, 22631, 0, VER_NT_WORKSTATION};
    case R::Server2008R2:
        return {6, 1, 7601, 1, VER_NT_SERVER};
    case R::Server2012:
        return {6, 2, 9200, 0, VER_NT_SERVER};
    case R::Server2012R2:
        return {6, 3, 9600, 0, VER_NT_SERVER};
    case R::Server2016:
        return {10, 0, 14393, 0, VER_NT_SERVER};
    case R::Server2019:
        return {10, 0, 17763, 0, VER_NT_SERVER};
    }
    return {10, 0, 19045, 0, VER_NT_WORKSTATION};
}

BYTE condition(DWORDLONG mask, DWORD bit_index) {
    return static_cast<BYTE>((mask >> (bit_index * 3)) & 7);
}

// Compares a against b with one of the VER_ conditions; 0 for an unknown condition.
template <class T> int holds(T actual, T wanted, BYTE cond) {
    switch (cond) {
    case VER_EQUAL:
        return actual == wanted;
    case VER_GREATER:
        return actual > wanted;
    case VER_GREATER_EQUAL:
        return actual >= wanted;
    case VER_LESS:
        return actual < wanted;
    case VER_LESS_EQUAL:
        return actual <= wanted;
    default:
        return -1;
    }
}

} // namespace

ULONGLONG VerSetConditionMask(ULONGLONG ConditionMask, DWORD TypeMask, BYTE Condition) {
    // One member per call, the first of this order that the type mask names, as
    // Windows does it.
    static const DWORD order[] = {VER_PRODUCT_TYPE,     VER_SUITENAME,       VER_PLATFORMID,
                                  VER_BUILDNUMBER,      VER_MAJORVERSION,    VER_MINORVERSION,
                                  VER_SERVICEPACKMAJOR, VER_SERVICEPACKMINOR};
    if (Condition == 0)
        return ConditionMask;
    for (DWORD bit : order)
        if (TypeMask & bit) {
            DWORD index = static_cast<DWORD>(__builtin_ctz(bit));
            return ConditionMask | (ULONGLONG{Condition} & 7) << (index * 3);
        }
    return ConditionMask;
}

BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW info, DWORD mask, DWORDLONG cond) {
    constexpr DWORD known = VER_MINORVERSION | VER_MAJORVERSION | VER_BUILDNUMBER | VER_PLATFORMID |
                            VER_SERVICEPACKMINOR | VER_SERVICEPACKMAJOR | VER_SUITENAME |
                            VER_PRODUCT_TYPE;
    if (info == nullptr || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW) || mask == 0 ||
        (mask & ~known) != 0 || cond == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Version v = version_of(kvsim::current_machine()->env);
    bool ok = true;
    auto check = [&](int r) {
        if (r < 0) {
            ok = false; // condition missing for a named member
            return;
        }
        ok = ok && r == 1;
    };

    // Major, minor and service pack are one version number compared from the most
    // significant named member down, with that member's condition.
    struct Part {
        DWORD bit;
        DWORD actual, wanted;
    } parts[] = {
        {VER_MAJORVERSION, v.major, info->dwMajorVersion},
        {VER_MINORVERSION, v.minor, info->dwMinorVersion},
        {VER_SERVICEPACKMAJOR, v.sp_major, info->wServicePackMajor},
        {VER_SERVICEPACKMINOR, 0, info->wServicePackMinor},
    };
    int lead = -1;
    for (int i = 0; i < 4; ++i)
        if (mask & parts[i].bit) {
            lead = i;
            break;
        }
    if (lead >= 0) {
        BYTE c = condition(cond, static_cast<DWORD>(__builtin_ctz(parts[lead].bit)));
        int r = 0; // -1, 0, 1 comparison of actual against wanted over the named members
        for (int i = lead; i < 4 && r == 0; ++i)
            if (mask & parts[i].bit)
                r = parts[i].actual < parts[i].wanted   ? -1
                    : parts[i].actual > parts[i].wanted ? 1
                                                        : 0;
        check(holds(r, 0, c));
    }
    if (mask & VER_BUILDNUMBER)
        check(holds(v.build, info->dwBuildNumber, condition(cond, 2)));
    if (mask & VER_PLATFORMID)
        check(holds(DWORD{VER_PLATFORM_WIN32_NT}, info->dwPlatformId, condition(cond, 3)));
    if (mask & VER_PRODUCT_TYPE)
        check(holds(v.product_type, info->wProductType, condition(cond, 7)));
    if (mask & VER_SUITENAME) {
        BYTE c = condition(cond, 6);
        WORD suites = 0x0100; // VER_SUITE_SINGLEUSERTS, as a desktop reports it
        if (c == VER_AND)
            check((suites & info->wSuiteMask) == info->wSuiteMask);
        else if (c == VER_OR)
            check((suites & info->wSuiteMask) != 0);
        else
            check(-1);
    }
    if (!ok) {
        SetLastError(ERROR_OLD_WIN_VERSION);
        return FALSE;
    }
    return TRUE;
}

} // namespace win

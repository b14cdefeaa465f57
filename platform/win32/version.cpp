// Version tests over kernel32.
#include "win32/native.h"

namespace win {

// Masks are built by chaining: start with 0 and feed each result into the next call, one version
// field at a time. The finished mask goes to VerifyVersionInfoW.
ULONGLONG VerSetConditionMask(ULONGLONG ConditionMask, DWORD TypeMask, BYTE Condition) {
    return ::VerSetConditionMask(ConditionMask, TypeMask, Condition);
}

// FALSE has two meanings: with ERROR_OLD_WIN_VERSION as last error the system does not meet the
// conditions, otherwise the call itself failed.
BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW lpVersionInformation, DWORD dwTypeMask,
                        DWORDLONG dwlConditionMask) {
    if (lpVersionInformation == nullptr)
        return ::VerifyVersionInfoW(nullptr, dwTypeMask, dwlConditionMask);
    // Field by field into the system's structure; Windows only reads it.
    ::OSVERSIONINFOEXW info{};
    const OSVERSIONINFOEXW& ours = *lpVersionInformation;
    // Passed on unchanged because Windows checks it; native.h asserts that both structures have
    // the same size.
    info.dwOSVersionInfoSize = ours.dwOSVersionInfoSize;
    info.dwMajorVersion = ours.dwMajorVersion;
    info.dwMinorVersion = ours.dwMinorVersion;
    info.dwBuildNumber = ours.dwBuildNumber;
    info.dwPlatformId = ours.dwPlatformId;
    // Guards the copy below, which takes its length from the destination alone.
    static_assert(sizeof info.szCSDVersion == sizeof ours.szCSDVersion);
    std::memcpy(info.szCSDVersion, ours.szCSDVersion, sizeof info.szCSDVersion);
    info.wServicePackMajor = ours.wServicePackMajor;
    info.wServicePackMinor = ours.wServicePackMinor;
    info.wSuiteMask = ours.wSuiteMask;
    info.wProductType = ours.wProductType;
    info.wReserved = ours.wReserved;
    return ::VerifyVersionInfoW(&info, dwTypeMask, dwlConditionMask);
}

} // namespace win

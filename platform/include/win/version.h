/*
 * Describes a minimum or exact Windows version as a filled structure, a type mask naming the
 * fields to compare, and a 64-bit mask holding the comparison for each of those fields.
 */
#pragma once
// Version tests: VerifyVersionInfoW with condition masks built by VerSetConditionMask.
#include "win/types.h"

namespace win {

struct OSVERSIONINFOEXW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
};
using LPOSVERSIONINFOEXW = OSVERSIONINFOEXW*;
// Five DWORDs take 20 bytes, the text 256, three WORDs 6 and two BYTEs 2, which makes 284 without
// padding.
static_assert(sizeof(OSVERSIONINFOEXW) == 284);

constexpr DWORD VER_MINORVERSION = 0x0000001u;
constexpr DWORD VER_MAJORVERSION = 0x0000002u;
constexpr DWORD VER_BUILDNUMBER = 0x0000004u;
constexpr DWORD VER_PLATFORMID = 0x0000008u;
constexpr DWORD VER_SERVICEPACKMINOR = 0x0000010u;
constexpr DWORD VER_SERVICEPACKMAJOR = 0x0000020u;
constexpr DWORD VER_SUITENAME = 0x0000040u;
constexpr DWORD VER_PRODUCT_TYPE = 0x0000080u;

constexpr BYTE VER_EQUAL = 1;
constexpr BYTE VER_GREATER = 2;
constexpr BYTE VER_GREATER_EQUAL = 3;
constexpr BYTE VER_LESS = 4;
constexpr BYTE VER_LESS_EQUAL = 5;
constexpr BYTE VER_AND = 6;
constexpr BYTE VER_OR = 7;

constexpr BYTE VER_NT_WORKSTATION = 1;
constexpr BYTE VER_NT_DOMAIN_CONTROLLER = 2;
constexpr BYTE VER_NT_SERVER = 3;

constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

// A test that does not hold fails with this error.
constexpr DWORD ERROR_OLD_WIN_VERSION = 1150;

// Returns the mask it was given with one more condition added, so calls are chained, starting from
// 0 and passing each result on to the next.
ULONGLONG VerSetConditionMask(ULONGLONG ConditionMask, DWORD TypeMask, BYTE Condition);
BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW lpVersionInformation, DWORD dwTypeMask,
                        DWORDLONG dwlConditionMask);

} // namespace win

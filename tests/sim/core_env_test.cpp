// The environment as the tool detects it: the WinPE registry key, version tests
// per release, and library loading with the safe search order only.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sim/machine/sim.h"
#include "win/win.h"

namespace {

using namespace win;

// The release tests the tool makes: version-or-greater on major, minor and
// service pack, then workstation or not.
bool at_least(DWORD major, DWORD minor) {
    // The zeroed structure asks for service pack 0 or greater, so the service pack does not decide
    // the result. 284 is the Windows size of the structure: 20 bytes of DWORDs, 256 of UTF-16 text
    // and 8 of trailing members.
    OSVERSIONINFOEXW v{};
    v.dwOSVersionInfoSize = 284;
    v.dwMajorVersion = major;
    v.dwMinorVersion = minor;
    ULONGLONG mask = 0;
    // Each call adds one member's condition to the mask passed in, so the result has to be carried
    // from call to call.
    mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    SetLastError(0);
    BOOL ok =
        VerifyVersionInfoW(&v, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask);
    // A false answer must mean that the system is older. A malformed call would also return false,
    // but with another error, and would otherwise pass for an old release.
    if (!ok) {
        EXPECT_EQ(GetLastError(), ERROR_OLD_WIN_VERSION);
    }
    return ok;
}

// Compares the product type alone, for equality, so a server gives false whatever its version.
bool workstation() {
    OSVERSIONINFOEXW v{};
    v.dwOSVersionInfoSize = 284;
    v.wProductType = VER_NT_WORKSTATION;
    return VerifyVersionInfoW(&v, VER_PRODUCT_TYPE,
                              VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL));
}

// Tells whether the WinPE key exists and closes it again if so. Absence must be reported as
// ERROR_FILE_NOT_FOUND; another error still returns false but fails the calling test.
bool winpe_key() {
    HKEY k = nullptr;
    // Registry functions return their error instead of leaving it in the last error, so r is what
    // gets checked.
    LSTATUS r =
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\WinPE",
                      0, KEY_READ, &k);
    if (r == static_cast<LSTATUS>(ERROR_SUCCESS)) {
        EXPECT_EQ(RegCloseKey(k), static_cast<LSTATUS>(ERROR_SUCCESS));
        return true;
    }
    EXPECT_EQ(r, static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
    return false;
}

// Runs the helpers above against one machine after another. They take no machine argument and ask
// whichever one was loaded last.
TEST(CoreEnvironment, ReleasesAnswerTheVersionTestsAsWindowsDoes) {
    // The columns are the expected answers to 10.0, 6.3, 6.2 and 6.1 or greater, then workstation
    // and WinPE. Release 8.1 is version 6.3, so it fails the first and passes the other three;
    // Vista is 6.0 and fails all four. The row without a release expects the answers of Windows
    // 10.
    struct Case {
        const char* machine;
        bool v10, v63, v62, v61, ws, pe;
    } cases[] = {
        {R"({"release": "Vista"})", false, false, false, false, true, false},
        {R"({"release": "7"})", false, false, false, true, true, false},
        {R"({"release": "8"})", false, false, true, true, true, false},
        {R"({"release": "8.1"})", false, true, true, true, true, false},
        {R"({})", true, true, true, true, true, false},
        {R"({"release": "11"})", true, true, true, true, true, false},
        {R"({"release": "Server 2008 R2"})", false, false, false, true, false, false},
        {R"({"release": "Server 2012"})", false, false, true, true, false, false},
        {R"({"release": "Server 2012 R2"})", false, true, true, true, false, false},
        {R"({"release": "Server 2016"})", true, true, true, true, false, false},
        {R"({"release": "Server 2019"})", true, true, true, true, false, false},
        {R"({"release": "10", "winpe": true})", true, true, true, true, true, true},
        {R"({"release": "7", "winpe": true})", false, false, false, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.machine);
        kvsim::load_machine_text(c.machine);
        EXPECT_EQ(at_least(10, 0), c.v10);
        EXPECT_EQ(at_least(6, 3), c.v63);
        EXPECT_EQ(at_least(6, 2), c.v62);
        EXPECT_EQ(at_least(6, 1), c.v61);
        EXPECT_EQ(workstation(), c.ws);
        EXPECT_EQ(winpe_key(), c.pe);
    }
}

// Checks how the members combine into one version, how the condition mask is laid out, and which
// calls are refused as malformed.
TEST(CoreEnvironment, VersionTestDetails) {
    kvsim::load_machine_text(R"({"release": "7"})");
    // Service pack counts below minor: 6.1 SP1 holds for 6.1 SP1, not SP2.
    OSVERSIONINFOEXW v{};
    v.dwOSVersionInfoSize = 284;
    v.dwMajorVersion = 6;
    v.dwMinorVersion = 1;
    v.wServicePackMajor = 1;
    DWORD mask = VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR;
    ULONGLONG cond = VerSetConditionMask(
        VerSetConditionMask(VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL),
                            VER_MINORVERSION, VER_GREATER_EQUAL),
        VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    EXPECT_TRUE(VerifyVersionInfoW(&v, mask, cond));
    // Major and minor are equal to the system's, so the service pack decides, and 2 is more than
    // this machine has.
    v.wServicePackMajor = 2;
    EXPECT_FALSE(VerifyVersionInfoW(&v, mask, cond));
    // A lower major wins over a higher minor.
    v.dwMajorVersion = 5;
    // Asks for 5.9 SP2 on a 6.1 system. The major number settles it, as 6 is greater than 5, so
    // the higher minor and service pack no longer count.
    v.dwMinorVersion = 9;
    EXPECT_TRUE(VerifyVersionInfoW(&v, mask, cond));

    // The condition mask holds three bits per member at the member's bit index.
    EXPECT_EQ(VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL), ULONGLONG{3} << 3);
    // VER_PRODUCT_TYPE is 0x80, bit index 7, so its condition starts at bit 7 * 3 = 21.
    // VER_SERVICEPACKMAJOR is 0x20, bit index 5, which gives 15 on the next line.
    EXPECT_EQ(VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL), ULONGLONG{1} << 21);
    EXPECT_EQ(VerSetConditionMask(0, VER_SERVICEPACKMAJOR, VER_LESS), ULONGLONG{4} << 15);

    struct Bad {
        // In order: no size, the size of the ANSI structure (156) instead of the wide one, no
        // member to test, and members without a condition.
        DWORD size, mask;
        ULONGLONG cond;
    } bad[] = {{0, mask, cond}, {156, mask, cond}, {284, 0, cond}, {284, mask, 0}};
    // v still holds the 5.9 SP2 that passed above, so a refusal here comes from the size or the
    // masks and not from the version.
    for (const Bad& b : bad) {
        v.dwOSVersionInfoSize = b.size;
        SetLastError(0);
        EXPECT_FALSE(VerifyVersionInfoW(&v, b.mask, b.cond));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

// Walks the values of the WinPE key. The lower-case path also shows that key names are matched
// without regard to case.
TEST(CoreEnvironment, RegistryValuesAreListedWithWindowsBufferRules) {
    kvsim::load_machine_text(R"({"release": "10", "winpe": true})");
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                            "software\\microsoft\\windows nt\\currentversion\\winpe", 0, KEY_READ,
                            &k),
              static_cast<LSTATUS>(ERROR_SUCCESS));
    char name[16];
    BYTE data[16];
    // Both lengths go in as the room available and come back as the length used, so they are set
    // again before the calls that depend on them.
    DWORD name_len = sizeof name, data_len = sizeof data, type = 0;
    ASSERT_EQ(RegEnumValueA(k, 0, name, &name_len, nullptr, &type, data, &data_len),
              static_cast<LSTATUS>(ERROR_SUCCESS));
    EXPECT_STREQ(name, "Version");
    // The name length leaves out the NUL (7 for Version), while the data length of a REG_SZ
    // includes it: 4 characters and the NUL make 5.
    EXPECT_EQ(name_len, 7u);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(data_len, 5u);
    EXPECT_STREQ(reinterpret_cast<char*>(data), "10.0");
    // A name buffer without room for the NUL, a data buffer too small, the end.
    name_len = 7;
    // Room for 7 characters is one short, since the name needs 8 with its NUL.
    data_len = sizeof data;
    EXPECT_EQ(RegEnumValueA(k, 0, name, &name_len, nullptr, &type, data, &data_len),
              static_cast<LSTATUS>(ERROR_MORE_DATA));
    name_len = sizeof name;
    data_len = 2;
    EXPECT_EQ(RegEnumValueA(k, 0, name, &name_len, nullptr, &type, data, &data_len),
              static_cast<LSTATUS>(ERROR_MORE_DATA));
    // Even when the data does not fit, its full size is reported, so a caller can enlarge the
    // buffer and ask again.
    EXPECT_EQ(data_len, 5u);
    name_len = sizeof name;
    data_len = sizeof data;
    // The key has a single value at index 0, so index 1 is already the end of the list.
    EXPECT_EQ(RegEnumValueA(k, 1, name, &name_len, nullptr, &type, data, &data_len),
              static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS));
    EXPECT_EQ(RegCloseKey(k), static_cast<LSTATUS>(ERROR_SUCCESS));
    // RegCloseKey takes k by value, so the variable still holds the closed handle. Closing it
    // twice or listing through it must be refused.
    EXPECT_EQ(RegCloseKey(k), static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(RegEnumValueA(k, 0, name, &name_len, nullptr, &type, data, &data_len),
              static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &k),
              static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 1, KEY_READ, &k),
              static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
}

// Loading must fail in each of these cases, and the error tells why: a permitted search that found
// nothing, or a request refused for its flags or its path.
TEST(CoreEnvironment, LibrariesLoadOnlyThroughTheSafeSearchOrder) {
    kvsim::load_machine_text("{}");
    struct Case {
        const char* name;
        DWORD flags;
        DWORD error;
    } cases[] = {
        {"adaptec_wrapper", LOAD_LIBRARY_SEARCH_SAFE, ERROR_MOD_NOT_FOUND},
        {"megaraid_wrapper.dll", LOAD_LIBRARY_SEARCH_SYSTEM32, ERROR_MOD_NOT_FOUND},
        {"C:\\Program Files\\Vendor\\megaraid_wrapper.dll", LOAD_LIBRARY_SEARCH_APPLICATION_DIR,
         ERROR_MOD_NOT_FOUND},
        // Orders that would reach the current directory are refused.
        {"adaptec_wrapper", 0, ERROR_INVALID_PARAMETER},
        {"adaptec_wrapper", 0x00000008 /* LOAD_WITH_ALTERED_SEARCH_PATH */,
         ERROR_INVALID_PARAMETER},
        {".\\adaptec_wrapper.dll", LOAD_LIBRARY_SEARCH_SAFE, ERROR_INVALID_PARAMETER},
        {"lib/adaptec_wrapper.dll", LOAD_LIBRARY_SEARCH_SAFE, ERROR_INVALID_PARAMETER},
        {"", LOAD_LIBRARY_SEARCH_SAFE, ERROR_INVALID_PARAMETER},
    };
    // The last error is cleared before each load so that one left by the previous case cannot
    // satisfy the check.
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(LoadLibraryExA(c.name, nullptr, c.flags), nullptr) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name << " flags " << c.flags;
    }
    EXPECT_EQ(GetProcAddress(nullptr, "CreateAdapter"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_FALSE(FreeLibrary(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Covers opening below an already open key, and calls whose arguments are refused.
TEST(CoreEnvironment, RegistryRefusals) {
    kvsim::load_machine_text("{}");
    HKEY cv = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                            0, KEY_READ, &cv),
              static_cast<LSTATUS>(ERROR_SUCCESS));
    HKEY sub = nullptr;
    // A subkey below an open key: WinPE is absent on this machine.
    EXPECT_EQ(RegOpenKeyExA(cv, "WinPE", 0, KEY_READ, &sub),
              static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(RegOpenKeyExA(cv, "", 0, KEY_READ, &sub), static_cast<LSTATUS>(ERROR_SUCCESS));
    // This handle is closed on its own; cv stays open and is used again below.
    RegCloseKey(sub);
    // The same absent name as above, but the missing result pointer is reported instead of
    // ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(RegOpenKeyExA(cv, "WinPE", 0, KEY_READ, nullptr),
              static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
    char name[8];
    DWORD name_len = sizeof name, reserved = 0;
    // The reserved argument must be a null pointer. Pointing to a zero is not enough.
    EXPECT_EQ(RegEnumValueA(cv, 0, name, &name_len, &reserved, nullptr, nullptr, nullptr),
              static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
    RegCloseKey(cv);
    // Once cv is closed it can no longer serve as a parent, and that is reported before the subkey
    // is looked for.
    EXPECT_EQ(RegOpenKeyExA(cv, "WinPE", 0, KEY_READ, &sub),
              static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
}

// Tests single members. The mask of each call names one member, so values left in v by earlier
// steps, such as the build number 17764, do not affect later ones.
TEST(CoreEnvironment, VersionTestsOfOtherMembers) {
    kvsim::load_machine_text(R"({"release": "Server 2019"})");
    OSVERSIONINFOEXW v{};
    v.dwOSVersionInfoSize = 284;
    v.dwBuildNumber = 17763;
    EXPECT_TRUE(VerifyVersionInfoW(&v, VER_BUILDNUMBER,
                                   VerSetConditionMask(0, VER_BUILDNUMBER, VER_EQUAL)));
    // One more than the build that was just found equal, so greater-or-equal must fail.
    v.dwBuildNumber = 17764;
    EXPECT_FALSE(VerifyVersionInfoW(&v, VER_BUILDNUMBER,
                                    VerSetConditionMask(0, VER_BUILDNUMBER, VER_GREATER_EQUAL)));
    v.dwPlatformId = VER_PLATFORM_WIN32_NT;
    EXPECT_TRUE(
        VerifyVersionInfoW(&v, VER_PLATFORMID, VerSetConditionMask(0, VER_PLATFORMID, VER_EQUAL)));
    v.wProductType = VER_NT_SERVER;
    EXPECT_TRUE(VerifyVersionInfoW(&v, VER_PRODUCT_TYPE,
                                   VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL)));
    // For the suite mask, VER_AND requires all the named bits to be present, whereas VER_OR below
    // is content with one. With a single absent bit even VER_OR fails.
    v.wSuiteMask = 0x0100;
    EXPECT_TRUE(
        VerifyVersionInfoW(&v, VER_SUITENAME, VerSetConditionMask(0, VER_SUITENAME, VER_AND)));
    v.wSuiteMask = 0x0080; // datacenter
    EXPECT_FALSE(
        VerifyVersionInfoW(&v, VER_SUITENAME, VerSetConditionMask(0, VER_SUITENAME, VER_OR)));
    // One member per call: the first of Windows' order that the mask names.
    EXPECT_EQ(VerSetConditionMask(0, VER_MAJORVERSION | VER_PRODUCT_TYPE, VER_EQUAL),
              ULONGLONG{1} << 21);
    // A condition of 0 adds nothing, so the mask passed in comes back unchanged.
    EXPECT_EQ(VerSetConditionMask(5, VER_MAJORVERSION, 0), 5u);
}

} // namespace

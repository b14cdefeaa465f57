// Registry reads and version tests of the Windows backend against the real API.
#include "win/win.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Exercises registry enumeration, key opening and version comparison through the win:: calls, with
// the system's own answers as the yardstick. One registry test walks the values under this key
// until the list ends, and the other opens a path that does not exist. The version tests build a
// request with version_with, turn one condition into a mask and hand both to VerifyVersionInfoW.
// The tests pass no state to each other.
constexpr const char* current_version = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

TEST(Registry, ValuesComeBackWithTheirNamesTypesAndLengths) {
    win::HKEY key = nullptr;
    ASSERT_EQ(win::RegOpenKeyExA(win::HKEY_LOCAL_MACHINE, current_version, 0, win::KEY_READ, &key),
              static_cast<win::LSTATUS>(win::ERROR_SUCCESS));
    ASSERT_NE(key, nullptr);
    bool found = false;
    win::DWORD index = 0;
    // The step sits in the loop header, so values skipped by continue are counted too. At the end
    // of the list index equals the number of values seen, which the failure message prints.
    for (;; ++index) {
        char name[256];
        // In and out: the call reads the room and overwrites it with the length used. Both lengths
        // must be set afresh on each pass, or a short value would shrink the room for the next
        // one.
        win::DWORD name_length = sizeof name;
        // Starts at a value other than REG_SZ, so the type check below cannot pass unless the call
        // wrote it.
        win::DWORD type = 0xFFFFFFFFu;
        win::BYTE data[1024];
        win::DWORD data_length = sizeof data;
        win::LSTATUS status =
            win::RegEnumValueA(key, index, name, &name_length, nullptr, &type, data, &data_length);
        if (status == static_cast<win::LSTATUS>(win::ERROR_NO_MORE_ITEMS))
            break;
        if (status == static_cast<win::LSTATUS>(win::ERROR_MORE_DATA))
            continue; // a value longer than our buffer: not the one we look for
        ASSERT_EQ(status, static_cast<win::LSTATUS>(win::ERROR_SUCCESS));
        // The name length leaves out the terminating NUL: "CurrentVersion" gives 14.
        EXPECT_EQ(name_length, std::strlen(name));
        if (std::string(name) != "CurrentVersion")
            continue;
        found = true;
        EXPECT_EQ(type, win::REG_SZ);
        // The data length counts the terminating NUL of the text.
        EXPECT_EQ(data_length, std::strlen(reinterpret_cast<char*>(data)) + 1);
        // A length of 1 would be an empty text, the NUL alone.
        EXPECT_GT(data_length, 1u);
    }
    EXPECT_TRUE(found) << index << " values, no CurrentVersion";

    // A name buffer too small: ERROR_MORE_DATA.
    char tiny[1];
    // The room includes the terminator, so one byte leaves none for a character. With the data
    // pointers null, only the name can cause the error.
    win::DWORD tiny_length = sizeof tiny;
    EXPECT_EQ(win::RegEnumValueA(key, 0, tiny, &tiny_length, nullptr, nullptr, nullptr, nullptr),
              static_cast<win::LSTATUS>(win::ERROR_MORE_DATA));
    EXPECT_EQ(win::RegCloseKey(key), static_cast<win::LSTATUS>(win::ERROR_SUCCESS));
}

TEST(Registry, AMissingKeyIsNotFoundAndLeavesNoHandle) {
    // Not null at the start, so the null check at the end proves that the failed open cleared it.
    win::HKEY key = reinterpret_cast<win::HKEY>(1);
    EXPECT_EQ(win::RegOpenKeyExA(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\kvwin32 no such key", 0,
                                 win::KEY_READ, &key),
              static_cast<win::LSTATUS>(win::ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(key, nullptr);
}

win::OSVERSIONINFOEXW version_with(win::DWORD major) {
    win::OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    info.dwMajorVersion = major;
    info.wProductType = win::VER_NT_WORKSTATION;
    return info;
}

TEST(Version, ConditionsHoldOrFailWithTheOldVersionError) {
    // The running system stands on the left of the comparison: 100 with VER_GREATER_EQUAL asks
    // whether it is at least version 100 and fails, while VER_LESS with 100 holds. The rows are
    // right for system major versions 5 to 99.
    const struct {
        win::DWORD major;
        win::BYTE condition;
        bool holds;
    } cases[] = {
        {5, win::VER_GREATER_EQUAL, true},
        {100, win::VER_GREATER_EQUAL, false},
        {100, win::VER_LESS, true},
        {1, win::VER_LESS_EQUAL, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + " " + std::to_string(c.condition));
        win::OSVERSIONINFOEXW info = version_with(c.major);
        win::ULONGLONG mask = win::VerSetConditionMask(0, win::VER_MAJORVERSION, c.condition);
        // Cleared so that an error left by an earlier case cannot satisfy the check below.
        win::SetLastError(0);
        win::BOOL result = win::VerifyVersionInfoW(&info, win::VER_MAJORVERSION, mask);
        EXPECT_EQ(result != win::FALSE, c.holds);
        if (!c.holds) {
            EXPECT_EQ(win::GetLastError(), win::ERROR_OLD_WIN_VERSION);
        }
    }
}

TEST(Version, TheByteFieldsAtTheEndReachWindows) {
    // Wine reports a workstation: equal to VER_NT_WORKSTATION, not to VER_NT_SERVER.
    for (win::BYTE product : {win::VER_NT_WORKSTATION, win::VER_NT_SERVER}) {
        // The major version 0 is not compared, because the mask names the product type only.
        win::OSVERSIONINFOEXW info = version_with(0);
        info.wProductType = product;
        win::ULONGLONG mask = win::VerSetConditionMask(0, win::VER_PRODUCT_TYPE, win::VER_EQUAL);
        EXPECT_EQ(win::VerifyVersionInfoW(&info, win::VER_PRODUCT_TYPE, mask) != win::FALSE,
                  product == win::VER_NT_WORKSTATION);
    }
}

} // namespace

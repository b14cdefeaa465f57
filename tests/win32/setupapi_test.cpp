// Device installation services and the configuration manager of the Windows backend
// against the real API. Which devices Wine has is Wine's business; what is held here
// is that what the surface hands in and gets back agrees with itself: the instance a
// set lists is the one its id opens, a property stored on it reads back, its parent
// has an id of its own.
#include "win/win.h"

#include <gtest/gtest.h>

#include <string>

#include "native_helpers.h"

namespace {

std::string narrow(const win::BYTE* utf16, win::DWORD bytes) {
    std::string out;
    for (win::DWORD i = 0; i + 1 < bytes; i += 2) {
        char16_t c = static_cast<char16_t>(utf16[i] | (utf16[i + 1] << 8));
        if (c == 0)
            break;
        out += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return out;
}

class DeviceSet : public ::testing::Test {
  protected:
    void SetUp() override {
        set = win::SetupDiGetClassDevsA(nullptr, nullptr, nullptr,
                                        win::DIGCF_ALLCLASSES | win::DIGCF_PRESENT);
        ASSERT_NE(set, win::INVALID_HANDLE_VALUE) << "error " << win::GetLastError();
    }
    void TearDown() override {
        if (set != win::INVALID_HANDLE_VALUE) {
            EXPECT_NE(win::SetupDiDestroyDeviceInfoList(set), win::FALSE);
        }
    }
    win::HDEVINFO set = win::INVALID_HANDLE_VALUE;
};

TEST_F(DeviceSet, EachListedInstanceOpensByItsIdAndNamesItself) {
    win::DWORD count = 0;
    for (;; ++count) {
        win::SP_DEVINFO_DATA info{};
        info.cbSize = sizeof info;
        if (win::SetupDiEnumDeviceInfo(set, count, &info) == win::FALSE) {
            EXPECT_EQ(win::GetLastError(), win::ERROR_NO_MORE_ITEMS);
            break;
        }
        SCOPED_TRACE(count);
        EXPECT_EQ(info.cbSize, 28u);

        char id[win::MAX_DEVICE_ID_LEN + 1] = {};
        ASSERT_EQ(win::CM_Get_Device_IDA(info.DevInst, id, sizeof id, 0), win::CR_SUCCESS);
        ASSERT_NE(id[0], '\0');

        // A property stored on the device reads back through the surface: key, type,
        // the bytes and the size Windows needs (Wine keeps no built-in properties such
        // as the instance id, so the test stores one of its own).
        const win::DEVPROPKEY key = {
            {0x6B7A3D10, 0x5E21, 0x4C3B, {0x9A, 0x61, 0x2F, 0x0D, 0x4E, 0x77, 0x18, 0xC5}}, 2};
        std::u16string text = u"kvwin32 ";
        for (const char* c = id; *c != '\0'; ++c)
            text += static_cast<char16_t>(static_cast<unsigned char>(*c));
        ASSERT_TRUE(kvwin32_test::set_string_property(set, info, key, text))
            << id << ": error " << win::GetLastError();
        win::BYTE property[2 * (win::MAX_DEVICE_ID_LEN + 16)] = {};
        win::DEVPROPTYPE type = 0;
        win::DWORD required = 0;
        ASSERT_NE(win::SetupDiGetDevicePropertyW(set, &info, &key, &type, property, sizeof property,
                                                 &required, 0),
                  win::FALSE)
            << id << ": error " << win::GetLastError();
        EXPECT_EQ(type, win::DEVPROP_TYPE_STRING);
        EXPECT_EQ(required, 2 * (text.size() + 1));
        EXPECT_EQ(narrow(property, required), "kvwin32 " + std::string(id));

        // Asked with no room, it says how much it needs.
        win::DWORD needed = 0;
        EXPECT_EQ(win::SetupDiGetDevicePropertyW(set, &info, &key, &type, nullptr, 0, &needed, 0),
                  win::FALSE);
        EXPECT_EQ(win::GetLastError(), win::ERROR_INSUFFICIENT_BUFFER);
        EXPECT_EQ(needed, required);

        // Another pid of the same key was never stored.
        win::DEVPROPKEY other = key;
        other.pid = 3;
        EXPECT_EQ(win::SetupDiGetDevicePropertyW(set, &info, &other, &type, property,
                                                 sizeof property, &required, 0),
                  win::FALSE);
        EXPECT_EQ(win::GetLastError(), win::ERROR_NOT_FOUND);

        // Opened again by its id in a set of its own: the same instance, the class too.
        win::HDEVINFO own = win::SetupDiGetClassDevsA(nullptr, nullptr, nullptr,
                                                      win::DIGCF_ALLCLASSES | win::DIGCF_PRESENT);
        ASSERT_NE(own, win::INVALID_HANDLE_VALUE);
        win::SP_DEVINFO_DATA opened{};
        opened.cbSize = sizeof opened;
        EXPECT_NE(win::SetupDiOpenDeviceInfoA(own, id, nullptr, 0, &opened), win::FALSE)
            << id << ": error " << win::GetLastError();
        // (Wine numbers instances per set, Windows per device: the id tells.)
        char opened_id[win::MAX_DEVICE_ID_LEN + 1] = {};
        EXPECT_EQ(win::CM_Get_Device_IDA(opened.DevInst, opened_id, sizeof opened_id, 0),
                  win::CR_SUCCESS);
        EXPECT_EQ(std::string(opened_id), id);
        EXPECT_TRUE(opened.ClassGuid == info.ClassGuid);
        EXPECT_NE(win::SetupDiDestroyDeviceInfoList(own), win::FALSE);

        // A parent, when there is one, has an id of its own.
        win::DEVINST parent = 0;
        win::CONFIGRET parent_result = win::CM_Get_Parent(&parent, info.DevInst, 0);
        if (parent_result == win::CR_SUCCESS) {
            char parent_id[win::MAX_DEVICE_ID_LEN + 1] = {};
            EXPECT_EQ(win::CM_Get_Device_IDA(parent, parent_id, sizeof parent_id, 0),
                      win::CR_SUCCESS);
            EXPECT_NE(std::string(parent_id), id);
        } else {
            EXPECT_EQ(parent_result, win::CR_NO_SUCH_DEVNODE);
        }
    }
    EXPECT_GT(count, 0u) << "Wine lists no present device at all";
}

TEST_F(DeviceSet, AWrongRecordSizeIsRefused) {
    // Windows checks the size the caller states, which is why the surface's 32-bit
    // size must reach it unchanged.
    for (win::DWORD size : {0u, 27u, 32u}) {
        SCOPED_TRACE(size);
        win::SP_DEVINFO_DATA info{};
        info.cbSize = size;
        EXPECT_EQ(win::SetupDiEnumDeviceInfo(set, 0, &info), win::FALSE);
        EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_USER_BUFFER);
    }
}

TEST_F(DeviceSet, AnUnknownIdIsNotOpened) {
    win::SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    EXPECT_EQ(
        win::SetupDiOpenDeviceInfoA(set, "ROOT\\KVWIN32_NO_SUCH_DEVICE\\0000", nullptr, 0, &info),
        win::FALSE);
    EXPECT_EQ(win::GetLastError(), win::ERROR_NO_SUCH_DEVINST);
}

TEST_F(DeviceSet, InterfacesOfAClassWithNoneEndTheList) {
    // Wine has no disks of ours; whatever it lists, the end of the list is reported
    // with ERROR_NO_MORE_ITEMS.
    win::HDEVINFO disks =
        win::SetupDiGetClassDevsA(&win::GUID_DEVINTERFACE_DISK, nullptr, nullptr,
                                  win::DIGCF_PRESENT | win::DIGCF_DEVICEINTERFACE);
    ASSERT_NE(disks, win::INVALID_HANDLE_VALUE);
    win::DWORD index = 0;
    for (;; ++index) {
        win::SP_DEVICE_INTERFACE_DATA itf{};
        itf.cbSize = sizeof itf;
        if (win::SetupDiEnumDeviceInterfaces(disks, nullptr, &win::GUID_DEVINTERFACE_DISK, index,
                                             &itf) == win::FALSE) {
            EXPECT_EQ(win::GetLastError(), win::ERROR_NO_MORE_ITEMS);
            break;
        }
        EXPECT_TRUE(itf.InterfaceClassGuid == win::GUID_DEVINTERFACE_DISK);
        // The detail's size first, then the path into a buffer of that size.
        win::DWORD required = 0;
        EXPECT_EQ(
            win::SetupDiGetDeviceInterfaceDetailA(disks, &itf, nullptr, 0, &required, nullptr),
            win::FALSE);
        EXPECT_EQ(win::GetLastError(), win::ERROR_INSUFFICIENT_BUFFER);
        ASSERT_GT(required, 5u);
        std::string buffer(required, '\0');
        auto* detail = reinterpret_cast<win::SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
        detail->cbSize = sizeof(win::SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        win::SP_DEVINFO_DATA info{};
        info.cbSize = sizeof info;
        EXPECT_NE(
            win::SetupDiGetDeviceInterfaceDetailA(disks, &itf, detail, required, nullptr, &info),
            win::FALSE);
        EXPECT_EQ(detail->DevicePath[0], '\\');
        EXPECT_TRUE(info.ClassGuid == win::GUID_DEVCLASS_DISKDRIVE);
    }
    EXPECT_NE(win::SetupDiDestroyDeviceInfoList(disks), win::FALSE);
}

} // namespace

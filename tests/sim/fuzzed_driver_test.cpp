// The fuzzed driver answers as its input says, request by request, and as the driver
// it wraps once the input is used up; machines loaded without an input are not touched.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/drivers/fuzzed_driver.h"
#include "sim/machine/sim.h"
#include "win/win.h"

namespace {

constexpr const char* kMachine =
    R"({"controllers": [{"kind": "inbox_nvme", "disks": [{"drive": {"kind": "nvme", "id": "d0"},
        "disk_number": 3}]}]})";

class FuzzedDriver : public ::testing::Test {
  protected:
    void TearDown() override {
        if (handle != win::INVALID_HANDLE_VALUE)
            win::CloseHandle(handle);
        kvsim::set_fuzzed_replies(nullptr, 0);
        kvsim::load_machine_text("{}");
    }
    void load_with(const std::vector<uint8_t>& input) {
        replies = input;
        kvsim::set_fuzzed_replies(replies.data(), replies.size());
        kvsim::load_machine_text(kMachine);
    }
    win::HANDLE open_disk() {
        handle = win::CreateFileA("\\\\.\\PhysicalDrive3", win::GENERIC_READ,
                                  win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr,
                                  win::OPEN_EXISTING, 0, nullptr);
        return handle;
    }
    // IOCTL_STORAGE_GET_DEVICE_NUMBER into 12 bytes: DeviceType, DeviceNumber, PartitionNumber.
    bool device_number(uint8_t (&out)[12], win::DWORD* returned) {
        std::memset(out, 0xEE, sizeof out);
        return win::DeviceIoControl(handle, win::IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, out,
                                    sizeof out, returned, nullptr) != win::FALSE;
    }
    static uint32_t u32(const uint8_t* p) {
        return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
    }

    std::vector<uint8_t> replies;
    win::HANDLE handle = win::INVALID_HANDLE_VALUE;
};

TEST_F(FuzzedDriver, EachRequestIsAnsweredAsTheInputSays) {
    load_with({
        0x00,                                          // the open goes through
        0x02, 0x05, 0x00, 'V',  'W',  'X',  'Y',  'Z', // made up: 5 bytes
        0x01, 0x78, 0x56, 0x34, 0x12,                  // a returned count of 12345678h
        0x01,                                          // success
        0x03, 0x01, // the driver's answer, failed with ERROR_NOT_SUPPORTED
        0x01, 0x02, 0x04, 0x00, 0xAB, 0x05, 0x00, 0xCD, 0x00, // its answer, bytes 4 and 5 changed
        0x00, 0x01,                                           // its answer, and to one more request
        0x02, 0x01, 0x00, 'Q',  0x00, 0x01,                   // made up: 1 byte
    });
    ASSERT_NE(open_disk(), win::INVALID_HANDLE_VALUE);
    uint8_t out[12];
    win::DWORD returned = 0;
    ASSERT_TRUE(device_number(out, &returned));
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6),
              (std::vector<uint8_t>{'V', 'W', 'X', 'Y', 'Z', 0xEE}));
    EXPECT_EQ(returned, 0x12345678u);

    EXPECT_FALSE(device_number(out, &returned));
    EXPECT_EQ(win::GetLastError(), win::ERROR_NOT_SUPPORTED);

    ASSERT_TRUE(device_number(out, &returned));
    EXPECT_EQ(returned, 12u);
    EXPECT_EQ(out[4], 0xAB);
    EXPECT_EQ(out[5], 0xCD);
    EXPECT_EQ(out[6], 0);

    // Its own answer to this and the next request, then a made-up one.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(device_number(out, &returned));
        EXPECT_EQ(returned, 12u);
        EXPECT_EQ(u32(out + 4), 3u);
    }
    ASSERT_TRUE(device_number(out, &returned));
    EXPECT_EQ(returned, 1u);
    EXPECT_EQ(out[0], 'Q');

    // The input is used up: the driver's own answer, disk number 3.
    ASSERT_TRUE(device_number(out, &returned));
    EXPECT_EQ(returned, 12u);
    EXPECT_EQ(u32(out + 4), 3u);
}

TEST_F(FuzzedDriver, AnOpenFailsWhenTheInputSaysSo) {
    // Low nibble Fh fails the open, the high nibble picks the error (ERROR_ACCESS_DENIED).
    load_with({0xBF});
    EXPECT_EQ(open_disk(), win::INVALID_HANDLE_VALUE);
    EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
    // The refused open holds nothing: the next one is the driver's own.
    EXPECT_NE(open_disk(), win::INVALID_HANDLE_VALUE);
}

TEST_F(FuzzedDriver, MachinesLoadedWithoutAnInputAnswerThemselves) {
    kvsim::load_machine_text(kMachine);
    replies = {0x02, 0x05, 0x00, 'V', 'W', 'X', 'Y', 'Z', 0x00, 0x01};
    kvsim::set_fuzzed_replies(replies.data(), replies.size());
    ASSERT_NE(open_disk(), win::INVALID_HANDLE_VALUE);
    uint8_t out[12];
    win::DWORD returned = 0;
    ASSERT_TRUE(device_number(out, &returned));
    EXPECT_EQ(u32(out + 4), 3u);
}

} // namespace

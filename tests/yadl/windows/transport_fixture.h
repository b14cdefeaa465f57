#pragma once
// A simulated machine with records opened on its paths. A test either talks to the
// simulated drivers and drives as the machine file describes them, or puts a
// scripted driver in place of a controller's driver to see the exact request bytes
// and to answer with hand-made (or malformed) replies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "sim/machine/sim.h"
#include "support/log_lines.h"
#include "wire.h"
#include "yadl/yadl_cmd.h"
#include "yadl/yadl_environment.h"

namespace wire {

inline std::vector<std::string>& captured_log() {
    static std::vector<std::string> lines;
    return lines;
}
inline void capture_sink(const char* line) {
    captured_log().emplace_back(line);
}

class TransportTest : public testing::Test {
  protected:
    void SetUp() override {
        log_reset_for_tests();
        captured_log().clear();
        log_add_sink(capture_sink);
        // Every field line and dump runs, so malformed replies pass through them too.
        log_level = LOG_DEBUG;
    }

    void TearDown() override {
        for (yadl_dev* d : opened_)
            close(*d);
        opened_.clear();
        log_reset_for_tests();
        yadl_environment_reset_for_tests();
    }

    void load(const std::string& machine) {
        kvsim::load_machine_text(machine);
        yadl_environment_reset_for_tests();
    }

    // A disk record as discovery leaves it: open on its path, driver recognised.
    void open_disk(yadl_dev& dev, uint32_t disk_number, uint32_t driver) {
        std::memset(&dev, 0, sizeof dev);
        std::snprintf(dev.handle_path, sizeof dev.handle_path, "\\\\.\\PhysicalDrive%u",
                      disk_number);
        std::snprintf(dev.name, sizeof dev.name, "disk%u", disk_number);
        dev.conn.type = CONN_DISK;
        dev.conn.driver = driver;
        dev.handle = open_path(dev.handle_path);
        dev.rst_handle = win::INVALID_HANDLE_VALUE;
        opened_.push_back(&dev);
    }

    void open_rst_port(yadl_dev& dev, uint32_t port, uint8_t path, uint8_t target, uint8_t lun) {
        std::snprintf(dev.rst_path, sizeof dev.rst_path, "\\\\.\\Scsi%u:", port);
        dev.rst_handle = open_path(dev.rst_path);
        dev.scsi_addr = yadl_scsi_address{8, static_cast<uint8_t>(port), path, target, lun};
    }

    static win::HANDLE open_path(const char* path) {
        win::HANDLE h = win::CreateFileA(path, win::GENERIC_READ | win::GENERIC_WRITE,
                                         win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr,
                                         win::OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(h, win::INVALID_HANDLE_VALUE) << path << " error " << win::GetLastError();
        return h;
    }

    static void close(yadl_dev& dev) {
        if (dev.handle != nullptr && dev.handle != win::INVALID_HANDLE_VALUE)
            win::CloseHandle(dev.handle);
        if (dev.rst_handle != nullptr && dev.rst_handle != win::INVALID_HANDLE_VALUE)
            win::CloseHandle(dev.rst_handle);
        dev.handle = dev.rst_handle = win::INVALID_HANDLE_VALUE;
    }

    // Puts a scripted driver in place of the driver of controller `index`.
    ScriptedDriver& script(size_t index = 0) {
        auto list = kvsim::controllers();
        auto d = std::make_unique<ScriptedDriver>();
        ScriptedDriver& ref = *d;
        list.at(index)->driver = std::move(d);
        return ref;
    }

    // The requests the (real) driver of controller `index` received.
    static std::vector<kvsim::Driver::Received> requests(size_t index = 0) {
        return kvsim::controllers().at(index)->driver->requests();
    }

    static bool logged(const std::string& line) {
        return test_support::has_line(captured_log(), line);
    }

    // The `count` lines logged from the first one equal to `first` on (fewer when the
    // log ends sooner, none when no line is `first`).
    static std::vector<std::string> logged_run(const std::string& first, size_t count) {
        const std::vector<std::string>& lines = captured_log();
        auto start = std::find(lines.begin(), lines.end(), first);
        const size_t n = std::min(count, static_cast<size_t>(lines.end() - start));
        return std::vector<std::string>(start, start + static_cast<std::ptrdiff_t>(n));
    }

    error_record err{};

  private:
    std::vector<yadl_dev*> opened_;
};

// A machine with one controller of `kind` and one drive of `drive_kind` behind it.
inline std::string one_disk_machine(const std::string& release, const std::string& kind,
                                    const std::string& drive_kind, bool winpe = false) {
    return std::string("{\"release\": \"") + release +
           "\", \"winpe\": " + (winpe ? "true" : "false") + ", \"controllers\": [{\"kind\": \"" +
           kind + "\", \"port\": 0, \"disks\": [{\"drive\": {\"kind\": \"" + drive_kind +
           "\", \"id\": \"d0\"}, \"disk_number\": 0}]}]}";
}

// One disk on Windows 10 whose controller's driver is scripted: a test queues the
// driver's replies and reads the requests the transport sent.
class ScriptedDiskTest : public TransportTest {
  protected:
    ScriptedDiskTest(const char* controller_kind, const char* drive_kind, uint32_t driver_value)
        : controller_kind_(controller_kind), drive_kind_(drive_kind), driver_value_(driver_value) {}

    void SetUp() override {
        TransportTest::SetUp();
        load(one_disk_machine("10", controller_kind_, drive_kind_));
        open_disk(dev, 0, driver_value_);
        driver = &script();
    }

    yadl_dev dev;
    ScriptedDriver* driver = nullptr;

  private:
    const char* controller_kind_;
    const char* drive_kind_;
    uint32_t driver_value_;
};

} // namespace wire

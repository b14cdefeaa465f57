/*
 * Describes a one-disk machine as JSON, loads it, and fills a device record by hand just far
 * enough for yadl_dev_probe to complete it.
 */
#include "support/probed_disk.h"

#include <gtest/gtest.h>

#include <cstring>

#include "sim/machine/sim.h"
#include "win/win.h"
#include "yadl/yadl_cmd.h"

namespace test_support {

std::string one_disk_machine(const std::string& controller, const std::string& drive,
                             const std::string& release) {
    // The drive goes in without quotes because it is JSON already.
    return R"({"release": ")" + release + R"(", "controllers": [{"kind": ")" + controller +
           R"(", "port": 0, "disks": [{"drive": )" + drive + R"(, "disk_number": 0}]}]})";
}

void probed_disk::load(const std::string& controller, const std::string& drive, uint32_t driver,
                       const std::string& release) {
    kvsim::load_machine_text(one_disk_machine(controller, drive, release));
    std::memset(&dev, 0, sizeof dev);
    std::strcpy(dev.name, "disk0");
    std::strcpy(dev.handle_path, "\\\\.\\PhysicalDrive0");
    dev.conn.type = CONN_DISK;
    dev.conn.driver = driver;
    // The zeroing above would leave null here, while INVALID_HANDLE_VALUE marks a handle as not
    // open.
    dev.handle = win::INVALID_HANDLE_VALUE;
    dev.rst_handle = win::INVALID_HANDLE_VALUE;
    dev.scsi_addr.PortNumber = 0xFF;
    dev.rste.disk_number = 0xFFFFFFFF;
    ASSERT_EQ(yadl_dev_probe(&err, &dev), 0) << err.message;
}

probed_disk::~probed_disk() {
    error_record e{};
    // Closed before the empty machine replaces the one the device was opened on.
    yadl_dev_close(&e, &dev);
    kvsim::load_machine_text("{}");
}

} // namespace test_support

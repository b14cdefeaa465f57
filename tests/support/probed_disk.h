#pragma once
// One disk on one controller of a simulated machine, probed as the scan probes it: the
// device record the identity reads, firmware operations and vendor commands start from.
#include <cstdint>
#include <string>

#include "common/error.h"
#include "yadl/yadl_dev.h"

namespace test_support {

// A machine of Windows `release` with one controller of `controller` kind on port 0
// and `drive` (a drive's JSON) as its disk 0.
std::string one_disk_machine(const std::string& controller, const std::string& drive,
                             const std::string& release = "10");

struct probed_disk {
    yadl_dev dev{};
    error_record err{};

    // Loads the one-disk machine and probes its disk through `driver`; a failed probe
    // fails the test.
    void load(const std::string& controller, const std::string& drive, uint32_t driver,
              const std::string& release = "10");
    // Closes the device and leaves an empty machine behind.
    ~probed_disk();
};

} // namespace test_support

// One drive, whatever open of the scan fails: another program holding a disk for itself
// makes one CreateFileA fail, and the drive must then be reached once or not at all,
// never once as a disk and again through its controller.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "scan/yextscan.h"
#include "sim/machine/sim.h"
#include "yadl/yadl_dev.h"
#include "yadl/yadl_environment.h"

namespace {

std::string machine(const std::string& kind, const std::string& drive_kind,
                    const std::string& disk_faults, const std::string& controller_faults) {
    return R"({"release": "10", "controllers": [{"kind": ")" + kind + R"(", "os_faults": {)" +
           controller_faults + R"(}, "disks": [{"drive": {"kind": ")" + drive_kind +
           R"(", "id": "d0", "serial": "KVONLYONE0000001"}, "os_faults": {)" + disk_faults +
           "}}]}]}";
}

// The serials of the records a scan keeps after its elimination rules.
std::vector<std::string> scanned_serials() {
    auto list = std::make_unique<yextscan_device_list>();
    std::memset(list.get(), 0, sizeof *list);
    EXPECT_EQ(yextscan_scan(list.get(), 1), 0);
    yextscan_eliminate_extra_device_nodes(list.get());
    std::vector<std::string> serials;
    for (uint32_t i = 0; i < list->count; ++i) {
        serials.emplace_back(list->devices[i].name);
        yadl_dev_cleanup(&list->devices[i]);
    }
    return serials;
}

TEST(OpenFaultScan, EachDriveIsReachedAtMostOnceWhateverOpenFails) {
    struct Route {
        const char* controller;
        const char* drive;
    } routes[] = {
        {"inbox_nvme", "nvme"}, {"kv_nvme", "nvme"}, {"inbox_ahci", "ata"}, {"sas_hba", "scsi"}};
    for (const Route& r : routes) {
        // Without a fault the drive is found once: the property below is not empty.
        yadl_environment_reset_for_tests();
        kvsim::load_machine_text(machine(r.controller, r.drive, "", ""));
        ASSERT_EQ(scanned_serials().size(), 1u) << r.controller;
        for (const char* node : {"disk", "controller"}) {
            for (uint32_t n = 1; n <= 12; ++n) {
                const std::string fault = R"("fail_open_nth": )" + std::to_string(n);
                const bool on_disk = std::strcmp(node, "disk") == 0;
                yadl_environment_reset_for_tests();
                kvsim::load_machine_text(
                    machine(r.controller, r.drive, on_disk ? fault : "", on_disk ? "" : fault));
                const auto found = scanned_serials();
                EXPECT_LE(found.size(), 1u) << r.controller << ", open " << n << " of the " << node
                                            << " fails: " << testing::PrintToString(found);
            }
        }
    }
    kvsim::load_machine_text("{}");
}

} // namespace

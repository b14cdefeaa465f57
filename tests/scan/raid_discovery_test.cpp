// Discovery behind RAID drivers on simulated machines: the CSMI pass (phys, RAID sets,
// RAID drives not seen on a phy), the RSTe pass (volumes from index 1, members,
// pass-through and spare disks), the controller pass, and the scan that probes and
// keeps them, each drive once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "scan/yextscan.h"
#include "sim/machine/sim.h"
#include "support/enumeration.h"
#include "support/log_capture.h"
#include "win/win.h"
#include "yadl/windows/yadl_windows_enumerate_raid.h"
#include "yadl/yadl_cmd.h"
#include "yadl/yadl_dev.h"
#include "yadl/yadl_environment.h"

namespace {

constexpr uint32_t kCsmiBit = 0x8;
constexpr uint32_t kRsteBit = 0x10;

// Intel RST on port 0: SATA disk0 on phy 0, an expander on phy 1, an NVMe Windows disk
// (disk1) on phy 2, and an NVMe RAID 1 volume (disk2, a SCSI volume disk) of two NVMe
// drives that are no disks of their own. A CSMI SAS controller on port 1: a SAS disk
// (disk3) and a SATA drive on phy 0. Intel RSTe on port 2: two volumes of one member
// each, a pass-through disk and two spare disks, one of them with disk id 0.
std::string machine(const std::string& rst_faults = "", const std::string& rste_faults = "",
                    const std::string& sas_faults = "") {
    auto f = [](const std::string& x) { return x.empty() ? "" : ", \"faults\": " + x; };
    return R"({"release": "10",
  "drives": [
    {"kind": "ata", "id": "sata0", "model": "KORVALE KS500 1TB", "serial": "KSA0000000000001", "firmware": "KS01A100"},
    {"kind": "nvme", "id": "n1", "model": "KORVALE KVN-3000 1TB", "serial": "KVN0000000000001", "firmware": "KV010000"},
    {"kind": "nvme", "id": "m0", "model": "KORVALE KVN-3000 1TB", "serial": "KVM0000000000001", "firmware": "KV010000"},
    {"kind": "nvme", "id": "m1", "model": "KORVALE KVN-3000 1TB", "serial": "KVM0000000000002", "firmware": "KV010000"},
    {"kind": "ata", "id": "sas_sata", "model": "KORVALE KS700 2TB", "serial": "KSA0000000000007", "firmware": "KS07A100"},
    {"kind": "nvme", "id": "e1", "model": "KORVALE KVN-5000", "serial": "KVE0000000000001", "firmware": "KE010000"},
    {"kind": "nvme", "id": "e2", "model": "KORVALE KVN-5000", "serial": "KVE0000000000002", "firmware": "KE010000"},
    {"kind": "nvme", "id": "e3", "model": "KORVALE KVN-5000", "serial": "KVE0000000000003", "firmware": "KE010000"},
    {"kind": "nvme", "id": "e4", "model": "KORVALE KVN-5000", "serial": "KVE0000000000004", "firmware": "KE010000"},
    {"kind": "nvme", "id": "e5", "model": "KORVALE KVN-5000", "serial": "KVE0000000000005", "firmware": "KE010000"},
    {"kind": "nvme", "id": "e6", "model": "KORVALE KVN-5000", "serial": "KVE0000000000006", "firmware": "KE010000"}
  ],
  "controllers": [
    {"kind": "intel_rst", "port": 0,
     "disks": [{"drive": "sata0", "disk_number": 0, "target": 0},
               {"drive": "n1", "disk_number": 1, "path": 3, "target": 0},
               {"drive": {"kind": "scsi", "id": "vol0", "vendor": "Intel", "model": "Raid 1 Volume", "serial": "RSTVOLUME0"}, "disk_number": 2, "path": 9, "target": 9}],
     "raid": {
       "devices": [
         {"drive": "sata0", "phy": 0, "target": 0, "sas_address": "0x5001000000000000"},
         {"expander": "fanout", "phy": 1, "sas_address": "0x500a0b0c0d0e0f01"},
         {"drive": "n1", "phy": 2, "path": 3, "target": 0, "sas_address": "0x5001030000000002"},
         {"drive": "m0", "on_phy": false, "path": 1, "target": 0, "sas_address": "0x5002010000000011"},
         {"drive": "m1", "on_phy": false, "path": 2, "target": 0, "sas_address": "0x5002020000000012"}
       ],
       "sets": [{"name": "Volume0", "raid_type": 1, "members": [3, 4]}])" +
           f(rst_faults) + R"(}},
    {"kind": "csmi_sas", "port": 1,
     "disks": [{"drive": {"kind": "scsi", "id": "sas0", "serial": "KVS0000000000001"}, "disk_number": 3}],
     "raid": {"devices": [{"drive": "sas_sata", "phy": 0, "port": 0, "sas_address": "0x4433221100000000"}])" +
           f(sas_faults) + R"(}},
    {"kind": "intel_rste", "port": 2,
     "raid": {
       "devices": [{"drive": "e1", "disk_id": 11}, {"drive": "e2", "disk_id": 12},
                   {"drive": "e3", "disk_id": 13}, {"drive": "e4", "disk_id": 14},
                   {"drive": "e5", "disk_id": 0}, {"drive": "e6", "disk_id": 16}],
       "sets": [{"name": "Vol1", "members": [0]}, {"name": "Vol2", "members": [1, 4]}],
       "passthrough": [2, 3], "spares": [4, 5])" +
           f(rste_faults) + R"(}}
  ]})";
}

using test_support::Enumeration;

class RaidDiscovery : public ::testing::Test {
  protected:
    void SetUp() override {
        kvsim::load_machine_text(machine());
        yadl_environment_reset_for_tests();
        log_level = LOG_DEBUG;
        handles_before = kvsim::open_handle_count();
    }
    void TearDown() override {
        EXPECT_EQ(kvsim::open_handle_count(), handles_before);
        kvsim::load_machine_text("{}");
    }
    size_t handles_before = 0;
    log_capture log;
};

TEST_F(RaidDiscovery, CsmiPassRecordsPhysAndRaidDrivesNotSeenOnAPhy) {
    Enumeration e(kCsmiBit);
    EXPECT_EQ(e.names(), (std::vector<std::string>{
                             "csmi0.0.0.5001000000000000",
                             "csmi0.2.2.5001030000000002",
                             "csmi0.X.X.5002010000000011",
                             "csmi0.X.X.5002020000000012",
                             "csmi1.0.0.4433221100000000",
                         }))
        << log_capture::text();
    // The expander on phy 1 has no record.
    const yadl_dev* sata = e.find("csmi0.0.0.5001000000000000");
    ASSERT_NE(sata, nullptr);
    EXPECT_EQ(sata->conn.type, CONN_CSMI);
    EXPECT_EQ(sata->scsi_addr.PortNumber, 0);
    EXPECT_EQ(sata->csmi.raid_member, 0);
    EXPECT_STREQ(sata->handle_path, "\\\\.\\Scsi0:");
    // Neither member shares the start of its address (50 02 01, 50 02 02) with a
    // record, so both are added.
    const yadl_dev* m0 = e.find("csmi0.X.X.5002010000000011");
    ASSERT_NE(m0, nullptr);
    EXPECT_EQ(m0->csmi.raid_member, 1);
    EXPECT_EQ(m0->csmi.port_id, 0x01);
    EXPECT_EQ(m0->scsi_addr.PathId, 0x01);
    EXPECT_EQ(m0->csmi.phy_id, 0);
    EXPECT_STREQ(m0->rst_path, "\\\\.\\Scsi0:");
    EXPECT_NE(m0->rst_handle, win::INVALID_HANDLE_VALUE);
    const std::string log = log_capture::text();
    EXPECT_EQ(log.find("found a matching sas addr - marking existing drive as RAID\n"),
              std::string::npos);
    EXPECT_NE(log.find("adding new device found from raid cfg\n"), std::string::npos);
    // Intel RSTe does not speak CSMI.
    EXPECT_NE(log.find("port \\\\.\\Scsi2: does not support csmi\n"), std::string::npos);
}

TEST_F(RaidDiscovery, RaidDriveMarksAPhyRecordThatSharesItsAddressStart) {
    // The NVMe disk on phy 2 (50 01 03 ..) and the SATA disk (50 01 00 ..) differ in
    // byte 2: a RAID drive 50 01 03 .. marks only the first.
    kvsim::load_machine_text(
        machine().replace(machine().find("0x5002010000000011"), 18, "0x5001030000000011"));
    Enumeration e(kCsmiBit);
    EXPECT_EQ(e.find("csmi0.2.2.5001030000000002")->csmi.raid_member, 1);
    EXPECT_EQ(e.find("csmi0.0.0.5001000000000000")->csmi.raid_member, 0);
    EXPECT_EQ(e.find("csmi0.X.X.5001030000000011"), nullptr);
    EXPECT_NE(
        log_capture::text().find("found a matching sas addr - marking existing drive as RAID\n"),
        std::string::npos);
}

TEST_F(RaidDiscovery, PortRejectingDriverInfoGetsNoRecords) {
    kvsim::load_machine_text(machine(R"({"driver_info": "fail"})"));
    Enumeration e(kCsmiBit);
    EXPECT_EQ(e.names(), (std::vector<std::string>{"csmi1.0.0.4433221100000000"}));
    EXPECT_NE(log_capture::text().find("port \\\\.\\Scsi0: does not support csmi\n"),
              std::string::npos);
}

struct GarbageCase {
    const char* name;
    const char* rst;
    const char* rste;
    std::vector<std::string> expected_in_log;
};

class RaidGarbage : public RaidDiscovery, public ::testing::WithParamInterface<GarbageCase> {};

// Counts no driver could mean stay inside the buffers (this runs under ASan as well).
TEST_P(RaidGarbage, CountsStayInsideTheBuffers) {
    kvsim::load_machine_text(machine(GetParam().rst, GetParam().rste));
    Enumeration e(kCsmiBit | kRsteBit);
    const std::string log = log_capture::text();
    for (const std::string& line : GetParam().expected_in_log)
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_NE(e.find("csmi1.0.0.4433221100000000"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, RaidGarbage,
    ::testing::Values(
        GarbageCase{"PhyCount", R"({"phy_info": "garbage"})", "", {"  nr_phy: 255\n"}},
        GarbageCase{
            "MaxDrivesPerSet", R"({"raid_info": "garbage"})", "", {"csmi raid drive detected\n"}},
        GarbageCase{"DriveCount", R"({"raid_config": "garbage"})", "", {"    nr_drives: 255\n"}},
        GarbageCase{"VolumeMembers",
                    "",
                    R"({"volume_info": "garbage"})",
                    {"nmembers: 4294967295\n", "returnBufferLen: 27648\n"}},
        GarbageCase{
            "VolumeCount",
            "",
            R"({"volumes": "garbage"})",
            {"number of raid volumes: 4294967295\n", "failed to capture raid info for raid 255\n"}},
        GarbageCase{"DiskCounts",
                    "",
                    R"({"passthrough_count": "garbage"})",
                    {"number of passthrough disks: 4294967295\n"}}),
    [](const auto& i) { return std::string(i.param.name); });

// A driver that answers the largest configuration its layout allows, 255 sets of 255
// drives on the RST port and 255 volumes of 255 members on the RSTe port, each drive
// new: one port's walk stops at the drives a scan could keep, and every handle of the
// records goes back with them (the fixture checks the open handles).
TEST_F(RaidDiscovery, AFloodOfRaidDrivesIsWalkedOnlyAsFarAsAScanKeeps) {
    log_level = LOG_DETAIL;
    kvsim::load_machine_text(machine(R"({"raid_info": "flood", "raid_config": "flood"})",
                                     R"({"volumes": "flood", "volume_info": "flood",
                                         "volume_config": "flood"})"));
    Enumeration e(kCsmiBit | kRsteBit);
    size_t flooded_csmi = 0, flooded_rste = 0;
    for (const std::string& name : e.names()) {
        flooded_csmi += name.rfind("csmi0.X.X.5f", 0) == 0;
        flooded_rste += name.rfind("rster2.", 0) == 0;
    }
    EXPECT_EQ(flooded_csmi, RAID_WALK_MAX_DRIVES);
    EXPECT_EQ(flooded_rste, RAID_WALK_MAX_DRIVES);
    const std::string log = log_capture::text();
    EXPECT_NE(log.find("port \\\\.\\Scsi0: lists more than 128 raid drives; the rest are "
                       "not walked\n"),
              std::string::npos)
        << log.substr(0, 2000);
    EXPECT_NE(log.find("port \\\\.\\Scsi2: lists more than 128 raid drives; the rest are "
                       "not walked\n"),
              std::string::npos);
    // The phys and the CSMI SAS port are walked as before.
    EXPECT_NE(e.find("csmi1.0.0.4433221100000000"), nullptr);
}

struct RefusalCase {
    const char* name;
    const char* rst;  // faults of the Intel RST port
    const char* rste; // faults of the Intel RSTe port
    std::vector<std::string> lines;
    std::vector<std::string> names; // what the two passes still find
};

class RaidRefusals : public RaidDiscovery, public ::testing::WithParamInterface<RefusalCase> {};

// Each refusal is logged, and the pass goes on with what it can still reach.
TEST_P(RaidRefusals, AreLoggedAndPassedOver) {
    kvsim::load_machine_text(machine(GetParam().rst, GetParam().rste));
    Enumeration e(kCsmiBit | kRsteBit);
    const std::string log = log_capture::text();
    for (const std::string& line : GetParam().lines)
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_EQ(e.names(), GetParam().names);
}

const std::vector<std::string> kSasOnly = {"csmi1.0.0.4433221100000000"};
const std::vector<std::string> kRsteAll = {"rster2.11.0", "rster2.12.0", "rstep2.13.0",
                                           "rstep2.14.1", "rstes2.16.1"};
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
const std::vector<std::string> kRstPhys = {"csmi0.0.0.5001000000000000",
                                           "csmi0.2.2.5001030000000002"};
const std::vector<std::string> kRstMembers = {"csmi0.X.X.5002010000000011",
                                              "csmi0.X.X.5002020000000012"};

INSTANTIATE_TEST_SUITE_P(
    Requests, RaidRefusals,
    ::testing::Values(RefusalCase{"PhyInfoFails",
                                  R"({"phy_info": "fail"})",
                                  "",
                                  {"failed to get_phy_info 1117\n",
                                   "port \\\\.\\Scsi0:, failed to capture phy into\n"},
                                  with(with(kRstMembers, kSasOnly), kRsteAll)},
                      // Only the header comes back: the request's zeros say there are no phys.
                      RefusalCase{"PhyInfoShort",
                                  R"({"phy_info": "short"})",
                                  "",
                                  {"  nr_phy: 0\n"},
                                  with(with(kRstMembers, kSasOnly), kRsteAll)},
                      RefusalCase{"PhyInfoReturnCode",
                                  R"({"phy_info": "return_code"})",
                                  "",
                                  {"ReturnCode 1 for get_phy_info\n"},
                                  with(with(kRstMembers, kSasOnly), kRsteAll)},
                      RefusalCase{"RaidInfoFails",
                                  R"({"raid_info": "fail"})",
                                  "",
                                  {"DeviceIoControl failed to collect raid info 1117\n",
                                   "failed to capture raid info on port \\\\.\\Scsi0:\n"},
                                  with(with(kRstPhys, kSasOnly), kRsteAll)},
                      RefusalCase{"RaidInfoReturnCode",
                                  R"({"raid_info": "return_code"})",
                                  "",
                                  {"raid info srb io ctrl return code 1"},
                                  with(with(kRstPhys, kSasOnly), kRsteAll)},
                      RefusalCase{"RaidConfigFails",
                                  R"({"raid_config": "fail"})",
                                  "",
                                  {"DeviceIoControl failed for raid config 1117\n",
                                   "failed to capture raid config info\n"},
                                  with(with(kRstPhys, kSasOnly), kRsteAll)},
                      RefusalCase{"RaidConfigReturnCode",
                                  R"({"raid_config": "return_code"})",
                                  "",
                                  {"srb_io_ctrl ReturnCode bad for raid config 1\n"},
                                  with(with(kRstPhys, kSasOnly), kRsteAll)},
                      RefusalCase{"VolumesFail",
                                  "",
                                  R"({"volumes": "fail"})",
                                  {"DeviceIoControl failed with 1117\n"},
                                  with(with(with(kRstPhys, kRstMembers), kSasOnly),
                                       {"rstep2.13.0", "rstep2.14.1", "rstes2.16.1"})},
                      RefusalCase{"VolumeInfoFails",
                                  "",
                                  R"({"volume_info": "fail"})",
                                  {"failed to capture raid info for raid 1\n",
                                   "failed to capture raid info for raid 2\n"},
                                  with(with(with(kRstPhys, kRstMembers), kSasOnly),
                                       {"rstep2.13.0", "rstep2.14.1", "rstes2.16.1"})},
                      RefusalCase{"VolumeConfigFails",
                                  "",
                                  R"({"volume_config": "fail"})",
                                  {"failed to capture raid config for raid 1"},
                                  with(with(with(kRstPhys, kRstMembers), kSasOnly),
                                       {"rstep2.13.0", "rstep2.14.1", "rstes2.16.1"})},
                      RefusalCase{"DiskCountFails",
                                  "",
                                  R"({"passthrough_count": "fail"})",
                                  {},
                                  with(with(with(kRstPhys, kRstMembers), kSasOnly),
                                       {"rster2.11.0", "rster2.12.0"})},
                      RefusalCase{"PassThroughListFails",
                                  "",
                                  R"({"passthrough_list": "fail"})",
                                  {"failed to capture passthrough disk info\n"},
                                  with(with(with(kRstPhys, kRstMembers), kSasOnly),
                                       {"rster2.11.0", "rster2.12.0", "rstes2.16.1"})},
                      RefusalCase{
                          "SpareListFails",
                          "",
                          R"({"spare_list": "fail"})",
                          {"failed to capture spare disk info\n"},
                          with(with(with(kRstPhys, kRstMembers), kSasOnly),
                               {"rster2.11.0", "rster2.12.0", "rstep2.13.0", "rstep2.14.1"})}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(RaidDiscovery, RstePassAddsMembersPassThroughAndSpareDisks) {
    Enumeration e(kRsteBit);
    EXPECT_EQ(e.names(), (std::vector<std::string>{"rster2.11.0", "rster2.12.0", "rstep2.13.0",
                                                   "rstep2.14.1", "rstes2.16.1"}))
        << log_capture::text();
    const yadl_dev* m = e.find("rster2.11.0");
    EXPECT_EQ(m->iface, WINDOWS_NVME_INTEL_RSTE);
    EXPECT_EQ(m->conn.type, CONN_RSTE);
    EXPECT_EQ(m->rste.raid_member, 1u);
    EXPECT_EQ(m->rste.disk_id, 11u);
    EXPECT_EQ(m->rste.disk_number, 0xFFFFFFFFu);
    EXPECT_EQ(e.find("rstep2.13.0")->rste.raid_member, 0u);
    const std::string log = log_capture::text();
    EXPECT_NE(log.find("skipping spare disk 0, disk id 0\n"), std::string::npos);
    EXPECT_NE(log.find("skipping member 1, disk id 0\n"), std::string::npos);
    // The spare count is asked as the pass-through count is, so two spares are asked.
    EXPECT_NE(log.find("number of spare disks: 2\n"), std::string::npos);

    // Volumes are asked as 1 and 2.
    std::vector<uint32_t> asked;
    for (kvsim::Controller* c : kvsim::controllers())
        if (c->kind == "intel_rste")
            for (auto& r : c->driver->requests())
                if (r.in.size() >= 32 && r.in[16] == 0x18 && r.in[19] == 0xE0)
                    asked.push_back(uint32_t{r.in[28]} | uint32_t{r.in[29]} << 8);
    EXPECT_EQ(asked, (std::vector<uint32_t>{1, 2}));
}

TEST_F(RaidDiscovery, ControllerPassFindsDisksAndCompletesUnrecognisedDrivers) {
    Enumeration e(0x4);
    std::vector<std::string> names = e.names();
    std::sort(names.begin(), names.end());
    // The RSTe controller has no disk: its storage port is added as an NVMe controller.
    EXPECT_EQ(names, (std::vector<std::string>{"disk0", "disk1", "disk2", "disk3", "nvme0"}));
    EXPECT_EQ(e.find("nvme0")->disk_number, 0xFFFFFFFFu);
    EXPECT_EQ(e.find("nvme0")->conn.driver, INTEL_RSTE);
    const yadl_dev* d0 = e.find("disk0");
    EXPECT_EQ(d0->conn.driver, INTEL_RST);
    EXPECT_STREQ(d0->rst_path, "\\\\.\\Scsi0:");
    EXPECT_NE(d0->rst_handle, win::INVALID_HANDLE_VALUE);
    EXPECT_STREQ(d0->handle_path, "\\\\.\\PhysicalDrive0");
    // The kept RST handle shares the port: the CSMI pass still opens it.
    Enumeration csmi(kCsmiBit);
    EXPECT_NE(csmi.find("csmi0.0.0.5001000000000000"), nullptr);
}

} // namespace

namespace {

// The whole scan: every drive of the machine once, with the interface that reaches it.
TEST_F(RaidDiscovery, ScanFindsEachDriveOnceWithItsInterface) {
    // The RSTe driver shows its first member as a SCSI disk as well.
    std::string m = machine();
    const std::string rste = R"({"kind": "intel_rste", "port": 2,)";
    m.replace(
        m.find(rste), rste.size(),
        rste +
            R"( "disks": [{"drive": {"kind": "scsi", "id": "evol", "serial": "KVE0000000000001"}, "disk_number": 5}],)");
    kvsim::load_machine_text(m);
    auto list = std::make_unique<yextscan_device_list>();
    std::memset(list.get(), 0, sizeof *list);
    ASSERT_EQ(yextscan_scan(list.get(), 1), 0);
    yextscan_eliminate_extra_device_nodes(list.get());
    std::map<std::string, uint32_t> found;
    for (uint32_t i = 0; i < list->count; ++i)
        found[list->devices[i].name] = list->devices[i].iface;
    // The SATA drive on the RST phy is disk0 seen again, and the NVMe disk on its phy
    // answers nothing through the port. The volume's disk stands for its members.
    const std::map<std::string, uint32_t> expected = {
        {"disk0", WINDOWS_ATA},
        {"disk1", WINDOWS_NVME_INTEL_RST},
        {"disk2", WINDOWS_SCSI},
        {"disk3", WINDOWS_SCSI},
        {"csmi0.X.X.5002010000000011", WINDOWS_NVME_INTEL_RST},
        {"csmi0.X.X.5002020000000012", WINDOWS_NVME_INTEL_RST},
        {"csmi1.0.0.4433221100000000", WINDOWS_ATA},
        {"rster2.11.0", WINDOWS_NVME_INTEL_RSTE},
        {"rster2.12.0", WINDOWS_NVME_INTEL_RSTE},
        {"rstep2.13.0", WINDOWS_NVME_INTEL_RSTE},
        {"rstep2.14.1", WINDOWS_NVME_INTEL_RSTE},
        {"rstes2.16.1", WINDOWS_NVME_INTEL_RSTE},
    };
    EXPECT_EQ(found, expected);
    EXPECT_EQ(found.size(), list->count);
    const std::string log = log_capture::text();
    // The SATA drive's phy record goes as disk0's duplicate; the NVMe disk's phy
    // record reaches nothing.
    EXPECT_NE(log.find("discarding device csmi0.0.0.5001000000000000, extra device node\n"),
              std::string::npos);
    EXPECT_NE(log.find("device csmi0.2.2.5001030000000002 failed probe - discard\n"),
              std::string::npos);
    EXPECT_NE(log.find("discarding device disk5, extra device node\n"), std::string::npos);
    // The member inherits the disk number of the SCSI disk that went.
    for (uint32_t i = 0; i < list->count; ++i) {
        if (std::string(list->devices[i].name) != "rster2.11.0")
            continue;
        uint32_t number = 0;
        error_record err{};
        ASSERT_EQ(yadl_dev_get_disk_number(&err, &number, &list->devices[i]), 0);
        EXPECT_EQ(number, 5u);
    }

    // The scan's copy of a CSMI RAID drive keeps the RST port handle discovery opened,
    // and commands reach the member through it.
    for (uint32_t i = 0; i < list->count; ++i) {
        yadl_dev& d = list->devices[i];
        if (std::string(d.name) != "csmi0.X.X.5002020000000012")
            continue;
        ASSERT_NE(d.rst_handle, win::INVALID_HANDLE_VALUE);
        ASSERT_NE(d.rst_handle, nullptr);
        uint8_t id[4096] = {};
        yadl_nvme_cmd cmd{};
        cmd.cdw0 = 0x06;
        cmd.cdw10 = 1;
        cmd.data = id;
        cmd.data_len = sizeof id;
        cmd.direction = DIR_FROM_DEVICE;
        cmd.timeout_ms = 1000;
        error_record err{};
        ASSERT_EQ(yadl_nvme_execute(&err, &d, &cmd), 0) << err.message;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(id + 4), 16), "KVM0000000000002");
    }
    for (uint32_t i = 0; i < list->count; ++i) {
        yadl_dev& d = list->devices[i];
        if (d.conn.type == CONN_CSMI && d.rst_handle != win::INVALID_HANDLE_VALUE &&
            d.rst_handle != nullptr)
            win::CloseHandle(d.rst_handle);
        yadl_dev_cleanup(&d);
    }
}

} // namespace

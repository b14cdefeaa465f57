// Commands through the simulated wrapper libraries, as each library's recording saw
// them: direction codes, CDB bytes, time-outs in whole seconds rounded up, the ATA
// PASS-THROUGH (16) CDB of ATA commands (laid out here from SAT), the library results
// that succeed and fail, sense that a library writes beyond its room, the probes, and
// the library's lifetime over copies and clean-up.
#include <cstring>
#include <string>
#include <vector>

#include "library_fixture.h"
#include "scan/yextscan.h"

namespace {

using namespace libtest;

// ATA PASS-THROUGH (16) as SAT lays it out, written from the standard's table.
struct SatFields {
    uint8_t protocol, extend, t_length, byt_blok, t_dir, ck_cond;
    uint16_t feature, count;
    uint64_t lba;
    uint8_t device, command;
};
std::vector<uint8_t> sat16(const SatFields& f) {
    std::vector<uint8_t> c(16, 0);
    c[0] = 0x85;
    c[1] = static_cast<uint8_t>(f.protocol << 1 | f.extend);
    c[2] = static_cast<uint8_t>(f.ck_cond << 5 | f.t_dir << 3 | f.byt_blok << 2 | f.t_length);
    c[3] = static_cast<uint8_t>(f.feature >> 8);
    c[4] = static_cast<uint8_t>(f.feature);
    c[5] = static_cast<uint8_t>(f.count >> 8);
    c[6] = static_cast<uint8_t>(f.count);
    const uint64_t l = f.lba;
    c[7] = static_cast<uint8_t>(l >> 24); // LBA (31:24), the previous LBA low
    c[8] = static_cast<uint8_t>(l);
    c[9] = static_cast<uint8_t>(l >> 32);
    c[10] = static_cast<uint8_t>(l >> 8);
    c[11] = static_cast<uint8_t>(l >> 40);
    c[12] = static_cast<uint8_t>(l >> 16);
    c[13] = f.device;
    c[14] = f.command;
    return c;
}

const char* vendor_name(uint32_t conn) {
    return conn == CONN_ADAPTEC ? "adaptec" : "megaraid";
}
const char* file_of(uint32_t conn) {
    return conn == CONN_ADAPTEC ? "adaptec_wrapper.DLL" : "megaraid_wrapper.DLL";
}
uint32_t bit_of(uint32_t conn) {
    return conn == CONN_ADAPTEC ? kAdaptecBit : kMegaraidBit;
}

// A library of one ATA and one SCSI drive, with extra library settings and drive faults.
std::string two_drives(uint32_t conn, const std::string& extra = "",
                       const std::string& ata_faults = "", const std::string& scsi_faults = "") {
    auto f = [](const std::string& x) { return x.empty() ? "" : ", \"faults\": " + x; };
    return std::string(R"([{"vendor": ")") + vendor_name(conn) + "\"" + extra +
           R"(, "drives": [{"drive": )" + ata_drive("a0") + f(ata_faults) + R"(}, {"drive": )" +
           scsi_drive("s0") + f(scsi_faults) + "}]}]";
}

class Execute : public LibraryTest {
  protected:
    void start(uint32_t conn, const std::string& libraries) {
        conn_ = conn;
        load(libraries);
        discover(bit_of(conn));
        ASSERT_EQ(list_.count, 2u);
    }
    yadl_dev& ata() { return list_.items[0]; }
    yadl_dev& scsi() { return list_.items[1]; }
    std::vector<kvsim::LibraryCommand> received(size_t drive) {
        return lib(file_of(conn_))->commands(drive);
    }
    uint32_t conn_ = 0;
};

struct ScsiCase {
    const char* label;
    uint32_t conn;
    std::vector<uint8_t> cdb;
    uint32_t direction;
    uint32_t data_len;
    uint32_t timeout_ms;
    uint32_t want_direction_code;
    uint32_t want_seconds;
};

class ScsiRequest : public Execute, public testing::WithParamInterface<ScsiCase> {};

TEST_P(ScsiRequest, ReachesTheDriveAsTheLibraryCall) {
    const ScsiCase& c = GetParam();
    start(c.conn, two_drives(c.conn));
    std::vector<uint8_t> data(c.data_len, 0xA5);
    yadl_scsi_cmd cmd{};
    std::memcpy(cmd.cdb, c.cdb.data(), c.cdb.size());
    cmd.cdb_len = static_cast<uint32_t>(c.cdb.size());
    cmd.data = data.empty() ? nullptr : data.data();
    cmd.data_len = c.data_len;
    cmd.direction = c.direction;
    cmd.timeout_ms = c.timeout_ms;
    cmd.sense_len = 32;
    error_record err{};
    ASSERT_EQ(yadl_scsi_execute(&err, &scsi(), &cmd), 0) << err.message;
    auto got = received(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].cdb, c.cdb);
    EXPECT_EQ(got[0].data_len, c.data_len);
    EXPECT_EQ(got[0].direction, c.want_direction_code);
    EXPECT_EQ(got[0].timeout_s, c.want_seconds);
    EXPECT_EQ(got[0].sense_len, 32u);
    EXPECT_EQ(cmd.scsi_status, 0);
    EXPECT_EQ(cmd.transferred, 0u); // the libraries do not report it
    if (c.cdb[0] == 0x12) {
        EXPECT_EQ(std::string(reinterpret_cast<char*>(data.data()) + 8, 8), "KORVALE ");
        EXPECT_EQ(std::string(reinterpret_cast<char*>(data.data()) + 16, 10), "KV-SAS1200");
    }
    EXPECT_TRUE(received(0).empty());
}

const ScsiCase kScsiCases[] = {
    {"adaptec_tur_none_3500ms", CONN_ADAPTEC, {0, 0, 0, 0, 0, 0}, DIR_NONE, 0, 3500, 0, 4},
    {"adaptec_inquiry_from_1000ms",
     CONN_ADAPTEC,
     {0x12, 0, 0, 0, 36, 0},
     DIR_FROM_DEVICE,
     36,
     1000,
     2,
     1},
    {"adaptec_write_buffer_to_1ms",
     CONN_ADAPTEC,
     {0x3B, 0x02, 0, 0, 0, 0, 0, 0, 16, 0},
     DIR_TO_DEVICE,
     16,
     1,
     1,
     1},
    {"adaptec_unknown_direction_0ms", CONN_ADAPTEC, {0, 0, 0, 0, 0, 0}, 7, 0, 0, 3, 0},
    {"megaraid_tur_none_3500ms", CONN_MEGARAID, {0, 0, 0, 0, 0, 0}, DIR_NONE, 0, 3500, 0, 4},
    {"megaraid_inquiry_from_60001ms",
     CONN_MEGARAID,
     {0x12, 0, 0, 0, 36, 0},
     DIR_FROM_DEVICE,
     36,
     60001,
     2,
     61},
    {"megaraid_write_buffer_to_2000ms",
     CONN_MEGARAID,
     {0x3B, 0x02, 0, 0, 0, 0, 0, 0, 16, 0},
     DIR_TO_DEVICE,
     16,
     2000,
     1,
     2},
    {"megaraid_unknown_direction_max",
     CONN_MEGARAID,
     {0, 0, 0, 0, 0, 0},
     0xFFFFFFFFu,
     0,
     0xFFFFFFFFu,
     3,
     4294968},
};

INSTANTIATE_TEST_SUITE_P(Libraries, ScsiRequest, testing::ValuesIn(kScsiCases),
                         [](const auto& info) { return std::string(info.param.label); });

// A caller that asks for no sense (WRITE BUFFER does not) still learns that the drive
// refused the command: the library gets the whole room, the status tells.
TEST_F(Execute, ARefusalShowsInTheStatusAlsoWithoutSenseRoom) {
    for (uint32_t conn : {CONN_ADAPTEC, CONN_MEGARAID}) {
        SCOPED_TRACE(vendor_name(conn));
        // Both libraries carry the refusal as done here, so the status alone tells.
        start(conn, two_drives(conn, R"(, "check_condition_result": 0)"));
        yadl_scsi_cmd cmd{};
        const uint8_t activate[10] = {0x3B, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0}; // nothing staged
        std::memcpy(cmd.cdb, activate, sizeof activate);
        cmd.cdb_len = 10;
        cmd.direction = DIR_TO_DEVICE;
        error_record err{};
        EXPECT_EQ(yadl_scsi_execute(&err, &scsi(), &cmd), 0) << err.message;
        EXPECT_EQ(cmd.scsi_status, 0x02);
        for (uint8_t b : cmd.sense)
            EXPECT_EQ(b, 0);
        EXPECT_EQ(received(1).back().sense_len, 32u);
        release();
    }
}

TEST_F(Execute, DataWrittenToTheDriveComesBack) {
    start(CONN_MEGARAID, two_drives(CONN_MEGARAID));
    uint8_t out[16], in[16] = {};
    for (int i = 0; i < 16; ++i)
        out[i] = static_cast<uint8_t>(0x30 + i);
    yadl_scsi_cmd w{};
    const uint8_t wb[10] = {0x3B, 0x02, 0, 0, 0, 0, 0, 0, 16, 0};
    std::memcpy(w.cdb, wb, sizeof wb);
    w.cdb_len = 10;
    w.data = out;
    w.data_len = 16;
    w.direction = DIR_TO_DEVICE;
    error_record err{};
    ASSERT_EQ(yadl_scsi_execute(&err, &scsi(), &w), 0);
    yadl_scsi_cmd r = w;
    r.cdb[0] = 0x3C;
    r.data = in;
    r.direction = DIR_FROM_DEVICE;
    ASSERT_EQ(yadl_scsi_execute(&err, &scsi(), &r), 0);
    EXPECT_EQ(std::memcmp(in, out, 16), 0);
}

struct AtaCase {
    const char* label;
    uint32_t conn;
    yadl_ata_cmd ata; // data and length filled by the test
    SatFields want;
    uint8_t want_status; // the ATA status the tool reads back
};

class AtaRequest : public Execute, public testing::WithParamInterface<AtaCase> {};

yadl_ata_cmd identify(uint32_t ck) {
    yadl_ata_cmd a{};
    a.protocol = 4;
    a.t_length = 2;
    a.xfer_type = 1;
    a.count = 1;
    a.command = 0xEC;
    a.direction = DIR_FROM_DEVICE;
    a.timeout_ms = 2500;
    a.check_condition = ck;
    return a;
}
yadl_ata_cmd read_log(uint32_t ck) {
    yadl_ata_cmd a{};
    a.protocol = 4;
    a.extend = 1;
    a.t_length = 2;
    a.xfer_type = 1;
    a.count = 1;
    a.lba = 0x0000123400000030ull; // log 30h, page 0, with high bytes the drive ignores
    a.device = 0xA0;
    a.command = 0x2F;
    a.direction = DIR_FROM_DEVICE;
    a.timeout_ms = 2500;
    a.check_condition = ck;
    return a;
}

TEST_P(AtaRequest, GoesAsAtaPassThroughAndBringsTheDataBack) {
    const AtaCase& c = GetParam();
    start(c.conn, two_drives(c.conn));
    uint8_t data[512] = {};
    yadl_ata_cmd cmd = c.ata;
    cmd.data = data;
    cmd.data_len = sizeof data;
    error_record err{};
    ASSERT_EQ(yadl_ata_execute(&err, &ata(), &cmd), 0) << err.message;
    auto got = received(0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].cdb, sat16(c.want));
    EXPECT_EQ(got[0].data_len, 512u);
    EXPECT_EQ(got[0].direction, 2u);
    EXPECT_EQ(got[0].timeout_s, 3u);
    EXPECT_EQ(got[0].sense_len, 32u);
    if (c.ata.command == 0xEC) {
        char model[9] = {};
        for (int i = 0; i < 8; ++i)
            model[i] = static_cast<char>(data[54 + (i ^ 1)]);
        EXPECT_STREQ(model, "KORVALE ");
    }
    EXPECT_EQ(cmd.status, c.want_status);
}

const AtaCase kAtaCases[] = {
    // Without CK_COND a clean completion leaves the registers as they were (zero);
    // with it they come back from the sense data.
    {"adaptec_identify", CONN_ADAPTEC, identify(0), {4, 0, 2, 1, 1, 0, 0, 1, 0, 0, 0xEC}, 0},
    {"adaptec_identify_ck_cond",
     CONN_ADAPTEC,
     identify(1),
     {4, 0, 2, 1, 1, 1, 0, 1, 0, 0, 0xEC},
     0x50},
    {"megaraid_identify", CONN_MEGARAID, identify(0), {4, 0, 2, 1, 1, 0, 0, 1, 0, 0, 0xEC}, 0},
    // The drive has no such log and aborts: SAT's ABORTED COMMAND carries no register
    // set the tool reads, so it sees the fallback status FFh.
    {"megaraid_read_log_ext_ck_cond",
     CONN_MEGARAID,
     read_log(1),
     {4, 1, 2, 1, 1, 1, 0, 1, 0x0000123400000030ull, 0xA0, 0x2F},
     0xFF},
};

INSTANTIATE_TEST_SUITE_P(Libraries, AtaRequest, testing::ValuesIn(kAtaCases),
                         [](const auto& info) { return std::string(info.param.label); });

// What a library's result makes of a command.
struct ResultCase {
    const char* label;
    uint32_t conn;
    std::string extra;       // library settings
    std::string scsi_faults; // of the SCSI drive
    bool use_ata;            // an IDENTIFY with CK_COND, else a CDB the SCSI drive refuses
    uint32_t want_code;      // 0: success
    uint32_t want_subcode;
};

class LibraryResult : public Execute, public testing::WithParamInterface<ResultCase> {};

TEST_P(LibraryResult, SucceedsOrFailsWithTheLibrarysResult) {
    const ResultCase& c = GetParam();
    start(c.conn, two_drives(c.conn, c.extra, "", c.scsi_faults));
    error_record err{};
    int rc;
    uint8_t data[512] = {};
    uint8_t scsi_status = 0, sense_key = 0;
    if (c.use_ata) {
        yadl_ata_cmd cmd = identify(1);
        cmd.data = data;
        cmd.data_len = sizeof data;
        rc = yadl_ata_execute(&err, &ata(), &cmd);
        if (rc != 0) {
            EXPECT_EQ(cmd.status, 0); // a failure leaves the registers alone
        }
    } else {
        yadl_scsi_cmd cmd{};
        cmd.cdb[0] = 0x12;
        cmd.cdb[1] = 0x01; // EVPD
        // No such page: CHECK CONDITION, ILLEGAL REQUEST. Bit 5 of byte 2 is clear, as
        // Adaptec's rule for 10 needs.
        cmd.cdb[2] = 0x57;
        cmd.cdb[4] = 36;
        cmd.cdb_len = 6;
        cmd.data = data;
        cmd.data_len = 36;
        cmd.direction = DIR_FROM_DEVICE;
        cmd.sense_len = 32;
        rc = yadl_scsi_execute(&err, &scsi(), &cmd);
        scsi_status = cmd.scsi_status;
        sense_key = cmd.sense[2] & 0x0F;
    }
    if (c.want_code == 0) {
        EXPECT_EQ(rc, 0) << err.message;
        // A refusal carried by the library shows in the status the command sets read.
        if (!c.use_ata) {
            EXPECT_EQ(scsi_status, 0x02);
            EXPECT_EQ(sense_key, 0x05);
        }
        return;
    }
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(err.code, c.want_code);
    EXPECT_EQ(err.subcode, c.want_subcode);
    std::string vendor = vendor_name(c.conn);
    EXPECT_STREQ(err.file, ("yadl/thirdparty/yadl_" + vendor).c_str());
    EXPECT_STREQ(err.function, ("yadl_" + vendor + "_scsi_execute").c_str());
    EXPECT_STREQ(err.message, ("error executing " + vendor + " command").c_str());
}

const ResultCase kResults[] = {
    // Adaptec's 10 for a CHECK CONDITION is accepted only when CK_COND asked for it.
    {"adaptec_10_with_ck_cond", CONN_ADAPTEC, "", "", true, 0, 0},
    {"adaptec_10_without_ck_cond", CONN_ADAPTEC, "", "", false, 5, 10},
    {"megaraid_10_with_ck_cond", CONN_MEGARAID, R"(, "check_condition_result": 10)", "", true, 5,
     10},
    // MegaRAID's own library carries a CHECK CONDITION as done, with its sense.
    {"megaraid_check_condition_carried", CONN_MEGARAID, "", "", false, 0, 0},
    {"adaptec_execute_fault", CONN_ADAPTEC, "", R"({"fail_opcode": 18, "error_status": 9})", false,
     5, 9},
    {"megaraid_execute_fault", CONN_MEGARAID, "", R"({"fail_nth": 1})", false, 5, 5},
};

INSTANTIATE_TEST_SUITE_P(Libraries, LibraryResult, testing::ValuesIn(kResults),
                         [](const auto& info) { return std::string(info.param.label); });

// A library that writes more sense than it was given room for reaches only its
// scratch area: the record's sense field gets at most sense_len bytes and the fields
// behind it stay as they were (under ASan an overrun of the record would stop here).
class GarbageSense : public Execute, public testing::WithParamInterface<uint32_t> {};

TEST_P(GarbageSense, NeverOverrunsTheCallersRecord) {
    const uint32_t conn = GetParam();
    start(conn,
          two_drives(conn, "", R"({"garbage_lengths": true})", R"({"garbage_lengths": true})"));
    yadl_scsi_cmd cmd{};
    cmd.cdb[0] = 0xFF; // an operation code the drive refuses, with sense
    cmd.cdb_len = 6;
    cmd.sense_len = 18;
    cmd.timeout_ms = 1234;
    cmd.direction = DIR_NONE;
    error_record err{};
    yadl_scsi_execute(&err, &scsi(), &cmd);
    EXPECT_EQ(received(1).back().sense_len, 32u); // the library is offered the whole room
    EXPECT_EQ(cmd.sense[0] & 0x7F, 0x70);
    EXPECT_EQ(cmd.sense[2] & 0x0F, 0x05); // ILLEGAL REQUEST
    for (size_t i = 18; i < sizeof cmd.sense; ++i)
        EXPECT_EQ(cmd.sense[i], 0) << i;
    EXPECT_EQ(cmd.sense_len, 18u);
    EXPECT_EQ(cmd.timeout_ms, 1234u);
    EXPECT_EQ(cmd.direction, DIR_NONE);

    // The ATA route reads its registers from the bounded sense.
    uint8_t data[512] = {};
    yadl_ata_cmd a = identify(1);
    a.data = data;
    a.data_len = sizeof data;
    ASSERT_EQ(yadl_ata_execute(&err, &ata(), &a), 0) << err.message;
    EXPECT_EQ(a.status, 0x50);
    EXPECT_EQ(a.timeout_ms, 2500u);
}

INSTANTIATE_TEST_SUITE_P(Libraries, GarbageSense, testing::Values(CONN_ADAPTEC, CONN_MEGARAID));

// The probes: what they send, what they conclude, and what they log when the library
// fails the command.
struct ProbeCase {
    const char* label;
    uint32_t conn;
    size_t drive; // 0 the ATA drive, 1 the SCSI drive
    std::string ata_faults, scsi_faults;
    int want;
    std::vector<uint8_t> want_cdb;
    uint32_t want_data_len, want_direction;
    std::vector<std::string> want_log; // the lines before the error record, if any
};

class Probe : public Execute, public testing::WithParamInterface<ProbeCase> {};

TEST_P(Probe, SendsOneIdentifyingCommand) {
    const ProbeCase& c = GetParam();
    start(c.conn, two_drives(c.conn, "", c.ata_faults, c.scsi_faults));
    log_level = LOG_DETAIL;
    log_capture::lines().clear();
    yadl_dev& d = list_.items[c.drive];
    int got = c.conn == CONN_ADAPTEC ? yadl_adaptec_probe(&d) : yadl_megaraid_probe(&d);
    EXPECT_EQ(got, c.want);
    auto cmds = received(c.drive);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].cdb, c.want_cdb);
    EXPECT_EQ(cmds[0].data_len, c.want_data_len);
    EXPECT_EQ(cmds[0].direction, c.want_direction);
    EXPECT_EQ(cmds[0].timeout_s, 1u); // 500 ms
    EXPECT_EQ(cmds[0].sense_len, 32u);
    std::vector<std::string> lines = log_capture::lines();
    if (c.want_log.empty()) {
        EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
    } else {
        ASSERT_GE(lines.size(), c.want_log.size() + 4);
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 1), c.want_log);
        EXPECT_EQ(lines[1], "error code:    5\n");
    }
}

const std::vector<uint8_t> kTur(6, 0);
const std::vector<uint8_t> kIdentify = sat16({4, 0, 2, 1, 1, 0, 0, 1, 0, 0, 0xEC});

const ProbeCase kProbes[] = {
    {"adaptec_ata", CONN_ADAPTEC, 0, "", "", 1, kIdentify, 512, 2, {}},
    {"adaptec_scsi", CONN_ADAPTEC, 1, "", "", 1, kTur, 0, 0, {}},
    {"megaraid_ata", CONN_MEGARAID, 0, "", "", 1, kIdentify, 512, 2, {}},
    {"megaraid_scsi", CONN_MEGARAID, 1, "", "", 1, kTur, 0, 0, {}},
    {"adaptec_ata_fails",
     CONN_ADAPTEC,
     0,
     R"({"fail_nth": 1})",
     "",
     0,
     kIdentify,
     512,
     2,
     {"ata identify failed\n"}},
    {"adaptec_scsi_fails",
     CONN_ADAPTEC,
     1,
     "",
     R"({"fail_nth": 1})",
     0,
     kTur,
     0,
     0,
     {"test unit ready failed\n"}},
    {"megaraid_ata_fails",
     CONN_MEGARAID,
     0,
     R"({"fail_nth": 1})",
     "",
     0,
     kIdentify,
     512,
     2,
     {"ata identify failed\n"}},
    {"megaraid_scsi_fails",
     CONN_MEGARAID,
     1,
     "",
     R"({"fail_nth": 1})",
     0,
     kTur,
     0,
     0,
     {"test unit ready failed\n"}},
};

INSTANTIATE_TEST_SUITE_P(Libraries, Probe, testing::ValuesIn(kProbes),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(Execute, DeviceProbeKeepsThePresetInterfaceAndLogsTheLibrarysAnswer) {
    load(R"([{"vendor": "adaptec", "drives": [{"drive": )" + std::string(ata_drive("a0")) +
         R"(}, {}]}, {"vendor": "megaraid", "drives": [{"drive": )" + scsi_drive("s0") +
         R"(, "faults": {"fail_opcode": 0}}]}])");
    discover(kAdaptecBit | kMegaraidBit);
    ASSERT_EQ(list_.count, 3u);
    log_level = LOG_DETAIL;
    const char* want[] = {"detected ADAPTEC_ATA\n", nullptr, "test unit ready failed\n"};
    for (uint32_t i = 0; i < 3; ++i) {
        log_capture::lines().clear();
        error_record err{};
        int rc = yadl_dev_probe(&err, &list_.items[i]);
        std::string text = log_capture::text();
        if (i == 1) {
            // Neither ATA nor SCSI: no probe answers and no library call is made.
            EXPECT_EQ(rc, 1);
            EXPECT_EQ(err.code, ERROR_CODE_NO_INTERFACE);
            EXPECT_TRUE(kvsim::find_library("adaptec_wrapper.DLL")->commands(1).empty());
            continue;
        }
        EXPECT_EQ(rc, 0) << err.message;
        EXPECT_NE(text.find(want[i]), std::string::npos) << text;
    }
    // The failed probe changed nothing: the record keeps the interface discovery gave.
    EXPECT_EQ(list_.items[2].iface, MEGARAID_SCSI);
    EXPECT_EQ(log_capture::text().find("detected MEGARAID_SCSI"), std::string::npos);
}

// The library stays loaded while any record of it exists: the scan's copies keep it
// after the enumeration is released, and the last clean-up unloads it.
TEST_F(Execute, UnloadedExactlyWhenTheLastRecordGoes) {
    load(two_drives(CONN_ADAPTEC, R"(, "uninitialize_result": 4)"));
    auto l = lib("adaptec_wrapper.DLL");
    static yextscan_device_list scanned; // the size of the scan's own list
    std::memset(&scanned, 0, sizeof scanned);
    ASSERT_EQ(yextscan_scan(&scanned, 1), 0);
    uint32_t mine = 0;
    for (uint32_t i = 0; i < scanned.count; ++i)
        mine += scanned.devices[i].conn.type == CONN_ADAPTEC;
    ASSERT_EQ(mine, 2u);
    EXPECT_TRUE(l->loaded());
    EXPECT_EQ(yadl_adaptec_reference_count(), 2u);
    EXPECT_EQ(l->load_count(), 1u);
    EXPECT_EQ(l->free_count(), 0u);

    yadl_dev last{};
    log_level = LOG_DETAIL;
    for (uint32_t i = 0; i < scanned.count; ++i) {
        if (scanned.devices[i].conn.type != CONN_ADAPTEC)
            continue;
        bool final = yadl_adaptec_reference_count() == 1;
        log_capture::lines().clear();
        last = scanned.devices[i];
        yadl_dev_cleanup(&scanned.devices[i]);
        EXPECT_EQ(l->loaded(), !final);
        EXPECT_EQ(l->free_count(), final ? 1u : 0u);
        if (final)
            EXPECT_EQ(log_capture::lines(),
                      std::vector<std::string>{"_uninitialize_library returned 4\n"});
        else
            EXPECT_TRUE(log_capture::lines().empty());
    }
    EXPECT_EQ(yadl_adaptec_reference_count(), 0u);
    EXPECT_EQ(l->calls_while_unloaded(), 0u);

    // A record used after the library went calls nothing.
    yadl_scsi_cmd tur{};
    tur.cdb_len = 6;
    error_record err{};
    EXPECT_EQ(yadl_scsi_execute(&err, &last, &tur), 1);
    EXPECT_EQ(err.code, ERROR_CODE_LIBRARY);
    EXPECT_EQ(err.subcode, 0u);
    EXPECT_STREQ(err.message, "adaptec_wrapper is not loaded");
    EXPECT_EQ(l->calls_while_unloaded(), 0u);

    // A later discovery loads it again.
    discover(kAdaptecBit);
    EXPECT_EQ(list_.count, 2u);
    EXPECT_EQ(l->load_count(), 2u);
    EXPECT_TRUE(l->loaded());
}

TEST_F(Execute, CopiesOfMegaraidRecordsHoldTheirLibrary) {
    start(CONN_MEGARAID, two_drives(CONN_MEGARAID));
    auto l = lib("megaraid_wrapper.DLL");
    yadl_dev& a = keep(list_.items[0]);
    yadl_dev& b = keep(a); // a copy of a copy
    release();
    EXPECT_EQ(yadl_megaraid_reference_count(), 2u);
    EXPECT_TRUE(l->loaded());
    yadl_dev_cleanup(&a);
    EXPECT_TRUE(l->loaded());
    error_record err{};
    yadl_scsi_cmd tur{};
    tur.cdb_len = 6;
    b.iface = MEGARAID_SCSI;
    b.lib_index = 1;
    EXPECT_EQ(yadl_scsi_execute(&err, &b, &tur), 0) << err.message;
    yadl_dev_cleanup(&b);
    EXPECT_FALSE(l->loaded());
    EXPECT_EQ(l->free_count(), 1u);
    kept_.clear();
}

} // namespace

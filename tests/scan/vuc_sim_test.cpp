// The vendor-unique channel against simulated drives that speak it, through the real
// probe, dispatch and transports: what the drive received, whether it was left in
// vendor mode, and what the tool concluded.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/drives/ata_drive.h"
#include "sim/drives/scsi_drive.h"
#include "sim/machine/sim.h"
#include "support/log_capture.h"
#include "support/probed_disk.h"
#include "win/win.h"
#include "yadl/yadl_cmd.h"
#include "yextvuc/kv/yextvuc_kv.h"

namespace {

// The command numbers and log addresses of the channel, written out from the ATA
// and SCSI standards and the channel's layout.
constexpr uint8_t ATA_SMART = 0xB0, SMART_READ_LOG = 0xD5, SMART_WRITE_LOG = 0xD6;
// The feature byte sent with FA picks the direction: C5 enters vendor mode and D4 leaves it, so
// the expected lists below pair "FA C5" with "FA D4".
constexpr uint8_t ATA_IDENTIFY = 0xEC, VENDOR_MODE_SWITCH = 0xFA;
// A request is written to log BE, its outcome is read from BD and the answer is fetched from BF.
// When BD gives no status, BE is read back for the block count.
constexpr uint8_t LOG_PHASE = 0xBD, LOG_REQUEST = 0xBE, LOG_DATA = 0xBF;

class VucSim : public ::testing::Test, protected test_support::probed_disk {
  protected:
    void load(const std::string& controller, const std::string& drive, uint32_t driver) {
        probed_disk::load(controller, drive, driver);
        ata_seen = 0;
        scsi_seen = 0;
        if (auto* a = dynamic_cast<kvsim::AtaDrive*>(kvsim::find_drive("d0")))
            ata_seen = a->history().size();
        if (auto* s = dynamic_cast<kvsim::ScsiDrive*>(kvsim::find_drive("d0")))
            scsi_seen = s->history().size();
    }
    void load_ata(const std::string& fields) {
        load("inbox_ahci", R"({"kind": "ata", "id": "d0")" + fields + "}", WINDOWS_INBOX_AHCI);
    }
    kvsim::AtaDrive& ata() { return *dynamic_cast<kvsim::AtaDrive*>(kvsim::find_drive("d0")); }
    kvsim::ScsiDrive& scsi() { return *dynamic_cast<kvsim::ScsiDrive*>(kvsim::find_drive("d0")); }

    // The ATA commands since the probe, as "B0 D5 BD 1" (command, feature, log, count)
    // or "FA C5" (command, feature).
    std::vector<std::string> ata_commands() {
        // SMART commands carry the log address in the low byte of the LBA, and the sector count
        // tells split transfers apart. A one-sector write of the request log therefore reads "B0
        // D6 BE 1".
        std::vector<std::string> out;
        auto h = ata().history();
        for (size_t i = ata_seen; i < h.size(); ++i) {
            char line[32];
            if (h[i].command == ATA_SMART)
                std::snprintf(line, sizeof line, "B0 %02X %02X %u", h[i].feature & 0xFF,
                              static_cast<unsigned>(h[i].lba & 0xFF), h[i].count);
            else
                std::snprintf(line, sizeof line, "%02X %02X", h[i].command, h[i].feature & 0xFF);
            out.emplace_back(line);
        }
        return out;
    }
    std::vector<kvsim::ScsiCommandRecord> scsi_commands() {
        // The history is copied once so that both iterators belong to the same vector.
        auto h = scsi().history();
        return {h.begin() + static_cast<std::ptrdiff_t>(scsi_seen), h.end()};
    }

    size_t ata_seen = 0, scsi_seen = 0;
};

// Builds the vendor_channel field with its leading comma, ready for load_ata(). Any extra fields
// need a leading comma too. The product id 48879 is 0xBEEF, the value the tests look for in the
// answer.
std::string channel(const std::string& extra = "") {
    return R"(, "vendor_channel": {"controller": "KC2A7R04", "servo": "SV10B3", "overlay": "OV0012A5",
              "global_product_id": 48879)" +
           extra + "}";
}

// ---- the vendor identify (level 4) ---------------------------------------------------

TEST_F(VucSim, VendorIdentifyReadsTheNativeIdentityAndLeavesVendorMode) {
    // The same drive is reached through a native AHCI port and through a USB bridge. The
    // expectations are shared, so the bridge must deliver the identical ATA commands in the
    // identical order.
    struct Route {
        const char* controller;
        uint32_t driver;
    } routes[] = {{"inbox_ahci", WINDOWS_INBOX_AHCI}, {"usb_bridge", INBOX_USB_MASS_STORAGE}};
    for (const Route& r : routes) {
        SCOPED_TRACE(r.controller);
        load(r.controller, R"({"kind": "ata", "id": "d0")" + channel() + "}", r.driver);
        log_capture capture;
        log_level = LOG_DETAIL;
        uint8_t answer[512] = {};
        ASSERT_EQ(yextvuc_kv_vsc_execute_vsc_id(&err, &dev, answer, sizeof answer), 0)
            << err.message;
        EXPECT_EQ(err.code, 0u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(answer + 2), 8), "KC2A7R04");
        // The id is stored low byte first: 0xEF at 366 and 0xBE at 367 combine to 0xBEEF.
        EXPECT_EQ(answer[366] | answer[367] << 8, 0xBEEF);
        // The expected name has 19 characters, so with its terminator it exactly fills this
        // buffer. It draws on all three parts: 2A7 occurs in KC2A7R04, 10B in SV10B3 and 0012 in
        // OV0012A5.
        char native[20];
        ASSERT_EQ(yextvuc_kv_vscid_parse_native_firmware(&err, native, sizeof native, answer,
                                                         sizeof answer),
                  0);
        EXPECT_STREQ(native, "KC2SV2OV 2A710B0012");
        // In order: identify, enable, write the request, read the phase status, read one answer
        // sector, disable.
        EXPECT_EQ(ata_commands(), (std::vector<std::string>{"EC 00", "FA C5", "B0 D6 BE 1",
                                                            "B0 D5 BD 1", "B0 D5 BF 1", "FA D4"}));
        EXPECT_FALSE(ata().vendor_channel()->in_vendor_mode());
        const std::string text = log_capture::text();
        EXPECT_NE(text.find("initializing ATA VSC (4)\n"), std::string::npos);
        EXPECT_NE(text.find("principalGEC:    0x00000000\n"), std::string::npos);
        EXPECT_NE(text.find("block count:     0x0001\n"), std::string::npos);
        EXPECT_NE(text.find("allocated 512 bytes at "), std::string::npos);
        EXPECT_NE(text.find("free 512 bytes at "), std::string::npos);
        // Closed here because the next pass loads another machine over the same record.
        error_record e{};
        yadl_dev_close(&e, &dev);
    }
}

// The BD read is still tried first. When it yields nothing, an extra read of BE supplies the
// count, and the BF read and the disable follow as usual.
TEST_F(VucSim, WithoutThePhaseStatusLogTheResponseSectorGivesTheBlockCount) {
    load_ata(channel(R"(, "phase_status_log": false)"));
    uint8_t answer[512] = {};
    ASSERT_EQ(yextvuc_kv_vsc_execute_vsc_id(&err, &dev, answer, sizeof answer), 0) << err.message;
    EXPECT_EQ(answer[366] | answer[367] << 8, 0xBEEF);
    EXPECT_EQ(ata_commands(),
              (std::vector<std::string>{"EC 00", "FA C5", "B0 D6 BE 1", "B0 D5 BD 1", "B0 D5 BE 1",
                                        "B0 D5 BF 1", "FA D4"}));
    EXPECT_FALSE(ata().vendor_channel()->in_vendor_mode());
}

// A version 2 status is accepted like the default one, whereas the failure cases show 0x0300 being
// rejected.
TEST_F(VucSim, Version2PhaseStatus) {
    load_ata(channel(R"(, "phase_status_version": 2)"));
    uint8_t answer[512] = {};
    ASSERT_EQ(yextvuc_kv_vsc_execute_vsc_id(&err, &dev, answer, sizeof answer), 0) << err.message;
    EXPECT_EQ(answer[366] | answer[367] << 8, 0xBEEF);
}

// Every failure the drive can be made to show: the disable follows every successful
// enable and never a failed one, the first failure is the one reported, and the
// drive is left in vendor mode only when it refuses to leave.
TEST_F(VucSim, FailuresAfterTheEnableStillDisable) {
    struct Case {
        const char* name;
        // Fields added after the drive id; an empty string gives a drive with no vendor channel at
        // all.
        std::string drive;
        int fail_command; // n-th command after the probe fails; 0 none
        uint32_t code;
        const char* message; // start of the message
        bool enabled;        // the enable was accepted: a disable must follow
        bool left_in_vendor_mode;
        // Null where no particular log line is expected.
        const char* line; // logged at LOG_DETAIL
    } cases[] = {
        {"refused enable", channel(R"(, "faults": {"refuse_enable": true})"), 0, 6,
         "device error detected, status 51h, error 4h", false, false, "failed to enable vsc\n"},
        {"drive without the channel", "", 0, 6, "device error detected, status 51h, error 4h",
         false, false, "failed to enable vsc\n"},
        {"bad phase status", channel(R"(, "faults": {"bad_phase_status": true})"), 0, 2,
         "version 0x0300 not supported", true, false, nullptr},
        {"short answer", channel(R"(, "faults": {"answer_blocks": 0})"), 0, 1,
         "vsc identify answer of 0 bytes is shorter than 368", true, false, nullptr},
        {"answer beyond the channel", channel(R"(, "faults": {"answer_blocks": 65536})"), 0, 1,
         "vsc answer of 65536 blocks exceeds the channel's 65535", true, false, nullptr},
        {"request refused", channel(), 3, 6, "device error detected", true, false, nullptr},
        {"transfer refused", channel(), 5, 6, "device error detected", true, false, nullptr},
        {"refused disable", channel(R"(, "faults": {"refuse_disable": true})"), 0, 6,
         "device error detected, status 51h, error 4h", true, true, "failed to disable vsc\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        load_ata(c.drive);
        // Counting from the first command after the probe, identify is 1, enable 2, the request
        // write 3, the phase read 4 and the data read 5. So 3 breaks the request and 5 the
        // transfer. The drive's running total is added because it already includes the probe's
        // commands.
        if (c.fail_command)
            ata().faults.fail_nth =
                ata().faults.commands_seen + static_cast<uint32_t>(c.fail_command);
        log_capture capture;
        log_level = LOG_DETAIL;
        uint8_t answer[512] = {};
        // The call must fail even for the refused disable, where the answer itself was read
        // without error.
        EXPECT_EQ(yextvuc_kv_vsc_execute_vsc_id(&err, &dev, answer, sizeof answer), 1);
        EXPECT_EQ(err.code, c.code) << err.message;
        // rfind with position 0 tests for a prefix, so cases may leave off the status details. The
        // 368 in the short-answer message is the first length that covers the product id at bytes
        // 366 and 367.
        EXPECT_EQ(std::string(err.message).rfind(c.message, 0), 0u) << err.message;
        std::vector<std::string> sent = ata_commands();
        // Stops the case here if fewer than two commands went out, since sent[1] is read next.
        ASSERT_GE(sent.size(), 2u);
        EXPECT_EQ(sent[1], "FA C5");
        if (c.enabled) {
            EXPECT_EQ(sent.back(), "FA D4");
        } else {
            EXPECT_EQ(sent.size(), 2u); // nothing after the refused enable
        }
        // A drive configured without the channel returns null and has no mode to check.
        if (auto ch = ata().vendor_channel()) {
            EXPECT_EQ(ch->in_vendor_mode(), c.left_in_vendor_mode);
        }
        if (c.line) {
            EXPECT_NE(log_capture::text().find(c.line), std::string::npos);
        }
        error_record e{};
        yadl_dev_close(&e, &dev);
    }
}

// Three refusals with different messages: a level above 4, a level below 4, and a SCSI drive. None
// gets as far as the enable, so there is nothing to undo.
TEST_F(VucSim, OnlyLevel4AtaDrivesTakeTheVendorIdentify) {
    load_ata(R"(, "implementation_level": 5)" + channel());
    uint8_t answer[512] = {};
    EXPECT_EQ(yextvuc_kv_vsc_execute_vsc_id(&err, &dev, answer, sizeof answer), 1);
    EXPECT_EQ(err.code, 2u);
    EXPECT_EQ(err.subcode, 5u);
    EXPECT_STREQ(err.message, "vsc implementation level (5) must be <= 4");
    // The level comes from the identify data, so that one command has to go out before the
    // refusal.
    EXPECT_EQ(ata_commands(), std::vector<std::string>{"EC 00"});
    error_record e{};
    yadl_dev_close(&e, &dev);

    load_ata(R"(, "implementation_level": 3)");
    EXPECT_EQ(yextvuc_kv_vsc_execute_vsc_id(&err, &dev, answer, sizeof answer), 1);
    EXPECT_EQ(err.code, 2u);
    EXPECT_STREQ(err.message, "device is not supported");
    EXPECT_EQ(ata_commands(), std::vector<std::string>{"EC 00"});
    yadl_dev_close(&e, &dev);

    load("sas_hba", R"({"kind": "scsi", "id": "d0", "vendor_channel": {}})", WINDOWS_INBOX_AHCI);
    EXPECT_EQ(yextvuc_kv_vsc_execute_vsc_id(&err, &dev, answer, sizeof answer), 1);
    EXPECT_EQ(err.code, 2u);
    EXPECT_STREQ(err.message, "not supported on this interface");
    // The interface is refused before anything is sent to the drive.
    EXPECT_TRUE(scsi_commands().empty());
}

// ---- level 5 and SCSI, through the context ----------------------------------------

struct VariantCase {
    const char* name;
    std::string faults;        // the channel's "faults" object, or empty
    bool enable;               // switch into vendor mode first
    uint16_t action, function; // the request
    int rc;
    uint32_t blocks; // the answer
    // Compared in full, unlike the prefixes above; null when the request succeeds.
    const char* message;
};

// One table serves both ATA level 5 and SCSI, so the two transports must give the same answers and
// the same error texts. In the send key messages the last number is the action shifted left 16
// bits plus the function: action 99 is 63h, so with function 7 it reads 630007h.
const std::vector<VariantCase>& variant_cases() {
    static const std::vector<VariantCase> cases = {
        {"identify", "", true, 13, 1, 0, 1, nullptr},
        {"300 blocks", R"("answer_blocks": 300)", true, 13, 1, 0, 300, nullptr},
        {"unknown request", "", true, 99, 7, 1, 0, "VSC send key (ac 99/fc 7) failed: 2h/630007h"},
        {"outside vendor mode", "", false, 13, 1, 1, 0,
         "VSC send key (ac 13/fc 1) failed: 5h/d0001h"},
        {"bad phase status", R"("bad_phase_status": true)", true, 13, 1, 1, 0,
         "version 0x0300 not supported"},
    };
    return cases;
}

// Unlike channel(), this has no leading comma; callers put one before it.
std::string variant_channel(const VariantCase& c) {
    return R"("vendor_channel": {"global_product_id": 48879)" +
           (c.faults.empty() ? std::string() : R"(, "faults": {)" + c.faults + "}") + "}";
}

class VucVariant : public VucSim {
  protected:
    // Runs one request through a context in the required order: initialize, enable, fill the
    // request, execute, clean up, disable. The drive must already be loaded.
    void run_case(const VariantCase& c, uint16_t level) {
        yextvuc_kv_cmd_context ctx;
        ASSERT_EQ(yextvuc_kv_vsc_initialize_cmd(&err, &dev, level, &ctx), 0) << err.message;
        if (c.enable) {
            ASSERT_EQ(ctx.ops.enable(&ctx), 0) << err.message;
        }
        // Cleared after the enable so that the sector holds this request alone, whatever the
        // enable left there. Both numbers go in low byte first: action 99 becomes 63 00.
        std::memset(ctx.request, 0, sizeof ctx.request);
        ctx.request[0] = static_cast<uint8_t>(c.action);
        ctx.request[1] = static_cast<uint8_t>(c.action >> 8);
        ctx.request[2] = static_cast<uint8_t>(c.function);
        ctx.request[3] = static_cast<uint8_t>(c.function >> 8);
        EXPECT_EQ(yextvuc_kv_vsc_execute_data_in_command(&ctx), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(ctx.block_count, c.blocks);
            // The length is asserted before bytes 366 and 367 are read. For 300 blocks it is
            // 153600 bytes.
            ASSERT_EQ(ctx.data_len, c.blocks * 512);
            EXPECT_EQ(ctx.data[366] | ctx.data[367] << 8, 0xBEEF);
        } else {
            EXPECT_STREQ(err.message, c.message);
            EXPECT_EQ(ctx.data, nullptr);
        }
        // Cleanup also runs after a failed request, when data is null, and comes before the
        // disable. The disable must succeed even then, or the drive would stay in vendor mode.
        yextvuc_kv_vsc_cleanup_data_in_command(&ctx);
        if (c.enable) {
            EXPECT_EQ(ctx.ops.disable(&ctx), 0) << err.message;
        }
    }
};

TEST_F(VucVariant, AtaLevel5) {
    for (const VariantCase& c : variant_cases()) {
        SCOPED_TRACE(c.name);
        load_ata(R"(, "implementation_level": 5, )" + variant_channel(c));
        run_case(c, 5);
        std::vector<std::string> sent = ata_commands();
        // The level-5 mode switch is a request sector, never the level-4 command.
        for (const std::string& s : sent)
            EXPECT_NE(s.rfind("FA", 0), 0u) << s;
        // One read carries at most 128 sectors, or 64 KiB, so 300 blocks split into 128 + 128 +
        // 44. The reads repeat the same log address, so the order of the pieces is what places
        // them in the answer.
        if (c.blocks == 300) {
            std::vector<std::string> reads;
            for (const std::string& s : sent)
                if (s.rfind("B0 D5 BF", 0) == 0)
                    reads.push_back(s);
            EXPECT_EQ(reads,
                      (std::vector<std::string>{"B0 D5 BF 128", "B0 D5 BF 128", "B0 D5 BF 44"}));
        }
        // Holds for every case, including the one that was not switched in and those whose request
        // failed.
        EXPECT_FALSE(ata().vendor_channel()->in_vendor_mode());
        error_record e{};
        yadl_dev_close(&e, &dev);
    }
}

TEST_F(VucVariant, Scsi) {
    for (const VariantCase& c : variant_cases()) {
        SCOPED_TRACE(c.name);
        load("sas_hba", R"({"kind": "scsi", "id": "d0", )" + variant_channel(c) + "}",
             WINDOWS_INBOX_AHCI);
        run_case(c, 4); // SCSI contexts take level 5 whatever is asked
        std::vector<std::string> reads;
        for (const kvsim::ScsiCommandRecord& r : scsi_commands()) {
            ASSERT_FALSE(r.cdb.empty());
            // Bytes 3 to 5 hold the buffer offset and bytes 6 to 8 the length, both high byte
            // first. Each read is noted as offset+length; a length of 01 00 00 prints as 65536.
            if (r.cdb[0] == 0x3C) {        // READ BUFFER
                EXPECT_EQ(r.cdb[1], 0x01); // mode 01h
                EXPECT_EQ(r.cdb[2], 0x00); // buffer id 0
                char line[40];
                std::snprintf(line, sizeof line, "%u+%u",
                              unsigned(r.cdb[3]) << 16 | unsigned(r.cdb[4]) << 8 | r.cdb[5],
                              unsigned(r.cdb[6]) << 16 | unsigned(r.cdb[7]) << 8 | r.cdb[8]);
                reads.emplace_back(line);
            }
            if (r.cdb[0] == 0x1D) { // SEND DIAGNOSTIC: flags clear, one sector
                EXPECT_EQ(r.cdb[1], 0x00);
                EXPECT_EQ(r.cdb[3] << 8 | r.cdb[4], 512);
            }
            if (r.cdb[0] == 0x1C) { // RECEIVE DIAGNOSTIC RESULTS, PCV, page F2h, 1024
                EXPECT_EQ(r.cdb[1], 0x01);
                EXPECT_EQ(r.cdb[2], 0xF2);
                EXPECT_EQ(r.cdb[3] << 8 | r.cdb[4], 1024);
            }
        }
        // The 153600 bytes of 300 blocks go as two 64 KiB reads and a rest of 22528, each starting
        // where the previous one ended. Failed requests must not read the buffer at all, so the
        // status has to be checked before any data is fetched.
        if (c.blocks == 300)
            EXPECT_EQ(reads, (std::vector<std::string>{"0+65536", "65536+65536", "131072+22528"}));
        else if (c.rc == 0)
            EXPECT_EQ(reads, std::vector<std::string>{"0+512"});
        else
            EXPECT_TRUE(reads.empty());
        EXPECT_FALSE(scsi().vendor_channel()->in_vendor_mode());
        error_record e{};
        yadl_dev_close(&e, &dev);
    }
}

TEST_F(VucVariant, RefusedLevel5EnableAndUnsupportedLevels) {
    load_ata(
        R"(, "implementation_level": 5, "vendor_channel": {"faults": {"refuse_enable": true}})");
    yextvuc_kv_cmd_context ctx;
    // Building the context succeeds on this drive; the refusal shows up when the enable request is
    // sent.
    ASSERT_EQ(yextvuc_kv_vsc_initialize_cmd(&err, &dev, 5, &ctx), 0);
    EXPECT_EQ(ctx.ops.enable(&ctx), 1);
    EXPECT_EQ(err.code, 1u);
    // The subcode carries the same 7 that the message prints as 7h. Action 3841 in that message is
    // F01h, the enable request itself.
    EXPECT_EQ(err.subcode, 7u);
    EXPECT_STREQ(err.message, "VSC send key (ac 3841/fc 1) failed: 7h/1h");
    EXPECT_FALSE(ata().vendor_channel()->in_vendor_mode());
    // Taken after the refused enable, so the comparison at the end covers just the three
    // unsupported levels.
    size_t sent = ata_commands().size();
    for (uint16_t level : {0, 3, 6}) {
        SCOPED_TRACE(level);
        EXPECT_EQ(yextvuc_kv_vsc_initialize_cmd(&err, &dev, level, &ctx), 1);
        EXPECT_EQ(err.code, 2u);
        EXPECT_STREQ(err.message, "device is not supported");
    }
    EXPECT_EQ(ata_commands().size(), sent); // nothing sent for them
}

} // namespace

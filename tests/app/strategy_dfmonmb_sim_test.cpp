// The drive-model strategy against simulated ATA drives that speak the vendor-unique
// channel: identity, the check after an update, and the texts the single-device
// thread shows for it.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "app/engine/update_threads.h"
#include "app/engine/update_window.h"
#include "app/run_state.h"
#include "app/strategy.h"
#include "sim/drives/ata_drive.h"
#include "sim/drives/image.h"
#include "sim_fleet.h"
#include "support/log_capture.h"
#include "win/base.h"

namespace {

// The texts the threads set, per control, in order.
std::mutex texts_lock;
// Each item is the control number, a space and the text, such as "13 Updating firmware...".
std::vector<std::string> texts;

const update_window_ops text_recorder = {
    .set_font = nullptr,
    .set_text =
        [](win::HANDLE c, const char* t) {
            std::lock_guard<std::mutex> g(texts_lock);
            texts.push_back(std::to_string(reinterpret_cast<uintptr_t>(c)) + " " + t);
        },
    .set_bar_position = nullptr,
    .set_bar_red = nullptr,
    .show = nullptr,
    .enable_exit = nullptr,
    .enable_close = nullptr,
    .close_main_window = nullptr,
    .refresh_exit_controls = nullptr,
};

// Turns a plain number into a handle, so no real window is needed and the recorder can print the
// number back.
win::HANDLE control(uintptr_t n) {
    return reinterpret_cast<win::HANDLE>(n);
}

// `extra` is spliced in after the firmware member, so it must begin with a comma. The text has to
// end in "}}", closing the channel and then the drive, because the channel fault test inserts its
// faults there.
std::string ata(const std::string& extra = "") {
    return R"({"kind": "ata", "id": "d0", "model": "KORVALE KV-S500 480GB",
               "serial": "KVS500000007", "firmware": "KS500B07")" +
           extra +
           R"(, "vendor_channel": {"controller": "KC2A7R04", "servo": "SV10B3A1",
               "overlay": "OV0012A5", "global_product_id": 4660}})";
}

// The second half repeats digits of the channel values in ata(): 2A7 from the controller, 10B from
// the servo and 0012 from the overlay. In NEW_NATIVE only the controller's part differs, 3A8 from
// the KC3A8R04 given to the image.
constexpr const char* OLD_NATIVE = "KC2SV2OV 2A710B0012";
constexpr const char* NEW_NATIVE = "KC3SV2OV 3A810B0012";
// Made of the serial and model in ata(), and repeated inside the expected log lines, so these have
// to change together.
constexpr const char* DISPLAY = "SN: KVS500000007 - MN: KORVALE KV-S500 480GB";

// Sets up a configuration with one entry and one binary in the global app_config and app_run. The
// config points at the fixture's own members, so a test changes the target by writing to `entry`
// before it collects device information.
class DfmonmbSim : public ::testing::Test {
  protected:
    void SetUp() override {
        log_level = LOG_INFO;
        image =
            kvsim::make_image({"KORVALE KV-S500*", {}, "KS500B08", "", 3808}, {"KC3A8R04", "", ""});
        std::memset(&entry, 0, sizeof entry);
        // The product id is stored low byte first: 34 12 is 0x1234, the 4660 that ata() reports.
        entry.global_product_id[0] = 0x34;
        entry.global_product_id[1] = 0x12;
        std::strcpy(entry.model, "KORVALE KV-S5*");
        // Matches OLD_NATIVE, with "?" standing for the 2 and "*" for the rest, but not
        // NEW_NATIVE, which begins with KC3.
        std::strcpy(entry.old_firmware, "KC2SV?OV*");
        std::strcpy(entry.new_firmware, NEW_NATIVE);
        std::strcpy(entry.binary_name, "img");
        binary = packed_binary{};
        std::strcpy(binary.name, "img");
        binary.data = image.data();
        binary.size = static_cast<uint32_t>(image.size());
        app_config = update_config{};
        app_config.strategy = STRATEGY_DFMONMB;
        app_config.strategy_data_count = 1;
        app_config.strategy_data = reinterpret_cast<uint8_t*>(&entry);
        app_config.binary_count = 1;
        app_config.binaries = &binary;
        app_run = run_state{};
        app_run.firmware_activate = 1;
        // Created unnamed and unowned, so it cannot collide with another process and no thread
        // holds it at the start.
        app_run.application_mutex = win::CreateMutexA(nullptr, win::FALSE, nullptr);
        update_window_install(&text_recorder);
        texts.clear();
    }
    // The record list may still point at a record local to the finished test, so it is dropped
    // here. The mutex is closed before app_run is reset, since the reset would lose the handle.
    void TearDown() override {
        update_window_install(nullptr);
        update_records = nullptr;
        update_record_count = 0;
        win::CloseHandle(app_run.application_mutex);
        app_run = run_state{};
        app_config = update_config{};
        log_level = 0;
    }
    // Looks the drive up on each call because every fleet::scanned loads a new machine. It needs a
    // loaded machine whose d0 is an ATA drive; for another kind the cast gives null.
    kvsim::AtaDrive& drive() { return *dynamic_cast<kvsim::AtaDrive*>(kvsim::find_drive("d0")); }
    bool left_in_vendor_mode() { return drive().vendor_channel()->in_vendor_mode(); }

    std::vector<uint8_t> image;
    dfmonmb_record entry{};
    packed_binary binary{};
    // Lives for the whole test, so lines pile up across loop passes and the tests clear them
    // before the step they examine.
    log_capture capture;
};

TEST_F(DfmonmbSim, IdentityThroughTheChannel) {
    fleet::scanned s(fleet::machine("10", "inbox_ahci", ata()));
    update_record r = fleet::record_for(s.device(), &app_config, &app_options);
    strategy_collect_device_information(&r);
    EXPECT_EQ(r.state, UPDATE_APPLICABLE);
    EXPECT_EQ(r.identity.dfmonmb.global_product_id, 0x1234u);
    EXPECT_STREQ(r.identity.dfmonmb.model, "KORVALE KV-S500 480GB");
    EXPECT_STREQ(r.identity.dfmonmb.native_firmware, OLD_NATIVE);
    EXPECT_STREQ(r.display_name, DISPLAY);
    EXPECT_STREQ(r.operation_text, "Update firmware.");
    EXPECT_FALSE(left_in_vendor_mode());
}

// Whatever the channel fails with, the device is ignored with the same message and
// the drive is not left in vendor mode.
TEST_F(DfmonmbSim, ChannelFailuresIgnoreTheDevice) {
    const char* faults[] = {R"("refuse_enable": true)", R"("bad_phase_status": true)",
                            R"("answer_blocks": 0)"};
    for (const char* f : faults) {
        SCOPED_TRACE(f);
        std::string d = ata();
        // Inserts the faults before the first of the two closing braces, which makes them a member
        // of vendor_channel rather than of the drive.
        d.insert(d.rfind("}}"), std::string(R"(, "faults": {)") + f + "}");
        fleet::scanned s(fleet::machine("10", "inbox_ahci", d));
        update_record r = fleet::record_for(s.device(), &app_config, &app_options);
        // Drops what the scan logged, so the message found below must come from collecting the
        // information.
        log_capture::lines().clear();
        strategy_collect_device_information(&r);
        EXPECT_EQ(r.state, UPDATE_IGNORED);
        bool logged = false;
        for (const std::string& l : log_capture::lines())
            logged |= l == "Device disk0 ignored, could not pull identifying information.\n";
        EXPECT_TRUE(logged);
        EXPECT_FALSE(left_in_vendor_mode());
    }
    // A level-5 drive cannot be asked either.
    fleet::scanned s(fleet::machine("10", "inbox_ahci", ata(R"(, "implementation_level": 5)")));
    update_record r = fleet::record_for(s.device(), &app_config, &app_options);
    strategy_collect_device_information(&r);
    EXPECT_EQ(r.state, UPDATE_IGNORED);
}

// The SCSI drive is given a vendor channel and is still ignored, so having a channel is not enough
// for this strategy.
TEST_F(DfmonmbSim, NonAtaDevicesAreIgnoredNeverNotApplicable) {
    const std::string machines[] = {
        fleet::machine("10", "sas_hba", R"({"kind": "scsi", "id": "d0", "vendor_channel": {}})"),
        fleet::machine("10", "inbox_nvme", R"({"kind": "nvme", "id": "d0"})"),
    };
    for (const std::string& m : machines) {
        fleet::scanned s(m);
        update_record r = fleet::record_for(s.device(), &app_config, &app_options);
        log_capture::lines().clear();
        strategy_collect_device_information(&r);
        EXPECT_EQ(r.state, UPDATE_IGNORED);
        bool logged = false;
        for (const std::string& l : log_capture::lines())
            logged |= l == "Device disk0 ignored, could not pull identifying information.\n";
        EXPECT_TRUE(logged);
    }
}

// The outcome depends on reading the native firmware again after the update. An exact match
// succeeds; firmware that still waits for a power cycle needs a reboot; a failed read counts as a
// failed update. The wildcard row also ends as reboot required, but with the "Did not successfully
// update" message.
TEST_F(DfmonmbSim, CheckAfterTheUpdate) {
    struct Case {
        const char* name;
        const char* drive_extra;
        const char* target;
        bool fail_check_read;
        uint32_t state;
        const char* line;
    } cases[] = {
        {"new native firmware", "", NEW_NATIVE, false, UPDATE_SUCCEEDED,
         "Successfully updated firmware on device SN: KVS500000007 - MN: KORVALE KV-S500 "
         "480GB.\n"},
        // A target written with wildcards is never confirmed.
        {"wildcard target", "", "KC3SV2OV*", false, UPDATE_REBOOT_REQUIRED,
         "Did not successfully update firmware on device SN: KVS500000007 - MN: KORVALE "
         "KV-S500 480GB.\n"},
        {"runs after a power cycle", R"(, "activation": "power_cycle")", NEW_NATIVE, false,
         UPDATE_REBOOT_REQUIRED,
         "The device requires a full power cycle to update firmware. Please fully power down "
         "your system, then power up.\n"},
        {"unreadable afterwards", "", NEW_NATIVE, true, UPDATE_FAILED,
         "Assuming update on device SN: KVS500000007 - MN: KORVALE KV-S500 480GB was not "
         "successful.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::strcpy(entry.new_firmware, c.target);
        fleet::scanned s(fleet::machine("10", "inbox_ahci", ata(c.drive_extra)));
        update_record r = fleet::record_for(s.device(), &app_config, &app_options);
        strategy_collect_device_information(&r);
        // The later expectations mean something only if the device was accepted for update, so the
        // test stops here otherwise.
        ASSERT_EQ(r.state, UPDATE_APPLICABLE);
        // The thread function finds its record through these globals, using the index passed as
        // its argument.
        update_records = &r;
        update_record_count = 1;
        log_capture::lines().clear();
        // Set only after the information was collected, because the same opcode is needed for that
        // first identify. The fault goes away with this machine.
        if (c.fail_check_read) {
            // The enable of the check's vendor identify is refused.
            drive().faults.fail_opcode = 0xFA;
        }
        // Called directly as a function with index 0, so the update has finished when it returns
        // and no waiting is needed.
        update_single_device_thread(reinterpret_cast<win::LPVOID>(uintptr_t{0}));
        EXPECT_EQ(r.state, c.state);
        bool logged = false;
        for (const std::string& l : log_capture::lines())
            logged |= l == c.line;
        EXPECT_TRUE(logged) << c.line;
        // An unreadable drive logs two lines: the failed capture of the firmware and the
        // assumption that the update failed.
        if (c.fail_check_read) {
            bool capture_line = false;
            for (const std::string& l : log_capture::lines())
                capture_line |= l == "Could not capture current firmware for device " +
                                         std::string(DISPLAY) +
                                         " to check if download was successful.\n";
            EXPECT_TRUE(capture_line);
        }
        // The update must leave the text from the collection step as it was.
        EXPECT_STREQ(r.operation_text, "Update firmware.");
        EXPECT_FALSE(left_in_vendor_mode());
    }
}

// The single-device thread shows no revisions for this strategy: its targets are
// native firmware patterns, not revisions.
TEST_F(DfmonmbSim, SingleDeviceThreadTexts) {
    struct Case {
        const char* drive_extra;
        const char* result;
    } cases[] = {
        {"", "Firmware update successful."},
        {R"(, "activation": "power_cycle")", "Firmware update requires reboot."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        std::strcpy(entry.new_firmware, NEW_NATIVE);
        fleet::scanned s(fleet::machine("10", "inbox_ahci", ata(c.drive_extra)));
        update_record r = fleet::record_for(s.device(), &app_config, &app_options);
        strategy_collect_device_information(&r);
        ASSERT_EQ(r.state, UPDATE_APPLICABLE);
        // Gives the label the number 13, by which its texts are picked out below.
        r.operation_label = control(13);
        update_records = &r;
        update_record_count = 1;
        texts.clear();
        update_single_device_thread(reinterpret_cast<win::LPVOID>(uintptr_t{0}));
        std::vector<std::string> shown;
        // Keeps the texts of control 13 that are not blank. The search starts at 3, just past "13
        // ", so a label cleared with spaces is skipped.
        for (const std::string& t : texts)
            if (t.rfind("13 ", 0) == 0 && t.find_first_not_of(' ', 3) != std::string::npos)
                shown.push_back(t.substr(3));
        // Comparing the whole list also proves the absence of a revision text, which would appear
        // as an additional item.
        EXPECT_EQ(shown, (std::vector<std::string>{"Updating firmware...", c.result}));
    }
}

} // namespace

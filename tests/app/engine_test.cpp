// The download and activation engine against simulated drives: each path's commands
// as the drivers received them, and the state and progress the engine ends with.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/engine/update_engine.h"
#include "app/run_state.h"
#include "app/strategy.h"
#include "sim/drives/ata_drive.h"
#include "sim/drives/image.h"
#include "sim/drives/nvme_drive.h"
#include "sim/drives/scsi_drive.h"
#include "sim_fleet.h"
#include "support/log_capture.h"
#include "yextfirmware/firmware.h"

namespace {

using fleet::event;

// The payload excludes the 256-byte header, so the default gives 4352 bytes, which is a single
// chunk of 8192. Tests that need an exact total subtract 256 from it.
std::vector<uint8_t> image(const std::string& model, const std::string& over,
                           const std::string& revision, uint32_t payload = 4096) {
    return kvsim::make_image({model, {over}, revision, "", payload});
}

using test_support::has_line;

// One update attempt through the engine, as the update threads start it.
class Engine : public ::testing::Test {
  protected:
    // Activation is on by default, and a test that wants it off changes app_run after this has
    // run.
    void SetUp() override {
        log_level = LOG_INFO;
        app_run.firmware_activate = 1;
    }
    // Resets the whole run state and not just the one flag, since the engine reads these globals
    // and later tests share them.
    void TearDown() override {
        log_level = 0;
        app_run = run_state{};
    }

    // A monb record over device 0, expecting `target` after the update.
    update_record monb_record(fleet::scanned& s, std::vector<uint8_t>& data, const char* source,
                              const char* target) {
        // The record refers to the fixture's own config, options and binary, and the binary points
        // into data. Use one record at a time, and keep the vector alive and unresized until the
        // update returns.
        config.strategy = STRATEGY_MONB;
        binary = packed_binary{};
        binary.data = data.data();
        binary.size = static_cast<uint32_t>(data.size());
        update_record r = fleet::record_for(s.device(), &config, &options);
        r.packed_binary = &binary;
        r.source_firmware = source;
        r.target_firmware = target;
        // Starts from a state that none of the tests expects at the end, so a final state must
        // have been set by the engine.
        r.state = UPDATE_APPLICABLE;
        return r;
    }
    // The strategy is set last because monb_record writes STRATEGY_MONB into the same config.
    // Empty revisions leave no expected firmware to compare with.
    update_record cli_record(fleet::scanned& s, std::vector<uint8_t>& data) {
        update_record r = monb_record(s, data, "", "");
        config.strategy = STRATEGY_CLI;
        return r;
    }

    update_config config{};
    update_options options{};
    packed_binary binary{};
    log_capture capture;
};

const char* const kAtaModel = "KORVALE KV-S500 480GB";

// Builds the drive description from three independent facts. Without the data log the drive cannot
// report which download modes it supports, although it may still support them, and that is what
// makes support unclear. The limits of 1 to 128 blocks leave room for the engine's 8 KiB chunks,
// which are 16 blocks of 512 bytes.
std::string ata_drive(bool offsets_immediate, bool offsets_deferred, bool data_log,
                      const std::string& activation = "immediate") {
    return std::string(R"({"kind": "ata", "id": "d0", "model": ")") + kAtaModel +
           R"(", "firmware": "KS500B07", "id_data_log": )" + (data_log ? "true" : "false") +
           R"(, "activation": ")" + activation +
           R"(", "download_microcode": {"min_blocks": 1, "max_blocks": 128, "offsets_immediate": )" +
           (offsets_immediate ? "true" : "false") + R"(, "offsets_deferred": )" +
           (offsets_deferred ? "true" : "false") + "}}";
}

// One row of the plan table: what the drive reports and supports, whether activation is wanted and
// which command fails, followed by the log line, the firmware commands, the state and the revision
// these must lead to.
struct AtaPlanCase {
    const char* name;
    bool data_log, offsets_deferred, activate;
    uint32_t fail_log_read; // 0, or the n-th command after the scan fails (a READ LOG)
    const char* plan_line;
    std::vector<event> events;
    uint32_t state;
    const char* revision;
};

// Gives GoogleTest a readable name for a failing row in place of raw bytes.
void PrintTo(const AtaPlanCase& c, std::ostream* os) {
    *os << c.name;
}

class AtaPlan : public Engine, public ::testing::WithParamInterface<AtaPlanCase> {};

// 12 blocks of image: one chunk.
TEST_P(AtaPlan, CommandsAndOutcomeFollowThePlanTable) {
    const AtaPlanCase& c = GetParam();
    fleet::scanned s(
        fleet::machine("7", "inbox_ahci", ata_drive(true, c.offsets_deferred, c.data_log)));
    auto& drive = fleet::drive<kvsim::AtaDrive>("d0");
    // The scan has already sent commands to the drive. Restarting the count here makes fail_nth
    // count from the engine's first command, whatever the scan needed.
    drive.faults.commands_seen = 0;
    drive.faults.fail_nth = c.fail_log_read;
    // Overrides the value from SetUp, so it has to come before the engine starts.
    app_run.firmware_activate = c.activate ? 1 : 0;
    // 5888 bytes of payload and 256 of header make 6144 bytes, or 12 blocks of 512.
    std::vector<uint8_t> data = image("KORVALE KV-S500*", "KS500B07", "KS500B08", 6144 - 256);
    update_record r = monb_record(s, data, "KS500B07", "KS500B08");

    update_device_firmware(&r);

    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.progress, 1.0);
    // Compares the complete list, so an additional, missing or reordered command fails the row.
    EXPECT_EQ(fleet::firmware_events(), c.events);
    EXPECT_TRUE(has_line(c.plan_line)) << c.plan_line << "\n" << log_capture::text();
    EXPECT_EQ(fleet::revision_of("d0"), c.revision);
}

// An event holds the kind, the mode and the byte offset. Mode 0Eh stores the image for later and
// needs 0Fh to activate it, while 03h takes effect by itself once the last chunk arrives, which is
// why kImmediate has no activate event.
const std::vector<event> kDeferred = {{"download", 0x0E, 0}, {"activate", 0x0F, 0}};
const std::vector<event> kImmediate = {{"download", 0x03, 0}};
const std::vector<event> kDeferredOnly = {{"download", 0x0E, 0}};

// Unclear support does not stop a deferred download; a clear "not supported" does. With activation
// wanted, NoDeferred then switches to mode 03h. With activation unwanted that way out is closed,
// because 03h would activate the image, so NoActivationNoDeferred fails without sending anything.
// A deferred download left without activation keeps KS500B07 running and asks for a reboot.
INSTANTIATE_TEST_SUITE_P(
    Rows, AtaPlan,
    ::testing::Values(
        AtaPlanCase{"SupportedBoth", true, true, true, 0,
                    "Attempting deferred download followed by activation on device disk0.\n",
                    kDeferred, UPDATE_SUCCEEDED, "KS500B08"},
        // The fourth command after the scan is the READ LOG of the activation check.
        AtaPlanCase{"ActivationUnclear", true, true, true, 4,
                    "Attempting deferred download followed by activation on device disk0 despite "
                    "unclear support.\n",
                    kDeferred, UPDATE_SUCCEEDED, "KS500B08"},
        AtaPlanCase{"DownloadUnclear", false, true, true, 0,
                    "Attempting deferred download followed by activation on device disk0 despite "
                    "unclear support.\n",
                    kDeferred, UPDATE_SUCCEEDED, "KS500B08"},
        AtaPlanCase{"NoDeferred", true, false, true, 0,
                    "Device disk0 does not support deferred download and activation, attempting "
                    "immediate download with offsets instead.\n",
                    kImmediate, UPDATE_SUCCEEDED, "KS500B08"},
        AtaPlanCase{"NoActivationDeferred", true, true, false, 0,
                    "Attempting deferred download on device disk0.\n", kDeferredOnly,
                    UPDATE_REBOOT_REQUIRED, "KS500B07"},
        AtaPlanCase{"NoActivationUnclear", false, true, false, 0,
                    "Attempting deferred download on device disk0 despite unclear support.\n",
                    kDeferredOnly, UPDATE_REBOOT_REQUIRED, "KS500B07"},
        AtaPlanCase{"NoActivationNoDeferred",
                    true,
                    false,
                    false,
                    0,
                    "Device disk0 does not support deferred download, cannot download without "
                    "activation.\n",
                    {},
                    UPDATE_FAILED,
                    "KS500B07"}),
    [](const auto& info) { return std::string(info.param.name); });

// The immediate download restarts at offset 0 and does not resume at 8192, where the deferred one
// broke off, since the two modes are separate transfers.
TEST_F(Engine, FailedDeferredDownloadFallsBackToImmediateFromOffsetZero) {
    fleet::scanned s(fleet::machine("7", "inbox_ahci", ata_drive(true, true, true)));
    auto& drive = fleet::drive<kvsim::AtaDrive>("d0");
    drive.faults.commands_seen = 0;
    drive.faults.fail_nth = 6; // 4 READ LOGs, the first 0Eh chunk, then the second one
    // Three 8 KiB chunks with the simulated image's 256-byte header.
    std::vector<uint8_t> data = image("KORVALE KV-S500*", "KS500B07", "KS500B08", 3 * 8192 - 256);
    update_record r = monb_record(s, data, "KS500B07", "KS500B08");

    update_device_firmware(&r);

    // The failed 0Eh chunk at 8192 is listed too, as events record what reached the driver and not
    // what succeeded. The fault hits just the sixth command, so the three 03h chunks pass.
    const std::vector<event> expected = {{"download", 0x0E, 0},
                                         {"download", 0x0E, 8192},
                                         {"download", 0x03, 0},
                                         {"download", 0x03, 8192},
                                         {"download", 0x03, 16384}};
    EXPECT_EQ(fleet::firmware_events(), expected);
    EXPECT_TRUE(has_line("Device disk0 deferred download failed, falling back to immediate "
                         "download with offsets.\n"));
    EXPECT_EQ(r.state, UPDATE_SUCCEEDED);
    EXPECT_EQ(r.progress, 1.0);
}

TEST_F(Engine, UnknownInterfaceFailsAtOnce) {
    fleet::scanned s(fleet::machine("10", "inbox_nvme", R"({"kind": "nvme", "id": "d0"})"));
    // Changed after the scan, so that the record holds a real device with an interface the engine
    // has no firmware route for.
    s.device()->iface = WINDOWS_USB_HUB;
    std::vector<uint8_t> data(4096);
    update_record r = monb_record(s, data, "A", "B");
    update_device_firmware(&r);
    EXPECT_EQ(r.state, UPDATE_FAILED);
    EXPECT_EQ(r.progress, 1.0);
    EXPECT_TRUE(fleet::firmware_events().empty());
    EXPECT_TRUE(has_line("Device disk0 has an unrecognized device interface.\n"));
}

const char* const kNvmeModel = "KORVALE KV-N800 960GB";

// The extra text goes in front of the closing brace, so it must begin with a comma when it is not
// empty.
std::string nvme_drive(const std::string& extra = "") {
    return std::string(R"({"kind": "nvme", "id": "d0", "model": ")") + kNvmeModel +
           R"(", "firmware": "KN800A12")" + extra + "}";
}

// The download itself succeeds in every run and the refusal comes at the commit, so each of the
// three runs sends the image again before it tries to activate.
TEST_F(Engine, NvmeWindows10InboxRefusedCommitRunsThreeTimesAndFails) {
    fleet::scanned s(fleet::machine("10", "inbox_nvme", nvme_drive()));
    // An image for another model: every commit is refused.
    std::vector<uint8_t> data = image("KORVALE KV-X*", "KN800A12", "KN800A13");
    update_record r = monb_record(s, data, "KN800A12", "KN800A13");
    update_device_firmware(&r);
    const std::vector<event> events = fleet::firmware_events();
    EXPECT_EQ(fleet::count(events, "activate"), 3u);
    // Rounds the size up to whole chunks: 4352 bytes give (4352 + 8191) / 8192 = 1, so three
    // downloads in all.
    EXPECT_EQ(fleet::count(events, "download"), 3 * ((data.size() + 8191) / 8192));
    EXPECT_EQ(r.state, UPDATE_FAILED);
    EXPECT_EQ(r.progress, 1.0);
    // The run number in the log counts down, so the first attempt is run 3.
    for (int run : {3, 2, 1})
        EXPECT_TRUE(has_line("Attempting NVMe update process on device disk0, run " +
                             std::to_string(run) + ".\n"));
}

// Repeats are for failed runs. Here the commit is accepted and the drive merely holds the image
// back, so a single run ends the work even though the revision has not changed.
TEST_F(Engine, NvmeWindows10InboxUnchangedRevisionEndsAfterOneRunAsReboot) {
    fleet::scanned s(
        fleet::machine("10", "inbox_nvme", nvme_drive(R"(, "activation": "power_cycle")")));
    std::vector<uint8_t> data = image("KORVALE KV-N800*", "KN800A12", "KN800A13");
    update_record r = monb_record(s, data, "KN800A12", "KN800A13");
    update_device_firmware(&r);
    EXPECT_EQ(fleet::count(fleet::firmware_events(), "activate"), 1u);
    EXPECT_EQ(r.state, UPDATE_REBOOT_REQUIRED);
    EXPECT_FALSE(has_line("Attempting NVMe update process on device disk0, run 2.\n"));
    EXPECT_EQ(fleet::revision_of("d0"), "KN800A12");
    fleet::power_cycle("d0");
    EXPECT_EQ(fleet::revision_of("d0"), "KN800A13");
}

TEST_F(Engine, NvmeElsewhereFailedDownloadIsOneRunWithoutCommit) {
    fleet::scanned s(fleet::machine("Server 2016", "inbox_nvme", nvme_drive()));
    // Opcode 11h is the NVMe Firmware Image Download command, so the first chunk already fails.
    kvsim::find_drive("d0")->faults.fail_opcode = 0x11;
    std::vector<uint8_t> data = image("KORVALE KV-N800*", "KN800A12", "KN800A13");
    update_record r = monb_record(s, data, "KN800A12", "KN800A13");
    update_device_firmware(&r);
    const std::vector<event> events = fleet::firmware_events();
    EXPECT_EQ(fleet::count(events, "download"), 1u);
    // Both event kinds are counted, so an activation of either form would be noticed after the
    // failed download.
    EXPECT_EQ(fleet::count(events, "activate") + fleet::count(events, "commit"), 0u);
    EXPECT_EQ(r.state, UPDATE_FAILED);
    EXPECT_TRUE(has_line("Short circuiting retry process due to download failure on device "
                         "disk0.\n"));
    EXPECT_FALSE(has_line("Detected a Windows 10 in-box NVMe environment for device disk0, "
                          "setting total runs to 3.\n "));
}

// The driver field is altered after the scan while the interface stays as detected, so the
// commands still travel the in-box route. The revision has changed by the end, which shows that
// the reboot state follows from the driver alone.
TEST_F(Engine, NvmeBehindRsteSucceedsAsReboot) {
    fleet::scanned s(fleet::machine("Server 2016", "inbox_nvme", nvme_drive()));
    // A record routed as the RSTe driver's: the RSTe rule applies to what updated.
    s.device()->conn.driver = INTEL_RSTE;
    std::vector<uint8_t> data = image("KORVALE KV-N800*", "KN800A12", "KN800A13");
    update_record r = monb_record(s, data, "KN800A12", "KN800A13");
    update_device_firmware(&r);
    EXPECT_EQ(r.state, UPDATE_REBOOT_REQUIRED);
    EXPECT_TRUE(has_line("The Intel Rapid Storage Enterprise driver requires a reboot after "
                         "successful firmware update.\n"));
    EXPECT_EQ(fleet::revision_of("d0"), "KN800A13");
}

TEST_F(Engine, NvmeWithoutAWritableSlotFallsBackToSlotOne) {
    // The drive's single slot is read-only, so a search for a writable slot comes up empty.
    fleet::scanned s(fleet::machine("Server 2016", "inbox_nvme",
                                    nvme_drive(R"(, "slot1_read_only": true, "slot_count": 1)")));
    std::vector<uint8_t> data = image("KORVALE KV-N800*", "KN800A12", "KN800A13");
    update_record r = monb_record(s, data, "KN800A12", "KN800A13");
    update_device_firmware(&r);
    EXPECT_TRUE(has_line("The tool cannot detect a safe target firmware slot, fall back to slot "
                         "1.\n"));
    // The drive refuses its read-only slot: the attempt fails and the drive keeps running.
    EXPECT_EQ(r.state, UPDATE_FAILED);
    EXPECT_EQ(fleet::revision_of("d0"), "KN800A12");
}

std::string scsi_drive() {
    return R"({"kind": "scsi", "id": "d0", "model": "KV-X1200 1.2TB", "firmware": "KX12"})";
}

// With activation off the image is stored and left waiting, so no 0Fh command may follow the
// download and the result is a reboot, not a success.
TEST_F(Engine, ScsiWithoutActivationDownloadsWith0EhOnly) {
    fleet::scanned s(fleet::machine("10", "sas_hba", scsi_drive()));
    app_run.firmware_activate = 0;
    std::vector<uint8_t> data = image("KV-X1200*", "KX12", "KX13", 12000);
    update_record r = cli_record(s, data);
    update_device_firmware(&r);
    const std::vector<event> events = fleet::firmware_events();
    // 12000 bytes of payload and 256 of header make 12256 bytes, which is two chunks, at offsets 0
    // and 8192.
    ASSERT_EQ(events.size(), (data.size() + 8191) / 8192);
    for (size_t i = 0; i < events.size(); ++i)
        EXPECT_EQ(events[i], (event{"download", 0x0E, i * 8192}));
    EXPECT_EQ(r.state, UPDATE_REBOOT_REQUIRED);
    EXPECT_TRUE(has_line("Device disk0 will not be activated, the user has not specified to "
                         "activate immediately.\n"));
}

// Looks at the last event alone: the activation has to follow the download, however many chunks
// that took.
TEST_F(Engine, ScsiDownloadThenActivation) {
    fleet::scanned s(fleet::machine("10", "sas_hba", scsi_drive()));
    std::vector<uint8_t> data = image("KV-X1200*", "KX12", "KX13", 12000);
    update_record r = monb_record(s, data, "KX12", "KX13");
    update_device_firmware(&r);
    const std::vector<event> events = fleet::firmware_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (event{"activate", 0x0F, 0}));
    EXPECT_EQ(r.state, UPDATE_SUCCEEDED);
}

// The drive activates at once, so the reboot state comes from the rule for this driver and not
// from the drive's answer.
TEST_F(Engine, Windows81InboxNvmeSeenAsScsiIsRebootAfterSuccess) {
    fleet::scanned s(
        fleet::machine("8.1", "inbox_nvme", nvme_drive(R"(, "activation": "immediate")")));
    // This in-box driver presents the NVMe drive as a SCSI device. The assertion makes sure that
    // the engine really takes the SCSI path.
    ASSERT_EQ(s.device()->iface, WINDOWS_SCSI);
    std::vector<uint8_t> data = image("KORVALE KV-N800*", "KN800A12", "KN800A13");
    update_record r = cli_record(s, data);
    update_device_firmware(&r);
    EXPECT_EQ(r.state, UPDATE_REBOOT_REQUIRED);
    EXPECT_TRUE(has_line("The Windows 8.1 in-box NVMe driver requires a reboot after successful "
                         "firmware update.\n"));
}

// Stands in front of a controller's driver and notes the record's published progress
// whenever a firmware request reaches the driver.
class ProgressAtRequests : public kvsim::Driver {
  public:
    // Takes ownership of the wrapped driver until release() is called. The record is only borrowed
    // and must outlive the probe.
    ProgressAtRequests(std::unique_ptr<kvsim::Driver> inner, const update_record* record)
        : inner_(std::move(inner)), record_(record) {}
    const char* name() const override { return inner_->name(); }
    win::DWORD open(const kvsim::OpenTarget& t, win::DWORD access, win::DWORD share) override {
        return inner_->open(t, access, share);
    }
    void close(const kvsim::OpenTarget& t) override { inner_->close(t); }
    void close_open(const kvsim::OpenTarget& t, win::DWORD access, win::DWORD share) override {
        inner_->close_open(t, access, share);
    }
    win::DWORD ioctl(const kvsim::OpenTarget& t, kvsim::IoRequest& r) override {
        // The request is copied and decoded before it is passed on, so a sample shows the progress
        // published before the driver handled that request. Requests that decode to no firmware
        // event leave no sample.
        kvsim::Driver::Received seen;
        seen.code = r.code;
        seen.in.assign(r.in, r.in + r.in_len);
        std::vector<event> events;
        fleet::decode(seen, events);
        for (const event& e : events)
            samples.push_back({e.what, record_progress(record_)});
        return inner_->ioctl(t, r);
    }
    // Leaves the probe without a driver. Its other methods use inner_ unchecked, so none of the
    // forwarding calls may follow.
    std::unique_ptr<kvsim::Driver> release() { return std::move(inner_); }

    std::vector<std::pair<std::string, double>> samples;

  private:
    std::unique_ptr<kvsim::Driver> inner_;
    const update_record* record_;
};

// Gives the limits the published progress must keep to while requests are under way. The bounds
// are inclusive, so a sample taken exactly at the end of a phase passes.
struct BandCase {
    const char* name;
    const char* release;
    const char* controller;
    std::string drive;
    const char* family;
    const char* source;
    const char* target;
    double download_top;                    // the download band ends here
    double activation_low, activation_high; // where the record may stand at the activation
};

void PrintTo(const BandCase& c, std::ostream* os) {
    *os << c.name;
}

class ProgressBands : public Engine, public ::testing::WithParamInterface<BandCase> {};

TEST_P(ProgressBands, EachRequestSeesItsPhaseBandAndTheEndIsExactlyOne) {
    const BandCase& c = GetParam();
    fleet::scanned s(fleet::machine(c.release, c.controller, c.drive));
    // The header brings the image to exactly four chunks of 8192 bytes, which is the download
    // count checked at the end.
    std::vector<uint8_t> data = image(c.family, c.source, c.target, 4 * 8192 - 256);
    update_record r = monb_record(s, data, c.source, c.target);
    kvsim::Controller* controller = kvsim::controllers().at(0);
    // The raw pointer is kept for reading the samples; the controller owns the probe from the
    // reset onwards. The original driver has been moved out before that, so the reset does not
    // destroy it.
    auto* probe = new ProgressAtRequests(std::move(controller->driver), &r);
    controller->driver.reset(probe);

    update_device_firmware(&r);

    // Copied first because the assignment that puts the original driver back destroys the probe
    // and the samples in it.
    const auto samples = probe->samples;
    controller->driver = probe->release();
    EXPECT_EQ(r.state, UPDATE_SUCCEEDED);
    EXPECT_EQ(r.progress, 1.0);
    size_t downloads = 0, activations = 0;
    double last = 0.0;
    for (const auto& [what, progress] : samples) {
        EXPECT_GE(progress, last) << what; // one run: the progress never falls back
        last = progress;
        // Whatever is not a download is treated as the activation, so a command of another kind
        // would break the activation count or its band.
        if (what == "download") {
            ++downloads;
            EXPECT_LE(progress, c.download_top);
        } else {
            ++activations;
            EXPECT_GE(progress, c.activation_low);
            EXPECT_LE(progress, c.activation_high);
        }
    }
    EXPECT_EQ(downloads, 4u);
    EXPECT_EQ(activations, 1u);
}

// The deferred ATA download ends at 0.5, and its activation may be seen anywhere from there to
// 0.95. The NVMe and SCSI downloads run up to 0.9, so their activation must lie between 0.9 and
// 0.95.
INSTANTIATE_TEST_SUITE_P(Paths, ProgressBands,
                         ::testing::Values(
                             // Deferred download 0 to 0.5, then the activation band from 0.9.
                             BandCase{"AtaDeferred", "7", "inbox_ahci", ata_drive(true, true, true),
                                      "KORVALE KV-S500*", "KS500B07", "KS500B08", 0.5, 0.5, 0.95},
                             BandCase{"Nvme", "Server 2016", "inbox_nvme", nvme_drive(),
                                      "KORVALE KV-N800*", "KN800A12", "KN800A13", 0.9, 0.9, 0.95},
                             BandCase{"Scsi", "10", "sas_hba", scsi_drive(), "KV-X1200*", "KX12",
                                      "KX13", 0.9, 0.9, 0.95}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

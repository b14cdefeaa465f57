// The download and activation engine. The engine thread starts one worker at a time
// and waits on it; while it waits it publishes the worker's progress into the
// record's band for that phase, so the update threads see the download advance.
#include "app/engine/update_engine.h"

#include <atomic>

#include "app/engine/update_ata_plan.h"
#include "app/run_state.h"
#include "app/strategy.h"
#include "common/log.h"
#include "win/base.h"
#include "yadl/yadl_dev.h"
#include "yadl/yadl_environment.h"
#include "yextfirmware/firmware.h"

namespace {

win::HANDLE start_with_create_thread(win::LPTHREAD_START_ROUTINE routine, win::LPVOID parameter) {
    return win::CreateThread(nullptr, 0, routine, parameter, 0, nullptr);
}

} // namespace

win::HANDLE (*update_start_thread)(win::LPTHREAD_START_ROUTINE,
                                   win::LPVOID) = start_with_create_thread;

namespace {

constexpr uint32_t FALLBACK_TRANSFER_SIZE = 0x2000;
constexpr uint32_t SCSI_TRANSFER_SIZE = 8192;
constexpr uint8_t SCSI_WB_DOWNLOAD_DEFERRED = 0x0E;
constexpr uint8_t NVME_COMMIT_ACTION = 1;
constexpr uint8_t NVME_BOOT_PARTITION = 0;
constexpr int NVME_RUNS_WINDOWS10_INBOX = 3;
// How often the published progress follows the worker's while the engine waits on it.
constexpr win::DWORD PROGRESS_PERIOD_MS = 100;

enum class worker_kind {
    ata_download,
    ata_activate,
    nvme_download,
    nvme_activate,
    scsi_download,
    scsi_activate,
};

// One worker start. It lives on the engine thread's stack until the worker is done.
// The worker writes the record's state, then its progress 1.0, then its done flag;
// the engine reads the flag first, so it sees the state that came before it.
struct worker {
    worker_kind kind;
    yadl_dev* device;
    const char* device_text;
    const uint8_t* image;
    uint32_t image_size;
    uint8_t subcommand; // ATA DOWNLOAD MICROCODE subcommand or WRITE BUFFER mode
    uint32_t transfer_size;
    uint8_t slot;
    uint8_t commit_action;
    update_record* record;
    alignas(8) double progress;
    uint32_t done;
    int result; // what the operation returned
};

// The operation's own progress writes race with the engine's reads unless both
// sides are atomic.
double worker_progress(worker* w) {
    return std::atomic_ref<double>(w->progress).load(std::memory_order_acquire);
}

bool worker_done(worker* w) {
    return std::atomic_ref<uint32_t>(w->done).load(std::memory_order_acquire) != 0;
}

// What the worker's lines call its phase ("Device %s failed <phase>.").
struct worker_texts {
    const char* phase;
    bool download;
};

worker_texts texts_of(worker_kind kind) {
    switch (kind) {
    case worker_kind::ata_download:
        return {"ATA download", true};
    case worker_kind::ata_activate:
        return {"ATA activation", false};
    case worker_kind::nvme_download:
        return {"NVMe download", true};
    case worker_kind::nvme_activate:
        return {"NVMe activation", false};
    case worker_kind::scsi_download:
        return {"SCSI download", true};
    case worker_kind::scsi_activate:
        break;
    }
    return {"SCSI activation", false};
}

int run_operation(error_record* err, worker* w) {
    double* progress = &w->progress;
    switch (w->kind) {
    case worker_kind::ata_download:
        return yextfirmware_ata_download(err, w->device, w->image, w->image_size, w->subcommand,
                                         w->transfer_size, progress);
    case worker_kind::ata_activate:
        return yextfirmware_ata_activate(err, w->device, progress);
    case worker_kind::nvme_download:
        return yextfirmware_nvme_download(err, w->device, w->image, w->image_size, w->transfer_size,
                                          progress);
    case worker_kind::nvme_activate:
        return yextfirmware_nvme_activate(err, w->device, w->slot, w->commit_action,
                                          NVME_BOOT_PARTITION, progress);
    case worker_kind::scsi_download:
        return yextfirmware_scsi_download(err, w->device, w->image, w->image_size, w->subcommand,
                                          w->transfer_size, progress);
    case worker_kind::scsi_activate:
        break;
    }
    return yextfirmware_activate(err, w->device, progress);
}

win::DWORD worker_main(win::LPVOID parameter) {
    auto* w = static_cast<worker*>(parameter);
    error_record err{};
    error_clear(&err);
    const int rc = run_operation(&err, w);
    const worker_texts texts = texts_of(w->kind);
    // An activation the drive holds until a reset or a power cycle did take the image.
    const bool ok = rc == 0 || (!texts.download && rc == YEXTFIRMWARE_ACTIVATION_PENDING);
    uint32_t state;
    if (ok) {
        if (log_level >= LOG_INFO)
            log_printf("Device %s successfully completed %s.\n", w->device_text, texts.phase);
        state = texts.download ? UPDATE_DOWNLOADED : UPDATE_ACTIVATED;
    } else {
        if (log_level >= LOG_ERROR)
            log_printf("Device %s failed %s.\n", w->device_text, texts.phase);
        if (log_level >= LOG_INFO)
            error_print(&err);
        state = texts.download ? UPDATE_DOWNLOAD_FAILED : UPDATE_ACTIVATION_FAILED;
    }
    w->result = rc;
    record_set_state(w->record, state);
    std::atomic_ref<double>(w->progress).store(1.0, std::memory_order_release);
    std::atomic_ref<uint32_t>(w->done).store(1, std::memory_order_release);
    return 0;
}

// Runs the worker and publishes scale x p + offset of its progress p until it is done.
// Returns the operation's result.
int run_worker(worker* w, update_record* record, double scale, double offset) {
    w->record = record;
    w->progress = 0.0;
    w->done = 0;
    w->result = 1;
    win::HANDLE thread = update_start_thread(worker_main, w);
    if (thread == nullptr)
        worker_main(w); // no thread to be had: the engine's own thread does the work
    // The phase's band shows at once, then follows the worker until it is done.
    for (;;) {
        // The done flag first: the progress and state read after it are the final ones.
        const bool done = worker_done(w);
        const double p = worker_progress(w);
        record_set_progress(record, scale * p + offset);
        if (done && p == 1.0)
            break;
        if (thread == nullptr ||
            win::WaitForSingleObject(thread, PROGRESS_PERIOD_MS) == win::WAIT_FAILED)
            win::Sleep(PROGRESS_PERIOD_MS); // nothing to wait on: look again later
    }
    if (thread != nullptr)
        win::CloseHandle(thread);
    return w->result;
}

// The image was refused before any of it was sent: nothing may follow it.
bool refused(int rc) {
    return rc == YEXTFIRMWARE_IMAGE_REFUSED;
}

void log_refused(const update_record* record) {
    if (log_level >= LOG_ERROR)
        log_printf("Device %s firmware image was refused before any of it was sent, the update "
                   "stops here.\n",
                   record->display_name);
}

bool activate_immediately() {
    return app_run.firmware_activate != 0;
}

void log_not_activating(const update_record* record) {
    if (log_level >= LOG_INFO) {
        log_printf("Device %s will not be activated, the user has not specified to activate "
                   "immediately.\n",
                   record->display_name);
        log_printf("Device %s update will require a system reboot.\n", record->display_name);
    }
}

void log_transfer_fallback(const error_record* err) {
    if (log_level >= LOG_INFO) {
        log_printf("The tool cannot detect a safe transfer size, fall back to %xh bytes.\n",
                   FALLBACK_TRANSFER_SIZE);
        error_print(err);
    }
}

worker make_worker(worker_kind kind, update_record* record) {
    worker w{};
    w.kind = kind;
    w.device = record->device;
    w.device_text = record->display_name;
    if (record->packed_binary != nullptr) {
        w.image = record->packed_binary->data;
        w.image_size = record->packed_binary->size;
    }
    return w;
}

// The check, with what the engine knows about the activation.
void check(update_record* record, bool activation_pending) {
    record->activation_pending = activation_pending ? 1 : 0;
    strategy_check_update(record);
}

uint32_t ata_transfer_size(update_record* record, error_record* err) {
    uint32_t transfer_size = 0;
    if (yextfirmware_ata_get_safe_transfer_size(err, record->device, &transfer_size) != 0) {
        log_transfer_fallback(err);
        transfer_size = FALLBACK_TRANSFER_SIZE;
    }
    return transfer_size;
}

// What the drive says of one download mode; a support it cannot report is logged.
int ata_mode_support(update_record* record, error_record* err, uint8_t mode, const char* what) {
    const int support = yextfirmware_ata_check_download_mode_support(err, record->device, mode);
    if (support == 1 && log_level >= LOG_INFO) {
        log_printf("Device %s failed to report %s support.\n", record->display_name, what);
        error_print(err);
    }
    return support;
}

void log_ata_plan(const update_record* record, const ata_plan& plan, const error_record* err) {
    const char* text = record->display_name;
    switch (plan.note) {
    case ata_plan_note::immediate_without_deferred:
        if (log_level >= LOG_INFO)
            log_printf("Device %s does not support deferred download and activation, "
                       "attempting immediate download with offsets instead.\n",
                       text);
        return;
    case ata_plan_note::deferred_then_activation:
        if (log_level >= LOG_INFO)
            log_printf("Attempting deferred download followed by activation on device %s.\n", text);
        return;
    case ata_plan_note::deferred_then_activation_unclear:
        if (log_level >= LOG_INFO)
            log_printf("Attempting deferred download followed by activation on device %s despite "
                       "unclear support.\n",
                       text);
        return;
    case ata_plan_note::no_deferred_without_activation:
        log_not_activating(record);
        if (log_level >= LOG_ERROR)
            log_printf("Device %s does not support deferred download, cannot download without "
                       "activation.\n",
                       text);
        if (log_level >= LOG_INFO)
            error_print(err);
        return;
    case ata_plan_note::deferred_only:
        log_not_activating(record);
        if (log_level >= LOG_INFO)
            log_printf("Attempting deferred download on device %s.\n", text);
        return;
    case ata_plan_note::deferred_only_unclear:
        log_not_activating(record);
        if (log_level >= LOG_INFO)
            log_printf("Attempting deferred download on device %s despite unclear support.\n",
                       text);
        return;
    }
}

// A deferred download that was to be activated failed: one immediate download with
// offsets from offset zero takes its place, in the rest of the download's band.
void ata_retry_immediate(update_record* record, const ata_plan& plan, uint32_t transfer_size) {
    if (log_level >= LOG_INFO)
        log_printf("Device %s deferred download failed, falling back to immediate "
                   "download with offsets.\n",
                   record->display_name);
    worker fallback = make_worker(worker_kind::ata_download, record);
    fallback.subcommand = ATA_DM_OFFSETS_IMMEDIATE;
    fallback.transfer_size = transfer_size;
    run_worker(&fallback, record, 0.45, plan.download_weight);
    // The drive activates at the end of an immediate download with offsets.
    if (record_state(record) == UPDATE_DOWNLOADED)
        record_set_state(record, UPDATE_ACTIVATED);
}

void ata_activate(update_record* record) {
    worker activate = make_worker(worker_kind::ata_activate, record);
    const int activated = run_worker(&activate, record, 0.05, 0.9);
    if (record_state(record) != UPDATE_ACTIVATED) {
        if (log_level >= LOG_INFO)
            log_printf("Device %s activation failed, firmware activation will require cold "
                       "reboot.\n",
                       record->display_name);
        record_set_state(record, UPDATE_REBOOT_REQUIRED);
    }
    check(record, activated == YEXTFIRMWARE_ACTIVATION_PENDING);
}

// Carries out the plan: the download, then what its outcome and the plan call for.
void ata_run_plan(update_record* record, const ata_plan& plan, uint32_t transfer_size) {
    worker download = make_worker(worker_kind::ata_download, record);
    download.subcommand = plan.subcommand;
    download.transfer_size = transfer_size;
    const int rc = run_worker(&download, record, plan.download_weight, 0.0);
    if (refused(rc)) {
        log_refused(record);
        check(record, false);
        return;
    }
    if (record_state(record) != UPDATE_DOWNLOADED) {
        if (plan.subcommand == ATA_DM_OFFSETS_DEFERRED && plan.activation)
            ata_retry_immediate(record, plan, transfer_size);
        check(record, false);
        return;
    }
    if (plan.subcommand == ATA_DM_OFFSETS_IMMEDIATE) {
        record_set_state(record, UPDATE_ACTIVATED);
        check(record, false);
        return;
    }
    if (!plan.activation) {
        record_set_state(record, UPDATE_REBOOT_REQUIRED);
        check(record, false);
        return;
    }
    ata_activate(record);
}

void update_ata(update_record* record) {
    // One error record for the whole preparation: the plan's lines print what the last
    // check left in it.
    error_record err{};
    const uint32_t transfer_size = ata_transfer_size(record, &err);
    const int deferred_download =
        ata_mode_support(record, &err, ATA_DM_OFFSETS_DEFERRED, "deferred download");
    const int deferred_activation =
        ata_mode_support(record, &err, ATA_DM_ACTIVATE, "deferred activation");
    const ata_plan plan =
        update_ata_plan_choose(activate_immediately(), deferred_download, deferred_activation);
    log_ata_plan(record, plan, &err);
    if (!plan.download) {
        record_set_state(record, UPDATE_FAILED);
        return;
    }
    ata_run_plan(record, plan, transfer_size);
}

void update_nvme(update_record* record) {
    const char* text = record->display_name;
    error_record err{};
    uint32_t transfer_size = 0;
    if (yextfirmware_nvme_get_safe_transfer_size(&err, record->device, &transfer_size) != 0) {
        log_transfer_fallback(&err);
        transfer_size = FALLBACK_TRANSFER_SIZE;
    }
    uint8_t slot = 0;
    if (yextfirmware_nvme_get_safe_firmware_slot(&err, record->device, &slot) != 0) {
        if (log_level >= LOG_INFO) {
            log_printf("The tool cannot detect a safe target firmware slot, fall back to slot "
                       "1.\n");
            error_print(&err);
        }
        slot = 1;
    }
    // The Windows 10 in-box driver is known to report downloads it took as failed; there
    // the commit follows a failed download, and the attempt is repeated.
    const bool windows10_inbox =
        yadl_environment_is_windows10() && yadl_dev_is_inbox_nvme_driver(record->device);
    int runs = 1;
    if (windows10_inbox) {
        runs = NVME_RUNS_WINDOWS10_INBOX;
        if (log_level >= LOG_INFO)
            log_printf("Detected a Windows 10 in-box NVMe environment for device %s, setting "
                       "total runs to %d.\n ",
                       text, runs);
    }
    for (; runs > 0; --runs) {
        if (log_level >= LOG_INFO)
            log_printf("Attempting NVMe update process on device %s, run %d.\n", text, runs);
        worker download = make_worker(worker_kind::nvme_download, record);
        download.transfer_size = transfer_size;
        const int rc = run_worker(&download, record, 0.9, 0.0);
        if (refused(rc)) {
            // A commit now would activate whatever an earlier download left staged.
            log_refused(record);
            record_set_state(record, UPDATE_FAILED);
            break;
        }
        if (record_state(record) != UPDATE_DOWNLOADED && !windows10_inbox) {
            if (log_level >= LOG_INFO)
                log_printf("Short circuiting retry process due to download failure on device "
                           "%s.\n",
                           text);
            record_set_state(record, UPDATE_FAILED);
            break;
        }
        worker activate = make_worker(worker_kind::nvme_activate, record);
        activate.slot = slot;
        activate.commit_action = NVME_COMMIT_ACTION;
        const int activated = run_worker(&activate, record, 0.05, 0.9);
        check(record, activated == YEXTFIRMWARE_ACTIVATION_PENDING);
        const uint32_t state = record_state(record);
        if (state == UPDATE_SUCCEEDED || state == UPDATE_REBOOT_REQUIRED)
            break;
    }
    if (record_state(record) == UPDATE_SUCCEEDED && yadl_dev_is_rste(record->device)) {
        record_set_state(record, UPDATE_REBOOT_REQUIRED);
        if (log_level >= LOG_INFO) {
            log_printf("The Intel Rapid Storage Enterprise driver requires a reboot after "
                       "successful firmware update.\n");
            log_printf("Please reboot the system after this tool completes operation.\n");
        }
    }
}

void update_scsi(update_record* record) {
    const char* text = record->display_name;
    double weight = 0.9;
    bool activation = true;
    if (!activate_immediately()) {
        log_not_activating(record);
        weight = 0.95;
        activation = false;
    }
    worker download = make_worker(worker_kind::scsi_download, record);
    download.subcommand = SCSI_WB_DOWNLOAD_DEFERRED;
    download.transfer_size = SCSI_TRANSFER_SIZE;
    const int rc = run_worker(&download, record, weight, 0.0);
    if (refused(rc))
        log_refused(record);
    bool pending = false;
    if (record_state(record) == UPDATE_DOWNLOADED) {
        if (activation) {
            worker activate = make_worker(worker_kind::scsi_activate, record);
            pending =
                run_worker(&activate, record, 0.05, weight) == YEXTFIRMWARE_ACTIVATION_PENDING;
            if (record_state(record) != UPDATE_ACTIVATED) {
                if (log_level >= LOG_INFO)
                    log_printf("Device %s activation failed, firmware activation will require a "
                               "cold reboot.\n",
                               text);
                record_set_state(record, UPDATE_REBOOT_REQUIRED);
            }
        } else {
            record_set_state(record, UPDATE_REBOOT_REQUIRED);
        }
    }
    check(record, pending);
    if (record_state(record) == UPDATE_SUCCEEDED && yadl_environment_is_windows81() &&
        yadl_dev_is_inbox_nvme_driver(record->device)) {
        record_set_state(record, UPDATE_REBOOT_REQUIRED);
        if (log_level >= LOG_INFO) {
            log_printf("The Windows 8.1 in-box NVMe driver requires a reboot after successful "
                       "firmware update.\n");
            log_printf("Please completely shut down and cold reboot the system after this tool "
                       "completes operation.\n");
        }
    }
}

} // namespace

void update_device_firmware(update_record* record) {
    record->activation_pending = 0;
    if (yadl_dev_is_ata(record->device)) {
        update_ata(record);
    } else if (yadl_dev_is_nvme(record->device)) {
        update_nvme(record);
    } else if (yadl_dev_is_scsi(record->device)) {
        update_scsi(record);
    } else {
        record_set_state(record, UPDATE_FAILED);
        if (log_level >= LOG_ERROR)
            log_printf("Device %s has an unrecognized device interface.\n", record->device->name);
    }
    // Last: the update threads read the state once they see 1.0.
    record_set_progress(record, 1.0);
}

win::DWORD update_device_firmware_thread(win::LPVOID record) {
    update_device_firmware(static_cast<update_record*>(record));
    return 0;
}

// The command-line strategy: the device the command line targets receives the file
// the command line names. Nothing is matched by model or revision, and success is
// not verified by the revision.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/strategies/strategy_common.h"
#include "app/update_config.h"
#include "app/update_options.h"
#include "common/log.h"
#include "common/parse.h"
#include "yadl/yadl_dev.h"
#include "yextbasics/identification.h"

namespace {

// Drive numbers of "\\.\PhysicalDriveN" start at the 18th character.
constexpr size_t TARGET_PREFIX_LENGTH = 17;
constexpr size_t TARGET_NAME_SIZE = 32;
constexpr size_t DEVICE_PATH_SIZE = 1024;

bool read_identity_text(update_record* record, bool model, char* dst, uint32_t dst_size) {
    error_record err{};
    int rc = model ? yextbasics_get_model(&err, record->device, dst, dst_size)
                   : yextbasics_get_serial(&err, record->device, dst, dst_size);
    if (rc == 0)
        return true;
    if (log_level >= LOG_ERROR)
        log_printf("Device %s detected but failed, could not capture %s.\n", record->device->name,
                   model ? "model number" : "serial number");
    if (log_level >= LOG_INFO)
        error_print(&err);
    std::memset(record->operation_text, 0, sizeof record->operation_text);
    std::snprintf(record->operation_text, sizeof record->operation_text, "%s",
                  "Device communication unreliable!");
    record_set_state(record, UPDATE_IGNORED);
    return false;
}

// The device the command line names: by "/T:" (drive number or path), else by "/C:".
bool is_target(update_record* record) {
    const update_options* options = record->options;
    const yadl_dev* dev = record->device;
    if (options->target != nullptr) {
        // A target of 17 characters or fewer has no drive number: the disk name is
        // then "disk", which no numbered disk carries, and only the path can match.
        const char* target = options->target;
        const size_t length = strnlen(target, TARGET_PREFIX_LENGTH + 1);
        const char* number = length > TARGET_PREFIX_LENGTH ? target + TARGET_PREFIX_LENGTH : "";
        char name[TARGET_NAME_SIZE] = {};
        std::snprintf(name, sizeof name, "disk%s", number);
        if (std::strncmp(dev->name, name, TARGET_NAME_SIZE) == 0 ||
            std::strncmp(dev->handle_path, target, DEVICE_PATH_SIZE) == 0)
            return true;
        if (log_level >= LOG_ERROR)
            log_printf("Device %s (%s) ignored, does not match CLI target %s.\n", dev->name,
                       dev->handle_path, target);
        return false;
    }
    if (options->scsi_port != nullptr && options->sas_address != nullptr) {
        char pattern[TARGET_NAME_SIZE] = {};
        std::snprintf(pattern, sizeof pattern, "csmi%s.?.?.%s", options->scsi_port,
                      options->sas_address);
        if (wildcard_compare(pattern, dev->name) == 0)
            return true;
        if (log_level >= LOG_ERROR)
            log_printf("Device %s (%s) ignored, does not match CLI target %s.%s.\n", dev->name,
                       dev->handle_path, options->scsi_port, options->sas_address);
        return false;
    }
    if (log_level >= LOG_ERROR)
        log_printf("Device %s ignored, invalid CLI detection options.\n", dev->name);
    return false;
}

// The file's size, or false when it cannot be opened or does not fit a packed binary.
bool file_size(const char* path, uint32_t* size) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr)
        return false;
    long end = -1;
    if (std::fseek(file, 0, SEEK_END) == 0)
        end = std::ftell(file);
    std::fclose(file);
    if (end < 0 || static_cast<unsigned long>(end) > UINT32_MAX)
        return false;
    *size = static_cast<uint32_t>(end);
    return true;
}

// Reads the whole file into `data`; a file that changed size since is a failure.
bool read_file(const char* path, uint8_t* data, uint32_t size) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr)
        return false;
    size_t read = size > 0 ? std::fread(data, 1, size, file) : 0;
    std::fclose(file);
    return read == size;
}

// The device's own copy of the file, or null after logging why not.
packed_binary* load_binary(update_record* record, const char* path) {
    auto* binary = static_cast<packed_binary*>(std::calloc(1, sizeof(packed_binary)));
    uint32_t size = 0;
    if (binary != nullptr && file_size(path, &size)) {
        std::snprintf(binary->name, sizeof binary->name, "%s", path);
        // One byte at least, so that an empty file has a buffer of its own too.
        binary->data = static_cast<uint8_t*>(std::malloc(size > 0 ? size : 1));
        binary->size = size;
        if (binary->data != nullptr && read_file(path, binary->data, size))
            return binary;
        std::free(binary->data);
    }
    std::free(binary);
    if (log_level >= LOG_ERROR)
        log_printf("Could not operate on binary %s, device %s update not applicable.\n", path,
                   record->display_name);
    return nullptr;
}

void set_operation_text(update_record* record, const char* text) {
    std::memset(record->operation_text, 0, sizeof record->operation_text);
    std::snprintf(record->operation_text, sizeof record->operation_text, "%s", text);
}

} // namespace

void strategy_cli_identify(update_record* record) {
    char model[IDENTITY_TEXT_SIZE] = {};
    char serial[IDENTITY_TEXT_SIZE] = {};
    if (!read_identity_text(record, true, model, sizeof model) ||
        !read_identity_text(record, false, serial, sizeof serial))
        return;
    std::memset(record->display_name, 0, sizeof record->display_name);
    std::snprintf(record->display_name, sizeof record->display_name, "%s (%s)", serial, model);
    if (log_level >= LOG_INFO)
        log_printf("Detected device %s as %s.\n", record->device->name, record->display_name);

    if (!is_target(record)) {
        record_set_state(record, UPDATE_IGNORED);
        return;
    }

    const char* path = record->options->binary;
    if (path == nullptr) {
        if (log_level >= LOG_ERROR)
            log_printf("Binary not specified for update on device %s.\n", record->display_name);
        set_operation_text(record, "Binary not specified for update!");
        record_set_state(record, UPDATE_FAILED);
        return;
    }
    packed_binary* binary = load_binary(record, path);
    if (binary == nullptr) {
        set_operation_text(record, "Invalid binary provided for update!");
        record_set_state(record, UPDATE_FAILED);
        return;
    }
    record->packed_binary = binary;
    std::memset(record->operation_text, 0, sizeof record->operation_text);
    std::snprintf(record->operation_text, sizeof record->operation_text, "Update firmware to %s.",
                  binary->name);
}

void strategy_cli_check(update_record* record) {
    // Nothing is verified here; an activation the drive holds until a reset has not
    // brought the new firmware yet, so it cannot count as a success.
    if (record->activation_pending) {
        if (log_level >= LOG_INFO)
            log_printf("Firmware update process complete, the device requires a reboot to run "
                       "the new firmware.\n");
        record_set_state(record, UPDATE_REBOOT_REQUIRED);
        return;
    }
    if (log_level >= LOG_INFO)
        log_printf("Firmware update process successful.\n");
    record_set_state(record, UPDATE_SUCCEEDED);
}

void strategy_cli_release(update_record* record) {
    if (record->packed_binary == nullptr)
        return;
    std::free(record->packed_binary->data);
    std::free(record->packed_binary);
    record->packed_binary = nullptr;
}

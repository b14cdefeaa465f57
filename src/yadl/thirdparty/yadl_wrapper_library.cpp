// Loading a vendor wrapper library and one bounded call of its SCSI entry point.
#include "yadl/thirdparty/yadl_wrapper_library.h"

#include <cstdio>
#include <cstring>

#include "common/log.h"

namespace {

// What the libraries are told about a command's data.
uint32_t direction_code(uint32_t direction) {
    switch (direction) {
    case DIR_NONE:
        return 0;
    case DIR_TO_DEVICE:
        return 1;
    case DIR_FROM_DEVICE:
        return 2;
    default:
        return 3;
    }
}

uint32_t timeout_seconds(uint32_t ms) {
    // Rounded up, so that a short time-out never reaches the library as 0.
    return static_cast<uint32_t>((uint64_t{ms} + 999) / 1000);
}

// The libraries return no SCSI status: a command the drive refused is visible only in
// the sense data. A sense key that reports an error (anything beyond NO SENSE and
// RECOVERED ERROR) makes the status CHECK CONDITION, so that the command sets, which
// read sense only behind that status, do not take the refusal for success.
uint8_t status_from_sense(const uint8_t* sense, uint32_t len) {
    if (len < 3)
        return 0;
    uint8_t response = sense[0] & 0x7F;
    uint8_t key = 0;
    if (response == 0x70 || response == 0x71)
        key = sense[2] & 0x0F;
    else if (response == 0x72 || response == 0x73)
        key = sense[1] & 0x0F;
    return key >= 2 ? 0x02 : 0x00;
}

uint32_t dump_length(uint32_t n) {
    return n < 512 ? n : 512;
}

// Sense data are at most 252 bytes (SPC); the scratch area holds more than that.
constexpr uint32_t SENSE_SCRATCH_SIZE = 256;

// The library's sense answer, copied out at most `room` bytes.
struct sense_scratch {
    uint8_t bytes[SENSE_SCRATCH_SIZE] = {};

    uint32_t copy_out(uint8_t* dst, uint32_t room, uint32_t len) const {
        uint32_t n = len < room ? len : room;
        if (n > sizeof bytes)
            n = sizeof bytes;
        if (n != 0)
            std::memcpy(dst, bytes, n);
        return n;
    }
};

} // namespace

win::HMODULE load_wrapper_library(const char* base, const yadl_wrapper_entry* entries,
                                  uint32_t count) {
    char file[260];
    int n = std::snprintf(file, sizeof file, "%.259s.DLL", base);
    if (n < 0 || static_cast<size_t>(n) >= sizeof file)
        return nullptr;
    // The safe search only: a library planted in the current directory must never
    // run inside a tool that writes drive firmware.
    win::HMODULE module = win::LoadLibraryExA(file, nullptr, win::LOAD_LIBRARY_SEARCH_SAFE);
    if (module == nullptr)
        return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        *entries[i].slot = win::GetProcAddress(module, entries[i].name);
        if (*entries[i].slot == nullptr) {
            win::FreeLibrary(module);
            for (uint32_t k = 0; k < count; ++k)
                *entries[k].slot = nullptr;
            return nullptr;
        }
    }
    return module;
}

void unload_wrapper_library(win::HMODULE* module) {
    if (*module != nullptr)
        win::FreeLibrary(*module);
    *module = nullptr;
}

void yadl_wrapper_device_name(win::FARPROC get_path, uint32_t index, const char* fallback,
                              char* name, uint32_t name_size) {
    char path[YADL_WRAPPER_PATH_SIZE] = {};
    yadl_wrapper_entry_as<yadl_wrapper_path_fn>(get_path)(index, path, sizeof path);
    path[sizeof path - 1] = '\0';
    if (path[0] == '\0')
        std::snprintf(name, name_size, "%s%u", fallback, index);
    else
        std::snprintf(name, name_size, "%s", path);
}

int32_t yadl_wrapper_execute(win::FARPROC execute, const yadl_dev* dev, yadl_scsi_cmd* cmd) {
    const uint32_t ddir = direction_code(cmd->direction);
    uint32_t cdb_len = cmd->cdb_len < sizeof cmd->cdb ? cmd->cdb_len : sizeof cmd->cdb;
    uint32_t sense_len = cmd->sense_len < sizeof cmd->sense ? cmd->sense_len : sizeof cmd->sense;
    auto* data = static_cast<uint8_t*>(cmd->data);
    if (log_level >= LOG_DEBUG) {
        log_printf("index: %u\n", dev->lib_index);
        log_printf("ddir: %u\n", ddir);
        log_hex_dump("cmd", cmd->cdb, cdb_len);
        if (cmd->direction == DIR_TO_DEVICE && data != nullptr)
            log_hex_dump("beginning of data", data, dump_length(cmd->data_len));
    }
    // The library is always offered the record's whole sense room, also when the caller
    // asked for less (WRITE BUFFER asks for none): the sense is the only place a library
    // reports the drive's refusal of a command it carried. The caller gets at most the
    // bytes it asked for.
    sense_scratch scratch;
    const uint32_t sense_room = sizeof cmd->sense;
    int32_t result = yadl_wrapper_entry_as<yadl_wrapper_execute_fn>(execute)(
        dev->lib_index, cmd->cdb, cdb_len, data, cmd->data_len, ddir,
        timeout_seconds(cmd->timeout_ms), scratch.bytes, sense_room);
    cmd->scsi_status = status_from_sense(scratch.bytes, sense_room);
    scratch.copy_out(cmd->sense, sizeof cmd->sense, sense_len);
    if (log_level >= LOG_DEBUG) {
        if (cmd->direction == DIR_FROM_DEVICE && data != nullptr)
            log_hex_dump("beginning of data", data, dump_length(cmd->data_len));
        log_hex_dump("sense", cmd->sense, sense_len);
    }
    return result;
}

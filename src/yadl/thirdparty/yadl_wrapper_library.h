#pragma once
// What the Adaptec and MegaRAID transports share: loading a vendor wrapper library and
// resolving its entry points, the entry points' prototypes, and one library SCSI call
// whose answers are bounded before the tool reads them. docs/vendor-libraries.md is
// the contract a library is built against.
#include <cstdint>

#include "win/library.h"
#include "yadl/yadl_command.h"

// The entry points as the libraries export them: plain C functions of 32-bit values
// and pointers, in the KV_WRAPPER_CALL convention.
extern "C" {
// initialize, uninitialize, enumerate: no arguments, a signed result.
typedef int32_t(KV_WRAPPER_CALL* yadl_wrapper_void_fn)(void);
// get_device_path: drive index, text buffer, buffer size.
typedef int32_t(KV_WRAPPER_CALL* yadl_wrapper_path_fn)(uint32_t index, char* path,
                                                       uint32_t path_size);
// is_ata, is_scsi, is_nvme, get_mr_pd_state: drive index.
typedef int32_t(KV_WRAPPER_CALL* yadl_wrapper_index_fn)(uint32_t index);
// execute_scsi_command.
typedef int32_t(KV_WRAPPER_CALL* yadl_wrapper_execute_fn)(uint32_t index, const uint8_t* cdb,
                                                          uint32_t cdb_len, uint8_t* data,
                                                          uint32_t data_len, uint32_t direction,
                                                          uint32_t timeout_s, uint8_t* sense,
                                                          uint32_t sense_len);
}

// GetProcAddress hands out every entry as a FARPROC; this turns one back into the
// prototype it was exported with. The detour through void (*)() is the one cast between
// function pointer types that the compiler accepts as deliberate.
template <class Fn> Fn yadl_wrapper_entry_as(win::FARPROC entry) {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(entry));
}

struct yadl_wrapper_entry {
    const char* name;
    win::FARPROC* slot;
};

// Loads "<base>.DLL" from the application folder or the system folder (never the
// current directory) and fills every slot. When the file is missing or any entry point
// is, nothing stays loaded, every slot is empty and the answer is null.
win::HMODULE load_wrapper_library(const char* base, const yadl_wrapper_entry* entries,
                                  uint32_t count);
// Frees the module, if any, and clears the variable.
void unload_wrapper_library(win::HMODULE* module);

// The most drives discovery takes from one library: the scan keeps at most 128 records
// in all, so a longer list (a count of 2^31 - 1 is one a broken library gives) could
// only cost time and memory.
constexpr int32_t YADL_WRAPPER_MAX_DRIVES = 128;

// The path buffer handed to get_device_path.
constexpr uint32_t YADL_WRAPPER_PATH_SIZE = 64;

// Asks the library for drive `index`'s path and writes it, terminated, into `name`
// (room `name_size`). The library's buffer is terminated at its last byte whatever it
// wrote; an empty path becomes `fallback` followed by the index, so that every record
// has a name to be logged and targeted by.
void yadl_wrapper_device_name(win::FARPROC get_path, uint32_t index, const char* fallback,
                              char* name, uint32_t name_size);

// One CDB through a library's execute entry for the record's drive, with the command
// dumps at LOG_DEBUG; answers the library's result. The library is offered the record's
// whole sense room (32 bytes) and writes into a scratch area larger than any sense SCSI
// defines; at most `sense_len` bytes are copied into the record, so a library that
// writes more sense than it was allowed cannot overrun the caller. The record's
// scsi_status becomes CHECK CONDITION when that sense reports an error.
int32_t yadl_wrapper_execute(win::FARPROC execute, const yadl_dev* dev, yadl_scsi_cmd* cmd);

// The Adaptec wrapper library: discovery, command execution, probe and clean-up.
#include "yadl/thirdparty/yadl_adaptec.h"

#include "common/log.h"
#include "yadl/thirdparty/yadl_wrapper_library.h"
#include "yadl/yadl_sat.h"

namespace {
constexpr const char* kv_source = "yadl/thirdparty/yadl_adaptec";
constexpr const char* LIBRARY = "adaptec_wrapper";
// Result the library gives for a command that ended in CHECK CONDITION; an ATA
// PASS-THROUGH with CK_COND always does, to bring back the registers.
constexpr int32_t RESULT_CHECK_CONDITION = 10;

// Process-wide, as the library itself is: one module, its entry points, and the
// records that use it.
struct adaptec_library {
    win::HMODULE module;
    // Null while the library is not loaded; enumeration uses it to tell whether to load.
    win::FARPROC initialize;
    win::FARPROC uninitialize;
    win::FARPROC enumerate;
    win::FARPROC get_path;
    win::FARPROC is_ata;
    win::FARPROC is_scsi;
    win::FARPROC is_nvme;
    win::FARPROC execute;
    // One for each record made by enumeration or copying; the library is unloaded when clean-up
    // brings it to 0.
    uint32_t refs;
};
adaptec_library lib;

// is_nvme is never called, but a library without it is not the one the tool was
// built for: it is resolved like the others.
const yadl_wrapper_entry kEntries[] = {
    {"adaptec_initialize_library", &lib.initialize},
    {"adaptec_uninitialize_library", &lib.uninitialize},
    {"adaptec_enumerate_hard_drives", &lib.enumerate},
    {"adaptec_get_device_path", &lib.get_path},
    {"adaptec_is_ata", &lib.is_ata},
    {"adaptec_is_scsi", &lib.is_scsi},
    {"adaptec_is_nvme", &lib.is_nvme},
    {"adaptec_execute_scsi_command", &lib.execute},
};
constexpr uint32_t kEntryCount = sizeof kEntries / sizeof kEntries[0];

int32_t call(win::FARPROC entry) {
    return yadl_wrapper_entry_as<yadl_wrapper_void_fn>(entry)();
}
int32_t call(win::FARPROC entry, uint32_t index) {
    return yadl_wrapper_entry_as<yadl_wrapper_index_fn>(entry)(index);
}

// The shutdown entry has to run while the module is still loaded, so the order is call, clear,
// unload. Does nothing when no library is loaded.
void unload() {
    if (lib.module == nullptr)
        return;
    int32_t result = call(lib.uninitialize);
    if (result != 0 && log_level >= LOG_DETAIL)
        log_printf("_uninitialize_library returned %d\n", static_cast<int>(result));
    // Cleared entries make the next enumeration load the library again and make
    // yadl_adaptec_scsi_execute report an error instead of calling into an unloaded module.
    for (const yadl_wrapper_entry& e : kEntries)
        *e.slot = nullptr;
    unload_wrapper_library(&lib.module);
}

} // namespace

// Appends the library's drives to the list and counts a reference for each. A library that cannot
// be loaded or initialised adds nothing and is only logged. A loaded library is not loaded again,
// but its initialise entry is called on every enumeration.
void yadl_adaptec_enumerate(yadl_dev_enumeration* list) {
    if (lib.initialize == nullptr) {
        lib.module = load_wrapper_library(LIBRARY, kEntries, kEntryCount);
        if (lib.module == nullptr) {
            error_record err{};
            error_set(&err, ERROR_CODE_NOT_SUPPORTED, 0, kv_source, "_load", __LINE__,
                      "failed to load %s", LIBRARY);
            if (log_level >= LOG_DETAIL) {
                log_printf("_load failed\n");
                error_print(&err);
            }
            return;
        }
        if (log_level >= LOG_DETAIL)
            log_printf("%s opened successfully\n", LIBRARY);
    }
    if (log_level >= LOG_DETAIL)
        log_printf("Adaptec wrapper library found.\n");
    int32_t init = call(lib.initialize);
    if (init != 0) {
        if (log_level >= LOG_DETAIL)
            log_printf("_initialize_library returned %d\n", static_cast<int>(init));
        return;
    }
    int32_t count = call(lib.enumerate);
    if (count > YADL_WRAPPER_MAX_DRIVES) {
        if (log_level >= LOG_DETAIL)
            log_printf("%s lists %d drives; only the first %d are taken\n", LIBRARY,
                       static_cast<int>(count), static_cast<int>(YADL_WRAPPER_MAX_DRIVES));
        count = YADL_WRAPPER_MAX_DRIVES;
    }
    uint32_t added = 0;
    for (int32_t i = 0; i < count; ++i) {
        const auto index = static_cast<uint32_t>(i);
        yadl_dev* dev = yadl_dev_enumeration_push_back(list);
        if (dev == nullptr) {
            if (log_level >= LOG_DETAIL)
                log_printf("device skipped due to enumeration push_back failure");
            continue;
        }
        yadl_wrapper_device_name(lib.get_path, index, "adaptec", dev->name, sizeof dev->name);
        dev->conn.type = CONN_ADAPTEC;
        dev->handle = win::INVALID_HANDLE_VALUE;
        dev->lib_index = index;
        // Any nonzero answer is a yes, and ATA is asked first. A drive that is neither keeps the
        // interface push_back gave it and is still listed.
        if (call(lib.is_ata, index) != 0)
            dev->iface = ADAPTEC_ATA;
        else if (call(lib.is_scsi, index) != 0)
            dev->iface = ADAPTEC_SCSI;
        ++lib.refs;
        ++added;
        if (log_level >= LOG_DETAIL)
            log_printf("add device %d (%s)\n", static_cast<int>(list->count), dev->name);
    }
    if (log_level >= LOG_DETAIL)
        log_printf("%u adaptec devices found\n", added);
}

// Returns 0 on success. Result 10 passes only when the command asked for CK_COND, because CHECK
// CONDITION is then how the registers come back. For a command without it, such as the probe's
// test unit ready, 10 is an error.
int yadl_adaptec_scsi_execute(error_record* err, yadl_dev* dev, yadl_scsi_cmd* cmd) {
    if (lib.execute == nullptr)
        return ERROR_SET(err, ERROR_CODE_LIBRARY, 0, "%s is not loaded", LIBRARY);
    int32_t result = yadl_wrapper_execute(lib.execute, dev, cmd);
    if (result == 0 || (result == RESULT_CHECK_CONDITION && yadl_scsi_cmd_ck_cond(cmd)))
        return error_clear(err);
    return ERROR_SET(err, ERROR_CODE_LIBRARY, static_cast<uint32_t>(result),
                     "error executing adaptec command");
}

// Wraps the ATA command in a SCSI pass-through and reads the ATA result back from it. On failure
// that last step is skipped.
int yadl_adaptec_ata_execute(error_record* err, yadl_dev* dev, yadl_ata_cmd* cmd) {
    yadl_scsi_cmd scsi;
    yadl_ata_cmd_to_sat(&scsi, cmd);
    if (yadl_adaptec_scsi_execute(err, dev, &scsi) != 0)
        return 1;
    yadl_scsi_fill_ata_result_from_sat(&scsi, cmd);
    return error_clear(err);
}

// Success is 1 here, the reverse of the execute functions, where it is 0. The returned data is not
// looked at, only whether the command went through.
int yadl_adaptec_probe(yadl_dev* dev) {
    error_record err{};
    if (dev->iface == ADAPTEC_SCSI) {
        // A zeroed 6-byte command block is TEST UNIT READY, which transfers no data.
        yadl_scsi_cmd tur{};
        tur.cdb_len = 6;
        tur.timeout_ms = YADL_PROBE_TIMEOUT_MS;
        if (yadl_adaptec_scsi_execute(&err, dev, &tur) == 0)
            return 1;
        if (log_level >= LOG_DETAIL) {
            log_printf("test unit ready failed\n");
            error_print(&err);
        }
        return 0;
    }
    if (dev->iface == ADAPTEC_ATA) {
        uint8_t identify[512] = {};
        yadl_ata_cmd ata{};
        ata.protocol = 4;
        ata.t_length = 2;
        ata.xfer_type = 1;
        ata.count = 1;
        // 0xEC is IDENTIFY DEVICE, which returns one 512-byte block, so the count of 1 has to
        // match the buffer size.
        ata.command = 0xEC;
        ata.data = identify;
        ata.data_len = sizeof identify;
        ata.timeout_ms = YADL_PROBE_TIMEOUT_MS;
        ata.direction = DIR_FROM_DEVICE;
        if (yadl_adaptec_ata_execute(&err, dev, &ata) == 0)
            return 1;
        if (log_level >= LOG_DETAIL) {
            log_printf("ata identify failed\n");
            error_print(&err);
        }
        return 0;
    }
    return 0;
}

// The record itself does not matter, only the count. With two records the first clean-up leaves 1
// and the library stays; the second reaches 0 and unloads it. The test for 0 keeps the unsigned
// count from wrapping.
int yadl_adaptec_dev_cleanup(yadl_dev*) {
    if (lib.refs > 0)
        --lib.refs;
    if (lib.refs > 0)
        return 0;
    unload();
    return 0;
}

// A copy needs its own reference. With 3 records enumerated and 2 of them copied the count is 5;
// after the 3 originals are cleaned up, 2 still hold the library.
void yadl_adaptec_dev_copy(const yadl_dev*) {
    ++lib.refs;
}

uint32_t yadl_adaptec_reference_count() {
    return lib.refs;
}

bool yadl_adaptec_loaded() {
    return lib.module != nullptr;
}

// Sets the count to 0 without cleaning up records, so references left by one test cannot keep the
// library loaded.
void yadl_adaptec_reset_for_tests() {
    lib.refs = 0;
    unload();
}

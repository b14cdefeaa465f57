// The MegaRAID wrapper library: discovery, command execution, probe and clean-up.
#include "yadl/thirdparty/yadl_megaraid.h"

#include "common/log.h"
#include "yadl/thirdparty/yadl_wrapper_library.h"
#include "yadl/yadl_sat.h"

namespace {
constexpr const char* kv_source = "yadl/thirdparty/yadl_megaraid";
constexpr const char* LIBRARY = "megaraid_wrapper";

// Process-wide, as the library itself is: one module, its entry points, and the
// records that use it.
struct megaraid_library {
    win::HMODULE module;
    win::FARPROC initialize;
    win::FARPROC uninitialize;
    win::FARPROC enumerate;
    win::FARPROC get_path;
    win::FARPROC is_ata;
    win::FARPROC is_scsi;
    win::FARPROC is_nvme;
    win::FARPROC execute;
    // Gives the drive's state for the record's lib_state; here it is only stored and logged.
    win::FARPROC get_pd_state;
    // Rises with each enumerated or copied record and falls with each clean-up; at 0 the library
    // is unloaded.
    uint32_t refs;
};
megaraid_library lib;

// is_nvme is never called, but a library without it is not the one the tool was
// built for: it is resolved like the others.
const yadl_wrapper_entry kEntries[] = {
    {"megaraid_initialize_library", &lib.initialize},
    {"megaraid_uninitialize_library", &lib.uninitialize},
    {"megaraid_enumerate_hard_drives", &lib.enumerate},
    {"megaraid_get_device_path", &lib.get_path},
    {"megaraid_is_ata", &lib.is_ata},
    {"megaraid_is_scsi", &lib.is_scsi},
    {"megaraid_is_nvme", &lib.is_nvme},
    {"megaraid_execute_scsi_command", &lib.execute},
    {"megaraid_get_mr_pd_state", &lib.get_pd_state},
};
constexpr uint32_t kEntryCount = sizeof kEntries / sizeof kEntries[0];

int32_t call(win::FARPROC entry) {
    return yadl_wrapper_entry_as<yadl_wrapper_void_fn>(entry)();
}
int32_t call(win::FARPROC entry, uint32_t index) {
    return yadl_wrapper_entry_as<yadl_wrapper_index_fn>(entry)(index);
}

// Calls the library's shutdown entry first, as that code lives in the module unloaded at the end.
void unload() {
    if (lib.module == nullptr)
        return;
    // The library's own report of its shutdown changes nothing here.
    (void)call(lib.uninitialize);
    // The entries would dangle after the unload. A null initialize is also what makes the next
    // enumeration load again.
    for (const yadl_wrapper_entry& e : kEntries)
        *e.slot = nullptr;
    unload_wrapper_library(&lib.module);
}

} // namespace

// Loads the library if it is not loaded yet, then adds one record per drive up to the limit.
// Without the library the list stays as it was and no error is reported.
void yadl_megaraid_enumerate(yadl_dev_enumeration* list) {
    if (lib.initialize == nullptr) {
        lib.module = load_wrapper_library(LIBRARY, kEntries, kEntryCount);
        // Most machines have no MegaRAID controller: a missing library is not worth a
        // line in their logs.
        if (lib.module == nullptr)
            return;
        if (log_level >= LOG_DETAIL)
            log_printf("%s opened successfully\n", LIBRARY);
    }
    // The library answers for its controllers whatever its initialisation reports.
    (void)call(lib.initialize);
    if (log_level >= LOG_DETAIL)
        log_printf("MegaRAID wrapper library found.\n");
    int32_t count = call(lib.enumerate);
    // A negative count passes this test, and the loop below then runs zero times.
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
        yadl_wrapper_device_name(lib.get_path, index, "megaraid", dev->name, sizeof dev->name);
        dev->lib_state = static_cast<uint32_t>(call(lib.get_pd_state, index));
        dev->conn.type = CONN_MEGARAID;
        dev->handle = win::INVALID_HANDLE_VALUE;
        dev->lib_index = index;
        // Only an answer above 0 is a yes, so an ATA answer of -1 falls through to the SCSI
        // question. A drive that is neither is still listed.
        if (call(lib.is_ata, index) > 0) {
            dev->iface = MEGARAID_ATA;
            if (log_level >= LOG_DETAIL)
                log_printf("state = 0x%02X; ata\n", dev->lib_state);
        } else if (call(lib.is_scsi, index) > 0) {
            dev->iface = MEGARAID_SCSI;
            if (log_level >= LOG_DETAIL)
                log_printf("state = 0x%02X; scsi\n", dev->lib_state);
        }
        // Counted only after push_back succeeded, so skipped drives hold no reference.
        ++lib.refs;
        ++added;
        if (log_level >= LOG_DETAIL)
            log_printf("add device %d (%s)\n", static_cast<int>(list->count), dev->name);
    }
    if (log_level >= LOG_DETAIL)
        log_printf("%u megaraid devices found\n", added);
}

// Only result 0 is success; no nonzero result is accepted, not even for a command with CK_COND.
int yadl_megaraid_scsi_execute(error_record* err, yadl_dev* dev, yadl_scsi_cmd* cmd) {
    if (lib.execute == nullptr)
        return ERROR_SET(err, ERROR_CODE_LIBRARY, 0, "%s is not loaded", LIBRARY);
    int32_t result = yadl_wrapper_execute(lib.execute, dev, cmd);
    if (result == 0)
        return error_clear(err);
    // The signed result is passed on as unsigned, so -1 becomes 4294967295.
    return ERROR_SET(err, ERROR_CODE_LIBRARY, static_cast<uint32_t>(result),
                     "error executing megaraid command");
}

// Sends the command as a SCSI pass-through. The ATA result is filled in only after success, so
// after a return of 1 the caller must not rely on it.
int yadl_megaraid_ata_execute(error_record* err, yadl_dev* dev, yadl_ata_cmd* cmd) {
    yadl_scsi_cmd scsi;
    yadl_ata_cmd_to_sat(&scsi, cmd);
    if (yadl_megaraid_scsi_execute(err, dev, &scsi) != 0)
        return 1;
    yadl_scsi_fill_ata_result_from_sat(&scsi, cmd);
    return error_clear(err);
}

// Picks the test by the interface set during enumeration and returns 1 when the command succeeds.
// A record that is neither MEGARAID_SCSI nor MEGARAID_ATA gives 0 without a command being sent.
int yadl_megaraid_probe(yadl_dev* dev) {
    error_record err{};
    if (dev->iface == MEGARAID_SCSI) {
        yadl_scsi_cmd tur{};
        // The opcode byte stays 0, which is TEST UNIT READY; its command block is 6 bytes long.
        tur.cdb_len = 6;
        tur.timeout_ms = YADL_PROBE_TIMEOUT_MS;
        if (yadl_megaraid_scsi_execute(&err, dev, &tur) == 0)
            return 1;
        if (log_level >= LOG_DETAIL) {
            log_printf("test unit ready failed\n");
            error_print(&err);
        }
        return 0;
    }
    if (dev->iface == MEGARAID_ATA) {
        uint8_t identify[512] = {};
        yadl_ata_cmd ata{};
        // Protocol 4 is PIO data-in, and t_length 2 says the transfer length is in the sector
        // count field: one block of 512 bytes, the size of identify.
        ata.protocol = 4;
        ata.t_length = 2;
        ata.xfer_type = 1;
        ata.count = 1;
        ata.command = 0xEC;
        ata.data = identify;
        ata.data_len = sizeof identify;
        ata.timeout_ms = YADL_PROBE_TIMEOUT_MS;
        ata.direction = DIR_FROM_DEVICE;
        if (yadl_megaraid_ata_execute(&err, dev, &ata) == 0)
            return 1;
        if (log_level >= LOG_DETAIL) {
            log_printf("ata identify failed\n");
            error_print(&err);
        }
        return 0;
    }
    return 0;
}

// Takes no notice of which record is passed, so it must be called once per reference. With two
// records, cleaning up the same one twice would bring the count to 0 and unload the library under
// the other.
int yadl_megaraid_dev_cleanup(yadl_dev*) {
    if (lib.refs > 0)
        --lib.refs;
    if (lib.refs > 0)
        return 0;
    unload();
    return 0;
}

// Needed for each copied record, since the copy is cleaned up like the original. One record copied
// once makes 2; cleaning up either leaves 1 and the library loaded.
void yadl_megaraid_dev_copy(const yadl_dev*) {
    ++lib.refs;
}

uint32_t yadl_megaraid_reference_count() {
    return lib.refs;
}

bool yadl_megaraid_loaded() {
    return lib.module != nullptr;
}

// The unload does not look at the count, so this works while records still exist; their commands
// then fail until an enumeration loads the library again.
void yadl_megaraid_reset_for_tests() {
    lib.refs = 0;
    unload();
}

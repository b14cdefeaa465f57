#pragma once
// The vendor wrapper libraries of Adaptec and MegaRAID controllers as simulated
// modules: a machine file places "adaptec_wrapper.DLL" or "megaraid_wrapper.DLL" in the
// application folder, the system folder or the current folder ("libraries" of the
// machine file, docs/sim-libraries.md). LoadLibraryExA finds them by the safe search
// only, GetProcAddress hands out their entry points as plain C functions of 32-bit
// values, and FreeLibrary unloads them.
//
// The entry points take no library handle, so each function reaches its library
// through one process-wide pointer per vendor that LoadLibraryExA sets and the last
// FreeLibrary clears; a call while the library is not loaded answers -1 and is counted.
//
// Each drive of a library is a drive object of the machine: a SCSI drive answers its
// CDBs itself, an ATA drive answers through the SAT layer in front of it (ATA
// PASS-THROUGH as SAT defines it), any other drive (or none) is neither ATA nor SCSI.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/drivers/driver.h"
#include "sim/drives/json_fields.h"
#include "win/library.h"

namespace kvsim {

enum class LibraryVendor { Adaptec, MegaRaid };
enum class LibraryFolder { Application, System, Current };

// The folders as the simulated machine names them.
constexpr const char* kApplicationFolder = "C:\\Program Files\\Korvale\\kvupdate";
constexpr const char* kSystemFolder = "C:\\Windows\\System32";
constexpr const char* kCurrentFolder = "C:\\Users\\engineer\\Downloads";

// One execute call as the library received it.
struct LibraryCommand {
    std::vector<uint8_t> cdb; // cdb_len bytes
    uint32_t data_len = 0;
    uint32_t direction = 0; // the code the caller passed: 0 none, 1 to, 2 from the drive
    uint32_t timeout_s = 0;
    uint32_t sense_len = 0; // sense room the caller offered
    int32_t result = 0;     // what the library answered
};

struct LibraryDrive {
    DrivePtr drive;                     // null: a slot without a drive
    std::shared_ptr<ScsiTarget> target; // the SCSI drive, or a SAT layer before an ATA drive
    std::string path;
    bool unterminated_path = false; // the path fills all of the caller's buffer, no NUL
    int32_t is_ata = 0, is_scsi = 0, is_nvme = 0;
    uint32_t pd_state = 0;
    // fail_nth / fail_opcode make execute answer error_status (5 when 0) without
    // reaching the drive (the opcode of an ATA PASS-THROUGH is the ATA command in it);
    // garbage_lengths makes it write 252 sense bytes whatever room it was given.
    CommandFaults faults;
    std::vector<LibraryCommand> commands;
};

class WrapperLibrary {
  public:
    LibraryVendor vendor = LibraryVendor::Adaptec;
    std::string file; // "adaptec_wrapper.DLL"
    LibraryFolder folder = LibraryFolder::Application;
    std::set<std::string> missing; // entry points GetProcAddress does not find
    int32_t initialize_result = 0;
    int32_t uninitialize_result = 0;
    std::optional<int32_t> drive_count; // what enumerate answers; default: the drives
    // Result of a command the drive ended with CHECK CONDITION (its sense is written
    // either way): Adaptec's library reports it as 10, MegaRAID's as carried (0).
    int32_t check_condition_result = 10;
    std::vector<LibraryDrive> drives;

    std::string full_path() const;

    // Inspection; each takes the library's lock.
    bool loaded();
    uint32_t load_count();
    uint32_t free_count();
    uint32_t initialize_calls();
    uint32_t calls_while_unloaded();
    std::vector<LibraryCommand> commands(size_t drive);

    // The entry points' work, under the library's lock.
    int32_t initialize();
    int32_t uninitialize();
    int32_t enumerate();
    int32_t get_path(uint32_t index, char* path, uint32_t size);
    int32_t answer(uint32_t index, int32_t LibraryDrive::*field);
    int32_t pd_state(uint32_t index);
    int32_t execute(uint32_t index, const uint8_t* cdb, uint32_t cdb_len, uint8_t* data,
                    uint32_t data_len, uint32_t direction, uint32_t timeout_s, uint8_t* sense,
                    uint32_t sense_len);

    // Module bookkeeping of the simulated loader.
    void on_load();
    void on_free();
    static void count_unloaded_call(LibraryVendor v);

  private:
    std::mutex mutex_;
    uint32_t loads_ = 0, frees_ = 0, initialize_calls_ = 0;
};

// Reads the machine file's "libraries" list at `where`; drives are defined in place
// or named by id, as a RAID device's are. Throws MachineError naming the field.
std::vector<std::shared_ptr<WrapperLibrary>>
parse_libraries(const json& j, const FieldPath& where,
                const std::function<DrivePtr(const json&, const FieldPath&)>& resolve);

// The simulated loader behind win::LoadLibraryExA, GetProcAddress and FreeLibrary.
// library_load maps a library the loader's search found (sim/os/win_library.cpp).
win::HMODULE library_load(const std::shared_ptr<WrapperLibrary>& found, win::DWORD* error);
win::FARPROC library_entry(win::HMODULE module, const std::string& name, win::DWORD* error);
bool library_free(win::HMODULE module);

} // namespace kvsim

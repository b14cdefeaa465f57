// Every command a drive received, in arrival order, kept only when a test asks for it.
#include "sim/drives/command_record.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

namespace kvsim::command_record {

namespace {

// Turns drive commands into JSON objects and collects them in one shared array, which
// write_from_environment dumps to a file. Each note function builds the object for its protocol
// and hands it to note(), but returns early when path() names no file. record_mutex guards the
// array because different drives run in parallel.
std::mutex record_mutex;
nlohmann::json commands = nlohmann::json::array();

const char* path() {
    // Read once, at the first call, so changing the variable later has no effect.
    static const char* const named = std::getenv("KVSIM_COMMAND_RECORD");
    return named != nullptr && named[0] != '\0' ? named : nullptr;
}

void note(nlohmann::json command) {
    std::lock_guard lock(record_mutex);
    commands.push_back(std::move(command));
}

} // namespace

bool enabled() {
    return path() != nullptr;
}

void note_nvme(const std::string& drive, bool admin, uint8_t opcode, uint32_t cdw10, uint32_t cdw11,
               uint32_t data_len) {
    if (!enabled())
        return;
    note({{"drive", drive},
          {"protocol", "nvme"},
          {"queue", admin ? "admin" : "io"},
          {"opcode", opcode},
          {"cdw10", cdw10},
          {"cdw11", cdw11},
          {"data_len", data_len}});
}

void note_ata(const std::string& drive, uint8_t command, uint16_t feature, uint16_t count,
              uint32_t data_len) {
    if (!enabled())
        return;
    note({{"drive", drive},
          {"protocol", "ata"},
          {"command", command},
          {"feature", feature},
          {"count", count},
          {"data_len", data_len}});
}

void note_scsi(const std::string& drive, const std::vector<uint8_t>& cdb, uint32_t data_len) {
    if (!enabled())
        return;
    // An empty CDB is recorded with opcode 0; the empty "cdb" list tells it from a real opcode 0.
    note({{"drive", drive},
          {"protocol", "scsi"},
          {"opcode", cdb.empty() ? 0 : cdb[0]},
          {"cdb", cdb},
          {"data_len", data_len}});
}

bool write_from_environment(std::string* error) {
    const char* file = path();
    if (file == nullptr)
        return true;
    std::string text;
    {
        // The lock covers only the dump, so drives do not wait for the file writing.
        std::lock_guard lock(record_mutex);
        text = commands.dump(1) + "\n";
    }
    const std::string temporary = std::string(file) + ".tmp";
    std::FILE* f = std::fopen(temporary.c_str(), "wb");
    bool ok = f != nullptr && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose stands first so that it runs even after a short write; it also reports buffered bytes
    // that could not be flushed.
    if (f != nullptr)
        ok = std::fclose(f) == 0 && ok;
    if (ok)
        ok = std::rename(temporary.c_str(), file) == 0;
    if (!ok) {
        std::remove(temporary.c_str());
        if (error != nullptr)
            *error = std::string("cannot write the command record ") + file;
    }
    return ok;
}

} // namespace kvsim::command_record

// The simulated Adaptec and MegaRAID wrapper libraries and the loader that hands out
// their entry points.
#include "sim/drivers/wrapper_library.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "sim/drives/sat.h"
#include "win/base.h"

namespace kvsim {
namespace {

// What the simulated libraries answer beyond the documented results: a drive index
// they do not have, and a drive that is gone or absent.
constexpr int32_t kResultBadIndex = 2;
constexpr int32_t kResultNoDevice = 3;
constexpr int32_t kResultFault = 5; // an execute fault without its own error_status
// The most sense data SCSI defines (SPC): what a library with garbage sense lengths
// writes whatever room it was given.
constexpr uint32_t kGarbageSenseLength = 252;

std::atomic<WrapperLibrary*> active[2];
std::atomic<uint32_t> unloaded_calls[2];

size_t slot(LibraryVendor v) {
    return v == LibraryVendor::Adaptec ? 0 : 1;
}

// The entry points of one vendor's library, as plain functions of 32-bit values.
template <LibraryVendor V> struct Exports {
    static WrapperLibrary* lib() {
        WrapperLibrary* l = active[slot(V)].load();
        if (l == nullptr)
            WrapperLibrary::count_unloaded_call(V);
        return l;
    }
    static int32_t KV_WRAPPER_CALL initialize() {
        WrapperLibrary* l = lib();
        return l ? l->initialize() : -1;
    }
    static int32_t KV_WRAPPER_CALL uninitialize() {
        WrapperLibrary* l = lib();
        return l ? l->uninitialize() : -1;
    }
    static int32_t KV_WRAPPER_CALL enumerate() {
        WrapperLibrary* l = lib();
        return l ? l->enumerate() : -1;
    }
    static int32_t KV_WRAPPER_CALL get_path(uint32_t index, char* path, uint32_t size) {
        WrapperLibrary* l = lib();
        return l ? l->get_path(index, path, size) : -1;
    }
    static int32_t KV_WRAPPER_CALL is_ata(uint32_t index) {
        WrapperLibrary* l = lib();
        return l ? l->answer(index, &LibraryDrive::is_ata) : -1;
    }
    static int32_t KV_WRAPPER_CALL is_scsi(uint32_t index) {
        WrapperLibrary* l = lib();
        return l ? l->answer(index, &LibraryDrive::is_scsi) : -1;
    }
    static int32_t KV_WRAPPER_CALL is_nvme(uint32_t index) {
        WrapperLibrary* l = lib();
        return l ? l->answer(index, &LibraryDrive::is_nvme) : -1;
    }
    static int32_t KV_WRAPPER_CALL pd_state(uint32_t index) {
        WrapperLibrary* l = lib();
        return l ? l->pd_state(index) : -1;
    }
    static int32_t KV_WRAPPER_CALL execute(uint32_t index, const uint8_t* cdb, uint32_t cdb_len,
                                           uint8_t* data, uint32_t data_len, uint32_t direction,
                                           uint32_t timeout_s, uint8_t* sense, uint32_t sense_len) {
        WrapperLibrary* l = lib();
        return l ? l->execute(index, cdb, cdb_len, data, data_len, direction, timeout_s, sense,
                              sense_len)
                 : -1;
    }
};

template <class F> win::FARPROC as_farproc(F* f) {
    return reinterpret_cast<win::FARPROC>(reinterpret_cast<void (*)()>(f));
}

struct Export {
    std::string name;
    win::FARPROC entry;
};

template <LibraryVendor V> std::vector<Export> exports_of(const std::string& p) {
    using E = Exports<V>;
    std::vector<Export> rows = {
        {p + "_initialize_library", as_farproc(&E::initialize)},
        {p + "_uninitialize_library", as_farproc(&E::uninitialize)},
        {p + "_enumerate_hard_drives", as_farproc(&E::enumerate)},
        {p + "_get_device_path", as_farproc(&E::get_path)},
        {p + "_is_ata", as_farproc(&E::is_ata)},
        {p + "_is_scsi", as_farproc(&E::is_scsi)},
        {p + "_is_nvme", as_farproc(&E::is_nvme)},
        {p + "_execute_scsi_command", as_farproc(&E::execute)},
    };
    // Only MegaRAID's library reports a drive state.
    if (V == LibraryVendor::MegaRaid)
        rows.push_back({p + "_get_mr_pd_state", as_farproc(&E::pd_state)});
    return rows;
}

const std::vector<Export>& exports(LibraryVendor v) {
    static const auto* adaptec =
        new std::vector<Export>(exports_of<LibraryVendor::Adaptec>("adaptec"));
    static const auto* megaraid =
        new std::vector<Export>(exports_of<LibraryVendor::MegaRaid>("megaraid"));
    return v == LibraryVendor::Adaptec ? *adaptec : *megaraid;
}

// Loaded modules by handle; a module loaded twice is one module with a count, as on
// Windows, and stays alive here even when the machine that placed it is replaced.
struct Module {
    std::shared_ptr<WrapperLibrary> lib;
    uint32_t count = 0;
};
std::mutex modules_mutex;
std::map<win::HMODULE, Module>& modules() {
    static auto* m = new std::map<win::HMODULE, Module>; // outlives static destructors
    return *m;
}

const char* folder_path(LibraryFolder f) {
    switch (f) {
    case LibraryFolder::Application:
        return kApplicationFolder;
    case LibraryFolder::System:
        return kSystemFolder;
    case LibraryFolder::Current:
        break;
    }
    return kCurrentFolder;
}

DataDirection direction_of(uint32_t code) {
    if (code == 1)
        return DataDirection::ToDevice;
    if (code == 2)
        return DataDirection::FromDevice;
    return DataDirection::None;
}

} // namespace

std::string WrapperLibrary::full_path() const {
    return std::string(folder_path(folder)) + "\\" + file;
}

bool WrapperLibrary::loaded() {
    return active[slot(vendor)].load() == this;
}
uint32_t WrapperLibrary::load_count() {
    std::lock_guard g(mutex_);
    return loads_;
}
uint32_t WrapperLibrary::free_count() {
    std::lock_guard g(mutex_);
    return frees_;
}
uint32_t WrapperLibrary::initialize_calls() {
    std::lock_guard g(mutex_);
    return initialize_calls_;
}
uint32_t WrapperLibrary::calls_while_unloaded() {
    return unloaded_calls[slot(vendor)].load();
}
std::vector<LibraryCommand> WrapperLibrary::commands(size_t drive) {
    std::lock_guard g(mutex_);
    return drive < drives.size() ? drives[drive].commands : std::vector<LibraryCommand>{};
}

void WrapperLibrary::count_unloaded_call(LibraryVendor v) {
    ++unloaded_calls[slot(v)];
}

void WrapperLibrary::on_load() {
    std::lock_guard g(mutex_);
    ++loads_;
}
void WrapperLibrary::on_free() {
    std::lock_guard g(mutex_);
    ++frees_;
}

int32_t WrapperLibrary::initialize() {
    std::lock_guard g(mutex_);
    ++initialize_calls_;
    return initialize_result;
}

int32_t WrapperLibrary::uninitialize() {
    return uninitialize_result;
}

int32_t WrapperLibrary::enumerate() {
    std::lock_guard g(mutex_);
    return drive_count.value_or(static_cast<int32_t>(drives.size()));
}

int32_t WrapperLibrary::get_path(uint32_t index, char* path, uint32_t size) {
    std::lock_guard g(mutex_);
    if (index >= drives.size() || path == nullptr || size == 0)
        return kResultBadIndex;
    const LibraryDrive& d = drives[index];
    if (d.unterminated_path) {
        std::memset(path, 'P', size);
        return 0;
    }
    size_t n = std::min<size_t>(d.path.size(), size - 1);
    std::memcpy(path, d.path.data(), n);
    path[n] = '\0';
    return 0;
}

int32_t WrapperLibrary::answer(uint32_t index, int32_t LibraryDrive::*field) {
    std::lock_guard g(mutex_);
    return index < drives.size() ? drives[index].*field : 0;
}

int32_t WrapperLibrary::pd_state(uint32_t index) {
    std::lock_guard g(mutex_);
    return index < drives.size() ? static_cast<int32_t>(drives[index].pd_state) : -1;
}

int32_t WrapperLibrary::execute(uint32_t index, const uint8_t* cdb, uint32_t cdb_len, uint8_t* data,
                                uint32_t data_len, uint32_t direction, uint32_t timeout_s,
                                uint8_t* sense, uint32_t sense_len) {
    std::unique_lock g(mutex_);
    if (index >= drives.size() || cdb == nullptr || cdb_len == 0 || cdb_len > 16)
        return kResultBadIndex;
    LibraryDrive& d = drives[index];
    LibraryCommand rec;
    rec.cdb.assign(cdb, cdb + cdb_len);
    rec.data_len = data_len;
    rec.direction = direction;
    rec.timeout_s = timeout_s;
    rec.sense_len = sense_len;
    size_t at = d.commands.size();
    d.commands.push_back(rec);
    auto finish = [&](int32_t result) {
        d.commands[at].result = result;
        return result;
    };

    // A fault names the command the drive runs: for an ATA PASS-THROUGH that is the
    // ATA command inside it.
    int opcode = cdb[0];
    if (cdb[0] == 0x85 && cdb_len >= 16)
        opcode = cdb[14];
    else if (cdb[0] == 0xA1 && cdb_len >= 12)
        opcode = cdb[9];
    switch (d.faults.on_command(opcode, data_len)) {
    case CommandFaults::Outcome::Fail:
        return finish(d.faults.error_status != 0 ? static_cast<int32_t>(d.faults.error_status)
                                                 : kResultFault);
    case CommandFaults::Outcome::Gone:
        return finish(kResultNoDevice);
    case CommandFaults::Outcome::Pass:
        break;
    }
    if (!d.target)
        return finish(kResultNoDevice);
    std::shared_ptr<ScsiTarget> target = d.target;
    bool garbage = d.faults.garbage_lengths;
    int32_t check_result = check_condition_result;
    // The drive has its own lock; the library's is not held while it works, so
    // commands to different drives run in parallel.
    g.unlock();

    ScsiIo io;
    io.cdb = cdb;
    io.cdb_len = cdb_len;
    io.data = data;
    io.data_len = data_len;
    io.direction = direction_of(direction);
    target->scsi(io);
    if (sense != nullptr) {
        uint32_t n = std::min<uint32_t>(io.sense_len, sense_len);
        n = std::min<uint32_t>(n, sizeof io.sense);
        std::memcpy(sense, io.sense, n);
        if (garbage) {
            // A library that ignores the room it was given: the real sense, a claimed
            // length far beyond it, and filler up to the most sense SCSI defines.
            std::memcpy(sense, io.sense, sizeof io.sense);
            sense[7] = 0xFF;
            std::memset(sense + sizeof io.sense, 0xEE, kGarbageSenseLength - sizeof io.sense);
        }
    }
    int32_t result = io.status == 0 ? 0 : check_result;
    g.lock();
    return finish(result);
}

std::vector<std::shared_ptr<WrapperLibrary>>
parse_libraries(const json& j, const FieldPath& where,
                const std::function<DrivePtr(const json&, const FieldPath&)>& resolve) {
    if (!j.is_array())
        where.fail("expected a list of libraries");
    std::vector<std::shared_ptr<WrapperLibrary>> out;
    std::set<int> vendors;
    for (size_t i = 0; i < j.size(); ++i) {
        FieldPath w = where.at(i);
        JsonFields f(j[i], w);
        f.only({"vendor", "file", "folder", "missing_entries", "initialize_result",
                "uninitialize_result", "drive_count", "check_condition_result", "drives",
                "comment"});
        auto lib = std::make_shared<WrapperLibrary>();
        std::string vendor = f.text("vendor", "");
        if (vendor == "adaptec")
            lib->vendor = LibraryVendor::Adaptec;
        else if (vendor == "megaraid")
            lib->vendor = LibraryVendor::MegaRaid;
        else
            f.fail("vendor", "expected \"adaptec\" or \"megaraid\"");
        if (!vendors.insert(static_cast<int>(lib->vendor)).second)
            f.fail("vendor", "only one " + vendor + " library per machine");
        lib->file = f.text("file", vendor + "_wrapper.DLL");
        if (lib->file.empty() || lib->file.find_first_of("\\/:") != std::string::npos)
            f.fail("file", "expected a file name without a folder");
        std::string folder = f.text("folder", "application");
        if (folder == "application")
            lib->folder = LibraryFolder::Application;
        else if (folder == "system")
            lib->folder = LibraryFolder::System;
        else if (folder == "current")
            lib->folder = LibraryFolder::Current;
        else
            f.fail("folder", "expected \"application\", \"system\" or \"current\"");
        if (const json* m = f.list("missing_entries", "entry point names")) {
            for (size_t k = 0; k < m->size(); ++k) {
                if (!(*m)[k].is_string())
                    w.at("missing_entries").at(k).fail("expected an entry point name");
                lib->missing.insert((*m)[k].get<std::string>());
            }
        }
        constexpr int64_t lo = INT32_MIN, hi = INT32_MAX;
        lib->initialize_result = static_cast<int32_t>(f.snum("initialize_result", 0, lo, hi));
        lib->uninitialize_result = static_cast<int32_t>(f.snum("uninitialize_result", 0, lo, hi));
        if (f.has("drive_count"))
            lib->drive_count = static_cast<int32_t>(f.snum("drive_count", 0, lo, hi));
        lib->check_condition_result = static_cast<int32_t>(f.snum(
            "check_condition_result", lib->vendor == LibraryVendor::Adaptec ? 10 : 0, lo, hi));
        f.skip("comment");
        if (const json* list = f.list("drives", "drives")) {
            for (size_t k = 0; k < list->size(); ++k) {
                FieldPath wd = w.at("drives").at(k);
                JsonFields fd((*list)[k], wd);
                fd.only({"drive", "path", "unterminated_path", "is_ata", "is_scsi", "is_nvme",
                         "state", "faults"});
                LibraryDrive d;
                if (fd.has("drive"))
                    d.drive = resolve((*list)[k]["drive"], wd.at("drive"));
                fd.skip("drive");
                std::string kind = d.drive ? d.drive->kind() : "";
                if (auto ata = ata_drive_of(d.drive))
                    d.target = std::make_shared<SatLayer>(ata);
                else if (auto scsi = std::dynamic_pointer_cast<ScsiTarget>(d.drive);
                         scsi && kind == "scsi")
                    d.target = scsi;
                std::string dflt =
                    (lib->vendor == LibraryVendor::Adaptec ? "adaptec0-drive" : "megaraid0-pd") +
                    std::to_string(k);
                d.path = fd.text("path", dflt);
                d.unterminated_path = fd.flag("unterminated_path", false);
                d.is_ata = static_cast<int32_t>(fd.snum("is_ata", kind == "ata", lo, hi));
                d.is_scsi = static_cast<int32_t>(fd.snum("is_scsi", kind == "scsi", lo, hi));
                d.is_nvme = static_cast<int32_t>(fd.snum("is_nvme", kind == "nvme", lo, hi));
                d.pd_state = static_cast<uint32_t>(fd.num("state", 0, 0xFFFFFFFFu));
                if (const json* fj = fd.obj("faults")) {
                    try {
                        d.faults = CommandFaults::from_json(*fj);
                    } catch (const MachineError& e) {
                        wd.fail(e.what());
                    }
                }
                fd.no_unknown();
                lib->drives.push_back(std::move(d));
            }
        }
        f.no_unknown();
        out.push_back(std::move(lib));
    }
    return out;
}

win::HMODULE library_load(const std::shared_ptr<WrapperLibrary>& found, win::DWORD* error) {
    std::lock_guard g(modules_mutex);
    auto* h = static_cast<win::HMODULE>(found.get());
    WrapperLibrary* other = active[slot(found->vendor)].load();
    if (other != nullptr && other != found.get()) {
        // One image of a vendor's library per process: its functions carry no handle.
        *error = win::ERROR_MOD_NOT_FOUND;
        return nullptr;
    }
    Module& m = modules()[h];
    m.lib = found;
    if (m.count++ == 0)
        active[slot(found->vendor)] = found.get();
    found->on_load();
    return h;
}

win::FARPROC library_entry(win::HMODULE module, const std::string& name, win::DWORD* error) {
    std::lock_guard g(modules_mutex);
    auto it = modules().find(module);
    if (it == modules().end()) {
        *error = win::ERROR_MOD_NOT_FOUND;
        return nullptr;
    }
    const WrapperLibrary& lib = *it->second.lib;
    if (lib.missing.count(name) == 0)
        for (const Export& e : exports(lib.vendor))
            if (name == e.name)
                return e.entry;
    *error = win::ERROR_PROC_NOT_FOUND;
    return nullptr;
}

bool library_free(win::HMODULE module) {
    std::lock_guard g(modules_mutex);
    auto it = modules().find(module);
    if (it == modules().end())
        return false;
    WrapperLibrary& lib = *it->second.lib;
    lib.on_free();
    if (--it->second.count == 0) {
        active[slot(lib.vendor)] = nullptr;
        modules().erase(it);
    }
    return true;
}

} // namespace kvsim

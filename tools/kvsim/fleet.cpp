// kvsim fleet: a packaged kvupdate run silently against a copy of each machine file, one
// process per machine, several at once, and one report of what happened to every drive.
// What each drive was decided and how it ended is read from the run's own report
// (/report=), never from the log's wording; the log is kept for people.
#include "fleet.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "fleet_model.h"
#include "fleet_output.h"
#include "fleet_package.h"
#include "sim/machine/machine.h"
#include "sim/machine/sim.h"

namespace kvsim_fleet {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The report schema this fleet reads (docs/run-report.md).
constexpr int REPORT_SCHEMA = 1;

// A file that cannot be opened yields an empty string rather than an error. run() relies on that
// to notice a run that left no log.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// The drives of the machine a process has loaded, each once, with the kind of
// controller it is first found on.
std::vector<DriveRow> drives_of_loaded_machine() {
    kvsim::Machine& m = kvsim::machine();
    std::vector<DriveRow> rows;
    auto add = [&](kvsim::Drive* d, const std::string& controller, const std::string& path) {
        for (const DriveRow& r : rows)
            if (r.id == d->id())
                return;
        DriveRow r;
        std::lock_guard<std::mutex> g(d->mutex);
        kvsim::DriveIdentity id = d->identity();
        r.id = d->id();
        r.kind = d->kind();
        // The model as the tool logs it: ATA and NVMe drives name their model whole; the
        // descriptor splits the ATA one at its first blank, the vendor of an NVMe drive
        // is the bus's name.
        r.model = trim(id.product);
        if (std::string(d->kind()) == "ata" && !trim(id.vendor).empty())
            r.model = trim(id.vendor) + " " + r.model;
        r.serial = trim(id.serial);
        r.before = trim(id.revision);
        r.interface_name = std::string(d->kind()) + " on " + controller;
        r.path = path;
        rows.push_back(r);
    };
    for (const auto& c : m.controllers)
        for (const kvsim::Attachment& a : c->disks) {
            std::string path;
            int node = m.find_node(a.instance_id);
            if (node >= 0 && !m.nodes[static_cast<size_t>(node)].interfaces.empty())
                path = m.nodes[static_cast<size_t>(node)].interfaces.front().path;
            add(a.drive.get(), c->kind, path);
        }
    // Drives reached otherwise (behind RAID paths) keep their machine's order.
    for (const auto& [id, d] : m.drives)
        add(d.get(), "raid", "");
    return rows;
}

std::map<std::string, std::string> revisions_of_loaded_machine() {
    std::map<std::string, std::string> out;
    for (const auto& [id, d] : kvsim::machine().drives) {
        std::lock_guard<std::mutex> g(d->mutex);
        std::string rev = trim(d->identity().revision);
        std::string state = d->describe_state();
        // "pending KS20 after reset", as PendingActivation describes itself.
        size_t at = state.find("pending ");
        // The length 12 is that of "pending none", the state that needs no note. Otherwise the
        // text up to the next comma or semicolon is added, so KS10 becomes "KS10 (pending KS20
        // after reset)". With neither mark the count is larger than the rest, and substr stops at
        // the end of the string.
        if (at != std::string::npos && state.compare(at, 12, "pending none") != 0)
            rev += " (" + state.substr(at, state.find_first_of(",;", at) - at) + ")";
        out[id] = rev;
    }
    return out;
}

std::string text_of(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int rank_of_decision(const std::string& decision) {
    if (decision == "applicable")
        return 3;
    if (decision == "not applicable")
        return 2;
    if (decision == "ignored")
        return 1;
    return 0;
}

std::string outcome_of(const std::string& report_outcome) {
    if (report_outcome == "succeeded")
        return "success";
    if (report_outcome == "failed" || report_outcome == "reboot required")
        return report_outcome;
    return "none";
}

// The report's record for a drive: the one naming its serial; a drive the tool found
// at two places takes the record that went furthest.
void take_record(const json& record, DriveRow& d) {
    d.decision = text_of(record, "decision");
    d.outcome = outcome_of(text_of(record, "outcome"));
    if (!text_of(record, "path").empty())
        d.path = text_of(record, "path");
    const json& entry = record.at("entry");
    d.entry =
        entry.is_number_unsigned() ? std::optional<size_t>(entry.get<size_t>()) : std::nullopt;
    d.target = text_of(record, "target_revision");
    d.image = text_of(record, "image");
    const json& steps = record.at("steps");
    d.steps_done = steps.at("done").is_number_unsigned()
                       ? std::optional<unsigned>(steps.at("done").get<unsigned>())
                       : std::nullopt;
    d.steps_registered = steps.at("registered").get<unsigned>();
    d.reason.reset();
    const json& reason = record.at("reason");
    if (reason.is_object()) {
        Reason r;
        r.line = text_of(reason, "line");
        const json& error = reason.at("error");
        if (error.is_object())
            r.error =
                ErrorRecord{error.at("code").get<unsigned>(), error.at("subcode").get<unsigned>(),
                            text_of(error, "message"), text_of(error, "location")};
        d.reason = r;
    }
}

// Decode what the run's report says of each drive; the machine's error when there is
// no report to read.
void read_report(const fs::path& file, MachineRow& m) {
    if (!fs::exists(file)) {
        std::string output = trim(read_file(m.folder / "output.txt"));
        size_t last = output.rfind('\n');
        if (last != std::string::npos)
            output = output.substr(last + 1);
        m.error = "no run report (exit code " + std::to_string(m.exit_code) + ")" +
                  (output.empty() ? std::string() : ": " + output);
        return;
    }
    try {
        const json report = json::parse(read_file(file));
        const int schema = report.at("schema").get<int>();
        if (schema != REPORT_SCHEMA) {
            m.error = "run report of schema " + std::to_string(schema) + "; the fleet reads " +
                      std::to_string(REPORT_SCHEMA);
            return;
        }
        if (report.at("stopped_early").is_string()) {
            m.error = "the run stopped early: " + report["stopped_early"].get<std::string>();
            return;
        }
        std::vector<int> taken(m.drives.size(), -1);
        for (const json& record : report.at("records")) {
            const std::string serial = text_of(record, "serial");
            if (serial.empty())
                continue;
            for (size_t i = 0; i < m.drives.size(); ++i) {
                if (m.drives[i].serial != serial)
                    continue;
                const int rank = rank_of_decision(text_of(record, "decision"));
                if (rank > taken[i]) {
                    take_record(record, m.drives[i]);
                    taken[i] = rank;
                }
            }
        }
    } catch (const json::exception& e) {
        m.error = std::string("run report cannot be read: ") + e.what();
    }
}

pid_t start(const fs::path& package, const fs::path& work) {
    pid_t pid = ::fork();
    if (pid < 0)
        throw FleetError{std::string("cannot start a process: ") + std::strerror(errno)};
    if (pid == 0) {
        if (::chdir(work.c_str()) != 0)
            ::_exit(126);
        int out = ::open("output.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in >= 0)
            ::dup2(in, 0);
        std::string program = package.string();
        std::string silent = "/s", log = "/log=run.log", report = "/report=report.json";
        char* argv[] = {program.data(), silent.data(), log.data(), report.data(), nullptr};
        ::setenv("KVSIM_MACHINE", (work / "machine.json").c_str(), 1);
        // A window the package asks for would wait for a user; the fleet has none.
        ::unsetenv("DISPLAY");
        ::execv(program.c_str(), argv);
        ::_exit(127);
    }
    return pid;
}

// A folder name of the run's own: the machine's number and its file name with every
// byte outside [A-Za-z0-9._-] replaced, so that no name given on the command line
// reaches a path (or the page's links) as anything but text.
std::string folder_name(size_t index, const std::string& file) {
    char number[24]; // the widest size_t, a '-' and the terminator
    std::snprintf(number, sizeof number, "%03zu-", index);
    std::string name = number;
    for (char c : fs::path(file).filename().string())
        name += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')
                    ? c
                    : '_';
    return name;
}

// Decode: each machine file read as given (never written: its copy is what the run
// changes), with the drives it holds before the run.
std::vector<MachineRow> prepare_machines(const std::vector<std::string>& machines) {
    std::vector<MachineRow> rows(machines.size());
    for (size_t i = 0; i < machines.size(); ++i) {
        rows[i].file = machines[i];
        std::ifstream in(machines[i], std::ios::binary);
        if (!in)
            throw FleetError{"fleet: cannot read " + machines[i] + ": " + std::strerror(errno)};
        try {
            kvsim::load_machine_text(read_file(machines[i]));
        } catch (const kvsim::MachineError& e) {
            throw FleetError{"fleet: machine file " + machines[i] + ": " + e.what()};
        }
        rows[i].drives = drives_of_loaded_machine();
    }
    return rows;
}

// Each run's folder, made anew with its copy of the machine file.
void make_folders(std::vector<MachineRow>& rows, const fs::path& base) {
    for (size_t i = 0; i < rows.size(); ++i)
        rows[i].folder = fs::weakly_canonical(fs::absolute(base / folder_name(i, rows[i].file)));
    // A machine file an earlier fleet run left in its folder is given again (to take a
    // chain's next step): making that folder anew would delete it.
    for (const MachineRow& m : rows) {
        const std::string file = fs::weakly_canonical(fs::absolute(m.file)).string();
        for (const MachineRow& other : rows)
            if (file.rfind(other.folder.string() + "/", 0) == 0)
                throw FleetError{"fleet: " + m.file + " lies in " + other.folder.string() +
                                 ", which this run makes anew: give another --logs DIR"};
    }
    for (MachineRow& m : rows) {
        std::error_code ec;
        fs::remove_all(m.folder, ec);
        fs::create_directories(m.folder, ec);
        if (!ec)
            fs::copy_file(m.file, m.folder / "machine.json", ec);
        if (ec)
            throw FleetError{"fleet: cannot make " + m.folder.string() + ": " + ec.message()};
    }
}

struct Job {
    fs::path package;
    MachineRow* row;
};

// Act: one process per job, at most `jobs` at once, each row taking how its process
// ended.
void run_processes(std::vector<Job>& queue, size_t jobs, bool progress) {
    std::map<pid_t, MachineRow*> running;
    size_t next = 0, done = 0;
    auto show = [&] {
        if (progress)
            std::fprintf(stderr, "\rfleet: %zu of %zu machines done, %zu running   ", done,
                         queue.size(), running.size());
    };
    while (done < queue.size()) {
        while (next < queue.size() && running.size() < jobs) {
            running[start(queue[next].package, queue[next].row->folder)] = queue[next].row;
            ++next;
        }
        show();
        int status = 0;
        pid_t pid = ::waitpid(-1, &status, 0);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        auto it = running.find(pid);
        if (it == running.end())
            continue;
        MachineRow& m = *it->second;
        if (WIFEXITED(status))
            m.exit_code = WEXITSTATUS(status);
        else
            m.error = "ended by signal " + std::to_string(WTERMSIG(status));
        running.erase(it);
        ++done;
    }
    show();
    if (progress)
        std::fputc('\n', stderr);
}

// Decode what a run left in its folder: the report, the log, and the machine as the
// run changed it.
void collect_results(MachineRow& m) {
    m.log = read_file(m.folder / "run.log");
    if (m.error.empty())
        read_report(m.folder / "report.json", m);
    std::map<std::string, std::string> after;
    try {
        kvsim::load_machine_text(read_file(m.folder / "machine.json"));
        after = revisions_of_loaded_machine();
    } catch (const kvsim::MachineError& e) {
        if (m.error.empty())
            m.error = std::string("machine left unreadable: ") + e.what();
    }
    for (DriveRow& d : m.drives)
        d.after = after.count(d.id) ? after[d.id] : "?";
}

// Decide: 1 when a drive the package targets failed or a run did not end normally.
int fleet_exit_code(const std::vector<MachineRow>& rows) {
    int exit_code = 0;
    for (const MachineRow& m : rows) {
        for (const DriveRow& d : m.drives)
            if (d.outcome == "failed")
                exit_code = 1;
        if (!m.error.empty())
            exit_code = 1;
    }
    return exit_code;
}

fs::path kvpack_beside_kvsim() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return self.parent_path() / "kvpack";
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing before the test flushes the buffer, so a late write error such as a full disk is
    // noticed too. A failed open also ends up in this check.
    out.close();
    if (!out)
        throw FleetError{"cannot write " + path};
}

} // namespace

int run(const Options& o) {
    if (o.package.empty() || o.machines.empty())
        throw FleetUsage{"fleet: PACKAGE and at least one MACHINE are needed"};
    const fs::path kvpack = kvpack_beside_kvsim();
    Fleet fleet;
    fleet.package = read_package(o.package, kvpack);
    if (!o.baseline.empty())
        fleet.baseline_package = read_package(o.baseline, kvpack);

    fleet.machines = prepare_machines(o.machines);
    if (!o.baseline.empty())
        fleet.baseline = fleet.machines;
    std::error_code ec;
    fs::create_directories(o.logs_dir, ec);
    if (ec)
        throw FleetError{"fleet: cannot make the folder " + o.logs_dir + ": " + ec.message()};
    make_folders(fleet.machines, o.logs_dir);
    make_folders(fleet.baseline, fs::path(o.logs_dir) / "baseline");

    std::vector<Job> queue;
    for (MachineRow& m : fleet.machines)
        queue.push_back({fs::absolute(o.package), &m});
    for (MachineRow& m : fleet.baseline)
        queue.push_back({fs::absolute(o.baseline), &m});
    run_processes(queue, std::max<size_t>(1, o.jobs), o.progress && ::isatty(2));
    for (MachineRow& m : fleet.machines)
        collect_results(m);
    for (MachineRow& m : fleet.baseline)
        collect_results(m);

    fleet.exit_code = fleet_exit_code(fleet.machines);
    if (!o.baseline.empty()) {
        fleet.changes = compare(fleet.machines, fleet.baseline);
        for (const DriveChange& c : fleet.changes)
            if (c.change == "regression")
                fleet.exit_code = 1;
    }

    std::fputs(text_report(fleet).c_str(), stdout);
    const fs::path html_folder =
        o.html_file.empty() ? fs::path() : fs::absolute(o.html_file).parent_path();
    if (!o.json_file.empty())
        write_text(o.json_file, json_report(fleet).dump(2) + "\n");
    if (!o.html_file.empty())
        write_text(o.html_file, html_report(fleet, html_folder));
    return fleet.exit_code;
}

} // namespace kvsim_fleet

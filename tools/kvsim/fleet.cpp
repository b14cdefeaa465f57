// kvsim fleet: a packaged kvupdate run silently against a copy of each machine file, one
// process per machine, several at once, and one report of what happened to every drive.
#include "fleet.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

#include "sim/machine/machine.h"
#include "sim/machine/sim.h"

namespace kvsim_fleet {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

struct DriveRow {
    std::string id, kind, model, serial, interface_name;
    std::string decision = "not listed"; // applicable, not applicable, ignored
    std::string outcome = "none";        // success, failed, reboot required, none
    std::string before, after;
};

struct MachineRow {
    std::string file;
    int exit_code = -1;
    std::string error; // the run did not end normally
    std::string log;
    std::vector<DriveRow> drives;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string trim(std::string s) {
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// The drives of the machine a process has loaded, each once, with the kind of
// controller it is first found on.
std::vector<DriveRow> drives_of_loaded_machine() {
    kvsim::Machine& m = kvsim::machine();
    std::vector<DriveRow> rows;
    auto add = [&](kvsim::Drive* d, const std::string& controller) {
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
        rows.push_back(r);
    };
    for (const auto& c : m.controllers)
        for (const kvsim::Attachment& a : c->disks)
            add(a.drive.get(), c->kind);
    // Drives reached otherwise (behind RAID paths) keep their machine's order.
    for (const auto& [id, d] : m.drives)
        add(d.get(), "raid");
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
        if (at != std::string::npos && state.compare(at, 12, "pending none") != 0)
            rev += " (" + state.substr(at, state.find_first_of(",;", at) - at) + ")";
        out[id] = rev;
    }
    return out;
}

// What the log says of one drive: its records are named "SN: <serial> - MN: ...".
void read_log(const std::string& log, std::vector<DriveRow>& drives) {
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        for (DriveRow& d : drives) {
            if (d.serial.empty() || line.find("SN: " + d.serial + " - ") == std::string::npos)
                continue;
            if (line.rfind("Update does not apply to device ", 0) == 0 &&
                d.decision != "applicable")
                d.decision = "not applicable";
            else if (line.find(" operation: ") != std::string::npos)
                d.decision = "applicable";
            if (line.find("operation result: Firmware update successful.") != std::string::npos)
                d.outcome = "success";
            else if (line.find("operation result: Firmware update FAILED.") != std::string::npos)
                d.outcome = "failed";
            else if (line.find("operation result: Firmware update requires reboot.") !=
                     std::string::npos)
                d.outcome = "reboot required";
        }
    }
    // A drive no record names was passed over by the tool (not a device it updates, or
    // one it could not reach).
    for (DriveRow& d : drives)
        if (d.decision == "not listed")
            d.decision = "ignored";
}

std::string html_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string outcome_class(const DriveRow& d) {
    if (d.outcome == "success")
        return "ok";
    if (d.outcome == "failed")
        return "failed";
    if (d.outcome == "reboot required")
        return "reboot";
    if (d.decision == "applicable")
        return "failed";
    return "skipped";
}

json to_json(const std::vector<MachineRow>& rows, int exit_code) {
    json j;
    j["exit_code"] = exit_code;
    j["machines"] = json::array();
    for (const MachineRow& m : rows) {
        json jm = {{"file", m.file}, {"exit_code", m.exit_code}, {"drives", json::array()}};
        if (!m.error.empty())
            jm["error"] = m.error;
        for (const DriveRow& d : m.drives)
            jm["drives"].push_back({{"id", d.id},
                                    {"kind", d.kind},
                                    {"model", d.model},
                                    {"interface", d.interface_name},
                                    {"decision", d.decision},
                                    {"outcome", d.outcome},
                                    {"revision_before", d.before},
                                    {"revision_after", d.after}});
        j["machines"].push_back(jm);
    }
    return j;
}

std::string to_html(const std::vector<MachineRow>& rows, const std::string& package,
                    int exit_code) {
    size_t widest = 1;
    for (const MachineRow& m : rows)
        widest = std::max(widest, m.drives.size());
    std::string h =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>kvsim fleet: " +
        html_escape(package) +
        "</title>\n<style>\n"
        "body{font-family:sans-serif;margin:16px}table{border-collapse:collapse}\n"
        "td,th{border:1px solid #999;padding:4px 8px;vertical-align:top;text-align:left}\n"
        ".ok{background:#b7e4b0}.failed{background:#f4a3a3}.reboot{background:#f6dc8c}\n"
        ".skipped{background:#e4e4e4}.drive{font-size:12px}pre{font-size:11px;max-height:"
        "400px;max-width:900px;overflow:auto}\n</style></head><body>\n<h1>Fleet run of " +
        html_escape(package) + "</h1>\n<p>" + std::to_string(rows.size()) + " machines; " +
        (exit_code == 0 ? "no drive the package targets failed"
                        : "some drive the package targets failed or a run did not end") +
        ".</p>\n<p><span class=\"ok\">success</span> <span class=\"reboot\">reboot "
        "required</span> <span class=\"failed\">failed</span> <span class=\"skipped\">not "
        "updated</span></p>\n<table>\n<tr><th>machine</th><th>exit code</th><th>log</th>"
        "<th colspan=\"" +
        std::to_string(widest) + "\">drives</th></tr>\n";
    for (const MachineRow& m : rows) {
        h += "<tr><td>" + html_escape(m.file) + "</td><td>" +
             (m.error.empty() ? std::to_string(m.exit_code) : html_escape(m.error)) +
             "</td><td><details><summary>log</summary><pre>" + html_escape(m.log) +
             "</pre></details></td>";
        for (const DriveRow& d : m.drives)
            h += "<td class=\"drive " + outcome_class(d) + "\">" + html_escape(d.model) + "<br>" +
                 html_escape(d.interface_name) + "<br>" + html_escape(d.decision) + ", " +
                 html_escape(d.outcome) + "<br>" + html_escape(d.before) + " &rarr; " +
                 html_escape(d.after) + "</td>";
        h += "</tr>\n";
    }
    return h + "</table>\n</body></html>\n";
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out)
        throw FleetError{"cannot write " + path};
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
        std::string silent = "/s", log = "/log=run.log";
        char* argv[] = {program.data(), silent.data(), log.data(), nullptr};
        ::setenv("KVSIM_MACHINE", (work / "machine.json").c_str(), 1);
        // A window the package asks for would wait for a user; the fleet has none.
        ::unsetenv("DISPLAY");
        ::execv(program.c_str(), argv);
        ::_exit(127);
    }
    return pid;
}

// Decode: each machine file copied into its own work folder and read as given (never
// written: its copy is what the run changes), with the drives it holds before the run.
std::vector<MachineRow> prepare_machines(const std::vector<std::string>& machines,
                                         const fs::path& work) {
    std::vector<MachineRow> rows(machines.size());
    for (size_t i = 0; i < machines.size(); ++i) {
        rows[i].file = machines[i];
        fs::path dir = work / std::to_string(i);
        fs::create_directories(dir);
        std::error_code ec;
        fs::copy_file(machines[i], dir / "machine.json", ec);
        if (ec) {
            fs::remove_all(work);
            throw FleetError{"fleet: cannot read " + machines[i] + ": " + ec.message()};
        }
        try {
            kvsim::load_machine_text(read_file(dir / "machine.json"));
        } catch (const kvsim::MachineError& e) {
            fs::remove_all(work);
            throw FleetError{"fleet: machine file " + machines[i] + ": " + e.what()};
        }
        rows[i].drives = drives_of_loaded_machine();
    }
    return rows;
}

// Act: one process per machine, at most `jobs` at once, each row taking how its
// process ended.
void run_processes(const fs::path& package, const fs::path& work, size_t jobs, bool progress,
                   std::vector<MachineRow>& rows) {
    std::map<pid_t, size_t> running;
    size_t next = 0, done = 0;
    auto show = [&] {
        if (progress)
            std::fprintf(stderr, "\rfleet: %zu of %zu machines done, %zu running   ", done,
                         rows.size(), running.size());
    };
    while (done < rows.size()) {
        while (next < rows.size() && running.size() < jobs) {
            running[start(package, work / std::to_string(next))] = next;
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
        MachineRow& m = rows[it->second];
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

// Decode what a run left in its folder: the log, and the machine as the run changed it.
void collect_results(const fs::path& dir, MachineRow& m) {
    m.log = read_file(dir / "run.log");
    if (m.log.empty() && m.error.empty())
        m.error = "no log: " + trim(read_file(dir / "output.txt"));
    read_log(m.log, m.drives);
    std::map<std::string, std::string> after;
    try {
        kvsim::load_machine_text(read_file(dir / "machine.json"));
        after = revisions_of_loaded_machine();
    } catch (const kvsim::MachineError& e) {
        if (m.error.empty())
            m.error = std::string("machine left unreadable: ") + e.what();
    }
    for (DriveRow& d : m.drives) {
        d.after = after.count(d.id) ? after[d.id] : "?";
        if (d.decision == "applicable" && d.outcome == "none")
            d.outcome = "failed"; // the run ended before the drive's result
    }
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

void print_table(const std::vector<MachineRow>& rows) {
    std::printf("%-32s %4s  %-24s %-20s %-15s %-16s %s\n", "machine", "exit", "drive", "interface",
                "decision", "outcome", "revision");
    for (const MachineRow& m : rows) {
        std::string code = m.error.empty() ? std::to_string(m.exit_code) : "-";
        if (!m.error.empty())
            std::printf("%-32s %4s  %s\n", m.file.c_str(), code.c_str(), m.error.c_str());
        if (m.drives.empty())
            std::printf("%-32s %4s  (no drives)\n", m.file.c_str(), code.c_str());
        for (const DriveRow& d : m.drives)
            std::printf("%-32s %4s  %-24s %-20s %-15s %-16s %s -> %s\n", m.file.c_str(),
                        code.c_str(), d.model.c_str(), d.interface_name.c_str(), d.decision.c_str(),
                        d.outcome.c_str(), d.before.c_str(), d.after.c_str());
    }
}

} // namespace

int run(const Options& o) {
    if (o.package.empty() || o.machines.empty())
        throw FleetUsage{"fleet: PACKAGE and at least one MACHINE are needed"};
    fs::path package = fs::absolute(o.package);
    if (::access(package.c_str(), X_OK) != 0)
        throw FleetError{"fleet: " + o.package + " is not a program that can be run"};

    char tmpl[] = "/tmp/kvsim_fleet_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr)
        throw FleetError{std::string("fleet: cannot make a work folder: ") + std::strerror(errno)};
    const fs::path work = tmpl;

    std::vector<MachineRow> rows = prepare_machines(o.machines, work);
    run_processes(package, work, std::max<size_t>(1, o.jobs), o.progress && ::isatty(2), rows);
    for (size_t i = 0; i < rows.size(); ++i)
        collect_results(work / std::to_string(i), rows[i]);
    fs::remove_all(work);
    const int exit_code = fleet_exit_code(rows);

    print_table(rows);
    if (!o.json_file.empty())
        write_text(o.json_file, to_json(rows, exit_code).dump(2) + "\n");
    if (!o.html_file.empty())
        write_text(o.html_file, to_html(rows, o.package, exit_code));
    return exit_code;
}

} // namespace kvsim_fleet

#pragma once
// What the fleet knows of a package, a machine's run and each drive, shared by the run,
// the comparison and the three outputs.
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kvsim_fleet {

// One strategy-data entry of the package, with its fields as `kvpack inspect` names
// them ("model", "component id", "old firmware", "new firmware", "new model", "image", ...).
struct PackageEntry {
    size_t index = 0;
    std::map<std::string, std::string> fields;
    std::string field(const std::string& name) const {
        auto it = fields.find(name);
        return it == fields.end() ? std::string() : it->second;
    }
    // What the entry matches a drive by: its model, component id or product id.
    std::string match() const;
};

struct Package {
    std::string file; // as given on the command line
    std::string strategy, customer;
    std::vector<PackageEntry> entries;
};

struct ErrorRecord {
    unsigned code = 0, subcode = 0;
    std::string message, location;
};

// Why a drive failed or needs a reboot: the tool's own line and its error record.
struct Reason {
    std::string line;
    std::optional<ErrorRecord> error;
};

struct DriveRow {
    std::string id, kind, model, serial, interface_name;
    std::string path; // the device path the run report names; else the disk's interface
    std::string decision = "ignored"; // applicable, not applicable, ignored, failed at ...
    std::string outcome = "none";     // success, failed, reboot required, none
    std::string before, after;
    std::optional<size_t> entry; // the package entry an applicable drive matched
    std::string target, image;
    std::optional<unsigned> steps_done; // null: the report could not say
    unsigned steps_registered = 0;
    std::optional<Reason> reason;

    // A multistep update of which a run carried out only the first steps: another run
    // takes the drive on.
    bool needs_another_run() const {
        return outcome == "success" && steps_registered > 1 && steps_done &&
               *steps_done < steps_registered;
    }
};

struct MachineRow {
    std::string file;
    int exit_code = -1;
    std::string error;            // the run did not end normally, or left no report to read
    std::filesystem::path folder; // the run's folder: run.log, report.json, machine.json
    std::string log;              // the log's text
    std::vector<DriveRow> drives;

    bool needs_another_run() const {
        for (const DriveRow& d : drives)
            if (d.needs_another_run())
                return true;
        return false;
    }
};

// How many drives each outcome took, over a whole fleet.
struct Totals {
    size_t machines = 0, drives = 0, success = 0, failed = 0, reboot = 0, none = 0;
    size_t another_run_drives = 0, another_run_machines = 0, runs_not_ended = 0;
};
Totals totals_of(const std::vector<MachineRow>& rows);

// Per package entry: the drives across the fleet that matched it and how they ended.
struct EntryCoverage {
    size_t matched = 0, updated = 0, failed = 0, reboot = 0;
    // A later step of a chain another entry started on some drive: the next run
    // reaches it, so that it matched no drive yet is no fault.
    std::optional<size_t> chain_of;
};
std::vector<EntryCoverage> coverage_of(const Package& package, const std::vector<MachineRow>& rows);

// One drive under both packages of a comparison.
struct DriveChange {
    std::string file, path, serial, model;
    const DriveRow* now = nullptr;  // under the package; null: not seen
    const DriveRow* then = nullptr; // under the baseline; null: not seen
    std::string change;             // regression, improved, changed, same
    std::string what;               // the fields that differ, "old -> new"
};
// Regressions first, then improvements and changes, then the drives that stayed the
// same, each group in the fleet's order.
std::vector<DriveChange> compare(const std::vector<MachineRow>& now,
                                 const std::vector<MachineRow>& then);

// The outcome as a reader sees it: "success, step 1 of 3" for an unfinished chain.
std::string outcome_text(const DriveRow& d);

} // namespace kvsim_fleet

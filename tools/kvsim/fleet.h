#pragma once
// kvsim fleet: one packaged kvupdate run per machine file, in parallel, and a report.
#include <string>
#include <vector>

namespace kvsim_fleet {

struct Options {
    std::string package;                 // the packaged kvupdate
    std::string baseline;                // an earlier packaged kvupdate to compare with; or empty
    std::vector<std::string> machines;   // machine files; each is copied, never changed
    std::string json_file, html_file;    // empty: not written
    std::string logs_dir = "fleet-logs"; // each run's log, report and machine as it left it
    unsigned jobs = 1;                   // processes at once
    bool progress = true;                // a progress line when standard error is a terminal
};

struct FleetUsage {
    std::string message;
};
struct FleetError {
    std::string message;
};
// A package the fleet will not run: validating it would prove nothing.
struct FleetRefusal {
    std::string message;
};

// Runs the fleet, prints the table; 1 when a drive the package targets ended failed, a
// run did not end normally or (with a baseline) a drive regressed, else 0. Throws
// FleetUsage, FleetRefusal or FleetError.
int run(const Options& options);

} // namespace kvsim_fleet

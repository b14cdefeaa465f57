#pragma once
// kvsim fleet: one packaged kvupdate run per machine file, in parallel, and a report.
#include <string>
#include <vector>

namespace kvsim_fleet {

struct Options {
    std::string package;               // the packaged kvupdate
    std::vector<std::string> machines; // machine files; each is copied, never changed
    std::string json_file, html_file;  // empty: not written
    unsigned jobs = 1;                 // processes at once
    bool progress = true;              // a progress line when standard error is a terminal
};

struct FleetUsage {
    std::string message;
};
struct FleetError {
    std::string message;
};

// Runs the fleet, prints the table; 1 when a drive the package targets ended failed or
// a run did not end normally, else 0. Throws FleetUsage or FleetError.
int run(const Options& options);

} // namespace kvsim_fleet

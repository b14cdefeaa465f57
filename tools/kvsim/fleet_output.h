#pragma once
// The fleet's three outputs: a text table for the terminal, JSON for scripts and one
// self-contained HTML page for people.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fleet_model.h"

namespace kvsim_fleet {

struct Fleet {
    Package package;
    std::optional<Package> baseline_package;
    std::vector<MachineRow> machines, baseline; // baseline: empty without one
    std::vector<DriveChange> changes;           // with a baseline only
    int exit_code = 0;
};

std::string text_report(const Fleet& fleet);
nlohmann::json json_report(const Fleet& fleet);
// The page's links to the logs are relative to `page_folder`, where the page is written.
std::string html_report(const Fleet& fleet, const std::filesystem::path& page_folder);

} // namespace kvsim_fleet

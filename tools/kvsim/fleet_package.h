#pragma once
// The package a fleet runs, as kvpack reads it, and the packages the fleet refuses.
#include <filesystem>
#include <string>

#include "fleet_model.h"

namespace kvsim_fleet {

// Checks that `file` is a Linux kvupdate carrying a package that passes the tool's
// consistency check, and reads its entries with the kvpack beside `kvsim`. Throws
// FleetRefusal (no package, a Windows program, a package kvupdate would not run) or
// FleetError (a file that is not a program, no kvpack to read it).
Package read_package(const std::string& file, const std::filesystem::path& kvpack);

// The entries as `kvpack inspect` prints them (for the reader and its tests).
Package parse_inspect(const std::string& file, const std::string& text);

} // namespace kvsim_fleet

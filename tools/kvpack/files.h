#pragma once
// Whole-file reads and the atomic write of the output.
#include <string>
#include <sys/types.h>

#include "description.h"

namespace kvpack {

// Reads the whole regular file; on failure says why in `error`.
bool read_whole_file(const std::string& path, bytes& out, std::string& error);
// Writes a temporary file beside `path`, flushes it to disk with the given
// permission bits, and renames it over `path`. Nothing is left behind on failure.
bool write_atomically(const std::string& path, const bytes& data, mode_t mode, std::string& error);

} // namespace kvpack

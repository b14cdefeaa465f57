#pragma once
// kvpack and the Authenticode signature: a package goes onto an unsigned program,
// which is signed afterwards, and inspect says where a signed file's package lies.
#include <cstdint>
#include <string>

#include "description.h"

namespace kvpack {

// The problem line for --tool when the program is signed (or carries a malformed
// certificate entry), or "" when it is not.
std::string signed_tool_problem(const bytes& tool, const std::string& path);
// inspect's line about the signature of a file that carries a package; package_end is
// where the package's directory ends.
std::string signature_line(const uint8_t* image, uint32_t size, uint32_t package_end);

} // namespace kvpack

#pragma once
// The two kvpack commands; each takes the arguments after its name and returns the
// exit code (0 done, 1 a problem with the package or its parts, 2 a usage error).
#include <string>
#include <vector>

namespace kvpack {

int run_build(const std::vector<std::string>& args);
int run_inspect(const std::vector<std::string>& args);

} // namespace kvpack

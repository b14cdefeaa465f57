// kvpack: builds update packages onto a copy of the update tool and inspects them.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "kv_version.h"

namespace {

const char USAGE[] =
    "usage: kvpack build DESCRIPTION.json -o OUT [--tool PATH]\n"
    "       kvpack inspect FILE\n"
    "       kvpack COMMAND --help\n"
    "       kvpack --version\n"
    "\n"
    "  build    append the package a JSON description names to a copy of kvupdate\n"
    "  inspect  list and check the package a file carries\n";

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    const std::string command = args[0];
    args.erase(args.begin());
    if (command == "build")
        return kvpack::run_build(args);
    if (command == "inspect")
        return kvpack::run_inspect(args);
    if (command == "--version") {
        std::printf("kvpack %s\n", KV_VERSION_TEXT);
        return 0;
    }
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(USAGE, stdout);
        return 0;
    }
    std::fprintf(stderr, "kvpack: unknown command %s\n%s", command.c_str(), USAGE);
    return 2;
}

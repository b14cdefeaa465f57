// The simulator's folders are roles, and an include runs from a higher role to a lower
// one only: os → machine → window → drivers → drives → layouts (the entry and the
// presenter sit above what they use). A drive that includes a driver, or a driver that
// reaches up into the machine, fails here; so does a file outside a role folder and a
// quoted include of anything but the simulator and the win surface (the simulator
// never includes a tool header).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Higher numbers may include lower ones.
const std::map<std::string, int> kRoleRank = {
    {"layouts", 1},   {"drives", 2},  {"drivers", 3}, {"window", 4},
    {"presenter", 5}, {"machine", 6}, {"os", 7},      {"entry", 8},
};

// The role of a path below platform/sim ("drives/sat.h" → "drives"); none for a
// file outside a role folder.
std::optional<std::string> role_of(const std::string& path) {
    auto slash = path.find('/');
    if (slash == std::string::npos)
        return std::nullopt;
    std::string role = path.substr(0, slash);
    if (kRoleRank.count(role) == 0)
        return std::nullopt;
    return role;
}

// Why an include of `included` (a quoted include's text) from `file` (below
// platform/sim) breaks the rule; empty when it keeps it.
std::string include_problem(const std::string& file, const std::string& included) {
    auto from = role_of(file);
    if (!from)
        return "outside a role folder";
    if (included.rfind("win/", 0) == 0)
        return {};
    if (included.rfind("sim/", 0) != 0)
        return "includes a header that is not the simulator's or the win surface's";
    auto to = role_of(included.substr(4));
    if (!to)
        return "includes a header outside a role folder";
    if (kRoleRank.at(*to) > kRoleRank.at(*from))
        return "points up from " + *from + " to " + *to;
    return {};
}

TEST(IncludeRoles, DecidesEachIncludeByTheRolesOfBothEnds) {
    struct Case {
        const char* file;
        const char* included;
        bool kept;
    } cases[] = {
        {"drives/ata_drive.cpp", "sim/drives/sat.h", true},
        {"drives/ata_drive.cpp", "sim/layouts/ata.h", true},
        {"drivers/intel_rst_driver.cpp", "sim/drives/nvme_scsi.h", true},
        {"machine/machine.cpp", "sim/drivers/drivers.h", true},
        {"os/win_base.cpp", "sim/machine/machine.h", true},
        {"os/win_base.cpp", "win/base.h", true},
        {"presenter/fltk_presenter.cpp", "sim/window/window_system.h", true},
        {"drives/ata_drive.cpp", "sim/drivers/drivers.h", false},
        {"drivers/wrapper_library.cpp", "sim/machine/sim.h", false},
        {"machine/machine.h", "sim/os/handles.h", false},
        {"layouts/scsi.h", "sim/drives/drive.h", false},
        {"window/user.cpp", "sim/presenter/presenter.h", false},
        {"core.cpp", "sim/layouts/ata.h", false},
        {"drives/nvme_drive.cpp", "sim/nvme/nvme_drive.h", false},
        {"drives/nvme_drive.cpp", "yadl/yadl_dev.h", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(include_problem(c.file, c.included).empty(), c.kept)
            << c.file << " including " << c.included;
}

TEST(IncludeRoles, EveryIncludeOfTheSimulatorPointsDown) {
    const fs::path root = fs::path(KV_SOURCE_DIR) / "platform" / "sim";
    const std::regex quoted(R"re(^\s*#\s*include\s*"([^"]+)")re");
    std::vector<std::string> problems;
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file())
            continue;
        auto ext = entry.path().extension();
        if (ext != ".h" && ext != ".cpp")
            continue;
        ++files;
        std::string file = entry.path().lexically_relative(root).generic_string();
        if (!role_of(file)) {
            problems.push_back(file + ": outside a role folder");
            continue;
        }
        std::ifstream in(entry.path());
        std::string line;
        for (int n = 1; std::getline(in, line); ++n) {
            std::smatch m;
            if (!std::regex_search(line, m, quoted))
                continue;
            std::string why = include_problem(file, m[1]);
            if (!why.empty())
                problems.push_back(file + ":" + std::to_string(n) + ": " + m[1].str() + ": " + why);
        }
    }
    ASSERT_GT(files, 0u) << "no sources under " << root;
    std::string all;
    for (const auto& p : problems)
        all += p + "\n";
    EXPECT_TRUE(problems.empty()) << all;
}

} // namespace

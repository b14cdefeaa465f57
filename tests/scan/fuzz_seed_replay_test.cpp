// Committed seeds of the driver reply fuzz targets, replayed through their routes as
// the targets run them: what each was made to reach, it still reaches.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/routes.h"
#include "support/log_capture.h"
#include "yadl/windows/yadl_windows_enumerate_raid.h"

namespace {

std::vector<uint8_t> seed(const std::string& target, const std::string& name) {
    std::ifstream in(std::string(KV_SOURCE_DIR) + "/tests/fuzz/corpus/" + target + "/" + name,
                     std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

size_t count(const std::string& line) {
    const std::vector<std::string>& lines = log_capture::lines();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// Replies that show a RAID pass the largest configuration its layouts carry, every drive
// new: the CSMI pass 255 sets, the first of 255 drives that share no start of a SAS
// address; the Intel RSTe pass 255 volumes, the first of 255 members with disk ids of
// their own. The walk adds the drives a scan can keep and stops there.
struct FloodCase {
    const char* seed;
    const char* members; // the line of the pass that reads the drive count
    const char* added;   // the line of each record added
};

class FuzzSeedFlood : public testing::TestWithParam<FloodCase> {};

TEST_P(FuzzSeedFlood, IsWalkedOnlyAsFarAsAScanKeeps) {
    log_capture capture;
    const std::vector<uint8_t> input = seed("raid_passes", GetParam().seed);
    ASSERT_GT(input.size(), 255u * 108u);
    fuzz::run_route(fuzz::routes::raid_passes, input.data(), input.size());
    EXPECT_EQ(count(GetParam().members), 1u);
    size_t added = 0;
    for (const std::string& line : log_capture::lines())
        added += line.rfind(GetParam().added, 0) == 0;
    EXPECT_EQ(added, RAID_WALK_MAX_DRIVES);
    EXPECT_EQ(count("port \\\\.\\Scsi0: lists more than 128 raid drives; the rest are not "
                    "walked\n"),
              1u);
}

INSTANTIATE_TEST_SUITE_P(
    RaidPasses, FuzzSeedFlood,
    testing::Values(FloodCase{"csmi-flood", "investigating 255 drives from this raid set\n",
                              "adding new device found from raid cfg\n"},
                    FloodCase{"rste-flood", "nmembers: 255\n", "added rster0."}),
    [](const testing::TestParamInfo<FloodCase>& info) {
        return std::string(info.param.seed[0] == 'c' ? "Csmi" : "Rste");
    });

} // namespace

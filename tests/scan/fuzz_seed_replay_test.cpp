// Committed seeds of the driver reply fuzz targets, replayed through their routes as
// the targets run them: what each was made to reach, it still reaches.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../common/log_capture.h"
#include "fuzz/routes.h"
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

// Replies that show the CSMI pass 255 RAID sets, the first of 255 drives that share no
// start of a SAS address: the walk adds the drives a scan can keep and stops there.
TEST(FuzzSeedReplay, TheCsmiFloodIsWalkedOnlyAsFarAsAScanKeeps) {
    log_capture capture;
    const std::vector<uint8_t> input = seed("raid_passes", "csmi-flood");
    ASSERT_GT(input.size(), 255u * 136u);
    fuzz::run_route(fuzz::routes::raid_passes, input.data(), input.size());
    EXPECT_EQ(count("investigating 255 drives from this raid set\n"), 1u);
    EXPECT_EQ(count("adding new device found from raid cfg\n"), RAID_WALK_MAX_DRIVES);
    EXPECT_EQ(count("found a matching sas addr - marking existing drive as RAID\n"), 0u);
    EXPECT_EQ(count("port \\\\.\\Scsi0: lists more than 128 raid drives; the rest are not "
                    "walked\n"),
              1u);
}

} // namespace

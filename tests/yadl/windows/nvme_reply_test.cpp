// Taking an NVMe command's results out of a driver's reply: the completion dwords the
// driver returns and no others, the data only in the directions the transport names,
// and never a byte from outside the reply or into the caller's buffer past its length,
// whatever offset or length the reply states.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "yadl/windows/win_request.h"

namespace {

constexpr uint32_t REPLY_SIZE = 64;
constexpr uint32_t COMPLETION = 8; // four dwords at 8, 12, 16, 20
constexpr uint8_t UNTOUCHED = 0xEE;
constexpr uint32_t CPL_UNTOUCHED = 0xAAAAAAAAu;

// Every reply byte is its offset plus 0x40, so a copied byte names where it came from.
uint8_t reply_byte(uint32_t off) {
    return static_cast<uint8_t>(off + 0x40);
}

uint32_t reply_dword(uint32_t off) {
    return uint32_t{reply_byte(off)} | uint32_t{reply_byte(off + 1)} << 8 |
           uint32_t{reply_byte(off + 2)} << 16 | uint32_t{reply_byte(off + 3)} << 24;
}

struct ReplyCase {
    std::string name;
    uint32_t completion_dwords;
    uint64_t data_off;
    uint64_t data_len;
    bool any_direction;
    uint32_t direction;
    uint32_t cmd_len;
    // What should land in the caller's buffer: `copied` bytes from reply offset `from`.
    uint32_t from;
    uint32_t copied;
};

std::ostream& operator<<(std::ostream& os, const ReplyCase& c) {
    return os << c.name;
}

class NvmeReplyTake : public testing::TestWithParam<ReplyCase> {};

TEST_P(NvmeReplyTake, TakesWhatTheTransportNamesAndNothingOutsideEitherBuffer) {
    const ReplyCase& c = GetParam();
    win_request reply(REPLY_SIZE);
    ASSERT_TRUE(reply.ok());
    for (uint32_t i = 0; i < REPLY_SIZE; ++i)
        reply.put8(i, reply_byte(i));

    // The caller's buffer sits inside a larger one, so a write past its end shows.
    std::vector<uint8_t> backing(c.cmd_len + 16, UNTOUCHED);
    yadl_nvme_cmd cmd;
    std::memset(&cmd, 0, sizeof cmd);
    cmd.cpl_dw0 = cmd.cpl_dw1 = cmd.cpl_dw2 = cmd.cpl_dw3 = CPL_UNTOUCHED;
    cmd.data = backing.data();
    cmd.data_len = c.cmd_len;
    cmd.direction = c.direction;

    nvme_reply_take(reply, &cmd,
                    {.completion = COMPLETION,
                     .completion_dwords = c.completion_dwords,
                     .data = c.data_off,
                     .data_len = c.data_len,
                     .data_any_direction = c.any_direction});

    const uint32_t cpl[4] = {cmd.cpl_dw0, cmd.cpl_dw1, cmd.cpl_dw2, cmd.cpl_dw3};
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(cpl[i], i < c.completion_dwords ? reply_dword(COMPLETION + 4 * i) : CPL_UNTOUCHED)
            << "completion dword " << i;
    for (uint32_t i = 0; i < backing.size(); ++i)
        EXPECT_EQ(backing[i], i < c.copied ? reply_byte(c.from + i) : UNTOUCHED) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Replies, NvmeReplyTake,
    testing::Values(
        ReplyCase{"DwordZeroAloneAndDataFromTheDevice", 1, 32, 8, false, DIR_FROM_DEVICE, 8, 32, 8},
        ReplyCase{"TheWholeCompletionEntry", 4, 32, 8, false, DIR_FROM_DEVICE, 8, 32, 8},
        ReplyCase{"NoDataBackForACommandToTheDevice", 1, 32, 8, false, DIR_TO_DEVICE, 8, 0, 0},
        ReplyCase{"NoDataBackForACommandWithoutData", 4, 32, 8, false, DIR_NONE, 8, 0, 0},
        ReplyCase{"DataBackInEveryDirectionWhereTheDriverHandsItBack", 4, 32, 8, true,
                  DIR_TO_DEVICE, 8, 32, 8},
        ReplyCase{"AnOffsetPastTheReplyCopiesNothing", 1, 1000, 8, false, DIR_FROM_DEVICE, 8, 0, 0},
        ReplyCase{"AnOffsetNearTheEndCopiesOnlyWhatTheReplyHolds", 1, 60, 8, false, DIR_FROM_DEVICE,
                  8, 60, 4},
        ReplyCase{"AReplyLengthBeyondTheCallersBufferIsCutToIt", 4, 32, 0xFFFFFFFFu, true,
                  DIR_FROM_DEVICE, 8, 32, 8},
        ReplyCase{"AShorterReplyLengthCopiesOnlyThat", 4, 32, 3, true, DIR_FROM_DEVICE, 8, 32, 3}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

} // namespace

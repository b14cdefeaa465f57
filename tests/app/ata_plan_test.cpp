// The ATA update's plan over every answer the two download mode checks can give, with
// and without activation.
#include <gtest/gtest.h>

#include "app/engine/update_ata_plan.h"

namespace {

constexpr int SUPPORTED = 0;
constexpr int NOT_SUPPORTED = -1;
constexpr int UNCLEAR = 1;

TEST(AtaPlanChoice, EveryModeAnswerWithActivation) {
    using n = ata_plan_note;
    const struct {
        int deferred_download;
        int deferred_activation;
        uint8_t subcommand;
        bool activation;
        double weight;
        ata_plan_note note;
    } cases[] = {
        {SUPPORTED, SUPPORTED, 0x0E, true, 0.5, n::deferred_then_activation},
        {SUPPORTED, UNCLEAR, 0x0E, true, 0.5, n::deferred_then_activation_unclear},
        {UNCLEAR, SUPPORTED, 0x0E, true, 0.5, n::deferred_then_activation_unclear},
        {UNCLEAR, UNCLEAR, 0x0E, true, 0.5, n::deferred_then_activation_unclear},
        // Any answer other than 0 and -1 counts as unclear.
        {2, SUPPORTED, 0x0E, true, 0.5, n::deferred_then_activation_unclear},
        // One mode missing is enough for the immediate download, whatever the other says.
        {NOT_SUPPORTED, SUPPORTED, 0x03, false, 0.95, n::immediate_without_deferred},
        {NOT_SUPPORTED, UNCLEAR, 0x03, false, 0.95, n::immediate_without_deferred},
        {NOT_SUPPORTED, NOT_SUPPORTED, 0x03, false, 0.95, n::immediate_without_deferred},
        {SUPPORTED, NOT_SUPPORTED, 0x03, false, 0.95, n::immediate_without_deferred},
        {UNCLEAR, NOT_SUPPORTED, 0x03, false, 0.95, n::immediate_without_deferred},
    };
    for (const auto& c : cases) {
        const ata_plan plan =
            update_ata_plan_choose(true, c.deferred_download, c.deferred_activation);
        SCOPED_TRACE(testing::Message() << "download " << c.deferred_download << " activation "
                                        << c.deferred_activation);
        EXPECT_TRUE(plan.download);
        EXPECT_EQ(plan.subcommand, c.subcommand);
        EXPECT_EQ(plan.activation, c.activation);
        EXPECT_EQ(plan.download_weight, c.weight);
        EXPECT_EQ(plan.note, c.note);
    }
}

// Without activation only the deferred download may carry the image, and the
// activation mode's answer does not count.
TEST(AtaPlanChoice, EveryModeAnswerWithoutActivation) {
    using n = ata_plan_note;
    const struct {
        int deferred_download;
        bool download;
        ata_plan_note note;
    } cases[] = {
        {SUPPORTED, true, n::deferred_only},
        {UNCLEAR, true, n::deferred_only_unclear},
        {NOT_SUPPORTED, false, n::no_deferred_without_activation},
    };
    for (const auto& c : cases) {
        for (int activation : {SUPPORTED, UNCLEAR, NOT_SUPPORTED}) {
            const ata_plan plan = update_ata_plan_choose(false, c.deferred_download, activation);
            SCOPED_TRACE(testing::Message()
                         << "download " << c.deferred_download << " activation " << activation);
            EXPECT_EQ(plan.download, c.download);
            EXPECT_EQ(plan.note, c.note);
            if (c.download) {
                EXPECT_EQ(plan.subcommand, ATA_DM_OFFSETS_DEFERRED);
                EXPECT_FALSE(plan.activation);
                EXPECT_EQ(plan.download_weight, 0.95);
            }
        }
    }
}

} // namespace

// The ATA update's plan, a pure decision so that every combination can be tested.
#include "app/engine/update_ata_plan.h"

ata_plan update_ata_plan_choose(bool activate, int deferred_download, int deferred_activation) {
    if (activate) {
        // Without both deferred modes, the immediate download with offsets activates the
        // image itself at its end.
        if (deferred_download == -1 || deferred_activation == -1)
            return {true, ATA_DM_OFFSETS_IMMEDIATE, false, 0.95,
                    ata_plan_note::immediate_without_deferred};
        if (deferred_download == 0 && deferred_activation == 0)
            return {true, ATA_DM_OFFSETS_DEFERRED, true, 0.5,
                    ata_plan_note::deferred_then_activation};
        return {true, ATA_DM_OFFSETS_DEFERRED, true, 0.5,
                ata_plan_note::deferred_then_activation_unclear};
    }
    // An immediate download would activate the image: without activation only the
    // deferred download may carry it.
    if (deferred_download == -1)
        return {false, ATA_DM_OFFSETS_DEFERRED, false, 0.95,
                ata_plan_note::no_deferred_without_activation};
    if (deferred_download == 0)
        return {true, ATA_DM_OFFSETS_DEFERRED, false, 0.95, ata_plan_note::deferred_only};
    return {true, ATA_DM_OFFSETS_DEFERRED, false, 0.95, ata_plan_note::deferred_only_unclear};
}

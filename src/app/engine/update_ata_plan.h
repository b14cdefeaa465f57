#pragma once
// The plan of an ATA update, decided before anything is sent: which DOWNLOAD MICROCODE
// subcommand carries the image, whether a separate activation follows, the download's
// share of the progress, and which of the plan's lines the log shows.
#include <cstdint>

constexpr uint8_t ATA_DM_OFFSETS_IMMEDIATE = 0x03;
constexpr uint8_t ATA_DM_OFFSETS_DEFERRED = 0x0E;
constexpr uint8_t ATA_DM_ACTIVATE = 0x0F;

// The line the log shows for the plan (the last three follow the lines that say the
// run does not activate).
enum class ata_plan_note {
    immediate_without_deferred,       // a mode is not supported: immediate download with offsets
    deferred_then_activation,         // both modes supported
    deferred_then_activation_unclear, // a mode's support could not be read
    deferred_only,                    // no activation asked, deferred download supported
    deferred_only_unclear,            // no activation asked, support could not be read
    no_deferred_without_activation,   // no activation asked and no deferred download: stop
};

struct ata_plan {
    bool download; // false: nothing is sent and the update fails
    uint8_t subcommand;
    bool activation; // a separate activation follows a deferred download
    double download_weight;
    ata_plan_note note;
};

// `activate`: the run activates the image. The supports are what the drive's mode
// checks answered for the deferred download (0Eh) and the activation (0Fh): 0
// supported, -1 not supported, any other value unclear.
ata_plan update_ata_plan_choose(bool activate, int deferred_download, int deferred_activation);

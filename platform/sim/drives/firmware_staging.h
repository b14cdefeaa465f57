#pragma once
// The firmware lifecycle an ATA and a SCSI drive share: the firmware that runs, the
// image accepted for later, and when that image takes over (at once, at the next
// reset, at the next power cycle). The drives keep their own download mechanics
// (segments and subcommands, WRITE BUFFER chunks); what happens once an image is
// complete is decided here, so both answer the same way.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "sim/drives/drive.h"
#include "sim/drives/vendor_channel.h"

namespace kvsim {

class JsonFields;

class FirmwareStaging {
  public:
    FirmwareStaging(std::string model, std::string revision)
        : model(std::move(model)), revision(std::move(revision)) {}

    // Running firmware; the model changes with a model-changing image.
    std::string model;
    std::string revision;
    std::optional<PendingActivation> pending;
    std::string last_rejection; // why the last image was refused; empty when it was not
    uint32_t activations = 0;   // images accepted

    // Validates a complete image against the running firmware. Accepted: fills `out`
    // (revision and model it brings; the timing is the caller's), hands the image's
    // native revisions to the channel, counts it and returns true. Refused: records
    // the reason and returns false. A drive that accepts any image names the revision
    // it then reports. Revisions and models longer than the drive's fields are refused.
    bool accept(const std::vector<uint8_t>& image, const std::optional<std::string>& accept_any,
                VendorChannel* channel, PendingActivation& out,
                size_t revision_len = std::numeric_limits<size_t>::max(),
                size_t model_len = std::numeric_limits<size_t>::max());
    // An accepted image: runs now when its timing is immediate, else waits.
    void activate(const PendingActivation& p, VendorChannel* channel);
    // A reset of the drive or its controller starts what waits for one.
    void reset(VendorChannel* channel);
    // A power cycle starts whatever waits.
    void run_pending(VendorChannel* channel);

    // The machine file's "state": model, revision and activations (the drive reads
    // the rest, which differs by kind), and their write-back with the pending image.
    void read_running(JsonFields& s, size_t model_len, size_t revision_len);
    void write_running(json& s) const;
    // "active KS20 (MODEL)" and ", pending ..." / ", nothing pending", as kvsim shows them.
    std::string describe_running() const;
    std::string describe_pending() const;

  private:
    void apply(const PendingActivation& p, VendorChannel* channel);
};

} // namespace kvsim

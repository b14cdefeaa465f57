/*
 * Checks a complete image, then runs it at once or keeps it until a reset or power cycle. The
 * caller takes the result of accept(), sets its timing and passes it to activate(). Native
 * revisions travel separately: accept() stages them in the channel and apply() puts them into
 * effect with the main revision.
 */
#include "sim/drives/firmware_staging.h"

#include "sim/drives/image.h"
#include "sim/drives/json_fields.h"

namespace kvsim {

bool FirmwareStaging::accept(const std::vector<uint8_t>& image,
                             const std::optional<std::string>& accept_any, VendorChannel* channel,
                             PendingActivation& out, size_t revision_len, size_t model_len) {
    // Clears what an earlier image left, so a refusal hands back an empty result.
    out = {};
    if (accept_any) {
        out.revision = *accept_any;
        last_rejection.clear();
        ++activations;
        return true;
    }
    ImageCheck chk = check_image(image, model, revision);
    // A revision "KS200" is refused when the field holds 4 characters. Clearing ok here also skips
    // the model check, so the first reason stands.
    if (chk.ok && chk.revision.size() > revision_len)
        chk = {false, "revision " + chk.revision + " does not fit this drive", {}, {}};
    if (chk.ok && chk.new_model.size() > model_len)
        chk = {false, "model " + chk.new_model + " does not fit this drive", {}, {}};
    if (!chk.ok) {
        last_rejection = chk.reason;
        return false;
    }
    out.revision = chk.revision;
    out.model = chk.new_model;
    if (channel) {
        ImageNative n = image_native(image);
        channel->stage_revisions({n.controller, n.servo, n.overlay});
    }
    last_rejection.clear();
    ++activations;
    return true;
}

// There is one waiting slot: a later image replaces the one waiting, and an immediate one discards
// it.
void FirmwareStaging::activate(const PendingActivation& p, VendorChannel* channel) {
    if (p.timing == ActivationTiming::Immediate) {
        apply(p, channel);
        pending.reset();
    } else {
        pending = p;
    }
}

void FirmwareStaging::reset(VendorChannel* channel) {
    if (pending && pending->timing == ActivationTiming::Reset)
        run_pending(channel);
}

void FirmwareStaging::run_pending(VendorChannel* channel) {
    if (pending) {
        // apply() reads through a reference into pending, so the slot is emptied only afterwards.
        apply(*pending, channel);
        pending.reset();
    }
}

void FirmwareStaging::apply(const PendingActivation& p, VendorChannel* channel) {
    revision = p.revision;
    if (!p.model.empty())
        model = p.model;
    if (channel)
        channel->apply_staged_revisions();
}

// An absent model or revision keeps its current value, but absent activations become 0.
void FirmwareStaging::read_running(JsonFields& s, size_t model_len, size_t revision_len) {
    model = s.str("model", model, model_len);
    revision = s.str("revision", revision, revision_len);
    activations = static_cast<uint32_t>(s.num("activations", 0, 0xFFFFFFFF));
}

void FirmwareStaging::write_running(json& s) const {
    s["model"] = model;
    s["revision"] = revision;
    s["activations"] = activations;
    if (pending)
        s["pending"] = pending->to_json();
}

std::string FirmwareStaging::describe_running() const {
    return "active " + revision + " (" + model + ")";
}

std::string FirmwareStaging::describe_pending() const {
    return pending ? ", " + pending->describe() : ", nothing pending";
}

} // namespace kvsim

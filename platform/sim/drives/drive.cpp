// Faults and timing of a drive or driver, and a drive's pending activation.
#include "sim/drives/drive.h"

#include <chrono>
#include <thread>

#include "sim/drives/json_fields.h"

namespace kvsim {

// Decides whether a command passes, fails or finds the drive gone, and converts fault settings and
// pending activations between JSON and structs. on_command tests disappearance first, then sleeps,
// then tests the failures, so a failed command takes as long as a good one. The readers work on a
// JsonFields that remembers which names were read, so no_unknown must come last. Reading and
// writing timings share one name table.
CommandFaults::Outcome CommandFaults::on_command(int opcode, uint64_t bytes) {
    if (gone)
        return Outcome::Gone;
    ++commands_seen;
    // With disappear_after 3, commands 1 to 3 are still answered and the fourth sets gone, after
    // which nothing more is counted.
    if (disappear_after != 0 && commands_seen > disappear_after) {
        gone = true;
        return Outcome::Gone;
    }
    // Widened to 64 bits before multiplying: the largest latency_us, 10,000,000, gives 10^10 ns.
    // For example, 100 us and 2 ns per byte over 4096 bytes make 108,192 ns.
    uint64_t delay_ns = uint64_t{latency_us} * 1000 + uint64_t{latency_ns_per_byte} * bytes;
    if (delay_ns != 0)
        std::this_thread::sleep_for(std::chrono::nanoseconds(delay_ns));
    if (fail_nth != 0 && commands_seen == fail_nth)
        return Outcome::Fail;
    if (fail_opcode >= 0 && opcode == fail_opcode)
        return Outcome::Fail;
    return Outcome::Pass;
}

CommandFaults CommandFaults::from_json(const json& j) {
    JsonFields in(j, "faults");
    // Starting from the defaults leaves an absent fail_opcode at -1, which num() cannot return
    // because it is unsigned.
    CommandFaults f;
    f.fail_nth = static_cast<uint32_t>(in.num("fail_nth", 0, 0xFFFFFFFFu));
    // Opcodes of every command set fit in 16 bits (SCSI operation codes with a service
    // action are not distinguished).
    if (in.has("fail_opcode"))
        f.fail_opcode = static_cast<int32_t>(in.num("fail_opcode", 0, 0xFFFF));
    f.error_status = static_cast<uint32_t>(in.num("error_status", 0, 0xFFFFFFFFu));
    f.garbage_lengths = in.flag("garbage_lengths", false);
    f.disappear_after = static_cast<uint32_t>(in.num("disappear_after", 0, 0xFFFFFFFFu));
    f.zero_identify = in.flag("zero_identify", false);
    f.latency_us = static_cast<uint32_t>(in.num("latency_us", 0, 10'000'000));
    f.latency_ns_per_byte = static_cast<uint32_t>(in.num("latency_ns_per_byte", 0, 1'000'000));
    in.no_unknown();
    return f;
}

namespace {

struct ActivationName {
    ActivationTiming timing;
    const char* name;
};
const ActivationName activation_names[] = {
    {ActivationTiming::Immediate, "immediate"},
    {ActivationTiming::Reset, "reset"},
    {ActivationTiming::PowerCycle, "power_cycle"},
    {ActivationTiming::SubsystemReset, "subsystem_reset"},
};

} // namespace

json PendingActivation::to_json() const {
    return {{"revision", revision}, {"model", model}, {"timing", activation_name(timing)}};
}

// Any timing but Reset reads as "power cycle", since a subsystem reset comes only with one.
std::string PendingActivation::describe() const {
    return "pending " + revision + " after " +
           (timing == ActivationTiming::Reset ? "reset" : "power cycle");
}

// Only the two waiting timings offered here are accepted; a missing timing means Reset.
PendingActivation read_pending(JsonFields& f, size_t revision_len, size_t model_len) {
    PendingActivation p;
    p.revision = f.str("revision", "", revision_len);
    p.model = f.str("model", "", model_len);
    p.timing = parse_activation(f, "timing", ActivationTiming::Reset,
                                {ActivationTiming::Reset, ActivationTiming::PowerCycle});
    f.no_unknown();
    return p;
}

const char* activation_name(ActivationTiming t) {
    for (auto& n : activation_names)
        if (n.timing == t)
            return n.name;
    return "?";
}

// The default goes through the same name comparison as a text from the file, so it must be among
// those offered or an absent field is refused.
ActivationTiming parse_activation(JsonFields& f, const char* k, ActivationTiming def,
                                  std::initializer_list<ActivationTiming> offered) {
    std::string s = f.str(k, activation_name(def), 32);
    std::string names;
    size_t i = 0;
    for (ActivationTiming t : offered) {
        if (s == activation_name(t))
            return t;
        // Two names join as "a" or "b", three as "a", "b" or "c".
        names += (i == 0 ? "" : i + 1 == offered.size() ? " or " : ", ");
        names += std::string("\"") + activation_name(t) + "\"";
        ++i;
    }
    f.fail(k, "expected " + names);
}

// Writes only settings that differ from their defaults. Opcode 0 is a real setting, hence the test
// against -1's side of zero.
json CommandFaults::to_json() const {
    json j = json::object();
    if (fail_nth)
        j["fail_nth"] = fail_nth;
    if (fail_opcode >= 0)
        j["fail_opcode"] = fail_opcode;
    if (error_status)
        j["error_status"] = error_status;
    if (garbage_lengths)
        j["garbage_lengths"] = true;
    if (disappear_after)
        j["disappear_after"] = disappear_after;
    if (zero_identify)
        j["zero_identify"] = true;
    if (latency_us)
        j["latency_us"] = latency_us;
    if (latency_ns_per_byte)
        j["latency_ns_per_byte"] = latency_ns_per_byte;
    return j;
}

std::string drive_id_of(const json& j) {
    return j.is_object() && j.contains("id") && j["id"].is_string() ? j["id"].get<std::string>()
                                                                    : std::string();
}

// The reader keeps a reference to j, so j must outlive it.
JsonFields drive_fields(const json& j, const std::string& id) {
    JsonFields f(j, "drive");
    if (id.empty())
        f.fail("id", "missing (a text naming the drive)");
    f.skip("kind");
    f.skip("id");
    return f;
}

// An empty "faults" object yields default settings, while an absent one yields nullopt.
std::optional<CommandFaults> read_faults(JsonFields& f) {
    if (const json* fj = f.obj("faults"))
        return CommandFaults::from_json(*fj);
    return std::nullopt;
}

} // namespace kvsim

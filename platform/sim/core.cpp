#include "sim/core.h"

#include <chrono>
#include <thread>

#include "win/base.h"

namespace kvsim {

// Names each release instead of comparing enum values, because the server releases follow Win11 in
// the enum. A release added later answers false until it is listed here.
bool Environment::has_win10_storage_stack() const {
    switch (release) {
    case Release::Win10:
    case Release::Win11:
    case Release::Server2016:
    case Release::Server2019:
        return true;
    default:
        return false;
    }
}

bool Environment::is_81_generation() const {
    return release == Release::Win81 || release == Release::Server2012R2;
}

bool Environment::has_inbox_nvme() const {
    return is_81_generation() || has_win10_storage_stack();
}

// Once gone is set it stays set, and later calls return before counting or sleeping. A command
// that finds the drive gone or makes it disappear is never reported as Fail.
CommandFaults::Outcome CommandFaults::on_command(int opcode, uint64_t bytes) {
    if (gone)
        return Outcome::Gone;
    ++commands_seen;
    // With disappear_after 3, commands 1 to 3 go on to the checks below and the fourth sets gone.
    if (disappear_after != 0 && commands_seen > disappear_after) {
        gone = true;
        return Outcome::Gone;
    }
    // Widened to 64 bits before multiplying, since 10,000,000 us is already 10^10 ns. For example,
    // 100 us and 10 ns per byte over 4096 bytes give 140,960 ns. Failing commands take this delay
    // too.
    uint64_t delay_ns = uint64_t{latency_us} * 1000 + uint64_t{latency_ns_per_byte} * bytes;
    if (delay_ns != 0)
        std::this_thread::sleep_for(std::chrono::nanoseconds(delay_ns));
    if (fail_nth != 0 && commands_seen == fail_nth)
        return Outcome::Fail;
    if (fail_opcode >= 0 && opcode == fail_opcode)
        return Outcome::Fail;
    return Outcome::Pass;
}

namespace {

uint32_t get_u32(const json& j, const char* key, uint32_t max = 0xFFFFFFFFu) {
    const json& v = j.at(key);
    if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<uint64_t>() > max)
        throw MachineError(std::string("faults.") + key + ": expected a number from 0 to " +
                           std::to_string(max));
    return static_cast<uint32_t>(v.get<uint64_t>());
}

} // namespace

CommandFaults CommandFaults::from_json(const json& j) {
    if (!j.is_object())
        throw MachineError("faults: expected an object");
    CommandFaults f;
    for (auto& [key, v] : j.items()) {
        if (key == "fail_nth")
            f.fail_nth = get_u32(j, "fail_nth");
        else if (key == "fail_opcode") {
            // Opcodes of every command set fit in 16 bits (SCSI operation codes with a
            // service action are not distinguished).
            f.fail_opcode = static_cast<int32_t>(get_u32(j, "fail_opcode", 0xFFFF));
        } else if (key == "error_status")
            f.error_status = get_u32(j, "error_status");
        else if (key == "garbage_lengths") {
            if (!v.is_boolean())
                throw MachineError("faults.garbage_lengths: expected true or false");
            f.garbage_lengths = v.get<bool>();
        } else if (key == "disappear_after")
            f.disappear_after = get_u32(j, "disappear_after");
        else if (key == "zero_identify") {
            if (!v.is_boolean())
                throw MachineError("faults.zero_identify: expected true or false");
            f.zero_identify = v.get<bool>();
        } else if (key == "latency_us")
            f.latency_us = get_u32(j, "latency_us", 10'000'000);
        else if (key == "latency_ns_per_byte")
            f.latency_ns_per_byte = get_u32(j, "latency_ns_per_byte", 1'000'000);
        else
            throw MachineError("faults: unknown setting \"" + key + "\"");
    }
    return f;
}

// Settings at their defaults are left out, so an object without faults becomes {}.
json CommandFaults::to_json() const {
    json j = json::object();
    if (fail_nth)
        j["fail_nth"] = fail_nth;
    // Compared with 0 rather than tested for truth, because opcode 0 is a valid setting.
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

win::DWORD Driver::open(const OpenTarget&, win::DWORD, win::DWORD) {
    return win::ERROR_SUCCESS;
}

void Driver::close(const OpenTarget&) {}

void Driver::close_open(const OpenTarget& t, win::DWORD, win::DWORD) {
    close(t);
}

void Driver::record(const OpenTarget& t, const IoRequest& r, std::vector<uint8_t> in,
                    win::DWORD error) {
    // One lock covers both appends, so a snapshot or a clear cannot fall between them.
    std::lock_guard<std::mutex> g(received_mutex_);
    IoRequest copy = r;
    copy.in = nullptr;
    copy.out = nullptr;
    received.push_back(copy);
    requests_.push_back(Received{r.code, t, std::move(in), r.out_len, r.returned, error});
}

std::vector<Driver::Received> Driver::requests() const {
    std::lock_guard<std::mutex> g(received_mutex_);
    return requests_;
}

void Driver::clear_requests() {
    std::lock_guard<std::mutex> g(received_mutex_);
    requests_.clear();
    received.clear();
}

} // namespace kvsim

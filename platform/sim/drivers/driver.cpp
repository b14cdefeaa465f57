/*
 * Holds what drivers share: default open and close, the log of answered requests and the tests for
 * Windows generations. The log is two lists, appended to and cleared together under one mutex, so
 * equal positions describe the same request.
 */
#include "sim/drivers/driver.h"

#include <atomic>

#include "win/base.h"

namespace kvsim {
namespace {

// Set before the requests it concerns are made (a target's first input); relaxed is
// enough, no other data is published through it.
std::atomic<bool> recording_on{true};

} // namespace

void Driver::set_recording(bool on) {
    recording_on.store(on, std::memory_order_relaxed);
}

bool Driver::recording() {
    return recording_on.load(std::memory_order_relaxed);
}

bool Environment::has_win10_storage_stack() const {
    switch (release) {
    case Release::Win10:
    case Release::Win11:
    case Release::Server2016:
    case Release::Server2019:
        return true;
    // A release added to the enum counts as lacking this stack until it is listed above.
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

win::DWORD Driver::open(const OpenTarget&, win::DWORD, win::DWORD) {
    return win::ERROR_SUCCESS;
}

void Driver::close(const OpenTarget&) {}

// Access and share are dropped, so a driver that overrides only close still sees the open end.
void Driver::close_open(const OpenTarget& t, win::DWORD, win::DWORD) {
    close(t);
}

void Driver::record(const OpenTarget& t, const IoRequest& r, std::vector<uint8_t> in,
                    win::DWORD error) {
    std::lock_guard<std::mutex> g(received_mutex_);
    IoRequest copy = r;
    copy.in = nullptr;
    copy.out = nullptr;
    received.push_back(copy);
    requests_.push_back(Received{r.code, t, std::move(in), r.out_len, r.returned, error});
}

std::vector<Driver::Received> Driver::requests() const {
    // The copy is made under the lock, so the caller can walk it while other threads record.
    std::lock_guard<std::mutex> g(received_mutex_);
    return requests_;
}

void Driver::clear_requests() {
    std::lock_guard<std::mutex> g(received_mutex_);
    requests_.clear();
    received.clear();
}

} // namespace kvsim

#pragma once
// A driver whose replies come from a fuzz input: while replies are set, every driver a
// machine load builds is wrapped, and each request it is sent takes its answer from
// the next bytes of the input: the driver's own answer (to this request and the next
// n), that answer with bytes and
// the returned length changed, bytes and a length made up whole, or a failure. When
// the input is used up the drivers answer as themselves.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "sim/drivers/driver.h"

namespace kvsim {

// The bytes the replies are taken from; the caller keeps them alive until it sets
// replies again. Null (or no bytes) ends fuzzing for the machines loaded afterwards.
void set_fuzzed_replies(const uint8_t* data, size_t size);

// The machine load's hook: the driver itself, or the driver wrapped while replies
// are set.
std::unique_ptr<Driver> fuzzed_or(std::unique_ptr<Driver> driver);

} // namespace kvsim

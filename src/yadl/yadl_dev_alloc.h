#pragma once
// The allocator behind the enumeration's record arrays (std::calloc). Tests replace it
// to reach the out-of-memory paths of growth and start-up.
#include <cstddef>

extern void* (*yadl_dev_calloc)(size_t count, size_t size);

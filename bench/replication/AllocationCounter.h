#pragma once

#include <cstdint>

// Counts heap allocations made on the calling thread while counting is on. The global
// operator new of the benchmark program is replaced (AllocationCounter.cpp) to feed it.
namespace bench {

void StartCountingAllocations();
// Allocations on this thread since StartCountingAllocations; counting goes off.
std::uint64_t StopCountingAllocations();

}  // namespace bench

// Counting how often a piece of work asks for memory. A test program that
// uses this has the global operator new and delete replaced by ones over
// malloc and free, which count the allocations of the thread that counts.
#pragma once

#include <cstddef>
#include <utility>

namespace testkit {

// Counts the calling thread's allocations from here to StopCountingAllocations,
// which returns the count.
void StartCountingAllocations();
size_t StopCountingAllocations();

// The allocations `work` makes on the calling thread.
template <class Work>
size_t CountAllocations(Work&& work) {
  StartCountingAllocations();
  std::forward<Work>(work)();
  return StopCountingAllocations();
}

}  // namespace testkit

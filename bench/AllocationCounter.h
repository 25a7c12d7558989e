// Counts every allocation that the program's own code (the benchmark and the
// module's code linked into it) can make, by channel, so that a stretch of
// code can be shown to allocate nothing.
#pragma once
#include <string>

namespace bench {

enum Channel {
  kOperatorNew,  // replaced global operator new / delete
  kCrtHeap,      // malloc family, through the program's imports
  kWin32Heap,    // HeapAlloc, LocalAlloc, GlobalAlloc, VirtualAlloc
  kBstr,         // SysAllocString family
  kTaskImports,  // CoTaskMemAlloc / CoTaskMemRealloc called by the program
  kTaskSpy,      // the task allocator seen by an IMallocSpy, whole process
  kChannelCount
};

const char* ChannelName(int channel);
// False for a channel whose functions this program does not import (nothing
// in it can call them) or whose spy could not be registered.
bool ChannelCounted(int channel);

struct AllocationCounts {
  long allocations[kChannelCount] = {};
  long frees[kChannelCount] = {};
  long TotalAllocations() const;
  long TotalFrees() const;
};

AllocationCounts CountsNow();
AllocationCounts operator-(const AllocationCounts& after, const AllocationCounts& before);

// Redirects the program's import slots of the allocation functions to
// counting wrappers; returns the names it found, space-separated.
std::string InstallAllocationHooks();

// Registers the task-allocator spy (COM must be initialised on this thread).
bool RegisterMallocSpy();
void RevokeMallocSpy();

}  // namespace bench

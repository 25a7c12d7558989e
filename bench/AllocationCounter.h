// Counts every allocation that the benchmark program's own code (and the
// module's code linked into it) can make, and apart from it every
// allocation that the loaded module makes through its imports, by channel,
// so that a stretch of code can be shown to allocate nothing and a table's
// memory can be weighed.
#pragma once
#include <windows.h>

#include <string>

namespace bench {

enum Channel {
  kOperatorNew,  // replaced global operator new / delete (the program only)
  kCrtHeap,      // malloc family, through the imports
  kWin32Heap,    // HeapAlloc, LocalAlloc, GlobalAlloc, VirtualAlloc
  kBstr,         // SysAllocString family
  kTaskImports,  // CoTaskMemAlloc / CoTaskMemRealloc
  kTaskSpy,      // the task allocator seen by an IMallocSpy, whole process
  kChannelCount
};

// Whose imports a count covers: the program's, or the loaded module's.
enum Scope { kProgram, kModule, kScopeCount };

const char* ChannelName(int channel);
// False for a channel whose functions the scope does not import (nothing in
// it can call them) or whose spy could not be registered.
bool ChannelCounted(Scope scope, int channel);

struct AllocationCounts {
  long allocations[kChannelCount] = {};
  long frees[kChannelCount] = {};
  long long crtBytes = 0;  // bytes held through the malloc family, net, while weighing
  long TotalAllocations() const;
  long TotalFrees() const;
};

AllocationCounts CountsNow(Scope scope);
AllocationCounts operator-(const AllocationCounts& after, const AllocationCounts& before);

// Redirects the import slots of the allocation functions of the program
// (kProgram) or of module (kModule) to counting wrappers; returns the names
// it found, space-separated.
std::string InstallAllocationHooks(Scope scope, HMODULE module);

// While one stands, allocations and frees through the malloc family are also
// weighed in bytes (a block allocated before and freed while weighing would
// count negative: weigh whole lifetimes, or only growth).
class Weighing {
 public:
  Weighing();
  ~Weighing();
  Weighing(const Weighing&) = delete;
  Weighing& operator=(const Weighing&) = delete;
};

// Registers the task-allocator spy (COM must be initialised on this thread).
bool RegisterMallocSpy();
void RevokeMallocSpy();

}  // namespace bench

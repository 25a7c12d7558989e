// The program's global operator new, told to fail for a scope. A program
// that uses it compiles support/FailingAllocator.cpp, which replaces new and
// delete: a failing throwing new throws std::bad_alloc, a failing
// non-throwing new returns null.
#pragma once

namespace testsupport {

class FailingAllocations {
 public:
  // Which allocations count, and so can fail.
  enum class Counted { kAll, kNonThrowingOnly };
  // After the first `allowed` counted allocations, the next fails; kOnce:
  // only that one, kEveryLater: every counted one after it too.
  enum class Repeat { kOnce, kEveryLater };

  FailingAllocations(long allowed, Counted counted, Repeat repeat);
  ~FailingAllocations();  // nothing fails any more
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;

  // How many allocations failed so far in this scope.
  long Failures() const;
};

// Non-throwing allocations that succeeded since the program started.
long NonThrowingAllocationsMade();
// All allocations, throwing and non-throwing, that succeeded since then.
long AllocationsMade();

}  // namespace testsupport

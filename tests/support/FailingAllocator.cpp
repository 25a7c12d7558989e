/*
 * Replaces the global new and delete with versions over malloc and free that can fail on demand. A
 * FailingAllocations scope sets the shared countdown, the operators ask FailsNow before they
 * allocate, and the end of the scope switches failing off.
 */
#include "support/FailingAllocator.h"

#include <cstdlib>
#include <new>

namespace testsupport {
namespace {

long g_left = -1;  // counted allocations before one fails; -1: none fails
bool g_countAll = false;
bool g_once = true;
long g_failures = 0;
long g_nonThrowingMade = 0;
long g_made = 0;

// With 2 allowed, g_left goes 2, 1, 0 and the third counted call fails; kOnce then sets -1, while
// kEveryLater leaves 0, so later calls fail too.
bool FailsNow() {
  if (g_left < 0) return false;
  if (g_left > 0) {
    --g_left;
    return false;
  }
  ++g_failures;
  if (g_once) g_left = -1;
  return true;
}

}  // namespace

FailingAllocations::FailingAllocations(long allowed, Counted counted, Repeat repeat) {
  g_countAll = counted == Counted::kAll;
  g_once = repeat == Repeat::kOnce;
  g_failures = 0;
  g_left = allowed;
}

FailingAllocations::~FailingAllocations() { g_left = -1; }

long FailingAllocations::Failures() const { return g_failures; }

long NonThrowingAllocationsMade() { return g_nonThrowingMade; }

long AllocationsMade() { return g_made; }

}  // namespace testsupport

void* operator new(std::size_t size) {
  // g_countAll is tested first so that an uncounted throwing allocation does not use up the
  // countdown.
  if (testsupport::g_countAll && testsupport::FailsNow()) throw std::bad_alloc();
  // malloc(0) may return null, which would look like exhausted memory, so one byte is requested.
  if (void* block = std::malloc(size ? size : 1)) {
    ++testsupport::g_made;
    return block;
  }
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (testsupport::FailsNow()) return nullptr;
  void* block = std::malloc(size ? size : 1);
  if (block) {
    ++testsupport::g_nonThrowingMade;
    ++testsupport::g_made;
  }
  return block;
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }

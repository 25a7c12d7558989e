// Base of every implementation class: the plain, single-threaded reference
// count and the hooks that the object wrappers call.
#pragma once
#include <windows.h>

namespace com {

// Set as the count when destruction starts, so that AddRef/Release calls
// made while the object is torn down never bring it back to 0.
constexpr LONG kDestructionGuard = -1073741823;  // 0xC0000001

class ObjectRoot {
 public:
  ObjectRoot(const ObjectRoot&) = delete;
  ObjectRoot& operator=(const ObjectRoot&) = delete;

  // Runs first in destruction, while the object is still whole. A class with
  // work to do on its way out hides this one.
  void FinalRelease() {}

 protected:
  ObjectRoot() = default;
  ~ObjectRoot() = default;

  LONG m_refCount = 0;  // used by the standalone wrapper only
};

}  // namespace com

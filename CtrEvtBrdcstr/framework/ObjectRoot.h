// Base of every implementation class: the plain, single-threaded reference
// count and the hooks that the object wrappers call.
#pragma once
#include <windows.h>
#include <unknwn.h>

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

  // Holds the object for a scope in which a call out may drop its last
  // reference. A standalone object's count is its own and is not 0 while
  // anyone holds it, so the reference is a plain increment, and the virtual
  // Release runs only if the scope ends holding the last one. A contained
  // object's count (always 0 here) is its outer object's, reached through
  // identity.
  class SelfReference {
   public:
    SelfReference(ObjectRoot& root, IUnknown* identity)
        : m_count(root.m_refCount), m_identity(identity), m_own(root.m_refCount != 0) {
      if (m_own) {
        ++m_count;
      } else {
        m_identity->AddRef();
      }
    }
    ~SelfReference() {
      if (!m_own) {
        m_identity->Release();
      } else if (--m_count == 0) {
        m_count = 1;
        m_identity->Release();
      }
    }
    SelfReference(const SelfReference&) = delete;
    SelfReference& operator=(const SelfReference&) = delete;

   private:
    LONG& m_count;
    IUnknown* m_identity;
    bool m_own;
  };

  LONG m_refCount = 0;  // used by the standalone wrapper only
};

}  // namespace com

// Base of every implementation class: the plain, single-threaded reference
// count, the one way an object holds a strong reference to itself, and the
// hooks that the object wrappers call.
#pragma once
#include <windows.h>
#include <unknwn.h>

#include <utility>

namespace com {

// Set as the count when destruction starts, so that AddRef/Release calls
// made while the object is torn down never bring it back to 0.
constexpr LONG kDestructionGuard = -1073741823;  // 0xC0000001

class ObjectRoot {
 public:
  ObjectRoot(const ObjectRoot&) = delete;
  ObjectRoot& operator=(const ObjectRoot&) = delete;

  // A strong reference to the object, held for a scope. A standalone object
  // counts it without a virtual call; an aggregated one counts it on its
  // outer object. During destruction it holds nothing: the count is guarded,
  // and an outer object must not be revived.
  class SelfReference {
   public:
    SelfReference(SelfReference&& other) noexcept : m_root(std::exchange(other.m_root, nullptr)) {}
    SelfReference& operator=(SelfReference&&) = delete;
    ~SelfReference() {
      if (m_root) m_root->ReleaseSelf();
    }

   private:
    friend class ObjectRoot;
    explicit SelfReference(ObjectRoot* root) : m_root(root) {}
    ObjectRoot* m_root;
  };

  // Runs first in destruction, while the object is still whole. A class with
  // work to do on its way out hides this one.
  void FinalRelease() {}

  // A class that must stay whole through a scope of its own, and cannot pay
  // for a reference around every such scope, hides this: true at the last
  // release of a standalone object keeps it whole, counted once, and the
  // class lets that count go with ReleaseDeferred() when its scope ends. An
  // aggregated object's life is its outer object's: such a scope holds that
  // one with KeepAlive.
  bool DefersDestruction() { return false; }

 protected:
  ObjectRoot() = default;
  ~ObjectRoot() = default;

  // Callbacks may drop the last outside reference; this keeps the object
  // whole until the scope ends.
  [[nodiscard]] SelfReference KeepAlive() {
    if (m_destroying) return SelfReference(nullptr);
    if (m_outer) {
      m_outer->AddRef();
    } else {
      ++m_refCount;
    }
    return SelfReference(this);
  }

  bool IsBeingDestroyed() const { return m_destroying; }
  bool IsAggregated() const { return m_outer != nullptr; }

  // Ends the life that DefersDestruction kept, once it returns false again.
  void ReleaseDeferred() { m_identity->Release(); }

 private:
  template <class T>
  friend class StandaloneObject;
  template <class T>
  friend class ContainedObject;
  template <class T>
  friend class AggregatedObject;

  // The last reference goes through the object's own Release, which
  // destroys it.
  void ReleaseSelf() {
    if (m_outer) {
      m_outer->Release();
    } else if (m_refCount > 1) {
      --m_refCount;
    } else {
      m_identity->Release();
    }
  }

  LONG m_refCount = 0;             // the standalone wrapper's count
  IUnknown* m_identity = nullptr;  // standalone: the object's own IUnknown
  IUnknown* m_outer = nullptr;     // aggregated: the controlling object
  bool m_destroying = false;
};

}  // namespace com

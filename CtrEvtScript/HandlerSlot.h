// One handler an object calls out to (a script function, a handler object, a
// sink), and the rule for calling it: a call reaches only a handler the slot
// still holds. A delivery takes a lease on the handler when it begins; the
// lease keeps it alive for the delivery, and Current() hands it out only as
// long as the slot has not let go of it since. A handler that is cleared,
// replaced or released while a delivery runs, by the handler itself or by
// anything it calls, hears nothing more, not even the rest of that delivery;
// a handler put in during a delivery hears the next one.
#pragma once
#include <windows.h>
#include <wrl/client.h>

namespace ctrevt::script {

template <class Interface>
class HandlerSlot {
 public:
  class Lease {
   public:
    Lease() = default;

   private:
    friend class HandlerSlot;
    Microsoft::WRL::ComPtr<Interface> m_handler;
    unsigned long long m_generation = 0;
  };

  Interface* Get() const { return m_handler.Get(); }

  Lease Take() const {
    Lease lease;
    lease.m_handler = m_handler;
    lease.m_generation = m_generation;
    return lease;
  }

  // The leased handler while the slot still holds it, else null.
  Interface* Current(const Lease& lease) const {
    return lease.m_generation == m_generation ? lease.m_handler.Get() : nullptr;
  }

  // Puts replacement in and returns the handler let go of. The caller
  // releases it after its own state is whole again: a handler's release may
  // run code that calls the owner.
  [[nodiscard]] Microsoft::WRL::ComPtr<Interface> Exchange(
      Microsoft::WRL::ComPtr<Interface> replacement) {
    // The same handler again is not a change: it was never let go of.
    if (replacement.Get() != m_handler.Get()) ++m_generation;
    // Swap, because MinGW's ComPtr move assignment copies.
    m_handler.Swap(replacement);
    return replacement;
  }

  [[nodiscard]] Microsoft::WRL::ComPtr<Interface> Clear() { return Exchange(nullptr); }

 private:
  Microsoft::WRL::ComPtr<Interface> m_handler;
  // Counts the changes, so that a lease taken before one is stale even when
  // the same handler was put back since.
  unsigned long long m_generation = 0;
};

}  // namespace ctrevt::script

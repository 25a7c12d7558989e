// For C++ clients: holds one reference to a subscription or a scope
// (ISubscription, ISubscriptionScope, or anything with Cancel and COM
// counting) and cancels it when it goes, so a widget's subscriptions end
// with the widget.
//
//   ctrevt::ScopedSubscription<ISubscriptionScope> scope(madeScope);  // takes the reference
//   scope->Subscribe(...);
#pragma once

#include <utility>

namespace ctrevt {

template <class Handle>
class ScopedSubscription {
 public:
  ScopedSubscription() = default;
  // Takes over the caller's reference.
  explicit ScopedSubscription(Handle* handle) : m_handle(handle) {}
  ScopedSubscription(ScopedSubscription&& other) noexcept : m_handle(other.Detach()) {}
  ScopedSubscription& operator=(ScopedSubscription&& other) noexcept {
    if (this != &other) Reset(other.Detach());
    return *this;
  }
  ScopedSubscription(const ScopedSubscription&) = delete;
  ScopedSubscription& operator=(const ScopedSubscription&) = delete;
  ~ScopedSubscription() { Reset(); }

  Handle* Get() const { return m_handle; }
  Handle* operator->() const { return m_handle; }
  // The slot for an out-parameter; cancels what was held.
  Handle** Receive() {
    Reset();
    return &m_handle;
  }
  // Cancels what it holds (a failure is the handle's own) and takes handle.
  void Reset(Handle* handle = nullptr) {
    Handle* old = m_handle;
    m_handle = handle;
    if (old) {
      old->Cancel();
      old->Release();
    }
  }
  // Gives up holding without cancelling; the caller gets the reference.
  Handle* Detach() { return std::exchange(m_handle, nullptr); }

 private:
  Handle* m_handle = nullptr;
};

}  // namespace ctrevt

// A group of subscriptions that one Cancel ends: what a widget makes when it
// starts and cancels when it closes.
#pragma once
#include <windows.h>

#include <cstddef>
#include <memory>

#include "SubscriptionHandler.h"

namespace ctrevt {

// E_ILLEGAL_METHOD_CALL, which MinGW's headers lack: a cancelled scope.
constexpr HRESULT kIllegalMethodCall = static_cast<HRESULT>(0x8000000EL);

class Subscription;
class SubscriptionEngine;

class SubscriptionScope {
 public:
  SubscriptionScope(const SubscriptionScope&) = delete;
  SubscriptionScope& operator=(const SubscriptionScope&) = delete;

  ULONG AddRef() { return ++m_refs; }
  ULONG Release();

  // As the engine's Subscribe; E_ILLEGAL_METHOD_CALL once cancelled (or
  // once its page is gone).
  HRESULT Subscribe(BSTR eventName, std::unique_ptr<SubscriptionHandler> handler, long flags,
                    Subscription** subscription);
  // Ends every subscription made through it ("scope"); S_FALSE the second
  // time.
  HRESULT Cancel();
  bool Cancelled() const { return m_cancelled; }
  // Its subscriptions still active.
  std::size_t Count() const { return m_count; }

 private:
  friend class SubscriptionEngine;
  friend class Subscription;

  explicit SubscriptionScope(SubscriptionEngine* engine) : m_engine(engine) {}
  // Its subscriptions outlive it: releasing a scope ends none of them.
  ~SubscriptionScope();

  void Link(Subscription& subscription);
  void Unlink(Subscription& subscription);

  ULONG m_refs = 1;
  SubscriptionEngine* m_engine;  // null once the engine is gone
  bool m_cancelled = false;
  std::size_t m_count = 0;
  Subscription* m_head = nullptr;  // the active ones, in the order made
  Subscription* m_tail = nullptr;
  // The engine's list of live scopes.
  SubscriptionScope* m_prev = nullptr;
  SubscriptionScope* m_next = nullptr;
};

}  // namespace ctrevt

// One subscription: a handler tied to an event name of a page, in the place
// it was made, until it ends.
#pragma once
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "SharedName.h"
#include "SubscriptionHandler.h"

namespace ctrevt {

class SubscriptionEngine;
class SubscriptionScope;
struct SubscriptionChannel;
struct SubscriptionEntry;

// The flags of Subscribe.
enum SubscriptionFlags : long {
  kSubscribeOnce = 1,      // ended after its first event
  kSubscribePresence = 2,  // told whether the event has a broadcaster, and every change
  kSubscribeAllFlags = kSubscribeOnce | kSubscribePresence,
};

enum class EndReason : std::uint8_t { kNone, kCancelled, kScope, kOnce, kGone, kTerminated };

// "" while active, then "cancelled", "scope", "once", "gone", "terminated".
const wchar_t* EndReasonText(EndReason reason);

class Subscription {
 public:
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Single-threaded counting: the page's apartment alone calls it.
  ULONG AddRef() { return ++m_refs; }
  ULONG Release();

  // S_OK, or S_FALSE when it has ended already.
  HRESULT Cancel();
  bool Active() const { return m_reason == EndReason::kNone; }
  EndReason Reason() const { return m_reason; }
  // A paused subscription keeps its place and is called for nothing; on
  // resume it is told the event's state when that differs from the last.
  bool Enabled() const { return m_enabled; }
  void SetEnabled(bool enabled);
  BSTR EventName() const { return m_name.Get(); }
  long Flags() const { return m_flags; }
  // Calls made to the handler (events, presence, termination), and those of
  // them that failed.
  unsigned long Delivered() const;
  unsigned long Failed() const { return m_failed; }
  // The page's number for it, from 1 in the order made.
  unsigned long Number() const { return m_number; }
  // The last presence value told: 1, 0, or -1 when none yet.
  int LastTold() const { return m_lastTold; }

 private:
  friend class SubscriptionEngine;
  friend class SubscriptionScope;

  Subscription(SharedName&& name, std::unique_ptr<SubscriptionHandler>&& handler, long flags)
      : m_direct(handler->Listener()),
        m_handler(std::move(handler)),
        m_flags(flags),
        m_name(std::move(name)) {}
  ~Subscription() = default;

  // Ends it for reason; the handler goes once no call to it is in progress.
  void End(EndReason reason);
  // One call to the handler, counted; a dead handler ends it. endFirst, when
  // not kNone, ends it before the call (a once subscription's one event).
  template <class Call>
  void CallHandler(Call&& call, EndReason endFirst = EndReason::kNone);
  void ReleaseHandlerWhenIdle();
  // One event: a C++ listener called directly, anything else through
  // CallHandler.
  void DeliverEvent(BSTR eventName, BSTR data);
  void DeliverThroughHandler(BSTR eventName, BSTR data);
  void CountFailure(HRESULT result);
  // For a walk begun at serial.
  bool Callable(std::uint64_t serial) const {
    return m_reason == EndReason::kNone && m_enabled && m_pausedAt < serial;
  }
  bool CanBeDirect() const {
    return m_reason == EndReason::kNone && m_enabled && m_direct && !(m_flags & kSubscribeOnce);
  }
  // Its entry in its event's list, while it is there.
  SubscriptionEntry* Entry() const;
  // Whether a fire is calling its listener directly now; such a fire is
  // told to look at it again when the call returns.
  bool InDirectCall() const;

  // What a delivery reads first, together.
  ULONG m_refs = 1;
  EndReason m_reason = EndReason::kNone;
  bool m_enabled = true;
  // Walks that began at or before this serial skip it: it was paused while
  // they ran.
  std::uint64_t m_pausedAt = 0;
  IListener* m_direct = nullptr;  // m_handler's listener, while it is held
  std::unique_ptr<SubscriptionHandler> m_handler;
  long m_flags;
  unsigned m_callsInProgress = 0;
  unsigned long m_delivered = 0;
  unsigned long m_failed = 0;
  int m_lastTold = -1;
  unsigned long m_number = 0;
  SharedName m_name;                         // the channel's, when spelled alike
  SubscriptionEngine* m_engine = nullptr;    // while active
  SubscriptionChannel* m_channel = nullptr;  // while in its event's list
  mutable std::size_t m_position = 0;        // where its entry was last seen
  SubscriptionScope* m_scope = nullptr;
  Subscription* m_scopePrev = nullptr;
  Subscription* m_scopeNext = nullptr;
};

}  // namespace ctrevt

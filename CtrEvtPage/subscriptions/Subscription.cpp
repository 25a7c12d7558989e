/*
 * Keeps one subscription's state through pause, resume and end, and works out its delivery count.
 * Its entry in the channel's list is found on demand, because the list can move under it. Ending
 * sets the reason first, so a nested End returns at once, then takes it off its scope and engine,
 * and drops the handler only when no call into it is running.
 */
#include "Subscription.h"

#include "SubscriptionEngine.h"
#include "SubscriptionScope.h"

namespace ctrevt {

const wchar_t* EndReasonText(EndReason reason) {
  switch (reason) {
    case EndReason::kNone: return L"";
    case EndReason::kCancelled: return L"cancelled";
    case EndReason::kScope: return L"scope";
    case EndReason::kOnce: return L"once";
    case EndReason::kGone: return L"gone";
    case EndReason::kTerminated: return L"terminated";
  }
  return L"";
}

ULONG Subscription::Release() {
  const ULONG refs = --m_refs;
  if (refs == 0) delete this;
  return refs;
}

HRESULT Subscription::Cancel() {
  if (!Active()) return S_FALSE;
  End(EndReason::kCancelled);
  return S_OK;
}

unsigned long Subscription::Delivered() const {
  const SubscriptionEntry* entry = Entry();
  if (!entry || !entry->direct) return m_delivered;
  return m_delivered + SubscriptionEngine::DirectCalls(*m_channel, *entry);
}

SubscriptionEntry* Subscription::Entry() const {
  if (!m_channel) return nullptr;
  std::vector<SubscriptionEntry>& list = m_channel->list;
  if (m_position < list.size() && list[m_position].subscription == this) {
    return &list[m_position];
  }
  // Removing earlier entries shifts this one, so a stale m_position is repaired by a search.
  for (std::size_t at = list.size(); at-- > 0;) {
    if (list[at].subscription == this) {
      m_position = at;
      return &list[at];
    }
  }
  return nullptr;
}

bool Subscription::InDirectCall() const {
  if (!m_channel || !m_channel->fireWalks) return false;
  const SubscriptionEntry* entry = Entry();
  if (!entry) return false;
  const std::size_t at = static_cast<std::size_t>(entry - m_channel->list.data());
  bool calling = false;
  for (FireWalk* walk = m_channel->fireWalks; walk; walk = walk->outer) {
    if (walk->Calling(at)) walk->deferred = calling = true;
  }
  return calling;
}

void Subscription::SetEnabled(bool enabled) {
  if (enabled == m_enabled) return;
  m_enabled = enabled;
  if (!m_engine) return;
  SubscriptionEntry* entry = Entry();
  if (!enabled) {
    // With walk 7 the latest, m_pausedAt becomes 7: even if resumed at once, 7 < 7 keeps that walk
    // away, while walk 8 calls it again.
    m_pausedAt = m_engine->m_walkSerial;
    if (entry) SubscriptionEngine::StopDirect(*m_channel, *entry);
    return;
  }
  if (entry && m_channel->walks == 0) {
    SubscriptionEngine::Redirect(*m_channel, *entry);
  } else if (entry) {
    // A running fire calls direct entries without checking the serial, so the entry stays indirect
    // until Settle.
    m_channel->refresh = true;
  }
  m_engine->TellPresence(*this);
}

void Subscription::End(EndReason reason) {
  if (!Active()) return;
  AddRef();  // the channel's reference may be the last
  m_reason = reason;
  if (m_scope) m_scope->Unlink(*this);
  // Detach clears m_engine, so the pointer is kept for the observer.
  SubscriptionEngine* engine = m_engine;
  if (engine) {
    engine->Detach(*this);
    if (engine->m_observer) engine->m_observer->Ended(*this);
  }
  ReleaseHandlerWhenIdle();
  Release();
}

void Subscription::ReleaseHandlerWhenIdle() {
  // InDirectCall comes last because it marks the fire as deferred; that fire then calls here again
  // when the listener returns.
  if (m_callsInProgress != 0 || Active() || InDirectCall()) return;
  // Out first: letting go of a script's handler can run script code that
  // calls back in.
  m_direct = nullptr;
  std::unique_ptr<SubscriptionHandler> released = std::move(m_handler);
  released.reset();
}

}  // namespace ctrevt

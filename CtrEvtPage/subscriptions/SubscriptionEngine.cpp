#include "SubscriptionEngine.h"

#include <algorithm>
#include <new>
#include <utility>

#include "framework/Result.h"

namespace ctrevt {

template <class Call>
void Subscription::CallHandler(Call&& call, EndReason endFirst) {
  if (!m_handler) return;
  ++m_callsInProgress;
  if (endFirst != EndReason::kNone) End(endFirst);
  const HandlerCall outcome = call(*m_handler);
  --m_callsInProgress;
  if (outcome.called) {
    ++m_delivered;
    if (FAILED(outcome.result)) CountFailure(outcome.result);
  }
  ReleaseHandlerWhenIdle();
}

void Subscription::CountFailure(HRESULT result) {
  ++m_failed;
  if (IsGone(result, m_handler->GetKind())) End(EndReason::kGone);
}

void Subscription::AfterDirectCall(HRESULT result) {
  if (FAILED(result)) CountFailure(result);
  if (m_reason != EndReason::kNone) ReleaseHandlerWhenIdle();
}

void Subscription::DeliverThroughHandler(BSTR eventName, BSTR data) {
  CallHandler([&](SubscriptionHandler& handler) { return handler.EventFired(eventName, data); },
              (m_flags & kSubscribeOnce) ? EndReason::kOnce : EndReason::kNone);
}

// Inline in the walk: one call out per C++ listener, as the contract's
// delivery makes.
inline void Subscription::DeliverEvent(BSTR eventName, BSTR data) {
  if (!m_direct || (m_flags & kSubscribeOnce)) {
    DeliverThroughHandler(eventName, data);
    return;
  }
  ++m_callsInProgress;
  const HRESULT result = m_direct->EventFired(eventName, data);
  --m_callsInProgress;
  ++m_delivered;
  if (FAILED(result)) CountFailure(result);
  if (m_reason != EndReason::kNone) ReleaseHandlerWhenIdle();
}

SubscriptionEngine::~SubscriptionEngine() {
  m_observer = nullptr;
  ++m_terminating;  // what a handler's release subscribes is made ended
  for (auto& entry : m_channels) {
    SubscriptionChannel& channel = entry.second;
    ++channel.walks;  // nothing leaves the list under this loop
    for (std::size_t i = 0; i < channel.list.size(); ++i) {
      channel.list[i].subscription->End(EndReason::kTerminated);
    }
  }
  for (SubscriptionScope* scope = m_scopes; scope; scope = scope->m_next) scope->m_engine = nullptr;
  for (auto& entry : m_channels) {
    for (SubscriptionEntry& left : entry.second.list) Leave(left);
  }
}

HRESULT SubscriptionEngine::CreateScope(SubscriptionScope** scope) {
  if (!scope) return E_POINTER;
  *scope = new (std::nothrow) SubscriptionScope(this);
  if (!*scope) return E_OUTOFMEMORY;
  (*scope)->m_next = m_scopes;
  if (m_scopes) m_scopes->m_prev = *scope;
  m_scopes = *scope;
  return S_OK;
}

HRESULT SubscriptionEngine::Subscribe(BSTR eventName, std::unique_ptr<SubscriptionHandler> handler,
                                      long flags, SubscriptionScope* scope,
                                      Subscription** subscription) {
  if (!subscription) return E_POINTER;
  *subscription = nullptr;
  if (!handler || (flags & ~kSubscribeAllFlags) != 0) return E_INVALIDARG;
  if ((flags & kSubscribePresence) && handler->GetKind() == SubscriptionHandler::Kind::kFunction) {
    return E_INVALIDARG;
  }
  if (scope && scope->m_cancelled) return kIllegalMethodCall;
  Subscription* made = nullptr;
  RETURN_IF_FAILED(
      com::Boundary([&] { return Make(eventName, std::move(handler), flags, scope, made); }));
  *subscription = made;
  if (!made->Active()) return S_OK;  // made during termination
  made->AddRef();                    // the caller's; the first is the list's
  if (m_observer) m_observer->Subscribed(*made);
  TellPresence(*made);
  return S_OK;
}

// Everything that can fail comes before the first change.
HRESULT SubscriptionEngine::Make(BSTR eventName, std::unique_ptr<SubscriptionHandler> handler,
                                 long flags, SubscriptionScope* scope, Subscription*& made) {
  com::Bstr name = com::Bstr::CopyOf(eventName);
  if (eventName && !name.Get()) return E_OUTOFMEMORY;
  std::unique_ptr<Subscription, void (*)(Subscription*)> subscription(
      new Subscription(std::move(name), std::move(handler), flags),
      [](Subscription* s) { s->Release(); });
  if (m_terminating) {
    subscription->m_reason = EndReason::kTerminated;
    subscription->m_number = ++m_made;
    subscription->ReleaseHandlerWhenIdle();
    made = subscription.release();
    return S_OK;
  }
  auto channel = Find(eventName);
  const bool created = channel == m_channels.end();
  if (created) {
    com::Bstr key = com::Bstr::CopyOf(eventName);
    if (eventName && !key.Get()) return E_OUTOFMEMORY;
    if (!m_byExactName.Reserve(m_channels.size() + 1)) return E_OUTOFMEMORY;
    channel = m_channels.emplace(std::move(key), SubscriptionChannel()).first;
    channel->second.name = channel->first.Get();
    m_byExactName.Insert(channel);
  }
  std::vector<SubscriptionEntry>& list = channel->second.list;
  if (list.size() == list.capacity()) {
    try {
      list.reserve(std::max<std::size_t>(4, list.capacity() * 2));
    } catch (const std::bad_alloc&) {
      if (created) {
        m_byExactName.Erase(channel);
        m_channels.erase(channel);
      }
      return E_OUTOFMEMORY;
    }
  }
  Subscription* entry = subscription.release();
  list.push_back({entry, entry->CanBeDirect() ? entry->m_direct : nullptr, 0});
  ++channel->second.active;
  ++m_active;
  entry->m_engine = this;
  entry->m_channel = &channel->second;
  entry->m_number = ++m_made;
  if (scope) scope->Link(*entry);
  made = entry;
  return S_OK;
}

template <class Visit>
void SubscriptionEngine::Walk(SubscriptionChannel& channel, Visit&& visit) {
  // The list holds every entry until no walk runs, so neither the position
  // nor the one called can go away under a call.
  ++channel.walks;
  const std::uint64_t serial = ++m_walkSerial;
  const std::size_t end = channel.list.size();
  for (std::size_t i = 0; i < end; ++i) {
    Subscription& subscription = *channel.list[i].subscription;
    if (subscription.Callable(serial)) visit(subscription);
  }
  --channel.walks;
  Settle(channel);
}

void SubscriptionEngine::Fire(BSTR eventName, BSTR data) {
  auto found = Find(eventName);
  if (found == m_channels.end()) return;
  SubscriptionChannel& channel = found->second;
  const BSTR name = channel.name;  // lent: the channel stays while walked
  ++channel.walks;
  const std::uint64_t serial = ++m_walkSerial;
  DirectCall call{nullptr, channel.directCalls};
  channel.directCalls = &call;
  const std::size_t end = channel.list.size();
  for (std::size_t i = 0; i < end; ++i) {
    if (IListener* const listener = channel.list[i].direct) {
      call.callee = channel.list[i].subscription;
      const HRESULT result = listener->EventFired(name, data);
      SubscriptionEntry& entry = channel.list[i];  // the list may have grown meanwhile
      ++entry.delivered;
      if (FAILED(result) || !entry.direct) {
        call.callee = nullptr;
        entry.subscription->AfterDirectCall(result);
      }
      continue;
    }
    call.callee = nullptr;
    Subscription& subscription = *channel.list[i].subscription;
    if (subscription.Callable(serial)) subscription.DeliverEvent(name, data);
  }
  channel.directCalls = call.outer;
  --channel.walks;
  Settle(channel);
}

void SubscriptionEngine::PresenceChanged(BSTR eventName) {
  auto found = Find(eventName);
  if (found == m_channels.end()) return;
  Walk(found->second, [&](Subscription& subscription) { TellPresence(subscription); });
}

void SubscriptionEngine::Terminate() {
  ++m_terminating;
  for (auto channel = m_channels.begin(); channel != m_channels.end();) {
    SubscriptionChannel& current = channel->second;
    ++current.walks;
    // Paused ones too: they end, told nothing.
    const std::size_t end = current.list.size();
    for (std::size_t i = 0; i < end; ++i) {
      Subscription& subscription = *current.list[i].subscription;
      if (subscription.Active()) TellTermination(subscription);
    }
    const auto next = std::next(channel);
    --current.walks;
    Settle(current);
    channel = next;
  }
  --m_terminating;
}

SubscriptionEngine::ChannelMap::iterator SubscriptionEngine::Find(BSTR eventName) const {
  auto& channels = const_cast<ChannelMap&>(m_channels);
  ChannelMap::iterator found;
  if (m_byExactName.Find(ExactName(eventName), found)) return found;
  return channels.find(eventName);
}

std::size_t SubscriptionEngine::ActiveCount(BSTR eventName) const {
  auto found = Find(eventName);
  return found == m_channels.end() ? 0 : found->second.active;
}

void SubscriptionEngine::TellPresence(Subscription& subscription) {
  if (!(subscription.m_flags & kSubscribePresence) || !subscription.Active() ||
      !subscription.m_enabled) {
    return;
  }
  // The state now, not the one a walk began with: a call may have changed it.
  const VARIANT_BOOL now = Availability(subscription.m_channel->name);
  if (subscription.m_lastTold == now) return;
  subscription.m_lastTold = now;
  subscription.AddRef();
  subscription.CallHandler([&](SubscriptionHandler& handler) { return handler.Available(now); });
  subscription.Release();
}

void SubscriptionEngine::TellTermination(Subscription& subscription) {
  subscription.AddRef();
  if (subscription.m_enabled && !subscription.m_warned) {
    subscription.m_warned = true;
    subscription.CallHandler(
        [](SubscriptionHandler& handler) { return handler.AboutToTerminate(); });
  }
  if (subscription.Active() && subscription.m_enabled &&
      (subscription.m_flags & kSubscribePresence) && subscription.m_lastTold == 1) {
    subscription.m_lastTold = 0;
    subscription.CallHandler([](SubscriptionHandler& handler) { return handler.Available(0); });
  }
  subscription.End(EndReason::kTerminated);
  subscription.Release();
}

VARIANT_BOOL SubscriptionEngine::Availability(BSTR eventName) {
  return (m_presence && m_presence->BroadcasterAvailable(eventName)) ? 1 : 0;
}

void SubscriptionEngine::Detach(Subscription& subscription) {
  SubscriptionChannel& channel = *subscription.m_channel;
  subscription.m_engine = nullptr;
  --channel.active;
  --m_active;
  SubscriptionEntry* entry = subscription.Entry();
  if (channel.walks != 0) {
    entry->direct = nullptr;
    channel.hasEnded = true;
    return;
  }
  Leave(*entry);  // End holds a reference of its own
  channel.list.erase(channel.list.begin() + (entry - channel.list.data()));
  Settle(channel);
}

void SubscriptionEngine::Leave(SubscriptionEntry& entry) {
  Subscription& subscription = *entry.subscription;
  subscription.m_delivered += entry.delivered;
  subscription.m_channel = nullptr;
  subscription.Release();
}

void SubscriptionEngine::Settle(SubscriptionChannel& channel) {
  if (channel.walks != 0) return;
  if (channel.hasEnded) {
    channel.hasEnded = false;
    auto kept = channel.list.begin();
    for (SubscriptionEntry& entry : channel.list) {
      if (entry.subscription->Active()) {
        *kept++ = entry;
      } else {
        Leave(entry);  // its handler is gone already: no call out
      }
    }
    channel.list.erase(kept, channel.list.end());
  }
  if (channel.refresh) {
    channel.refresh = false;
    for (SubscriptionEntry& entry : channel.list) {
      Subscription& subscription = *entry.subscription;
      entry.direct = subscription.CanBeDirect() ? subscription.m_direct : nullptr;
    }
  }
  if (!channel.list.empty()) return;
  auto found = Find(channel.name);
  if (found == m_channels.end() || &found->second != &channel) return;
  m_byExactName.Erase(found);
  m_channels.erase(found);
}

}  // namespace ctrevt

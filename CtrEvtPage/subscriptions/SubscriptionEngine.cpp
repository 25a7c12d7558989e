/*
 * Keeps a list of subscriptions for each event name and calls them for events, presence changes
 * and termination. Handlers may call back in to subscribe, cancel, pause or fire, so a running
 * walk raises its channel's walks count: ended entries then stay in the list, and Settle sweeps
 * them, and the channel if empty, once the last walk is over. Direct C++ listeners are called
 * straight from their entry and their calls derived from the channel's fire number; other handlers
 * go through CallHandler, which counts each call. Nothing here is locked, so one thread must make
 * all calls.
 */
#include "SubscriptionEngine.h"

#include <algorithm>
#include <cwchar>
#include <new>
#include <utility>

#include "framework/Result.h"

namespace ctrevt {

// The call can end the subscription, so the caller must keep it referenced throughout, through a
// walked list or its own AddRef.
template <class Call>
void Subscription::CallHandler(Call&& call, EndReason endFirst) {
  if (!m_handler) return;
  // Raised before End, whose ReleaseHandlerWhenIdle would otherwise destroy the handler that is
  // about to be called.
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

void Subscription::DeliverThroughHandler(BSTR eventName, BSTR data) {
  CallHandler([&](SubscriptionHandler& handler) { return handler.EventFired(eventName, data); },
              (m_flags & kSubscribeOnce) ? EndReason::kOnce : EndReason::kNone);
}

// Inline in the walk: one call out per C++ listener, as the contract's
// delivery makes.
inline void Subscription::DeliverEvent(BSTR eventName, BSTR data) {
  // A once subscription takes the longer way because it must end before its one call; a fire from
  // inside that call then skips it.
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
  // Scopes can outlive the engine, so their way back to it is cut.
  for (SubscriptionScope* scope = m_scopes; scope; scope = scope->m_next) scope->m_engine = nullptr;
  for (auto& entry : m_channels) {
    for (SubscriptionEntry& left : entry.second.list) Leave(entry.second, left);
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
  // A presence subscriber hears the current state before Subscribe returns, since m_lastTold
  // starts at -1 and so differs from both 0 and 1.
  TellPresence(*made);
  return S_OK;
}

// Everything that can fail comes before the first change.
HRESULT SubscriptionEngine::Make(BSTR eventName, std::unique_ptr<SubscriptionHandler> handler,
                                 long flags, SubscriptionScope* scope, Subscription*& made) {
  auto channel = m_terminating ? m_channels.end() : Find(eventName);
  const bool created = channel == m_channels.end();
  // Spelled as its event's channel: the channel's copy will do.
  SharedName name =
      !created && channel->first.Spells(eventName) ? channel->first : SharedName::CopyOf(eventName);
  if (eventName && !name.Get()) return E_OUTOFMEMORY;
  // The deleter releases the first reference if a later step fails; on success it passes to the
  // list, or to the caller during termination.
  std::unique_ptr<Subscription, void (*)(Subscription*)> subscription(
      new Subscription(SharedName(name), std::move(handler), flags),
      [](Subscription* s) { s->Release(); });
  if (m_terminating) {
    subscription->m_reason = EndReason::kTerminated;
    subscription->m_number = ++m_made;
    subscription->ReleaseHandlerWhenIdle();
    made = subscription.release();
    return S_OK;
  }
  if (created) {
    if (!m_byExactName.Reserve(m_channels.size() + 1)) return E_OUTOFMEMORY;
    channel = m_channels.emplace(std::move(name), SubscriptionChannel()).first;
    channel->second.name = channel->first.Get();
    m_byExactName.Insert(channel);
    // Remembered names are those the map did not match; the new channel may match one under a
    // different spelling, so all are forgotten.
    m_absent.Clear();
  }
  std::vector<SubscriptionEntry>& list = channel->second.list;
  // Grown by hand, to 4, 8, 16 and so on, so that the push_back below cannot throw.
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
    // The fires walking it look again after their direct calls.
    for (FireWalk* walk = channel->second.fireWalks; walk; walk = walk->outer) {
      walk->deferred = true;
    }
  }
  Subscription* entry = subscription.release();
  entry->m_position = list.size();
  // since starts at the current fire number, so a fire already running is not counted for it; that
  // fire's fixed end keeps it from being called too.
  list.push_back({entry->CanBeDirect() ? entry->m_direct : nullptr, entry, channel->second.fires});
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
  // Entries added during the walk lie beyond this end and wait for the next one.
  const std::size_t end = channel.list.size();
  for (std::size_t i = 0; i < end; ++i) {
    Subscription& subscription = *channel.list[i].subscription;
    if (subscription.Callable(serial)) visit(subscription);
  }
  --channel.walks;
  Settle(channel);
}

// The loop calls direct entries and counts nothing: the channel's fire
// number stands for one call to each of them.
void SubscriptionEngine::Fire(BSTR eventName, BSTR data) {
  const ChannelMap::iterator found = FindToTell(eventName);
  if (found == m_channels.end()) return;
  SubscriptionChannel& channel = found->second;
  const BSTR name = channel.name;  // lent: the channel stays while walked
  ++channel.walks;
  const std::uint64_t serial = ++m_walkSerial;
  // Linked in front of any fire of the same event that called into this one, so pauses and ends
  // can find every call under way.
  FireWalk walk{0, ++channel.fires, false, false, channel.fireWalks};
  channel.fireWalks = &walk;
  const std::size_t end = channel.list.size();
  // A list that grows out of its room during a direct call tells the walk
  // (deferred); any other call is followed by a fresh look.
  const SubscriptionEntry* entries = channel.list.data();
  for (std::size_t i = 0; i < end; ++i) {
    // No Callable check is needed: pausing or ending clears direct at once, and resuming does not
    // restore it while a walk runs.
    if (IListener* const listener = entries[i].direct) {
      walk.position = i;
      const HRESULT result = listener->EventFired(name, data);
      if (__builtin_expect(FAILED(result) || walk.deferred, 0)) {
        AfterDirectCall(channel, walk, result);
        entries = channel.list.data();
      }
      continue;
    }
    DeliverByHandler(channel, walk, i, serial, name, data);
    entries = channel.list.data();
  }
  // Unhooked before Settle, which may erase the channel.
  channel.fireWalks = walk.outer;
  --channel.walks;
  Settle(channel);
}

// The call at walk.position has returned, failed, or its subscription
// stopped being direct during it (then its count left the call out).
void SubscriptionEngine::AfterDirectCall(SubscriptionChannel& channel, FireWalk& walk,
                                         HRESULT result) {
  // The list keeps the subscription while the walk runs; the entry may move.
  Subscription& subscription = *channel.list[walk.position].subscription;
  if (!channel.list[walk.position].direct) ++subscription.m_delivered;
  // Marks the call as returned; otherwise the release below would take this walk for one still
  // inside the listener and be put off again.
  walk.after = true;
  walk.deferred = false;
  if (FAILED(result)) subscription.CountFailure(result);
  subscription.ReleaseHandlerWhenIdle();
  walk.after = false;
}

void SubscriptionEngine::DeliverByHandler(SubscriptionChannel& channel, FireWalk& walk,
                                          std::size_t at, std::uint64_t serial, BSTR name,
                                          BSTR data) {
  walk.position = at;
  // Calls from here are counted by the subscription itself, so the walk must not pass for a direct
  // call at this position.
  walk.after = true;
  Subscription& subscription = *channel.list[at].subscription;
  if (subscription.Callable(serial)) subscription.DeliverEvent(name, data);
  walk.after = false;
}

void SubscriptionEngine::PresenceChanged(BSTR eventName) {
  if (m_active == 0) return;
  const ChannelMap::iterator found = FindToTell(eventName);
  if (found == m_channels.end()) return;
  Walk(found->second, [&](Subscription& subscription) { TellPresence(subscription); });
}

void SubscriptionEngine::Terminate() {
  // While this is raised Make adds nothing, so neither the map nor a list grows under the loop.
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
    // Taken after the handlers, which may have erased other channels, and before Settle, which may
    // erase this one.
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
  // The map's own comparison can match a channel whose spelling differs, which the exact index
  // misses.
  return channels.find(eventName);
}

// For the calls that tell a channel's subscriptions (fires, presence): a name
// found absent is remembered, so the locale's comparison is not paid again
// for it.
SubscriptionEngine::ChannelMap::iterator SubscriptionEngine::FindToTell(BSTR eventName) {
  ChannelMap::iterator found;
  if (m_byExactName.Find(ExactName(eventName), found)) return found;
  if (m_absent.Has(eventName)) return m_channels.end();
  found = m_channels.find(eventName);
  // Stays true until Make adds a channel, and Make clears the list then.
  if (found == m_channels.end()) m_absent.Add(eventName);
  return found;
}

std::size_t SubscriptionEngine::ActiveCount(BSTR eventName) const {
  auto found = Find(eventName);
  // active leaves out ended entries that a running walk still holds, so list.size() can be larger.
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
  // Stored before the call, so a change of presence made inside the handler is compared with the
  // value being told now.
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
  // Checked again, since the handler may have cancelled or paused it just now. Only a subscriber
  // last told 1 hears 0; one at -1 or 0 hears nothing.
  if (subscription.Active() && subscription.m_enabled &&
      (subscription.m_flags & kSubscribePresence) && subscription.m_lastTold == 1) {
    subscription.m_lastTold = 0;
    subscription.CallHandler([](SubscriptionHandler& handler) { return handler.Available(0); });
  }
  subscription.End(EndReason::kTerminated);
  subscription.Release();
}

VARIANT_BOOL SubscriptionEngine::Availability(BSTR eventName) {
  // 1 rather than VARIANT_TRUE, which is -1 and would match the m_lastTold of a subscriber that
  // has been told nothing. Without m_presence the answer is 0.
  return (m_presence && m_presence->BroadcasterAvailable(eventName)) ? 1 : 0;
}

void SubscriptionEngine::Detach(Subscription& subscription) {
  SubscriptionChannel& channel = *subscription.m_channel;
  subscription.m_engine = nullptr;
  --channel.active;
  --m_active;
  SubscriptionEntry* entry = subscription.Entry();
  // Walks address entries by position, so an entry ended under one is only silenced and flagged
  // for Settle.
  if (channel.walks != 0) {
    StopDirect(channel, *entry);
    channel.hasEnded = true;
    return;
  }
  Leave(channel, *entry);  // End holds a reference of its own
  channel.list.erase(channel.list.begin() + (entry - channel.list.data()));
  Settle(channel);
}

// May delete the subscription; the entry then dangles, and the caller must drop it from the list.
void SubscriptionEngine::Leave(SubscriptionChannel& channel, SubscriptionEntry& entry) {
  StopDirect(channel, entry);
  Subscription& subscription = *entry.subscription;
  subscription.m_channel = nullptr;
  subscription.Release();
}

unsigned long SubscriptionEngine::DirectCalls(const SubscriptionChannel& channel,
                                              const SubscriptionEntry& entry) {
  // With fires at 10 and since at 7 there were 3 calls; if fire 10 is still at position 2 and this
  // entry is at 4, 2 remain.
  std::uint64_t calls = channel.fires - entry.since;
  const std::size_t at = static_cast<std::size_t>(&entry - channel.list.data());
  for (const FireWalk* walk = channel.fireWalks; walk; walk = walk->outer) {
    if (walk->number > entry.since && !walk->Passed(at)) --calls;
  }
  return static_cast<unsigned long>(calls);
}

// Turns the derived count into a stored one. With since 2 and fires 5, three calls are added; if
// the fifth is under way, two are, and AfterDirectCall adds the last.
void SubscriptionEngine::StopDirect(SubscriptionChannel& channel, SubscriptionEntry& entry) {
  if (!entry.direct) return;
  entry.subscription->m_delivered += DirectCalls(channel, entry);
  entry.direct = nullptr;
  const std::size_t at = static_cast<std::size_t>(&entry - channel.list.data());
  for (FireWalk* walk = channel.fireWalks; walk; walk = walk->outer) {
    if (walk->Calling(at)) walk->deferred = true;
  }
}

// Must run with no walk under way; since then starts at the present fire number, leaving out fires
// made while indirect.
void SubscriptionEngine::Redirect(SubscriptionChannel& channel, SubscriptionEntry& entry) {
  Subscription& subscription = *entry.subscription;
  if (!subscription.CanBeDirect()) {
    StopDirect(channel, entry);
  } else if (!entry.direct) {
    entry.direct = subscription.m_direct;
    entry.since = channel.fires;
  }
}

bool AbsentNames::Has(BSTR name) const {
  const UINT length = SysStringLen(name);
  for (unsigned i = 0; i < m_used; ++i) {
    const Slot& slot = m_slots[i];
    if (slot.length == length && std::wmemcmp(slot.text, name, length) == 0) return true;
  }
  return false;
}

void AbsentNames::Add(BSTR name) {
  const UINT length = SysStringLen(name);
  if (length > kLength) return;
  Slot& slot = m_slots[m_next];
  slot.length = length;
  if (length) std::wmemcpy(slot.text, name, length);
  // Once all slots are used, the oldest is overwritten.
  m_next = (m_next + 1) % kSlots;
  if (m_used < kSlots) ++m_used;
}

void SubscriptionEngine::Settle(SubscriptionChannel& channel) {
  if (channel.walks != 0) return;
  if (channel.hasEnded) {
    channel.hasEnded = false;
    // Compacts in place and keeps the order: from active, ended, active, the third entry moves to
    // second place and the tail is erased.
    auto kept = channel.list.begin();
    for (SubscriptionEntry& entry : channel.list) {
      if (entry.subscription->Active()) {
        *kept++ = entry;
      } else {
        Leave(channel, entry);  // its handler is gone already: no call out
      }
    }
    channel.list.erase(kept, channel.list.end());
  }
  if (channel.refresh) {
    channel.refresh = false;
    for (SubscriptionEntry& entry : channel.list) Redirect(channel, entry);
  }
  if (!channel.list.empty()) return;
  auto found = Find(channel.name);
  if (found == m_channels.end() || &found->second != &channel) return;
  // The index holds an iterator into the map, so its entry goes first. Once the map's is erased
  // too, the channel is gone and callers of Settle must not touch it again.
  m_byExactName.Erase(found);
  m_channels.erase(found);
}

}  // namespace ctrevt

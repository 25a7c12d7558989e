// The subscriptions of one page, by event name: made, called, paused, told
// of presence and ended. The page hub owns one; it calls Fire beside its
// contract listeners, PresenceChanged when an event gains or loses its
// broadcaster, and Terminate when the page ends.
//
// Delivery walks an event's subscriptions by position, in the order made,
// holding the one it calls. Ended subscriptions leave the list only when no
// walk of it is running, so positions stay put under any re-entry, and a
// walk allocates nothing. One made during a walk lies beyond the walk's end;
// one that ends or is paused during a walk is not called again in it.
#pragma once
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "SharedName.h"
#include "Subscription.h"
#include "SubscriptionHandler.h"
#include "SubscriptionScope.h"
#include "events/ExactNameIndex.h"
#include "framework/Bstr.h"

namespace ctrevt {

// Whether an event has a broadcaster now, as the page knows it.
class PresenceSource {
 public:
  virtual bool BroadcasterAvailable(BSTR eventName) = 0;

 protected:
  ~PresenceSource() = default;
};

// Told when subscriptions are made and end (a page's watchers).
class SubscriptionObserver {
 public:
  virtual void Subscribed(const Subscription& subscription) = 0;
  virtual void Ended(const Subscription& subscription) = 0;

 protected:
  ~SubscriptionObserver() = default;
};

// The user locale's case-sensitive order of event names, as the hub's;
// looked up with a lent BSTR, without a copy.
struct SubscriptionNameLess {
  using is_transparent = void;
  static bool Less(BSTR a, BSTR b) { return VarBstrCmp(a, b, LOCALE_USER_DEFAULT, 0) == VARCMP_LT; }
  bool operator()(const SharedName& a, const SharedName& b) const { return Less(a.Get(), b.Get()); }
  bool operator()(BSTR a, const SharedName& b) const { return Less(a, b.Get()); }
  bool operator()(const SharedName& a, BSTR b) const { return Less(a.Get(), b); }
};

// A subscription in its event's list. A fire calls direct, when set, without
// reading the subscription: set while it is active, enabled, not once, and
// its handler is a C++ listener; cleared at once when any of that changes
// (set again only when no walk runs, so one paused during a walk stays
// skipped in it). While it is set, the calls it got are not counted one by
// one: they are the channel's fires since it was set, less those of the
// fires in progress that have not yet finished calling it.
struct SubscriptionEntry {
  IListener* direct;
  Subscription* subscription;  // one reference
  std::uint64_t since;         // the channel's fires when direct was set
};

// A fire in progress, on its own stack, innermost first. position is the
// entry it calls directly, or, with after, the last entry it is done with.
struct FireWalk {
  std::size_t position;
  std::uint64_t number;  // the channel's fires once it began
  bool after;
  bool deferred;  // its direct call needs looking at once it returns, or the list moved
  FireWalk* outer;

  // Whether the entry at position was called by this fire.
  bool Passed(std::size_t at) const { return at < position || (at == position && after); }
  bool Calling(std::size_t at) const { return at == position && !after; }
};

// The subscriptions of one event name.
struct SubscriptionChannel {
  BSTR name = nullptr;                  // the map's key
  std::vector<SubscriptionEntry> list;  // in the order made
  std::size_t active = 0;
  unsigned walks = 0;     // walks of list in progress
  bool hasEnded = false;  // ended entries wait in list
  bool refresh = false;   // entries to make direct again once no walk runs
  std::uint64_t fires = 0;
  FireWalk* fireWalks = nullptr;
};

// Names a fire found no channel for, by every code unit, until a channel is
// made: the fire of an event nobody subscribed to skips the locale's
// comparisons. A few short names, kept in place, so a fire allocates nothing.
class AbsentNames {
 public:
  bool Has(BSTR name) const;
  void Add(BSTR name);
  void Clear() { m_used = 0; }

 private:
  static constexpr unsigned kSlots = 8;
  static constexpr UINT kLength = 40;
  struct Slot {
    UINT length;
    wchar_t text[kLength];
  };
  Slot m_slots[kSlots];
  unsigned m_used = 0;
  unsigned m_next = 0;
};

class SubscriptionEngine {
 public:
  explicit SubscriptionEngine(PresenceSource* presence = nullptr) : m_presence(presence) {}
  // Ends what is left ("terminated"), calling nobody.
  ~SubscriptionEngine();
  SubscriptionEngine(const SubscriptionEngine&) = delete;
  SubscriptionEngine& operator=(const SubscriptionEngine&) = delete;

  void SetObserver(SubscriptionObserver* observer) { m_observer = observer; }
  // Null when the source goes before the engine: every event reads as absent.
  void SetPresenceSource(PresenceSource* presence) { m_presence = presence; }

  // A new subscription of eventName, last in its order, with one reference
  // for the caller. flags: SubscriptionFlags; other bits, and presence for a
  // function, give E_INVALIDARG. With the presence flag it is told the
  // event's state before this returns. On failure nothing has changed and
  // nobody was called. During Terminate it is made ended ("terminated").
  HRESULT Subscribe(BSTR eventName, std::unique_ptr<SubscriptionHandler> handler, long flags,
                    Subscription** subscription) {
    return Subscribe(eventName, std::move(handler), flags, nullptr, subscription);
  }
  HRESULT CreateScope(SubscriptionScope** scope);

  // The event, to its active, enabled subscriptions in the order made. The
  // owner keeps itself alive for the call.
  void Fire(BSTR eventName, BSTR data);
  // The event gained or lost its broadcaster: each presence subscription
  // whose last value differs is told the present one.
  void PresenceChanged(BSTR eventName);
  // The page ends: each handler object and listener hears AboutToTerminate
  // and, when it was last told 1, the 0; then every subscription ends
  // ("terminated"). Events in name order, each in the order made.
  void Terminate();

  // Active subscriptions of eventName.
  std::size_t ActiveCount(BSTR eventName) const;
  std::size_t ActiveCount() const { return m_active; }

 private:
  friend class Subscription;
  friend class SubscriptionScope;
  using ChannelMap = std::map<SharedName, SubscriptionChannel, SubscriptionNameLess>;

  static BSTR NameOf(const ChannelMap::iterator& channel) { return channel->first.Get(); }
  // The exact name through the index, a locale-equal one through the map.
  ChannelMap::iterator Find(BSTR eventName) const;
  ChannelMap::iterator FindToTell(BSTR eventName);

  HRESULT Subscribe(BSTR eventName, std::unique_ptr<SubscriptionHandler> handler, long flags,
                    SubscriptionScope* scope, Subscription** subscription);
  HRESULT Make(BSTR eventName, std::unique_ptr<SubscriptionHandler> handler, long flags,
               SubscriptionScope* scope, Subscription*& made);
  template <class Visit>
  void Walk(SubscriptionChannel& channel, Visit&& visit);
  void Settle(SubscriptionChannel& channel);
  // The entry leaves its list: its counts go to the subscription, and so
  // does the list's reference.
  static void Leave(SubscriptionChannel& channel, SubscriptionEntry& entry);
  // The direct calls the entry got since direct was set.
  static unsigned long DirectCalls(const SubscriptionChannel& channel,
                                   const SubscriptionEntry& entry);
  // Its direct calls go to the subscription's count, and direct is cleared;
  // a fire calling it now is told to look again once the call returns.
  static void StopDirect(SubscriptionChannel& channel, SubscriptionEntry& entry);
  // direct as the subscription allows now; only when no walk runs.
  static void Redirect(SubscriptionChannel& channel, SubscriptionEntry& entry);
  // A fire's rarer steps, out of its loop.
  static void AfterDirectCall(SubscriptionChannel& channel, FireWalk& walk, HRESULT result);
  static void DeliverByHandler(SubscriptionChannel& channel, FireWalk& walk, std::size_t at,
                               std::uint64_t serial, BSTR name, BSTR data);
  void Detach(Subscription& subscription);
  void TellPresence(Subscription& subscription);
  void TellTermination(Subscription& subscription);
  VARIANT_BOOL Availability(BSTR eventName);

  PresenceSource* m_presence;
  SubscriptionObserver* m_observer = nullptr;
  ChannelMap m_channels;
  // Every channel, by the exact code units of its name: a fire's lookup
  // without the locale's comparisons.
  ExactNameIndex<ChannelMap::iterator, &SubscriptionEngine::NameOf> m_byExactName;
  AbsentNames m_absent;
  std::size_t m_active = 0;
  unsigned long m_made = 0;
  std::uint64_t m_walkSerial = 0;
  unsigned m_terminating = 0;
  SubscriptionScope* m_scopes = nullptr;
};

}  // namespace ctrevt

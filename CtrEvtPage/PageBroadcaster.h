// The broadcaster a page hub makes: the contract's broadcaster, observing
// its own deliveries for the figures the hub shows (fires, the last fire,
// failed listener calls) and for the page's watchers.
#pragma once
#include <windows.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "PageRecorder.h"
#include "SubscriptionEngine.h"
#include "events/Broadcaster.h"
#include "framework/Bstr.h"

namespace ctrevt::page {

class CPageBroadcaster : public CBroadcaster, public CBroadcaster::DeliveryObserver {
 public:
  void SetRecorder(std::shared_ptr<PageRecorder> recorder) { m_recorder = std::move(recorder); }

  // The page's subscriptions, which each fire reaches after the contract's
  // listeners; null once the hub has let go of this broadcaster.
  HRESULT SetSubscriptions(std::shared_ptr<SubscriptionEngine> engine);

  // IBroadcast: the contract's fire, then the page's subscriptions.
  STDMETHODIMP FireEvent(BSTR data) override;
  // IBroadcaster: the contract's, noting whether a widget owns the event,
  // and keeping the hub's name of it for the subscriptions on a rename.
  STDMETHODIMP put_Owner(BSTR newVal) override;
  STDMETHODIMP put_EventName(BSTR newVal) override;

  // Whether the event has an owner, read without a copy of it (presence is
  // told from it, and must not fail for want of memory).
  bool HasOwner() const { return m_hasOwner; }

  LONG Fires() const { return m_fires; }
  DWORD LastFired() const { return m_lastFired; }

  // DeliveryObserver
  bool Fired(BSTR name, BSTR owner, BSTR data, std::size_t listeners) override;
  void Delivered(BSTR name, HRESULT result) override;
  void FireEnded() override;
  void ListenerJoined(BSTR name, ListenerTable::Key listener) override;
  void ListenerLeft(BSTR name, ListenerTable::Key listener) override;

 protected:
  CPageBroadcaster() { SetDeliveryObserver(this); }
  ~CPageBroadcaster() = default;

 private:
  friend class CBroadcaster;
  // After the contract's listeners, the page's subscriptions.
  HRESULT AfterListeners(BSTR data) {
    const SubscriptionEngine* engine = m_subscriptions.get();
    if (engine && engine->ActiveCount() != 0) FireSubscriptions(data);
    return S_OK;
  }
  bool Observed() const { return m_recorder && m_recorder->Watched(); }
  // Reached after the contract's listeners only while the page has
  // subscriptions.
  __attribute__((noinline)) void FireSubscriptions(BSTR data);

  LONG m_fires = 0;
  DWORD m_lastFired = 0;
  bool m_hasOwner = false;
  std::shared_ptr<PageRecorder> m_recorder;
  std::shared_ptr<SubscriptionEngine> m_subscriptions;
  BSTR SubscribedName() const { return m_renamed ? m_subscribedName.Get() : EventNameLent(); }

  // The hub's name of the event, as subscriptions know it, is taken once (a
  // null name too, which a rename must not replace); it is the broadcaster's
  // own until a rename, which keeps a copy of it here.
  bool m_named = false;
  bool m_renamed = false;
  com::Bstr m_subscribedName;
  // The next listener index of each watched fire in progress, innermost last.
  std::vector<long> m_watchedFires;
};

}  // namespace ctrevt::page

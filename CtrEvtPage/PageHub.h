// A page's event hub that also tells what is on its page: the contract's hub
// (every IEventBroadcaster call behaves as there, and it enters the running
// object table under the same page moniker), with IPageHub beside it and
// error information for every failure it returns.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include <memory>

#include "CtrEvtPage.h"
#include "PageRecorder.h"
#include "SubscriptionEngine.h"
#include "events/EventBroadcaster.h"
#include "framework/Bstr.h"
#include "framework/Dispatch.h"

namespace ctrevt::page {

class CPageBroadcaster;

class CPageHub : public CEventBroadcaster,
                 public com::DualInterface<IPageHub, LIBID_ZVCtrEvtPageLib>,
                 public ISupportErrorInfo,
                 private PresenceSource,
                 private SubscriptionObserver {
 public:
  // The object wrappers' view of the class: its identity is the IPageHub
  // part, which also answers for IEventBroadcaster and IDispatch.
  static IUnknown* Identity(CPageHub* hub) { return static_cast<IPageHub*>(hub); }
  static HRESULT QueryInterfaceOf(CPageHub* hub, REFIID riid, void** ppv);

  // Every broadcaster keeps the figures of its event's deliveries.
  HRESULT CreateBroadcaster(BSTR widgetID, BSTR EventName, IBroadcast** pBC) override;

  // IEventBroadcaster: the contract's hub, with error information.
  STDMETHODIMP RegisterBroadcaster(BSTR widgetID, BSTR EventName, IBroadcast** pBC) override;
  STDMETHODIMP RegisterListener(BSTR EventName, IListener* pLS) override;
  STDMETHODIMP UnregisterBroadcaster(BSTR widetID, IBroadcast* pBC) override;
  STDMETHODIMP UnregisterListener(BSTR EventName, IListener* pLS) override;
  STDMETHODIMP Initialize(BSTR pageID) override;
  STDMETHODIMP AboutToTerminate() override;

  // IPageHub
  STDMETHODIMP get_Events(SAFEARRAY** pNames) override;
  STDMETHODIMP Describe(BSTR EventName, IEventInfo** ppInfo) override;
  STDMETHODIMP Watch(VARIANT watcher, IPageWatch** ppWatch) override;
  STDMETHODIMP Subscribe(BSTR EventName, VARIANT handler, long flags,
                         ISubscription** ppSubscription) override;
  STDMETHODIMP CreateScope(ISubscriptionScope** ppScope) override;

  // ISupportErrorInfo
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override;

  // The contract's hub's end, then the subscriptions', then every watch
  // stops.
  void FinalRelease();

 protected:
  CPageHub();
  ~CPageHub() = default;

 private:
  // PresenceSource: the hub has the event, owned by a widget.
  bool BroadcasterAvailable(BSTR eventName) override;
  // SubscriptionObserver: the watchers' records.
  void Subscribed(const Subscription& subscription) override;
  void Ended(const Subscription& subscription) override;
  bool HasEvents() const;
  // Watchers or subscriptions, which may call back and release the hub.
  bool Observed() const;
  // Events or subscriptions: the hub's last release has a page to end (a
  // page entered in the running object table is held there until its end).
  bool HasPage() const;
  // The hub's own broadcaster of the event, or null.
  CPageBroadcaster* OwnBroadcaster(BSTR eventName);
  void TerminateSubscriptions();

  std::shared_ptr<PageRecorder> m_recorder = std::make_shared<PageRecorder>();
  // Shared with the broadcasters the hub holds, which fire into it.
  std::shared_ptr<SubscriptionEngine> m_subscriptions;
  com::Bstr m_pageID;  // of the last Initialize, for the watchers' OnTerminate
  // While the contract's termination releases the events, a broadcaster
  // registered meanwhile fires into no subscription: the walk lets it go.
  unsigned m_releasingEvents = 0;
};

}  // namespace ctrevt::page

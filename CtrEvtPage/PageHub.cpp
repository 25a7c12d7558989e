/*
 * Carries out a page's hub calls: the contract's base class does the registering and terminating,
 * and the overrides here add records for watchers, presence news for subscriptions and a message
 * for failures. CreateBroadcaster hands its broadcasters the same recorder and subscription engine
 * the hub uses, so a fire reaches both without passing through the hub. Watchers and handlers are
 * foreign code that may call back or drop the page's last reference, so methods that run them take
 * KeepAlive first. Termination unties the broadcasters from the subscriptions, ends the events,
 * then the subscriptions, and tells the watchers last.
 */
#include "PageHub.h"

#include <cwchar>
#include <new>
#include <string>
#include <vector>

#include <wrl/client.h>

#include "ErrorInfo.h"
#include "EventInfo.h"
#include "PageBroadcaster.h"
#include "PageWatch.h"
#include "ResultCodes.h"
#include "SubscriptionObjects.h"
#include "events/Broadcaster.h"
#include "framework/Objects.h"
#include "framework/Result.h"

using Microsoft::WRL::ComPtr;

namespace ctrevt::page {
namespace {

constexpr wchar_t kSource[] = L"ZVCtrEvtBrdcstr18.PageHub";

// Text is a callable returning the message; callers pass lambdas that capture their arguments by
// reference, so it must not be kept beyond the call.
template <class Text>
HRESULT HubFailure(HRESULT result, Text&& text) {
  return Fail(result, IID_IPageHub, kSource, std::forward<Text>(text));
}

// A failure of one of the contract's calls.
template <class Text>
HRESULT ContractFailure(HRESULT result, Text&& text) {
  return Fail(result, IID_IEventBroadcaster, kSource, std::forward<Text>(text));
}

// Builds the fallback message for codes without a sentence of their own: for L"Watch" it gives
// "Watch failed with " and the code in hex.
std::wstring Otherwise(const wchar_t* method, HRESULT result) {
  return std::wstring(method) + L" failed with " + HexCode(result);
}

// Every broadcaster of a page hub was made by its CreateBroadcaster, so the
// table's broadcasters are page broadcasters.
CPageBroadcaster* Implementation(IBroadcaster* broadcaster) {
  // The cast is unchecked, so pass only a broadcaster taken from this hub's table. Null stays
  // null.
  return static_cast<CPageBroadcaster*>(broadcaster);
}

// A subscription as the watchers name it: its number.
com::Bstr SubscriptionText(const Subscription& subscription) {
  // An unsigned long is 32 bits on Windows, at most ten digits, so 16 characters leave room for
  // the terminator.
  wchar_t text[16];
  swprintf(text, sizeof text / sizeof text[0], L"%lu", subscription.Number());
  // Null when memory is short; Subscribed and Ended test for that and drop the record.
  return com::Bstr(SysAllocString(text));
}

}  // namespace

// The engine gets plain pointers to the hub, as presence source and as observer. It is shared with
// broadcasters that may outlive the hub, so FinalRelease must clear both.
CPageHub::CPageHub()
    : m_subscriptions(std::make_shared<SubscriptionEngine>(static_cast<PresenceSource*>(this))) {
  m_subscriptions->SetObserver(static_cast<SubscriptionObserver*>(this));
}

// IUnknown, IPageHub, IEventBroadcaster and IDispatch are answered with the same IPageHub pointer,
// the one Identity gives. COM compares objects by their IUnknown pointer, so that answer must not
// vary.
HRESULT CPageHub::QueryInterfaceOf(CPageHub* hub, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  IUnknown* found = nullptr;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPageHub) ||
      IsEqualIID(riid, IID_IEventBroadcaster) || IsEqualIID(riid, IID_IDispatch)) {
    found = static_cast<IPageHub*>(hub);
  } else if (IsEqualIID(riid, IID_IParseDisplayName)) {
    found = static_cast<IParseDisplayName*>(hub);
  } else if (IsEqualIID(riid, IID_ISupportErrorInfo)) {
    found = static_cast<ISupportErrorInfo*>(hub);
  }
  if (!found) return E_NOINTERFACE;
  found->AddRef();
  *ppv = found;
  return S_OK;
}

// As the contract's hub makes its broadcasters, of the kind that keeps its
// figures.
HRESULT CPageHub::CreateBroadcaster(BSTR widgetID, BSTR EventName, IBroadcast** pBC) {
  if (!pBC) return E_POINTER;
  *pBC = nullptr;
  // This reference owns the new object, and the plain pointer below only reaches the class's own
  // setters. A failing setter returns early and the object goes with the reference.
  ComPtr<IBroadcast> broadcast;
  com::StandaloneObject<CPageBroadcaster>* broadcaster = nullptr;
  RETURN_IF_FAILED(com::Boundary([&] {
    broadcaster = new com::StandaloneObject<CPageBroadcaster>();
    broadcast = static_cast<IBroadcast*>(broadcaster);
    return S_OK;
  }));
  broadcaster->SetRecorder(m_recorder);
  RETURN_IF_FAILED(broadcaster->put_EventName(EventName));
  RETURN_IF_FAILED(broadcaster->put_Owner(widgetID));
  // Tied to the page's subscriptions for its whole time in the table, a claim
  // included; one made while termination releases the events is released too.
  if (m_releasingEvents == 0) RETURN_IF_FAILED(broadcaster->SetSubscriptions(m_subscriptions));
  *pBC = broadcast.Detach();
  return S_OK;
}

STDMETHODIMP CPageHub::RegisterBroadcaster(BSTR widgetID, BSTR EventName, IBroadcast** pBC) {
  // The base class registers first; watchers and subscriptions hear only of a registration that
  // succeeded.
  const HRESULT hr = CEventBroadcaster::RegisterBroadcaster(widgetID, EventName, pBC);
  if (SUCCEEDED(hr)) {
    // With no watcher and no subscription no foreign code runs here, so the reference that keeps
    // the hub alive is taken only inside. After the block only the local hr is read, since the hub
    // may be gone by then.
    if (Observed()) {
      auto keepAlive = KeepAlive();
      m_recorder->Register(EventName, L"broadcaster", widgetID);
      // Presence needs an owner, as BroadcasterAvailable has it. A null widgetID has length 0,
      // like an empty one, and changes no presence.
      if (SysStringLen(widgetID) != 0) m_subscriptions->PresenceChanged(EventName);
    }
    return hr;
  }
  return ContractFailure(hr, [&] {
    switch (hr) {
      case E_POINTER: return std::wstring(L"RegisterBroadcaster has no place for its broadcast");
      case E_ALREADY_REGISTERED:
        return L"the event " + Quoted(EventName) + L" already has a broadcaster";
      default:
        return Otherwise(L"RegisterBroadcaster", hr) + L" for the event " + Quoted(EventName);
    }
  });
}

STDMETHODIMP CPageHub::RegisterListener(BSTR EventName, IListener* pLS) {
  // No record is made here for a success; the override adds only the failure's message.
  const HRESULT hr = CEventBroadcaster::RegisterListener(EventName, pLS);
  if (SUCCEEDED(hr)) return hr;
  return ContractFailure(hr, [&] {
    switch (hr) {
      case E_INVALIDARG: return std::wstring(L"RegisterListener was given no listener");
      case E_NOINTERFACE:
        return L"the listener for the event " + Quoted(EventName) +
               L" is not an IListener (a script listens through "
               L"ZVCtrEvtBrdcstr18.ScriptListener)";
      case E_ALREADY_REGISTERED:
        return L"the listener is already registered for the event " + Quoted(EventName);
      default: return Otherwise(L"RegisterListener", hr) + L" for the event " + Quoted(EventName);
    }
  });
}

STDMETHODIMP CPageHub::UnregisterBroadcaster(BSTR, IBroadcast* pBC) {
  // What the watchers are told is read before the event goes.
  // The subscriptions are told of the name too, and the hub's broadcaster
  // of it stops firing into them.
  // A name that cannot be copied for want of memory changes nothing.
  com::Bstr name, owner;
  if (pBC) {
    const HRESULT read = pBC->get_EventName(name.Receive());
    if (read == E_OUTOFMEMORY) {
      return ContractFailure(read, [] {
        return std::wstring(L"UnregisterBroadcaster could not read the broadcast's event name");
      });
    }
    // After a failed read nothing in name may be freed, so it is given up rather than released,
    // and the removal goes on with a null name.
    if (FAILED(read)) name.Detach();
  }
  // The owner serves only the watchers' record, so it is not read when nobody watches. If it
  // cannot be read, the record goes out with an empty owner.
  if (pBC && m_recorder->Watched()) {
    ComPtr<IBroadcaster> broadcaster;
    if (SUCCEEDED(pBC->QueryInterface(IID_PPV_ARGS(&broadcaster))) &&
        FAILED(broadcaster->get_Owner(owner.Receive()))) {
      owner.Detach();
    }
  }
  // The contract's work, on the name read here (the contract's own method
  // would read it again); the hub's broadcaster of it is let go last.
  auto keepAlive = KeepAlive();
  // Declared after keepAlive and so destroyed before it: the broadcaster is let go while the hub
  // still lives.
  ComPtr<IBroadcaster> released;
  const HRESULT hr = pBC ? RemoveEvent(name.Get(), released) : E_INVALIDARG;
  if (SUCCEEDED(hr)) {
    // Untied before any watcher or handler runs, so a fire they make on the old broadcaster
    // reaches no subscription.
    Implementation(released.Get())->SetSubscriptions(nullptr);
    m_recorder->Unregister(name.Get(), L"broadcaster", owner.Get());
    // The event has left the table by now, so BroadcasterAvailable answers false for it unless a
    // watcher has just registered it again.
    m_subscriptions->PresenceChanged(name.Get());
    return hr;
  }
  return ContractFailure(hr, [&] {
    switch (hr) {
      case E_INVALIDARG: return std::wstring(L"UnregisterBroadcaster was given no broadcast");
      case E_NOT_REGISTERED: return std::wstring(L"the broadcast's event is not on this page");
      default: return Otherwise(L"UnregisterBroadcaster", hr);
    }
  });
}

STDMETHODIMP CPageHub::UnregisterListener(BSTR EventName, IListener* pLS) {
  const HRESULT hr = CEventBroadcaster::UnregisterListener(EventName, pLS);
  if (SUCCEEDED(hr)) return hr;
  return ContractFailure(hr, [&] {
    switch (hr) {
      case E_INVALIDARG: return std::wstring(L"UnregisterListener was given no listener");
      case E_NOT_REGISTERED:
        return L"the listener is not registered for the event " + Quoted(EventName);
      default: return Otherwise(L"UnregisterListener", hr) + L" for the event " + Quoted(EventName);
    }
  });
}

STDMETHODIMP CPageHub::Initialize(BSTR pageID) {
  const HRESULT hr = CEventBroadcaster::Initialize(pageID);
  if (SUCCEEDED(hr)) {
    // A failed copy does not fail the call: the page is already initialized, and m_pageID, used
    // only for the watchers' OnTerminate, keeps its former value. A null pageID is stored as an
    // empty string.
    com::Bstr page(SysAllocStringLen(pageID, SysStringLen(pageID)));
    if (page.Get()) m_pageID = std::move(page);
    return hr;
  }
  return ContractFailure(hr, [&] {
    std::wstring text = L"the page " + Quoted(pageID) + L" could not be entered in the running " +
                        L"object table (" + HexCode(hr) + L")";
    if (hr == REGDB_E_CLASSNOTREG || hr == REGDB_E_IIDNOTREG || hr == CO_E_CLASSSTRING) {
      text += L": its display name needs ZVCtrEvtBrdcstr18.EventBroadcaster registered";
    }
    return text;
  });
}

STDMETHODIMP CPageHub::AboutToTerminate() {
  auto keepAlive = KeepAlive();
  // Untied before the contract's termination, so a fire made by a listener during it no longer
  // reaches the subscriptions.
  ForEachEvent([](BSTR, IBroadcaster* broadcaster) {
    Implementation(broadcaster)->SetSubscriptions(nullptr);
  });
  // A count, not a flag, because a listener may call AboutToTerminate again from inside. The count
  // then goes 1, 2, 1, 0, and broadcasters made during the rest of the outer call still stay
  // untied.
  ++m_releasingEvents;
  const HRESULT hr = CEventBroadcaster::AboutToTerminate();
  --m_releasingEvents;
  if (SUCCEEDED(hr)) {
    // Subscriptions end before the page's end is recorded, so the records Ended makes reach the
    // watchers ahead of OnTerminate.
    TerminateSubscriptions();
    m_recorder->Terminate(m_pageID.Get());
    return hr;
  }
  return ContractFailure(hr, [&] { return Otherwise(L"AboutToTerminate", hr); });
}

STDMETHODIMP CPageHub::get_Events(SAFEARRAY** pNames) {
  if (!pNames) return HubFailure(E_POINTER, [] { return std::wstring(L"Events has no place"); });
  *pNames = nullptr;
  // One walk counts and a second fills, so the table must not change between them; nothing here
  // calls foreign code. A page without events gives an empty array, not null.
  ULONG count = 0;
  ForEachEvent([&](BSTR, IBroadcaster*) { ++count; });
  // The elements are VARIANTs holding strings, since script engines such as VBScript read only
  // arrays of VARIANT.
  SAFEARRAY* names = SafeArrayCreateVector(VT_VARIANT, 0, count);
  if (!names) return E_OUTOFMEMORY;
  VARIANT* items = nullptr;
  HRESULT hr = SafeArrayAccessData(names, reinterpret_cast<void**>(&items));
  if (SUCCEEDED(hr)) {
    ULONG index = 0;
    ForEachEvent([&](BSTR name, IBroadcaster*) {
      BSTR copy = SysAllocStringLen(name, SysStringLen(name));
      // The walk cannot be stopped, so hr remembers the failure while the other names are still
      // copied. The item becomes a null BSTR, which is valid to destroy.
      if (!copy) hr = E_OUTOFMEMORY;
      V_VT(&items[index]) = VT_BSTR;
      V_BSTR(&items[index]) = copy;
      ++index;
    });
    // Unlocked on the failing path too: SafeArrayDestroy refuses an array that is still locked.
    // Destroying it frees the names already copied.
    SafeArrayUnaccessData(names);
  }
  if (FAILED(hr)) {
    SafeArrayDestroy(names);
    return HubFailure(hr, [] { return std::wstring(L"the event names could not be copied"); });
  }
  *pNames = names;
  return S_OK;
}

STDMETHODIMP CPageHub::Describe(BSTR EventName, IEventInfo** ppInfo) {
  if (!ppInfo) return HubFailure(E_POINTER, [] { return std::wstring(L"Describe has no place"); });
  *ppInfo = nullptr;
  ComPtr<IBroadcaster> broadcaster;
  // Success with a null broadcaster means the event is not on the page; a failing code means the
  // lookup itself failed. The two get different messages.
  HRESULT hr = FindEvent(EventName, broadcaster);
  if (SUCCEEDED(hr) && !broadcaster) {
    return HubFailure(E_NOT_REGISTERED,
                      [&] { return L"the page has no event " + Quoted(EventName); });
  }
  CPageBroadcaster* implementation = SUCCEEDED(hr) ? Implementation(broadcaster.Get()) : nullptr;
  com::Bstr name, owner;
  if (SUCCEEDED(hr)) hr = implementation->get_EventName(name.Receive());
  if (SUCCEEDED(hr)) hr = implementation->get_Owner(owner.Receive());
  if (FAILED(hr)) {
    return HubFailure(hr,
                      [&] { return Otherwise(L"Describe", hr) + L" for " + Quoted(EventName); });
  }
  CEventInfo::Figures figures;
  figures.listeners = static_cast<LONG>(implementation->ListenerCount());
  // Counted under the caller's name, the one the hub and the subscriptions know. The name read
  // above is the broadcaster's own, which a rename may have changed.
  figures.subscriptions = static_cast<LONG>(m_subscriptions->ActiveCount(EventName));
  figures.fires = implementation->Fires();
  figures.lastFired = implementation->LastFired();
  figures.failedDeliveries = implementation->FailedCalls();
  hr = CEventInfo::Create(std::move(name), std::move(owner), figures, ppInfo);
  if (FAILED(hr)) return HubFailure(hr, [&] { return Otherwise(L"Describe", hr); });
  return S_OK;
}

// A watcher in another apartment or process must be an IPageWatcher: it is
// called through a queue (a script object is called by name only in the
// page's apartment).
STDMETHODIMP CPageHub::Watch(VARIANT watcher, IPageWatch** ppWatch) {
  if (!ppWatch) return HubFailure(E_POINTER, [] { return std::wstring(L"Watch has no place"); });
  *ppWatch = nullptr;
  VARIANT sink;
  VariantInit(&sink);
  // Follows a by-reference VARIANT, as script passes a variable, to the object inside it.
  HRESULT hr = VariantCopyInd(&sink, &watcher);
  ComPtr<IUnknown> object;
  if (SUCCEEDED(hr) && (V_VT(&sink) == VT_DISPATCH || V_VT(&sink) == VT_UNKNOWN)) {
    // Takes its own reference, so the object survives VariantClear below. IDispatch derives from
    // IUnknown and shares the union's storage, so one read serves both types. An object variable
    // set to Nothing leaves this null and is refused below.
    object = V_UNKNOWN(&sink);
  }
  VariantClear(&sink);
  if (FAILED(hr)) return HubFailure(hr, [&] { return Otherwise(L"Watch", hr); });
  if (!object) {
    return HubFailure(E_INVALIDARG, [] {
      return std::wstring(
          L"Watch needs a watcher object: an IPageWatcher, or an object with methods "
          L"OnRegister, OnUnregister, OnFire, OnDeliver, OnTerminate");
    });
  }
  std::shared_ptr<WatchEntry> entry;
  hr = m_recorder->Add(object.Get(), entry);
  if (SUCCEEDED(hr)) hr = CPageWatch::Create(m_recorder, entry, ppWatch);
  if (FAILED(hr)) {
    // Add sets entry only on success, so a non-null entry here means the watcher runs but its
    // handle could not be made. It is stopped, as the caller would have no means to stop it.
    if (entry) m_recorder->Stop(*entry);
    return HubFailure(hr, [&] {
      return hr == E_NOINTERFACE ? std::wstring(
                                       L"the watcher answers neither IPageWatcher nor "
                                       L"IDispatch")
                                 : Otherwise(L"Watch", hr);
    });
  }
  return S_OK;
}

// Subscriptions are told after the contract's listeners; the engine, which
// broadcasters still held elsewhere share, asks the hub nothing more.
void CPageHub::FinalRelease() {
  // A page its host already ended, with nothing on it since, is not ended
  // again: its watchers heard that end once.
  if (HasPage()) CEventBroadcaster::FinalRelease();
  // A subscription's handler told of the end may register on the page again:
  // that is released, and its listeners told, too, so the hub ends empty.
  while (HasEvents()) AboutToTerminate();
  // Needed even when neither step above ran. The observer is still set, so watchers hear of the
  // subscriptions that end here.
  TerminateSubscriptions();
  // The engine may live on in broadcasters held elsewhere, so its plain pointers to the hub are
  // cleared before the hub is destroyed.
  m_subscriptions->SetObserver(nullptr);
  m_subscriptions->SetPresenceSource(nullptr);
  // Comes last, so that the records made by the steps above are sent, or queued for watchers
  // elsewhere, before the watches stop.
  m_recorder->StopAll();
}

void CPageHub::TerminateSubscriptions() {
  // The local reference keeps the engine alive through Terminate, whose handlers may give up other
  // references to it.
  std::shared_ptr<SubscriptionEngine> engine = m_subscriptions;
  engine->Terminate();
}

bool CPageHub::Observed() const {
  return m_recorder->Watched() || m_subscriptions->ActiveCount() != 0;
}

bool CPageHub::HasPage() const { return HasEvents() || m_subscriptions->ActiveCount() != 0; }

// Walks the whole table even after a hit, as the walk has no early end.
bool CPageHub::HasEvents() const {
  bool any = false;
  ForEachEvent([&](BSTR, IBroadcaster*) { any = true; });
  return any;
}

// The pointer is borrowed: the local reference ends on return and the table's keeps the
// broadcaster alive. Use it at once and do not store it. A failed lookup counts as no broadcaster.
CPageBroadcaster* CPageHub::OwnBroadcaster(BSTR eventName) {
  ComPtr<IBroadcaster> broadcaster;
  if (FAILED(FindEvent(eventName, broadcaster)) || !broadcaster) return nullptr;
  return Implementation(broadcaster.Get());
}

// An event registered without an owner is in the table yet does not count as present.
bool CPageHub::BroadcasterAvailable(BSTR eventName) {
  CPageBroadcaster* own = OwnBroadcaster(eventName);
  return own && own->HasOwner();
}

void CPageHub::Subscribed(const Subscription& subscription) {
  // Tested first so that an unwatched page spends no allocation on the text. Subscription number 7
  // appears to watchers as "7".
  if (!m_recorder->Watched()) return;
  com::Bstr who = SubscriptionText(subscription);
  if (who.Get()) m_recorder->Register(subscription.EventName(), L"subscription", who.Get());
}

// The watcher's call has no place for the end reason: the handle's
// EndReason tells it.
void CPageHub::Ended(const Subscription& subscription) {
  if (!m_recorder->Watched()) return;
  com::Bstr who = SubscriptionText(subscription);
  if (who.Get()) m_recorder->Unregister(subscription.EventName(), L"subscription", who.Get());
}

STDMETHODIMP CPageHub::Subscribe(BSTR EventName, VARIANT handler, long flags,
                                 ISubscription** ppSubscription) {
  auto keepAlive = KeepAlive();  // a handler told its presence may release the page
  // Declared outside the lambda because the failure text below still needs what the attempt
  // recorded.
  SubscribeAttempt attempt;
  const HRESULT hr = com::Boundary([&] {
    return SubscribeThroughCom<LIBID_ZVCtrEvtPageLib>(
        handler, flags, ppSubscription,
        [&](std::unique_ptr<SubscriptionHandler> made, long f, Subscription** out) {
          // The handler is moved into the engine, which owns it from here on.
          return m_subscriptions->Subscribe(EventName, std::move(made), f, out);
        },
        &attempt);
  });
  if (SUCCEEDED(hr)) return hr;
  return HubFailure(hr, [&] { return SubscribeFailureText(hr, flags, attempt); });
}

STDMETHODIMP CPageHub::CreateScope(ISubscriptionScope** ppScope) {
  auto keepAlive = KeepAlive();
  const HRESULT hr = com::Boundary([&] {
    return CSubscriptionScopeObject<LIBID_ZVCtrEvtPageLib>::Create(
        *m_subscriptions, static_cast<IPageHub*>(this), ppScope);
  });
  if (SUCCEEDED(hr)) return hr;
  return HubFailure(hr, [&] {
    return hr == E_POINTER ? std::wstring(L"CreateScope has no place for its scope")
                           : Otherwise(L"CreateScope", hr);
  });
}

// Names the two interfaces that HubFailure and ContractFailure report under; for others, such as
// IParseDisplayName, a caller should not look for error information.
STDMETHODIMP CPageHub::InterfaceSupportsErrorInfo(REFIID riid) {
  return IsEqualIID(riid, IID_IPageHub) || IsEqualIID(riid, IID_IEventBroadcaster) ? S_OK : S_FALSE;
}

}  // namespace ctrevt::page

#include "events/Broadcaster.h"

#include <new>

#include "ResultCodes.h"
#include "framework/ComPtr.h"
#include "framework/Result.h"

using Microsoft::WRL::ComPtr;

// Listeners may call back into the broadcaster from any callback. The rules:
// - Removal takes an entry out of the table at once: no lookup or walk sees
//   it again. If a delivery is calling that listener right now, the entry's
//   reference goes to that call and is given up when the call returns, so
//   the listener outlives its own call.
// - Nothing lent to a call is freed before it returns. A listener that renames
//   the event keeps the name it was given; the old name is freed when the
//   outermost call it was lent to returns. The rest of the delivery carries
//   the new name, as every call gets the name held at its moment.
// - A delivery steps to the next key after each call returns: listeners added
//   meanwhile with a greater key are reached, listeners removed ahead are
//   skipped, listeners that stay are reached once. A delivery finds its place
//   again by key only when the table changed during the call; every change
//   tells the deliveries in progress so, which costs them nothing per call.
// - A listener is told "no broadcaster" once when it leaves: a removal that
//   meets an entry already being told removes it without telling it again.
// - A release run warns each entry once, so a nested run ends.
// A callback cannot destroy the broadcaster under a walk: a release to 0
// during a delivery is deferred to the end of the outermost one, and the
// other walks hold a reference, taken on the object's own count.

namespace ctrevt {
namespace {

// The value that tells a listener an owner is present is 1, not VARIANT_TRUE.
constexpr VARIANT_BOOL kOwnerPresent = 1;

HRESULT CopyProperty(const com::Bstr& property, BSTR* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!property.Get()) return S_OK;
  *out = SysAllocStringByteLen(reinterpret_cast<const char*>(property.Get()),
                               SysStringByteLen(property.Get()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

// Stores a copy that ends at the first NUL; a failed copy keeps the old value.
HRESULT StoreProperty(com::Bstr& property, BSTR value) {
  if (value == property.Get()) return S_OK;
  com::Bstr copy = com::Bstr::CopyOf(value);
  if (value && !copy.Get()) return E_OUTOFMEMORY;
  property = std::move(copy);
  return S_OK;
}

}  // namespace

VARIANT_BOOL CBroadcaster::Availability() const {
  return m_ownerPresent ? kOwnerPresent : VARIANT_FALSE;
}

void CBroadcaster::TellActiveCalls() {
  for (ActiveCall* call = m_activeCalls; call; call = call->outer) call->interrupted = true;
}

// The name is about to be replaced: if a call in progress was lent it, the
// outermost such call, the last to return, takes it over.
void CBroadcaster::RetireEventName() {
  ActiveCall* keeper = nullptr;
  for (ActiveCall* call = m_activeCalls; call; call = call->outer) {
    if (call->lentName && call->lentName == m_bstrEventName.Get()) keeper = call;
  }
  if (!keeper) return;
  keeper->keptName = m_bstrEventName.Detach();
}

// Hands the removed entry's reference to the outermost delivery calling
// that listener, the last to return, if any; otherwise lets it go. The
// entry's flags go with it.
void CBroadcaster::EraseListener(ListenerTable::Position entry) {
  ComPtr<IListener> reference = com::Adopt(m_listeners.Erase(entry));
  const ListenerTable::Key key = KeyOf(reference.Get());
  TellActiveCalls();
  for (Mark* mark = m_marks; mark; mark = mark->outer) {
    if (mark->listener == reference.Get()) mark->spent = true;
  }
  ActiveCall* keeper = nullptr;
  for (ActiveCall* call = m_activeCalls; call; call = call->outer) {
    if (call->callee == reference.Get()) keeper = call;
  }
  if (keeper && !keeper->kept) keeper->kept = reference.Detach();
  if (m_observer) m_observer->ListenerLeft(m_bstrEventName.Get(), key);
}

// The call no longer counts as calling its listener while it gives up what
// it kept: the listener's destruction may call back.
void CBroadcaster::EndCall(ActiveCall& call) {
  call.callee = nullptr;
  call.lentName = nullptr;
  IListener* kept = call.kept;
  BSTR keptName = call.keptName;
  call.kept = nullptr;
  call.keptName = nullptr;
  if (kept) kept->Release();
  SysFreeString(keptName);
  call.interrupted = false;
}

std::uint8_t CBroadcaster::FlagsOf(IListener* listener) const {
  std::uint8_t flags = 0;
  for (const Mark* mark = m_marks; mark; mark = mark->outer) {
    if (mark->listener == listener && !mark->spent) flags |= mark->flags;
  }
  return flags;
}

// Every live mark of the entry takes them, so they last as long as the
// outermost of them.
void CBroadcaster::AddFlags(IListener* listener, std::uint8_t flags) {
  for (Mark* mark = m_marks; mark; mark = mark->outer) {
    if (mark->listener == listener && !mark->spent) mark->flags |= flags;
  }
}

ListenerTable::Position CBroadcaster::FirstUnwarned() const {
  auto entry = m_listeners.Begin();
  if (!m_marks) return entry;
  while (entry && (FlagsOf(entry.GetListener()) & kWarned)) entry.Next();
  return entry;
}

STDMETHODIMP CBroadcaster::InterfaceSupportsErrorInfo(REFIID riid) {
  return IsEqualIID(riid, IID_IBroadcaster) ? S_OK : S_FALSE;
}

// The position may be gone: finds the place again from the key just called.
ListenerTable::Position CBroadcaster::Resume(ActiveCall& call) {
  const ListenerTable::Key key = KeyOf(call.callee);
  EndCall(call);
  return m_listeners.UpperBound(key);
}

void CBroadcaster::CallReturned(BSTR name, HRESULT result, bool eachCall) {
  if (FAILED(result)) ++m_failedCalls;
  if (eachCall && m_observer) m_observer->Delivered(name, result);
}

// What the call kept is given up while it still counts as a delivery, so
// that a release to 0 from the listener's destruction waits too.
void CBroadcaster::Close(ActiveCall& call) {
  if (call.interrupted) EndCall(call);
  m_activeCalls = call.outer;
  call.outer = nullptr;
  if (m_activeCalls || !m_destroyDeferred) return;
  m_destroyDeferred = false;
  ReleaseDeferred();
}

void CBroadcaster::CloseOutermost() { Close(m_outermost); }

STDMETHODIMP CBroadcaster::FireEvent(BSTR data) { return Fire<CBroadcaster>(data); }

STDMETHODIMP CBroadcaster::get_EventName(BSTR* pVal) { return CopyProperty(m_bstrEventName, pVal); }

STDMETHODIMP CBroadcaster::AddListener(IDispatch* pListener) {
  if (!pListener) return E_INVALIDARG;
  ComPtr<IListener> listener;
  RETURN_IF_FAILED(pListener->QueryInterface(IID_PPV_ARGS(&listener)));
  RETURN_HR_IF(E_NOINTERFACE, !listener);

  switch (m_listeners.Insert(listener.Get())) {
    case ListenerTable::InsertResult::kInserted:
      listener.Get()->AddRef();  // the table's own
      TellActiveCalls();
      break;
    case ListenerTable::InsertResult::kPresent: return ctrevt::E_ALREADY_REGISTERED;
    case ListenerTable::InsertResult::kOutOfMemory: return E_OUTOFMEMORY;
  }

  auto keepAlive = KeepAlive();
  if (m_observer) m_observer->ListenerJoined(m_bstrEventName.Get(), KeyOf(listener.Get()));
  listener->put_BroadcasterAvailable(Availability());
  return S_OK;
}

STDMETHODIMP CBroadcaster::RemoveListener(IDispatch* pListener) {
  ComPtr<IListener> listener;
  if (!pListener || FAILED(pListener->QueryInterface(IID_PPV_ARGS(&listener))) || !listener) {
    return ctrevt::E_NOT_REGISTERED;
  }
  auto entry = m_listeners.Find(KeyOf(listener.Get()));
  if (!entry) return ctrevt::E_NOT_REGISTERED;
  if (m_marks && (FlagsOf(entry.GetListener()) & kLeaving)) {
    // Already being told by an outer removal: just take it out.
    EraseListener(entry);
    return S_OK;
  }
  auto keepAlive = KeepAlive();
  TellLeaving(entry, listener.Get());
  return S_OK;
}

// Tells the listener of entry that no broadcaster is available, then
// removes the entry, unless a callback removed it (or removed and added it
// again) meanwhile. The caller holds a reference to the listener for the
// call: the entry's may go during it.
void CBroadcaster::TellLeaving(ListenerTable::Position entry, IListener* listener) {
  if (!entry || (FlagsOf(listener) & kLeaving)) return;
  AddFlags(listener, kLeaving);
  Mark mark(m_marks, listener, kLeaving);
  const auto version = m_listeners.Version();
  listener->put_BroadcasterAvailable(VARIANT_FALSE);
  if (m_listeners.Version() != version) {
    entry = m_listeners.Find(KeyOf(listener));
    if (!entry || !(FlagsOf(listener) & kLeaving)) return;
  }
  EraseListener(entry);
}

STDMETHODIMP CBroadcaster::put_EventName(BSTR newVal) {
  if (newVal == m_bstrEventName.Get()) return S_OK;
  com::Bstr copy = com::Bstr::CopyOf(newVal);
  if (newVal && !copy.Get()) return E_OUTOFMEMORY;
  RetireEventName();
  TellActiveCalls();  // deliveries in progress hold the old name
  m_bstrEventName = std::move(copy);
  return S_OK;
}

STDMETHODIMP CBroadcaster::get_Owner(BSTR* newVal) { return CopyProperty(m_bstrOwner, newVal); }

STDMETHODIMP CBroadcaster::put_Owner(BSTR newVal) {
  const HRESULT hr = StoreProperty(m_bstrOwner, newVal);
  m_ownerPresent = m_bstrOwner.Length() > 0;
  return hr;
}

STDMETHODIMP CBroadcaster::ReleaseListeners() {
  auto keepAlive = KeepAlive();
  for (auto entry = FirstUnwarned(); entry; entry = FirstUnwarned()) {
    ComPtr<IListener> listener = entry.GetListener();
    AddFlags(listener.Get(), kWarned);
    Mark mark(m_marks, listener.Get(), kWarned);
    const auto version = m_listeners.Version();
    listener->AboutToTerminate();
    // A listener that removed itself was told by its own RemoveListener.
    if (m_listeners.Version() != version) entry = m_listeners.Find(KeyOf(listener.Get()));
    TellLeaving(entry, listener.Get());
  }
  return S_OK;
}

}  // namespace ctrevt

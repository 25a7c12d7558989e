#include "events/Broadcaster.h"

#include <new>

#include "ResultCodes.h"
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
// Every walk holds a reference on the broadcaster, which a callback cannot
// destroy under it; taken on the object's own count, it costs no call.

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
  return m_bstrOwner.Length() > 0 ? kOwnerPresent : VARIANT_FALSE;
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
// that listener, the last to return, if any; otherwise lets it go.
void CBroadcaster::EraseListener(ListenerTable::Position entry) {
  ComPtr<IListener> reference = m_listeners.Erase(entry);
  const ListenerTable::Key key = KeyOf(reference.Get());
  TellActiveCalls();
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

ListenerTable::Position CBroadcaster::FirstUnwarned() const {
  auto entry = m_listeners.Begin();
  while (entry && (entry.Flags() & kWarned)) entry.Next();
  return entry;
}

STDMETHODIMP CBroadcaster::InterfaceSupportsErrorInfo(REFIID riid) {
  return IsEqualIID(riid, IID_IBroadcaster) ? S_OK : S_FALSE;
}

// Steps through each node's listeners as an array. Until a call is
// interrupted, the table and the name are as they were when the run began,
// so neither is read again between calls.
STDMETHODIMP CBroadcaster::FireEvent(BSTR data) {
  auto keepAlive = KeepAlive();
  const bool eachCall = m_observer && m_observer->Fired(m_bstrEventName.Get(), m_bstrOwner.Get(),
                                                        data, m_listeners.Size());
  ActiveCall call(m_activeCalls);
  // A table that fits in the cache gains nothing from asking ahead.
  const bool prefetch = m_listeners.Size() >= kPrefetchFrom;
  auto entry = m_listeners.Begin();
  while (entry) {
    if (prefetch) entry.PrefetchNextRuns();
    IListener* const* run = entry.RunStart();
    const unsigned length = entry.RunLength();
    const BSTR name = m_bstrEventName.Get();
    call.lentName = name;
    unsigned index = 0;
    for (; index < length; ++index) {
      IListener* listener = run[index];
      call.callee = listener;
      const HRESULT result = listener->EventFired(name, data);
      if (__builtin_expect(eachCall || FAILED(result), 0) && m_observer) {
        m_observer->Delivered(name, result, eachCall);
      }
      if (call.interrupted) break;
    }
    if (index == length) {
      entry.NextRun();
      continue;
    }
    // The position may be gone: find the place again from the key just called.
    const ListenerTable::Key key = KeyOf(call.callee);
    EndCall(call);
    entry = m_listeners.UpperBound(key);
  }
  if (eachCall) m_observer->FireEnded();
  return S_OK;
}

STDMETHODIMP CBroadcaster::get_EventName(BSTR* pVal) { return CopyProperty(m_bstrEventName, pVal); }

STDMETHODIMP CBroadcaster::AddListener(IDispatch* pListener) {
  if (!pListener) return E_INVALIDARG;
  ComPtr<IListener> listener;
  RETURN_IF_FAILED(pListener->QueryInterface(IID_PPV_ARGS(&listener)));
  RETURN_HR_IF(E_NOINTERFACE, !listener);

  switch (m_listeners.Insert(KeyOf(listener.Get()), listener.Get())) {
    case ListenerTable::InsertResult::kInserted: TellActiveCalls(); break;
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
  if (entry.Flags() & kLeaving) {
    // Already being told by an outer removal: just take it out.
    EraseListener(entry);
    return S_OK;
  }
  auto keepAlive = KeepAlive();
  TellLeaving(entry);
  return S_OK;
}

// Tells the listener of entry that no broadcaster is available, then removes
// it, unless a callback removed it (or removed and added it again) meanwhile.
void CBroadcaster::TellLeaving(ListenerTable::Position entry) {
  if (!entry || (entry.Flags() & kLeaving)) return;
  entry.Flags() |= kLeaving;
  ComPtr<IListener> listener = entry.GetListener();
  const auto version = m_listeners.Version();
  listener->put_BroadcasterAvailable(VARIANT_FALSE);
  if (m_listeners.Version() != version) {
    entry = m_listeners.Find(KeyOf(listener.Get()));
    if (!entry || !(entry.Flags() & kLeaving)) return;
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

STDMETHODIMP CBroadcaster::put_Owner(BSTR newVal) { return StoreProperty(m_bstrOwner, newVal); }

STDMETHODIMP CBroadcaster::ReleaseListeners() {
  auto keepAlive = KeepAlive();
  for (auto entry = FirstUnwarned(); entry; entry = FirstUnwarned()) {
    entry.Flags() |= kWarned;
    ComPtr<IListener> listener = entry.GetListener();
    const auto version = m_listeners.Version();
    listener->AboutToTerminate();
    // A listener that removed itself was told by its own RemoveListener.
    if (m_listeners.Version() != version) entry = m_listeners.Find(KeyOf(listener.Get()));
    TellLeaving(entry);
  }
  return S_OK;
}

}  // namespace ctrevt

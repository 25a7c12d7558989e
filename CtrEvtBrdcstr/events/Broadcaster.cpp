#include "events/Broadcaster.h"

#include <iterator>
#include <new>

#include "ResultCodes.h"

using Microsoft::WRL::ComPtr;

// Listeners may call back into the broadcaster from any callback. The rules:
// - A walk that is calling a listener pins its entry. Removing a pinned entry
//   takes it out of the table at once (no lookup or walk sees it again) but
//   keeps its node, and the table's reference, until the call returns, so
//   the walk can step on and the listener outlives its own call.
// - A delivery steps to the next key after each call returns: listeners added
//   meanwhile with a greater key are reached, listeners removed ahead are
//   skipped, listeners that stay are reached once.
// - A listener is told "no broadcaster" once when it leaves: a removal that
//   meets an entry already being told removes it without telling it again.
// - A release run warns each entry once, so a nested run ends.
// Every walk holds a reference on the broadcaster, which a callback cannot
// destroy under it.

namespace {

const com::InterfaceEntry kInterfaces[] = {
    {&IID_ISupportErrorInfo, &com::CastTo<CBroadcaster, ISupportErrorInfo>},
    {&IID_IBroadcast, &com::CastTo<CBroadcaster, IBroadcast>},
    {&IID_IBroadcaster, &com::CastTo<CBroadcaster, IBroadcaster>},
    {&IID_IDispatch, &com::CastTo<CBroadcaster, IBroadcast>},
    {nullptr, nullptr},
};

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

const com::InterfaceEntry* CBroadcaster::InterfaceTable() { return kInterfaces; }

IUnknown* CBroadcaster::Identity() { return static_cast<IBroadcast*>(this); }

VARIANT_BOOL CBroadcaster::Availability() const {
  return m_bstrOwner.Length() > 0 ? kOwnerPresent : VARIANT_FALSE;
}

CBroadcaster::ListenerTable::iterator CBroadcaster::FindListener(ListenerKey key) {
  auto entry = m_listeners.find(key);
  if (entry != m_listeners.end() && entry->second.removed) return m_listeners.end();
  return entry;
}

void CBroadcaster::EraseListener(ListenerTable::iterator entry) {
  if (entry->second.walkers > 0) {
    entry->second.removed = true;
  } else {
    m_listeners.erase(entry);
  }
}

CBroadcaster::ListenerTable::iterator CBroadcaster::FirstUnwarned() {
  auto entry = m_listeners.begin();
  while (entry != m_listeners.end() && (entry->second.removed || entry->second.warned)) ++entry;
  return entry;
}

STDMETHODIMP CBroadcaster::InterfaceSupportsErrorInfo(REFIID riid) {
  return IsEqualIID(riid, IID_IBroadcaster) ? S_OK : S_FALSE;
}

STDMETHODIMP CBroadcaster::FireEvent(BSTR data) {
  ComPtr<IUnknown> keepAlive(Identity());
  auto entry = m_listeners.begin();
  while (entry != m_listeners.end()) {
    if (entry->second.removed) {
      ++entry;
      continue;
    }
    ++entry->second.walkers;
    entry->second.listener->EventFired(m_bstrEventName.Get(), data);
    auto next = std::next(entry);
    if (--entry->second.walkers == 0 && entry->second.removed) m_listeners.erase(entry);
    entry = next;
  }
  return S_OK;
}

STDMETHODIMP CBroadcaster::get_EventName(BSTR* pVal) { return CopyProperty(m_bstrEventName, pVal); }

STDMETHODIMP CBroadcaster::AddListener(IDispatch* pListener) {
  if (!pListener) return E_INVALIDARG;
  ComPtr<IListener> listener;
  HRESULT hr = pListener->QueryInterface(IID_PPV_ARGS(&listener));
  if (FAILED(hr)) return hr;
  if (!listener) return E_NOINTERFACE;

  const auto key = reinterpret_cast<ListenerKey>(listener.Get());
  auto entry = m_listeners.find(key);
  if (entry != m_listeners.end() && !entry->second.removed) return ctrevt::E_ALREADY_REGISTERED;
  if (entry != m_listeners.end()) {
    // Back before the walk that pinned it let go; the node still holds the reference.
    entry->second.removed = false;
    entry->second.leaving = false;
    entry->second.warned = false;
  } else {
    try {
      m_listeners.emplace(key, ListenerEntry{listener});
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

  ComPtr<IUnknown> keepAlive(Identity());
  listener->put_BroadcasterAvailable(Availability());
  return S_OK;
}

STDMETHODIMP CBroadcaster::RemoveListener(IDispatch* pListener) {
  ComPtr<IListener> listener;
  if (!pListener || FAILED(pListener->QueryInterface(IID_PPV_ARGS(&listener))) || !listener) {
    return ctrevt::E_NOT_REGISTERED;
  }
  const auto key = reinterpret_cast<ListenerKey>(listener.Get());
  auto entry = FindListener(key);
  if (entry == m_listeners.end()) return ctrevt::E_NOT_REGISTERED;
  if (entry->second.leaving) {
    // Already being told by an outer removal: just take it out.
    EraseListener(entry);
    return S_OK;
  }
  ComPtr<IUnknown> keepAlive(Identity());
  TellLeaving(key);
  return S_OK;
}

// Tells the listener at key that no broadcaster is available, then removes
// it, unless a callback removed it (or removed and added it again) meanwhile.
void CBroadcaster::TellLeaving(ListenerKey key) {
  auto entry = FindListener(key);
  if (entry == m_listeners.end() || entry->second.leaving) return;
  entry->second.leaving = true;
  ComPtr<IListener> listener = entry->second.listener;
  listener->put_BroadcasterAvailable(VARIANT_FALSE);
  entry = FindListener(key);
  if (entry != m_listeners.end() && entry->second.leaving) EraseListener(entry);
}

STDMETHODIMP CBroadcaster::put_EventName(BSTR newVal) { return StoreProperty(m_bstrEventName, newVal); }

STDMETHODIMP CBroadcaster::get_Owner(BSTR* newVal) { return CopyProperty(m_bstrOwner, newVal); }

STDMETHODIMP CBroadcaster::put_Owner(BSTR newVal) { return StoreProperty(m_bstrOwner, newVal); }

STDMETHODIMP CBroadcaster::ReleaseListeners() {
  ComPtr<IUnknown> keepAlive(Identity());
  for (auto entry = FirstUnwarned(); entry != m_listeners.end(); entry = FirstUnwarned()) {
    const ListenerKey key = entry->first;
    entry->second.warned = true;
    ComPtr<IListener> listener = entry->second.listener;
    listener->AboutToTerminate();
    // A listener that removed itself was told by its own RemoveListener.
    TellLeaving(key);
  }
  return S_OK;
}

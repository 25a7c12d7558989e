#include "PageBroadcaster.h"

#include <cstdint>
#include <cwchar>

#include "framework/Bstr.h"
#include "framework/Result.h"

namespace ctrevt::page {
namespace {

// A listener's key as a watcher sees it: hexadecimal, as wide as a pointer.
com::Bstr KeyText(ListenerTable::Key key) {
  wchar_t text[24];
  swprintf(text, sizeof text / sizeof text[0], L"0x%0*llX", static_cast<int>(sizeof(void*) * 2),
           static_cast<unsigned long long>(static_cast<std::uintptr_t>(key)));
  return com::Bstr(SysAllocString(text));
}

}  // namespace

HRESULT CPageBroadcaster::SetSubscriptions(std::shared_ptr<SubscriptionEngine> engine) {
  if (engine) m_named = true;
  m_subscriptions = std::move(engine);
  return S_OK;
}

// Subscriptions keep the name the hub knew the event by: the first rename
// after it was taken copies it before the broadcaster's own name changes.
STDMETHODIMP CPageBroadcaster::put_EventName(BSTR newVal) {
  if (m_named && !m_renamed) {
    const BSTR name = EventNameLent();
    com::Bstr kept(name ? SysAllocStringLen(name, SysStringLen(name)) : nullptr);
    if (name && !kept.Get()) return E_OUTOFMEMORY;
    m_subscribedName = std::move(kept);
    m_renamed = true;
  }
  return CBroadcaster::put_EventName(newVal);
}

STDMETHODIMP CPageBroadcaster::FireEvent(BSTR data) {
  ++m_fires;
  m_lastFired = GetTickCount();
  return Fire<CPageBroadcaster>(data);
}

// A handler may let go of the page, and of this broadcaster, mid-walk: the
// walk holds both.
void CPageBroadcaster::FireSubscriptions(BSTR data) {
  std::shared_ptr<SubscriptionEngine> engine = m_subscriptions;
  auto keepAlive = KeepAlive();
  engine->Fire(SubscribedName(), data);
}

// The owner is stored up to its first NUL, as the contract stores it; a
// failed store keeps the one before.
STDMETHODIMP CPageBroadcaster::put_Owner(BSTR newVal) {
  const HRESULT hr = CBroadcaster::put_Owner(newVal);
  if (SUCCEEDED(hr)) m_hasOwner = newVal && newVal[0] != L'\0';
  return hr;
}

// Watchers may drop the last reference to this broadcaster from inside their
// calls: each call that reaches them holds one of its own.
bool CPageBroadcaster::Fired(BSTR name, BSTR owner, BSTR data, std::size_t listeners) {
  if (!Observed()) return false;
  try {
    m_watchedFires.push_back(0);
  } catch (...) {
    return false;
  }
  auto keepAlive = KeepAlive();
  m_recorder->Fire(name, owner, data, static_cast<long>(listeners));
  return true;
}

void CPageBroadcaster::Delivered(BSTR name, HRESULT result) {
  if (m_watchedFires.empty()) return;
  const long index = m_watchedFires.back()++;
  auto keepAlive = KeepAlive();
  m_recorder->Deliver(name, index, result);
}

void CPageBroadcaster::FireEnded() {
  if (!m_watchedFires.empty()) m_watchedFires.pop_back();
}

void CPageBroadcaster::ListenerJoined(BSTR name, ListenerTable::Key listener) {
  if (!Observed()) return;
  auto keepAlive = KeepAlive();
  com::Bstr who = KeyText(listener);
  if (who.Get()) m_recorder->Register(name, L"listener", who.Get());
}

void CPageBroadcaster::ListenerLeft(BSTR name, ListenerTable::Key listener) {
  if (!Observed()) return;
  auto keepAlive = KeepAlive();
  com::Bstr who = KeyText(listener);
  if (who.Get()) m_recorder->Unregister(name, L"listener", who.Get());
}

}  // namespace ctrevt::page

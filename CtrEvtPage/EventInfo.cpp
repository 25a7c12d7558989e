/*
 * Holds a fixed copy of an event's names and figures and hands it out through property getters.
 * Create fills the object once, so later changes to the event do not show in it.
 */
#include "EventInfo.h"

#include <wrl/client.h>

#include "framework/Objects.h"
#include "framework/Result.h"

namespace ctrevt::page {
namespace {

// A copy for the caller; a null string reads as empty.
HRESULT CopyOut(const com::Bstr& text, BSTR* out) {
  if (!out) return E_POINTER;
  *out = SysAllocStringLen(text.Get(), text.Length());
  // SysAllocStringLen gives a non-null string even for length 0, so null here means that memory
  // ran out.
  return *out ? S_OK : E_OUTOFMEMORY;
}

template <class T>
HRESULT Out(T value, T* out) {
  if (!out) return E_POINTER;
  *out = value;
  return S_OK;
}

}  // namespace

HRESULT CEventInfo::Create(com::Bstr&& name, com::Bstr&& owner, const Figures& figures,
                           IEventInfo** info) {
  if (!info) return E_POINTER;
  *info = nullptr;
  Microsoft::WRL::ComPtr<IEventInfo> made;
  com::StandaloneObject<CEventInfo>* object = nullptr;
  RETURN_IF_FAILED(com::Boundary([&] {
    object = new com::StandaloneObject<CEventInfo>();
    return S_OK;
  }));
  // Takes the first reference, which Detach later passes to the caller. The names are moved only
  // after the allocation has succeeded, so a failed one leaves them with the caller.
  made = static_cast<IEventInfo*>(object);
  object->m_name = std::move(name);
  object->m_owner = std::move(owner);
  object->m_figures = figures;
  *info = made.Detach();
  return S_OK;
}

STDMETHODIMP CEventInfo::get_Name(BSTR* pVal) { return CopyOut(m_name, pVal); }
STDMETHODIMP CEventInfo::get_Owner(BSTR* pVal) { return CopyOut(m_owner, pVal); }
STDMETHODIMP CEventInfo::get_HasOwner(VARIANT_BOOL* pVal) {
  return Out<VARIANT_BOOL>(m_owner.Length() > 0 ? VARIANT_TRUE : VARIANT_FALSE, pVal);
}
STDMETHODIMP CEventInfo::get_ListenerCount(long* pVal) { return Out(m_figures.listeners, pVal); }
STDMETHODIMP CEventInfo::get_SubscriptionCount(long* pVal) {
  return Out(m_figures.subscriptions, pVal);
}
STDMETHODIMP CEventInfo::get_FireCount(long* pVal) { return Out(m_figures.fires, pVal); }
STDMETHODIMP CEventInfo::get_LastFired(double* pVal) {
  // A double holds every DWORD exactly: a tick count of 3000000000 stays positive, where a 32-bit
  // long would show -1294967296.
  return Out(static_cast<double>(m_figures.lastFired), pVal);
}
STDMETHODIMP CEventInfo::get_FailedDeliveries(long* pVal) {
  return Out(m_figures.failedDeliveries, pVal);
}

}  // namespace ctrevt::page

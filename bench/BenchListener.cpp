/*
 * Implements a listener whose EventFired only bumps a plain counter and whose other calls return
 * at once. References are tallied but reaching zero deletes nothing, so the owner of the storage
 * must keep it alive for as long as a pointer is held. Neither counter is interlocked, so calls
 * must not overlap on different threads.
 */
#include "BenchListener.h"

namespace bench {

STDMETHODIMP BenchListener::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ||
      IsEqualIID(riid, IID_IListener)) {
    *ppv = static_cast<IListener*>(this);
    // Takes the caller's reference directly, as AddRef would; the caller owes one Release.
    ++m_refCount;
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) BenchListener::AddRef() { return static_cast<ULONG>(++m_refCount); }
STDMETHODIMP_(ULONG) BenchListener::Release() { return static_cast<ULONG>(--m_refCount); }
STDMETHODIMP BenchListener::GetTypeInfoCount(UINT*) { return E_NOTIMPL; }
STDMETHODIMP BenchListener::GetTypeInfo(UINT, LCID, ITypeInfo**) { return E_NOTIMPL; }
STDMETHODIMP BenchListener::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) {
  return E_NOTIMPL;
}
STDMETHODIMP BenchListener::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                   UINT*) {
  return E_NOTIMPL;
}

STDMETHODIMP BenchListener::EventFired(BSTR, BSTR) {
  ++m_fired;
  return S_OK;
}

STDMETHODIMP BenchListener::get_BroadcasterAvailable(VARIANT_BOOL* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = VARIANT_FALSE;
  return S_OK;
}

STDMETHODIMP BenchListener::put_BroadcasterAvailable(VARIANT_BOOL) { return S_OK; }
STDMETHODIMP BenchListener::AboutToTerminate() { return S_OK; }
}  // namespace bench

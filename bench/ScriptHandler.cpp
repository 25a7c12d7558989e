/*
 * Resolves the name EventFired and tallies the calls that arrive through Invoke. The DISPID is
 * ignored there, so a call to the default member and one to the looked-up id count alike.
 */
#include "ScriptHandler.h"

#include <cwchar>

namespace bench {

STDMETHODIMP ScriptHandler::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch)) return E_NOINTERFACE;
  *ppv = static_cast<IDispatch*>(this);
  AddRef();
  return S_OK;
}
STDMETHODIMP_(ULONG) ScriptHandler::AddRef() { return static_cast<ULONG>(++m_refCount); }
STDMETHODIMP_(ULONG) ScriptHandler::Release() { return static_cast<ULONG>(--m_refCount); }
STDMETHODIMP ScriptHandler::GetTypeInfoCount(UINT* count) {
  if (count) *count = 0;
  return S_OK;
}
STDMETHODIMP ScriptHandler::GetTypeInfo(UINT, LCID, ITypeInfo**) { return E_NOTIMPL; }
STDMETHODIMP ScriptHandler::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  // Takes one name at a time, compared with case; a request that also names arguments is refused.
  if (count != 1 || wcscmp(names[0], L"EventFired") != 0) return DISP_E_UNKNOWNNAME;
  ids[0] = 1;
  return S_OK;
}
STDMETHODIMP ScriptHandler::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*,
                                   EXCEPINFO*, UINT*) {
  // Another argument count still gets S_OK, so it shows only as a missing call in Calls.
  if (params && params->cArgs == 2) ++m_calls;
  return S_OK;
}

}  // namespace bench

// The IDispatch half of a dual interface, served from the interface's
// module-wide type information.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include "framework/TypeInfoHolder.h"

namespace com {

// kLibrary is the type library that describes Interface.
template <class Interface, const GUID& kLibrary>
class DualInterface : public Interface {
 public:
  STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override {
    if (!pctinfo) return E_POINTER;
    *pctinfo = 1;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override {
    return s_typeInfo.GetTypeInfo(iTInfo, lcid, ppTInfo);
  }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                             DISPID* rgDispId) override {
    return s_typeInfo.GetIDsOfNames(rgszNames, cNames, lcid, rgDispId);
  }
  STDMETHODIMP Invoke(DISPID dispIdMember, REFIID, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                      VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override {
    return s_typeInfo.Invoke(static_cast<Interface*>(this), dispIdMember, lcid, wFlags, pDispParams,
                             pVarResult, pExcepInfo, puArgErr);
  }

 protected:
  DualInterface() = default;
  ~DualInterface() = default;

 private:
  // One per interface, shared by every class that implements it. It is
  // initialised as a constant, when the module is mapped: a holder made on
  // first use would go through the runtime's once-guard, which allocates and
  // cannot report a failure. No code of the kit takes a once-guard or a
  // thread-local (the test modules.no_once_guard looks for them).
  static inline TypeInfoHolder s_typeInfo{__uuidof(Interface), kLibrary, 1, 0};
};

}  // namespace com

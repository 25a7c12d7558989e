// The IDispatch half of a dual interface, served from the interface's
// module-wide type information.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include "framework/TypeInfoHolder.h"

namespace com {

const GUID& DispatchLibraryId();

template <class Interface>
class DualInterface : public Interface {
 public:
  STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override {
    if (!pctinfo) return E_POINTER;
    *pctinfo = 1;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override {
    return TypeInfo().GetTypeInfo(iTInfo, lcid, ppTInfo);
  }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                             DISPID* rgDispId) override {
    return TypeInfo().GetIDsOfNames(rgszNames, cNames, lcid, rgDispId);
  }
  STDMETHODIMP Invoke(DISPID dispIdMember, REFIID, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                      VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override {
    return TypeInfo().Invoke(static_cast<Interface*>(this), dispIdMember, lcid, wFlags, pDispParams,
                             pVarResult, pExcepInfo, puArgErr);
  }

 protected:
  DualInterface() = default;
  ~DualInterface() = default;

 private:
  // One per interface, shared by every class that implements it; made on
  // first use, so no static initialisation order can reach it unmade.
  static TypeInfoHolder& TypeInfo() {
    static TypeInfoHolder holder{__uuidof(Interface), DispatchLibraryId(), 1, 0};
    return holder;
  }
};

}  // namespace com

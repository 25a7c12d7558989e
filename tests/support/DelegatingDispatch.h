// A second IDispatch of an object, as a COM object may have several: its
// IUnknown calls go to the object itself, so its query for IListener gives
// the object's own pointer and it names the same listener. It serves nothing
// of IDispatch.
#pragma once
#include <windows.h>
#include <oaidl.h>

namespace testsupport {

struct DelegatingDispatch : IDispatch {
  IUnknown* owner = nullptr;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    return owner->QueryInterface(riid, ppv);
  }
  STDMETHODIMP_(ULONG) AddRef() override { return owner->AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return owner->Release(); }
  STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                      UINT*) override {
    return E_NOTIMPL;
  }
};

}  // namespace testsupport

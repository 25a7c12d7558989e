// A second IDispatch of an object, as a COM object may have several: its
// IUnknown calls go to the object itself, so its query for IListener gives
// the object's own pointer and it names the same listener. It serves nothing
// of IDispatch.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include "support/FakeDispatch.h"

namespace testsupport {

struct DelegatingDispatch : NoDispatch<IDispatch> {
  IUnknown* owner = nullptr;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    return owner->QueryInterface(riid, ppv);
  }
  STDMETHODIMP_(ULONG) AddRef() override { return owner->AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return owner->Release(); }
};

}  // namespace testsupport

// A base for the tests' page watchers: an IUnknown for an object the test
// owns (its count starts at 1, the test's reference, and never deletes it;
// interlocked, for watchers called from other threads), and every record
// answered S_OK, so that a watcher writes only the records it looks at.
#pragma once
#include <windows.h>

#include "CtrEvtPage.h"

namespace testsupport {

class PageWatcherBase : public IPageWatcher {
 public:
  LONG RefCount() const { return m_refCount; }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IPageWatcher)) {
      return E_NOINTERFACE;
    }
    *ppv = static_cast<IPageWatcher*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_refCount); }
  STDMETHODIMP_(ULONG) Release() override { return InterlockedDecrement(&m_refCount); }

  STDMETHODIMP OnRegister(BSTR, BSTR, BSTR) override { return S_OK; }
  STDMETHODIMP OnUnregister(BSTR, BSTR, BSTR) override { return S_OK; }
  STDMETHODIMP OnFire(BSTR, BSTR, BSTR, long) override { return S_OK; }
  STDMETHODIMP OnDeliver(BSTR, long, long) override { return S_OK; }
  STDMETHODIMP OnTerminate(BSTR) override { return S_OK; }
  STDMETHODIMP OnDropped(long) override { return S_OK; }

 protected:
  PageWatcherBase() = default;
  ~PageWatcherBase() = default;

 private:
  LONG m_refCount = 1;  // the test's own reference
};

}  // namespace testsupport

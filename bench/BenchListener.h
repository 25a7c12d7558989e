// The smallest listener that does real work per call: it counts the events
// it receives. Objects live in one block owned by the benchmark, so the
// reference count is only kept for balance.
#pragma once
#include <windows.h>

#include "CtrEvtBrdcstr.h"

namespace bench {

class BenchListener final : public IListener {
 public:
  LONG Fired() const { return m_fired; }
  LONG RefCount() const { return m_refCount; }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP GetTypeInfoCount(UINT*) override;
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override;
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override;
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                      UINT*) override;
  STDMETHODIMP EventFired(BSTR EventName, BSTR data) override;
  STDMETHODIMP get_BroadcasterAvailable(VARIANT_BOOL* pVal) override;
  STDMETHODIMP put_BroadcasterAvailable(VARIANT_BOOL newVal) override;
  STDMETHODIMP AboutToTerminate() override;

 private:
  LONG m_refCount = 1;  // the benchmark's own reference
  LONG m_fired = 0;
};

}  // namespace bench

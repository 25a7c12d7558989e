// The cheapest script handler: an IDispatch that counts the calls it gets,
// as a function (its default member) or as an object with an EventFired
// method. Kept in its own file so that the listener's calls into it are
// real virtual calls.
#pragma once
#include <windows.h>
#include <oaidl.h>

namespace bench {

class ScriptHandler final : public IDispatch {
 public:
  LONG Calls() const { return m_calls; }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP GetTypeInfoCount(UINT*) override;
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override;
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override;
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                      UINT*) override;

 private:
  LONG m_refCount = 1;  // the benchmark's own reference
  LONG m_calls = 0;
};

}  // namespace bench

// A listener for tests across apartments and processes: it records every
// call with its arguments (payloads whole, embedded NULs included), the
// thread it arrived on, and its order; counts its references with
// interlocked operations; and can be used from an MTA, where calls come on
// any of its threads. It is owned by the test; its count starts at 1.
#pragma once
#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

#include "CtrEvtBrdcstr.h"

namespace testsupport {

class ThreadedListener : public IListener {
 public:
  struct Call {
    std::string what;  // "EventFired", "put_BroadcasterAvailable", "AboutToTerminate"
    std::wstring name;
    std::wstring data;
    int available = -1;
    DWORD thread = 0;
  };

  ThreadedListener() = default;
  virtual ~ThreadedListener() { CloseHandle(m_ended); }
  ThreadedListener(const ThreadedListener&) = delete;
  ThreadedListener& operator=(const ThreadedListener&) = delete;

  LONG RefCount() const { return InterlockedCompareExchange(&m_refCount, 0, 0); }
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_calls;
  }
  size_t CallCount() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_calls.size();
  }
  // Signalled when the availability call after the termination warning
  // arrives, the last call a page makes.
  HANDLE ended() const { return m_ended; }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch) &&
        !IsEqualIID(riid, IID_IListener)) {
      return E_NOINTERFACE;
    }
    *ppv = static_cast<IListener*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override {
    return static_cast<ULONG>(InterlockedIncrement(&m_refCount));
  }
  STDMETHODIMP_(ULONG) Release() override {
    return static_cast<ULONG>(InterlockedDecrement(&m_refCount));
  }
  STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                      UINT*) override {
    return E_NOTIMPL;
  }

  STDMETHODIMP EventFired(BSTR EventName, BSTR data) override {
    Call call;
    call.what = "EventFired";
    call.name.assign(EventName ? EventName : L"", SysStringLen(EventName));
    call.data.assign(data ? data : L"", SysStringLen(data));
    Record(std::move(call));
    return S_OK;
  }
  STDMETHODIMP get_BroadcasterAvailable(VARIANT_BOOL* pVal) override {
    if (!pVal) return E_POINTER;
    *pVal = 0;
    return S_OK;
  }
  STDMETHODIMP put_BroadcasterAvailable(VARIANT_BOOL newVal) override {
    Call call;
    call.what = "put_BroadcasterAvailable";
    call.available = newVal;
    bool last = false;
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      last = !m_calls.empty() && m_calls.back().what == "AboutToTerminate";
    }
    Record(std::move(call));
    if (last) SetEvent(m_ended);
    return S_OK;
  }
  STDMETHODIMP AboutToTerminate() override {
    Call call;
    call.what = "AboutToTerminate";
    Record(std::move(call));
    return S_OK;
  }

 private:
  void Record(Call call) {
    call.thread = GetCurrentThreadId();
    std::lock_guard<std::mutex> guard(m_mutex);
    m_calls.push_back(std::move(call));
  }

  mutable std::mutex m_mutex;
  std::vector<Call> m_calls;
  mutable volatile LONG m_refCount = 1;
  HANDLE m_ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
};

}  // namespace testsupport

// A listener for tests: it records every call it receives, in order and with
// its arguments, into a journal, and counts its references. It is owned by
// the test, not by its count, so a test can check the count at any time.
#pragma once
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "CtrEvtBrdcstr.h"
#include "support/DelegatingDispatch.h"
#include "support/FakeDispatch.h"

namespace testsupport {

// The calls of one or more listeners, in the order they arrived, such as
// "A.EventFired(Save,payload)", "A.put_BroadcasterAvailable(1)",
// "A.AboutToTerminate". A null string is written as <null>.
struct Journal {
  std::vector<std::string> calls;
  void Clear() { calls.clear(); }
};

std::string Narrow(const wchar_t* text);  // <null> for a null pointer

class RecordingListener : public NoDispatch<IListener> {
 public:
  RecordingListener(std::string name, Journal* journal)
      : m_name(std::move(name)), m_journal(journal) {
    m_second.owner = this;
  }
  virtual ~RecordingListener() = default;
  RecordingListener(const RecordingListener&) = delete;
  RecordingListener& operator=(const RecordingListener&) = delete;

  // The reference count; it starts at 1, the test's own reference.
  LONG RefCount() const { return m_refCount; }
  LONG AddRefCalls() const { return m_addRefCalls; }
  LONG ReleaseCalls() const { return m_releaseCalls; }
  const std::string& Name() const { return m_name; }

  // Another IDispatch of the same object; its query for IListener gives this.
  IDispatch* SecondDispatch() { return &m_second; }
  IDispatch* AsDispatch() { return this; }

  // Run inside the matching call, after it is recorded: for re-entrancy.
  std::function<void()> onEventFired;
  std::function<void(VARIANT_BOOL)> onAvailable;
  std::function<void()> onAboutToTerminate;
  HRESULT eventFiredResult = S_OK;
  // The EventName argument of the EventFired call in progress, as lent by
  // the caller (not a copy), for callbacks that check it is still intact.
  BSTR lentEventName = nullptr;

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  // IListener
  STDMETHODIMP EventFired(BSTR EventName, BSTR data) override;
  STDMETHODIMP get_BroadcasterAvailable(VARIANT_BOOL* pVal) override;
  STDMETHODIMP put_BroadcasterAvailable(VARIANT_BOOL newVal) override;
  STDMETHODIMP AboutToTerminate() override;

 private:
  void Record(const std::string& call);

  std::string m_name;
  Journal* m_journal;
  LONG m_refCount = 1;  // the test's own reference
  LONG m_addRefCalls = 0;
  LONG m_releaseCalls = 0;
  DelegatingDispatch m_second;
};

// An object that answers IDispatch but not IListener.
class NotAListener : public CountedByTest<IDispatch> {};

}  // namespace testsupport

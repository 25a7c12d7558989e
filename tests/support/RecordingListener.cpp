/*
 * Each listener call is written to the journal before its callback, if it has one, runs, so calls
 * that the callback provokes appear after it.
 */
#include "support/RecordingListener.h"

namespace testsupport {

std::string Narrow(const wchar_t* text) {
  if (!text) return "<null>";
  std::string out;
  for (; *text; ++text) out += *text < 128 ? static_cast<char>(*text) : '?';
  return out;
}

void RecordingListener::Record(const std::string& call) {
  if (m_journal) m_journal->calls.push_back(m_name + "." + call);
}

STDMETHODIMP RecordingListener::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ||
      IsEqualIID(riid, IID_IListener)) {
    *ppv = static_cast<IListener*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) RecordingListener::AddRef() {
  ++m_addRefCalls;
  return static_cast<ULONG>(++m_refCount);
}

STDMETHODIMP_(ULONG) RecordingListener::Release() {
  ++m_releaseCalls;
  // Nothing is deleted at zero: one release too many takes the count from 1 to 0 and leaves the
  // object in place.
  return static_cast<ULONG>(--m_refCount);
}

STDMETHODIMP RecordingListener::EventFired(BSTR EventName, BSTR data) {
  Record("EventFired(" + Narrow(EventName) + "," + Narrow(data) + ")");
  // A callback may fire a nested event; saving the outer string lets the outer call see its own
  // again afterwards.
  BSTR outerLent = lentEventName;
  lentEventName = EventName;
  if (onEventFired) onEventFired();
  lentEventName = outerLent;
  return eventFiredResult;
}

STDMETHODIMP RecordingListener::get_BroadcasterAvailable(VARIANT_BOOL*) {
  Record("get_BroadcasterAvailable");
  return S_OK;
}

STDMETHODIMP RecordingListener::put_BroadcasterAvailable(VARIANT_BOOL newVal) {
  // The number is written as passed, so VARIANT_TRUE reads -1.
  Record("put_BroadcasterAvailable(" + std::to_string(newVal) + ")");
  if (onAvailable) onAvailable(newVal);
  return S_OK;
}

STDMETHODIMP RecordingListener::AboutToTerminate() {
  Record("AboutToTerminate");
  if (onAboutToTerminate) onAboutToTerminate();
  return S_OK;
}

}  // namespace testsupport

// The figures a page hub keeps of one event's deliveries, held by the
// event's broadcaster as its delivery observer.
#pragma once
#include <windows.h>

#include <cstddef>

#include "events/Broadcaster.h"

namespace ctrevt::page {

class EventFigures final : public CBroadcaster::DeliveryObserver {
 public:
  EventFigures() = default;
  EventFigures(const EventFigures&) = delete;
  EventFigures& operator=(const EventFigures&) = delete;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown)) return E_NOINTERFACE;
    *ppv = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++m_refCount; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG count = --m_refCount;
    if (count == 0) delete this;
    return count;
  }

  void Fired(std::size_t) override {
    ++m_fires;
    m_lastFired = GetTickCount();
  }
  void CallFailed(HRESULT) override { ++m_failedCalls; }

  LONG Fires() const { return m_fires; }
  DWORD LastFired() const { return m_lastFired; }
  LONG FailedCalls() const { return m_failedCalls; }

 private:
  ~EventFigures() = default;

  ULONG m_refCount = 0;
  LONG m_fires = 0;
  DWORD m_lastFired = 0;
  LONG m_failedCalls = 0;
};

}  // namespace ctrevt::page

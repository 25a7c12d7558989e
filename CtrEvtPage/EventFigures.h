// The figures a page hub keeps of one event's deliveries, held by the
// event's broadcaster as its delivery observer, which also tells the page's
// watchers of the event's fires, calls and listeners.
#pragma once
#include <windows.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "PageRecorder.h"
#include "events/Broadcaster.h"

namespace ctrevt::page {

class EventFigures final : public CBroadcaster::DeliveryObserver {
 public:
  explicit EventFigures(std::shared_ptr<PageRecorder> recorder) : m_recorder(std::move(recorder)) {}
  EventFigures(const EventFigures&) = delete;
  EventFigures& operator=(const EventFigures&) = delete;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override { return ++m_refCount; }
  STDMETHODIMP_(ULONG) Release() override;

  bool Fired(BSTR name, BSTR owner, BSTR data, std::size_t listeners) override;
  void Delivered(BSTR name, HRESULT result, bool each) override;
  void FireEnded() override;
  void ListenerJoined(BSTR name, ListenerTable::Key listener) override;
  void ListenerLeft(BSTR name, ListenerTable::Key listener) override;

  LONG Fires() const { return m_fires; }
  DWORD LastFired() const { return m_lastFired; }
  LONG FailedCalls() const { return m_failedCalls; }

 private:
  ~EventFigures() = default;

  ULONG m_refCount = 0;
  LONG m_fires = 0;
  DWORD m_lastFired = 0;
  LONG m_failedCalls = 0;
  std::shared_ptr<PageRecorder> m_recorder;
  // The next listener index of each watched fire in progress, innermost last.
  std::vector<long> m_watchedFires;
};

}  // namespace ctrevt::page

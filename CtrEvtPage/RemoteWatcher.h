// A watcher in another apartment or process. The page never waits for it:
// its records are queued, up to a bound, and a thread of its own delivers
// them in order; records beyond the bound are dropped and counted, and the
// watcher hears OnDropped(count) where they would have been. A watcher whose
// calls fail because its apartment or process is gone is stopped.
#pragma once
#include <windows.h>

#include <deque>
#include <memory>

#include "CtrEvtPage.h"
#include "PageRecord.h"

namespace ctrevt::page {

class RemoteWatcher {
 public:
  // Records a watcher may have waiting; the rest are dropped.
  static constexpr size_t kBound = 1000;

  // Starts delivering to watcher (a proxy), from a thread that lives until
  // the watcher is stopped or gone.
  static HRESULT Start(IPageWatcher* watcher, std::shared_ptr<RemoteWatcher>& started);

  // Queues a copy of record, or counts it dropped; never waits.
  void Queue(const PageRecord& record);
  // No call starts after it; a call under way completes. Never waits.
  void Stop();
  // Nothing more is queued; what is queued still reaches the watcher (the
  // page's end among it), then its thread ends. Never waits.
  void Finish();
  // Its calls failed: its apartment or process is gone.
  bool Gone() const;

  RemoteWatcher(const RemoteWatcher&) = delete;
  RemoteWatcher& operator=(const RemoteWatcher&) = delete;
  ~RemoteWatcher();

 private:
  RemoteWatcher();
  static DWORD WINAPI Run(void* argument);
  void Deliver(IPageWatcher* watcher);

  mutable CRITICAL_SECTION m_lock;
  std::deque<PageRecord> m_queue;  // guarded by m_lock, as are the four below
  long m_dropped = 0;              // since the last record queued
  bool m_stopped = false;
  bool m_finishing = false;
  bool m_gone = false;
  HANDLE m_wake = nullptr;
  DWORD m_cookie = 0;  // the watcher in the global interface table
};

}  // namespace ctrevt::page

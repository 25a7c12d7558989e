// The watchers of one page and the records they are sent: every registration
// change, fire, listener call and termination, in the order they happen,
// while at least one watch runs. A watcher in the page's apartment is called
// as the thing happens; one in another apartment or process gets its
// records queued (RemoteWatcher).
#pragma once
#include <windows.h>
#include <oaidl.h>

#include <memory>
#include <vector>

#include <wrl/client.h>

#include "CtrEvtPage.h"
#include "PageRecord.h"
#include "RemoteWatcher.h"

namespace ctrevt::page {

// One watcher: a C++ IPageWatcher or a script object called by name, in
// the page's apartment; or an IPageWatcher in another, through its queue.
struct WatchEntry {
  Microsoft::WRL::ComPtr<IPageWatcher> watcher;
  Microsoft::WRL::ComPtr<IDispatch> script;
  std::shared_ptr<RemoteWatcher> remote;
  bool stopped = false;
};

class PageRecorder : public std::enable_shared_from_this<PageRecorder> {
 public:
  bool Watched() const { return m_active > 0; }

  // A new watch of sink, an IPageWatcher or an IDispatch; E_NOTIMPL for a
  // watcher in another apartment without IPageWatcher.
  HRESULT Add(IUnknown* sink, std::shared_ptr<WatchEntry>& entry);
  // The watcher is called no more, from this moment on (a call already under
  // way in another apartment completes).
  void Stop(WatchEntry& entry);
  // Whether the watch runs: stopped, or its watcher gone, it does not.
  bool Active(WatchEntry& entry);
  // The hub goes: every watch stops; what was queued for watchers elsewhere
  // is still delivered.
  void StopAll();

  void Register(BSTR eventName, const wchar_t* kind, BSTR who);
  void Unregister(BSTR eventName, const wchar_t* kind, BSTR who);
  void Fire(BSTR eventName, BSTR owner, BSTR payload, long listeners);
  void Deliver(BSTR eventName, long listenerIndex, HRESULT result);
  void Terminate(BSTR pageID);

 private:
  using Record = PageRecord;
  void End(WatchEntry& entry, bool deliverQueued);
  void Send(const Record& record);
  template <class Make>
  void Post(Make&& make) noexcept;

  std::vector<std::shared_ptr<WatchEntry>> m_entries;  // the running watches
  long m_active = 0;
};

}  // namespace ctrevt::page

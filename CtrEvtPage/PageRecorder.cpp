#include "PageRecorder.h"

#include <algorithm>

#include "framework/Bstr.h"
#include "framework/Result.h"

using Microsoft::WRL::ComPtr;

namespace ctrevt::page {

namespace {

com::Bstr Copy(const wchar_t* text, UINT length) {
  com::Bstr copy(SysAllocStringLen(text, length));
  if (!copy.Get()) throw std::bad_alloc();
  return copy;
}
com::Bstr Copy(BSTR text) { return Copy(text, SysStringLen(text)); }
com::Bstr Copy(const wchar_t* text) { return Copy(text, static_cast<UINT>(wcslen(text))); }

}  // namespace

// A proxy answers IClientSecurity: its object lives in another apartment or
// process, and is called through a queue, so the page never waits for it.
HRESULT PageRecorder::Add(IUnknown* sink, std::shared_ptr<WatchEntry>& entry) {
  return com::Boundary([&] {
    auto made = std::make_shared<WatchEntry>();
    ComPtr<IClientSecurity> proxy;
    const bool remote = SUCCEEDED(sink->QueryInterface(IID_PPV_ARGS(&proxy)));
    if (FAILED(sink->QueryInterface(IID_PPV_ARGS(&made->watcher)))) {
      RETURN_HR_IF(E_NOTIMPL, remote);
      RETURN_IF_FAILED(sink->QueryInterface(IID_PPV_ARGS(&made->script)));
    }
    if (remote) {
      RETURN_IF_FAILED(RemoteWatcher::Start(made->watcher.Get(), made->remote));
      made->watcher.Reset();
    }
    m_entries.push_back(made);
    ++m_active;
    entry = std::move(made);
    return S_OK;
  });
}

void PageRecorder::Stop(WatchEntry& entry) { End(entry, false); }

// The hub goes: a watcher elsewhere still hears what was queued for it, the
// page's end among it (a host often ends its page and lets go at once).
void PageRecorder::StopAll() {
  while (!m_entries.empty()) {
    std::shared_ptr<WatchEntry> entry = m_entries.back();
    End(*entry, true);
  }
}

// The sinks are let go last: their release may call back.
void PageRecorder::End(WatchEntry& entry, bool deliverQueued) {
  if (entry.stopped) return;
  entry.stopped = true;
  --m_active;
  ComPtr<IPageWatcher> watcher = std::move(entry.watcher);
  ComPtr<IDispatch> script = std::move(entry.script);
  if (entry.remote && deliverQueued) {
    entry.remote->Finish();
  } else if (entry.remote) {
    entry.remote->Stop();
  }
  m_entries.erase(
      std::remove_if(m_entries.begin(), m_entries.end(),
                     [&](const std::shared_ptr<WatchEntry>& kept) { return kept.get() == &entry; }),
      m_entries.end());
}

// Each watcher running at the record's moment, in the order they started; a
// watcher stopped meanwhile, by any call, is skipped. Each call holds its
// own reference to the watcher, which Stop from inside it may give up.
void PageRecorder::Send(const Record& record) {
  std::vector<std::shared_ptr<WatchEntry>> now = m_entries;
  for (const std::shared_ptr<WatchEntry>& entry : now) {
    if (entry->stopped) continue;
    HRESULT hr = S_OK;
    if (entry->remote) {
      if (!entry->remote->Gone()) entry->remote->Queue(record);
      if (entry->remote->Gone()) hr = RPC_E_DISCONNECTED;
    } else if (ComPtr<IPageWatcher> watcher = entry->watcher) {
      hr = CallWatcher(watcher.Get(), record);
    } else if (ComPtr<IDispatch> script = entry->script) {
      hr = CallScript(script.Get(), record);
    }
    if (IsGone(hr)) Stop(*entry);
  }
}

bool PageRecorder::Active(WatchEntry& entry) {
  if (!entry.stopped && entry.remote && entry.remote->Gone()) Stop(entry);
  return !entry.stopped;
}

// Records are made only while watched; one that cannot be made is lost, and
// the page goes on.
template <class Make>
void PageRecorder::Post(Make&& make) noexcept {
  if (!Watched()) return;
  try {
    // A watcher may end the page, and with it the last other owner.
    std::shared_ptr<PageRecorder> self = shared_from_this();
    Send(make());
  } catch (...) {
  }
}

void PageRecorder::Register(BSTR eventName, const wchar_t* kind, BSTR who) {
  Post([&] { return Record{Record::Type::kRegister, Copy(eventName), Copy(kind), Copy(who)}; });
}

void PageRecorder::Unregister(BSTR eventName, const wchar_t* kind, BSTR who) {
  Post([&] { return Record{Record::Type::kUnregister, Copy(eventName), Copy(kind), Copy(who)}; });
}

void PageRecorder::Fire(BSTR eventName, BSTR owner, BSTR payload, long listeners) {
  Post([&] {
    return Record{Record::Type::kFire, Copy(eventName), Copy(owner), Copy(payload), listeners};
  });
}

void PageRecorder::Deliver(BSTR eventName, long listenerIndex, HRESULT result) {
  Post([&] {
    return Record{Record::Type::kDeliver, Copy(eventName),          com::Bstr(), com::Bstr(),
                  listenerIndex,          static_cast<long>(result)};
  });
}

void PageRecorder::Terminate(BSTR pageID) {
  Post([&] { return Record{Record::Type::kTerminate, Copy(pageID), com::Bstr(), com::Bstr()}; });
}

}  // namespace ctrevt::page

#include "PageRecorder.h"

#include <algorithm>

#include "ScriptCall.h"
#include "framework/Bstr.h"
#include "framework/Result.h"

using Microsoft::WRL::ComPtr;

namespace ctrevt::page {

// A record's arguments, copied: the strings it was made from may change
// under a watcher that calls back into the page.
struct PageRecorder::Record {
  enum class Type { kRegister, kUnregister, kFire, kDeliver, kTerminate } type;
  com::Bstr first;   // event name, or the page
  com::Bstr second;  // kind, or owner
  com::Bstr third;   // who, or payload
  long number = 0;   // listeners, or listener index
  long result = 0;   // a delivery's result
};

namespace {

com::Bstr Copy(const wchar_t* text, UINT length) {
  com::Bstr copy(SysAllocStringLen(text, length));
  if (!copy.Get()) throw std::bad_alloc();
  return copy;
}
com::Bstr Copy(BSTR text) { return Copy(text, SysStringLen(text)); }
com::Bstr Copy(const wchar_t* text) { return Copy(text, static_cast<UINT>(wcslen(text))); }

// A watcher whose apartment or process is gone answers every call so.
bool IsGone(HRESULT result) {
  return result == RPC_E_DISCONNECTED || result == RPC_E_SERVER_DIED ||
         result == RPC_E_SERVER_DIED_DNE || result == CO_E_OBJNOTCONNECTED ||
         result == HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) ||
         result == HRESULT_FROM_WIN32(RPC_S_CALL_FAILED);
}

VARIANT Text(BSTR text) {
  VARIANT v;
  VariantInit(&v);
  V_VT(&v) = VT_BSTR;
  V_BSTR(&v) = text;
  return v;
}

VARIANT Number(long number) {
  VARIANT v;
  VariantInit(&v);
  V_VT(&v) = VT_I4;
  V_I4(&v) = number;
  return v;
}

}  // namespace

HRESULT PageRecorder::Add(IUnknown* sink, std::shared_ptr<WatchEntry>& entry) {
  return com::Boundary([&] {
    auto made = std::make_shared<WatchEntry>();
    if (FAILED(sink->QueryInterface(IID_PPV_ARGS(&made->watcher)))) {
      RETURN_IF_FAILED(sink->QueryInterface(IID_PPV_ARGS(&made->script)));
    }
    m_entries.push_back(made);
    ++m_active;
    entry = std::move(made);
    return S_OK;
  });
}

// The sinks are let go last: their release may call back.
void PageRecorder::Stop(WatchEntry& entry) {
  if (entry.stopped) return;
  entry.stopped = true;
  --m_active;
  ComPtr<IPageWatcher> watcher = std::move(entry.watcher);
  ComPtr<IDispatch> script = std::move(entry.script);
  m_entries.erase(
      std::remove_if(m_entries.begin(), m_entries.end(),
                     [&](const std::shared_ptr<WatchEntry>& kept) { return kept.get() == &entry; }),
      m_entries.end());
}

void PageRecorder::StopAll() {
  while (!m_entries.empty()) {
    std::shared_ptr<WatchEntry> entry = m_entries.back();
    Stop(*entry);
  }
}

// Each watcher running at the record's moment, in the order they started; a
// watcher stopped meanwhile, by any call, is skipped. Each call holds its
// own reference to the watcher, which Stop from inside it may give up.
void PageRecorder::Send(const Record& record) {
  std::vector<std::shared_ptr<WatchEntry>> now = m_entries;
  for (const std::shared_ptr<WatchEntry>& entry : now) {
    if (entry->stopped) continue;
    HRESULT hr = S_OK;
    if (ComPtr<IPageWatcher> watcher = entry->watcher) {
      switch (record.type) {
        case Record::Type::kRegister:
          hr = watcher->OnRegister(record.first.Get(), record.second.Get(), record.third.Get());
          break;
        case Record::Type::kUnregister:
          hr = watcher->OnUnregister(record.first.Get(), record.second.Get(), record.third.Get());
          break;
        case Record::Type::kFire:
          hr = watcher->OnFire(record.first.Get(), record.second.Get(), record.third.Get(),
                               record.number);
          break;
        case Record::Type::kDeliver:
          hr = watcher->OnDeliver(record.first.Get(), record.number, record.result);
          break;
        case Record::Type::kTerminate: hr = watcher->OnTerminate(record.first.Get()); break;
      }
    } else if (ComPtr<IDispatch> script = entry->script) {
      VARIANT args[4] = {Text(record.first.Get()), Text(record.second.Get()),
                         Text(record.third.Get()), Number(record.number)};
      script::CallOutcome outcome;
      switch (record.type) {
        case Record::Type::kRegister:
          outcome = script::CallMethod(script.Get(), L"OnRegister", args, 3);
          break;
        case Record::Type::kUnregister:
          outcome = script::CallMethod(script.Get(), L"OnUnregister", args, 3);
          break;
        case Record::Type::kFire:
          outcome = script::CallMethod(script.Get(), L"OnFire", args, 4);
          break;
        case Record::Type::kDeliver:
          args[1] = Number(record.number);
          args[2] = Number(record.result);
          outcome = script::CallMethod(script.Get(), L"OnDeliver", args, 3);
          break;
        case Record::Type::kTerminate:
          outcome = script::CallMethod(script.Get(), L"OnTerminate", args, 1);
          break;
      }
      hr = outcome.result;
    }
    if (IsGone(hr)) Stop(*entry);
  }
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

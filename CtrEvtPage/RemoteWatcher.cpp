/*
 * Carries records from the page to a watcher in another apartment through a locked queue and a
 * thread per watcher. Start parks the interface in the global interface table; Run fetches it for
 * its own apartment and loops in Deliver until the watch ends. Callers only change state under
 * m_lock and set m_wake, so they do not wait for a call to the watcher. The shared state lives
 * until both its owner and the thread have let go.
 */
#include "RemoteWatcher.h"

#include <wrl/client.h>

using Microsoft::WRL::ComPtr;

namespace ctrevt::page {
namespace {

struct Guard {
  explicit Guard(CRITICAL_SECTION& lock) : m_lock(lock) { EnterCriticalSection(&m_lock); }
  ~Guard() { LeaveCriticalSection(&m_lock); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  CRITICAL_SECTION& m_lock;
};

HRESULT GlobalTable(ComPtr<IGlobalInterfaceTable>& table) {
  return CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                          IID_PPV_ARGS(&table));
}

// What the thread is handed: its watcher's state, which it shares.
struct ThreadStart {
  std::shared_ptr<RemoteWatcher> watcher;
};

}  // namespace

RemoteWatcher::RemoteWatcher() {
  InitializeCriticalSection(&m_lock);
  // Auto-reset and initially unset: one SetEvent releases one wait, and a signal set before the
  // thread waits is kept.
  m_wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

RemoteWatcher::~RemoteWatcher() {
  if (m_wake) CloseHandle(m_wake);
  DeleteCriticalSection(&m_lock);
}

HRESULT RemoteWatcher::Start(IPageWatcher* watcher, std::shared_ptr<RemoteWatcher>& started) {
  std::shared_ptr<RemoteWatcher> made(new (std::nothrow) RemoteWatcher());
  if (!made || !made->m_wake) return E_OUTOFMEMORY;
  ComPtr<IGlobalInterfaceTable> table;
  HRESULT hr = GlobalTable(table);
  if (SUCCEEDED(hr))
    hr = table->RegisterInterfaceInGlobal(watcher, IID_IPageWatcher, &made->m_cookie);
  if (FAILED(hr)) return hr;
  // The thread takes over this block and its share of made; it is deleted here only when no thread
  // started.
  auto* start = new (std::nothrow) ThreadStart{made};
  HANDLE thread = start ? CreateThread(nullptr, 0, &Run, start, 0, nullptr) : nullptr;
  if (!thread) {
    hr = start ? HRESULT_FROM_WIN32(GetLastError()) : E_OUTOFMEMORY;
    delete start;
    table->RevokeInterfaceFromGlobal(made->m_cookie);
    return hr;
  }
  CloseHandle(thread);
  started = std::move(made);
  return S_OK;
}

void RemoteWatcher::Queue(const PageRecord& record) {
  {
    Guard guard(m_lock);
    if (m_stopped || m_finishing) return;
    try {
      if (m_queue.size() >= kBound) {
        ++m_dropped;
        return;
      }
      // Where records were dropped, the watcher hears so in their place.
      if (m_dropped) {
        m_queue.push_back(PageRecord{PageRecord::Type::kDropped, com::Bstr(), com::Bstr(),
                                     com::Bstr(), m_dropped, 0});
        m_dropped = 0;
        // The notice itself may take the last place: with 999 waiting and 3 dropped, it makes 1000
        // and this record starts a new count of 1.
        if (m_queue.size() >= kBound) {
          ++m_dropped;
          return;
        }
      }
      m_queue.push_back(record.Clone());
    } catch (...) {
      // Running out of memory counts as a drop, and the wake below still lets the thread report it
      // once the queue is empty.
      ++m_dropped;
    }
  }
  SetEvent(m_wake);
}

void RemoteWatcher::Stop() {
  {
    Guard guard(m_lock);
    m_stopped = true;
    m_queue.clear();
  }
  SetEvent(m_wake);
}

void RemoteWatcher::Finish() {
  {
    Guard guard(m_lock);
    m_finishing = true;
  }
  SetEvent(m_wake);
}

bool RemoteWatcher::Gone() const {
  Guard guard(m_lock);
  return m_gone;
}

// The thread keeps the module mapped until it has left its code, and gives
// up the watcher's entry in the global interface table on its way out.
DWORD WINAPI RemoteWatcher::Run(void* argument) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                     reinterpret_cast<LPCWSTR>(&RemoteWatcher::Run), &module);
  if (SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    {
      ComPtr<IGlobalInterfaceTable> table;
      ComPtr<IPageWatcher> watcher;
      if (SUCCEEDED(GlobalTable(table)) && SUCCEEDED(table->GetInterfaceFromGlobal(
                                               start->watcher->m_cookie, IID_PPV_ARGS(&watcher)))) {
        start->watcher->Deliver(watcher.Get());
      }
      watcher.Reset();
      if (table) table->RevokeInterfaceFromGlobal(start->watcher->m_cookie);
    }
    CoUninitialize();
  }
  {
    // A watcher that could not be reached at all is gone as well.
    Guard guard(start->watcher->m_lock);
    // Deliver leaves m_stopped set on every way out, so this takes effect only when it never ran.
    if (!start->watcher->m_stopped) start->watcher->m_gone = start->watcher->m_stopped = true;
  }
  // FreeLibraryAndExitThread does not return and runs no destructors, so the shared state is let
  // go by hand first.
  start.reset();
  if (module) FreeLibraryAndExitThread(module, 0);
  return 0;
}

void RemoteWatcher::Deliver(IPageWatcher* watcher) {
  for (;;) {
    WaitForSingleObject(m_wake, INFINITE);
    // Several SetEvent calls may merge into one wake, so each wake empties the queue.
    for (;;) {
      PageRecord record{PageRecord::Type::kDropped, com::Bstr(), com::Bstr(), com::Bstr(), 0, 0};
      {
        Guard guard(m_lock);
        if (m_stopped) return;
        if (!m_queue.empty()) {
          record = std::move(m_queue.front());
          m_queue.pop_front();
        } else if (m_dropped) {
          // Drops that no later record has announced are reported once the queue is empty.
          record.number = m_dropped;
          m_dropped = 0;
        } else if (m_finishing) {
          m_stopped = true;
          return;
        } else {
          break;
        }
      }
      // Called without the lock, so Queue and Stop go through while the watcher is still busy.
      if (IsGone(CallWatcher(watcher, record))) {
        Guard guard(m_lock);
        m_gone = true;
        m_stopped = true;
        m_queue.clear();
        return;
      }
    }
  }
}

}  // namespace ctrevt::page

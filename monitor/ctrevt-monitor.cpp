// ctrevt-monitor: what is on a page whose hub runs in another process, and
// what flows through it.
//
//   ctrevt-monitor PAGE [--json] [--payload N] [--signal EVENT]
//                    one line per record, as they come, until the page ends
//                    or Ctrl+C (or Ctrl+Break); once the watch is in place
//                    it sets the named event EVENT, if given, for a host
//                    that waits for its monitor
//   ctrevt-monitor PAGE --snapshot [--json]      every event and its figures
//
// It finds the page's hub through its display name. With --json it prints
// one object a line: time, type (register, unregister, fire, deliver,
// terminate, dropped; "event" for a snapshot), event, and what the record
// carries. Payloads are cut to N characters (default 60), a cut one ending
// in "...". Exit status 0 when the page ends, on Ctrl+C and after a
// snapshot; 1 when the page is not there; 2 when its hub is not a PageHub;
// 3 when the page's host went away without its end reaching the monitor;
// 4 for bad arguments. Messages go to standard error.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <string>

#include <wrl/client.h>

#include "CtrEvtBrdcstr.h"
#include "CtrEvtPage.h"

using Microsoft::WRL::ComPtr;

namespace {

// UTF-8, for the console and for JSON.
std::string Utf8(const wchar_t* text, UINT length) {
  if (!text || !length) return std::string();
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), &out[0], size, nullptr,
                        nullptr);
  }
  return out;
}
std::string Utf8(BSTR text) { return Utf8(text, SysStringLen(text)); }

std::string Json(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string Now() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay,
                t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
  return text;
}

std::string ErrorText(HRESULT hr) {
  ComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, &info) == S_OK && info) {
    BSTR text = nullptr;
    info->GetDescription(&text);
    std::string out = Utf8(text);
    SysFreeString(text);
    if (!out.empty()) return out;
  }
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  return code;
}

int Snapshot(IPageHub* hub, bool json) {
  SAFEARRAY* names = nullptr;
  HRESULT hr = hub->get_Events(&names);
  if (FAILED(hr)) {
    std::fprintf(stderr, "ctrevt-monitor: the page's events could not be read: %s\n",
                 ErrorText(hr).c_str());
    return 1;
  }
  LONG lower = 0, upper = -1;
  SafeArrayGetLBound(names, 1, &lower);
  SafeArrayGetUBound(names, 1, &upper);
  for (LONG i = lower; i <= upper; ++i) {
    VARIANT name;
    VariantInit(&name);
    if (FAILED(SafeArrayGetElement(names, &i, &name)) || V_VT(&name) != VT_BSTR) continue;
    ComPtr<IEventInfo> info;
    if (SUCCEEDED(hub->Describe(V_BSTR(&name), &info))) {
      BSTR owner = nullptr;
      long listeners = 0, fires = 0, failed = 0;
      info->get_Owner(&owner);
      info->get_ListenerCount(&listeners);
      info->get_FireCount(&fires);
      info->get_FailedDeliveries(&failed);
      if (json) {
        std::printf(
            "{\"time\":%s,\"type\":\"event\",\"event\":%s,\"owner\":%s,\"listeners\":%ld,"
            "\"fires\":%ld,\"failed\":%ld}\n",
            Json(Now()).c_str(), Json(Utf8(V_BSTR(&name))).c_str(), Json(Utf8(owner)).c_str(),
            listeners, fires, failed);
      } else {
        std::printf("%s  %s  owner=%s listeners=%ld fires=%ld failed=%ld\n", Now().c_str(),
                    Utf8(V_BSTR(&name)).c_str(), Utf8(owner).c_str(), listeners, fires, failed);
      }
      SysFreeString(owner);
    }  // an event gone since the names were read is left out
    VariantClear(&name);
  }
  SafeArrayDestroy(names);
  std::fflush(stdout);
  return 0;
}

HANDLE g_stop = nullptr;          // set by Ctrl+C or by the page's end
volatile LONG g_interrupted = 0;  // by Ctrl+C, Ctrl+Break or the console's closing

BOOL WINAPI OnConsoleControl(DWORD) {
  InterlockedExchange(&g_interrupted, 1);
  SetEvent(g_stop);
  return TRUE;
}

// Prints each record as it arrives (in this thread, between messages).
class PrintingWatcher final : public IPageWatcher {
 public:
  PrintingWatcher(bool json, size_t payloadLimit) : m_json(json), m_limit(payloadLimit) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IPageWatcher)) {
      return E_NOINTERFACE;
    }
    *ppv = static_cast<IPageWatcher*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_refCount); }
  STDMETHODIMP_(ULONG) Release() override { return InterlockedDecrement(&m_refCount); }

  STDMETHODIMP OnRegister(BSTR eventName, BSTR kind, BSTR who) override {
    return Registration("register", eventName, kind, who);
  }
  STDMETHODIMP OnUnregister(BSTR eventName, BSTR kind, BSTR who) override {
    return Registration("unregister", eventName, kind, who);
  }
  STDMETHODIMP OnFire(BSTR eventName, BSTR owner, BSTR payload, long listeners) override {
    const std::string shown = Cut(payload);
    if (m_json) {
      Line("fire", eventName,
           ",\"owner\":" + Json(Utf8(owner)) + ",\"payload\":" + Json(shown) +
               ",\"listeners\":" + std::to_string(listeners));
    } else {
      Line("fire", eventName,
           " owner=" + Utf8(owner) + " listeners=" + std::to_string(listeners) +
               " payload=" + shown);
    }
    return S_OK;
  }
  STDMETHODIMP OnDeliver(BSTR eventName, long listenerIndex, long hresult) override {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hresult));
    if (m_json) {
      Line("deliver", eventName,
           ",\"listener\":" + std::to_string(listenerIndex) +
               ",\"hresult\":" + std::to_string(hresult));
    } else {
      Line("deliver", eventName, " listener=" + std::to_string(listenerIndex) + " result=" + code);
    }
    return S_OK;
  }
  STDMETHODIMP OnTerminate(BSTR pageID) override {
    if (m_json) {
      Line("terminate", nullptr, ",\"page\":" + Json(Utf8(pageID)));
    } else {
      Line("terminate", nullptr, " page=" + Utf8(pageID));
    }
    SetEvent(g_stop);
    return S_OK;
  }
  STDMETHODIMP OnDropped(long count) override {
    Line("dropped", nullptr,
         m_json ? ",\"count\":" + std::to_string(count) : " count=" + std::to_string(count));
    return S_OK;
  }

 private:
  HRESULT Registration(const char* type, BSTR eventName, BSTR kind, BSTR who) {
    if (m_json) {
      Line(type, eventName, ",\"kind\":" + Json(Utf8(kind)) + ",\"who\":" + Json(Utf8(who)));
    } else {
      Line(type, eventName, " " + Utf8(kind) + " " + Utf8(who));
    }
    return S_OK;
  }
  std::string Cut(BSTR payload) const {
    const UINT length = SysStringLen(payload);
    if (length <= m_limit) return Utf8(payload);
    return Utf8(payload, static_cast<UINT>(m_limit)) + "...";
  }
  void Line(const char* type, BSTR eventName, const std::string& rest) {
    if (m_json) {
      std::printf("{\"time\":%s,\"type\":\"%s\",\"event\":%s%s}\n", Json(Now()).c_str(), type,
                  Json(Utf8(eventName)).c_str(), rest.c_str());
    } else {
      std::printf("%s  %-10s %s%s\n", Now().c_str(), type, Utf8(eventName).c_str(), rest.c_str());
    }
    std::fflush(stdout);
  }

  bool m_json;
  size_t m_limit;
  LONG m_refCount = 1;
};

// How often a live monitor asks whether the page's side still runs its
// watch: a host that crashed, or exited before its last records reached us,
// would otherwise leave the monitor waiting for ever.
const DWORD kHostCheckInterval = 1000;

// Serves the watcher's calls until Ctrl+C or the page's end (true), or until
// the page's side no longer runs the watch (false, with the check's result).
// A watch the page's side has stopped may still have records on their way
// (a hub that went delivers what it had queued): they get one more interval.
bool ServeUntilTheEnd(IPageWatch* watch, HRESULT* check) {
  bool stoppedThere = false;
  for (;;) {
    const DWORD woke =
        MsgWaitForMultipleObjects(1, &g_stop, FALSE, kHostCheckInterval, QS_ALLINPUT);
    if (woke == WAIT_OBJECT_0) return true;
    if (woke == WAIT_TIMEOUT) {
      if (stoppedThere) return false;
      VARIANT_BOOL active = VARIANT_FALSE;
      *check = watch->get_Active(&active);
      if (FAILED(*check)) return false;
      stoppedThere = !active;
      continue;
    }
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  }
}

int Watch(IPageHub* hub, const wchar_t* page, bool json, size_t payloadLimit,
          const wchar_t* signal) {
  PrintingWatcher watcher(json, payloadLimit);
  VARIANT sink;
  VariantInit(&sink);
  V_VT(&sink) = VT_UNKNOWN;
  V_UNKNOWN(&sink) = &watcher;
  ComPtr<IPageWatch> watch;
  HRESULT hr = hub->Watch(sink, &watch);
  if (FAILED(hr)) {
    std::fprintf(stderr, "ctrevt-monitor: the page cannot be watched: %s\n", ErrorText(hr).c_str());
    return 1;
  }
  std::fprintf(stderr, "ctrevt-monitor: watching the page '%s' (Ctrl+C ends)\n",
               Utf8(page, static_cast<UINT>(wcslen(page))).c_str());
  std::fflush(stderr);
  if (signal) {
    HANDLE watching = OpenEventW(EVENT_MODIFY_STATE, FALSE, signal);
    if (watching) {
      SetEvent(watching);
      CloseHandle(watching);
    } else {
      std::fprintf(stderr, "ctrevt-monitor: no event '%s' to signal\n",
                   Utf8(signal, static_cast<UINT>(wcslen(signal))).c_str());
    }
  }
  HRESULT check = S_OK;
  const bool ended = ServeUntilTheEnd(watch.Get(), &check);
  // The page may be gone already: then Stop fails, and that is no failure.
  const HRESULT stopped = ended ? watch->Stop() : check;
  watch.Reset();
  if (!ended && FAILED(check)) {
    std::fprintf(stderr,
                 "ctrevt-monitor: the page's host has gone (0x%08lX) without its end reaching "
                 "the monitor\n",
                 static_cast<unsigned long>(check));
  } else if (!ended) {
    std::fprintf(stderr, "ctrevt-monitor: the page's side has stopped the watch\n");
  } else if (g_interrupted) {
    std::fprintf(stderr, "ctrevt-monitor: interrupted; %s\n",
                 SUCCEEDED(stopped) ? "the watch is stopped" : "the page is gone");
  }
  // The page's side may still hold the watcher a moment: cut it off before
  // the watcher goes.
  CoDisconnectObject(static_cast<IPageWatcher*>(&watcher), 0);
  return ended ? 0 : 3;
}

int Run(const wchar_t* page, bool snapshot, bool json, size_t payloadLimit, const wchar_t* signal) {
  ComPtr<IPages> pages;
  HRESULT hr = CoCreateInstance(CLSID_Pages, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&pages));
  if (FAILED(hr)) {
    std::fprintf(stderr,
                 "ctrevt-monitor: ZVCtrEvtBrdcstr18.Pages cannot be created (0x%08lX): register "
                 "CtrEvtBrdcstr.dll and CtrEvtPage.dll\n",
                 static_cast<unsigned long>(hr));
    return 1;
  }
  BSTR pageID = SysAllocString(page);
  ComPtr<IDispatch> found;
  hr = pages->Find(pageID, &found);
  SysFreeString(pageID);
  if (FAILED(hr)) {
    std::fprintf(stderr, "ctrevt-monitor: %s\n", ErrorText(hr).c_str());
    return 1;
  }
  ComPtr<IPageHub> hub;
  if (FAILED(found.As(&hub))) {
    std::fprintf(
        stderr,
        "ctrevt-monitor: the page '%s' has a plain EventBroadcaster; the monitor needs its "
        "host to create a PageHub (ZVCtrEvtBrdcstr18.PageHub)\n",
        Utf8(page, static_cast<UINT>(wcslen(page))).c_str());
    return 2;
  }
  return snapshot ? Snapshot(hub.Get(), json) : Watch(hub.Get(), page, json, payloadLimit, signal);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const wchar_t* page = nullptr;
  const wchar_t* signal = nullptr;
  bool snapshot = false, json = false, bad = false;
  size_t payloadLimit = 60;
  for (int i = 1; i < argc && !bad; ++i) {
    if (wcscmp(argv[i], L"--snapshot") == 0) {
      snapshot = true;
    } else if (wcscmp(argv[i], L"--json") == 0) {
      json = true;
    } else if (wcscmp(argv[i], L"--payload") == 0 && i + 1 < argc && iswdigit(argv[i + 1][0])) {
      payloadLimit = wcstoul(argv[++i], nullptr, 10);
    } else if (wcscmp(argv[i], L"--signal") == 0 && i + 1 < argc) {
      signal = argv[++i];
    } else if (argv[i][0] == L'-' || page) {
      bad = true;
    } else {
      page = argv[i];
    }
  }
  if (!page || bad || (snapshot && signal)) {
    std::fprintf(
        stderr,
        "usage: ctrevt-monitor PAGE [--json] [--payload N] [--signal EVENT] | PAGE --snapshot "
        "[--json]\n");
    return 4;
  }
  g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
  CoInitialize(nullptr);
  const int status = Run(page, snapshot, json, payloadLimit, signal);
  CoUninitialize();
  return status;
}

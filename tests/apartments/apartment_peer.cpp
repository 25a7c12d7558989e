// Child process of apartment_tests: another process on the same page. It
// finds the page's hub through its display name (the running object
// table), as a widget or a listener of another program would.
//   apartment_peer listen <page> <event> <report>
//       registers a listener for the event, sets "<page>-ready", and records
//       every call until the page's last call (availability 0 after the
//       warning); then writes the report and exits
//   apartment_peer fire <page> <event> <count>
//       registers as the event's broadcaster, fires count payloads
//       "peer-<i>", and exits
//   apartment_peer hold <page> <event>
//       registers a listener, sets "<page>-ready" and serves its calls
//       until it is killed
//   apartment_peer marshal-listener <name> <file>
//   apartment_peer marshal-watcher <name> <file>
//       writes a listener (or a page watcher) of its own, marshalled for
//       another process, into the file, sets "<name>-ready" and serves its
//       calls until it is killed; the watcher sets "<name>-heard" at its
//       first record
// Exit code 0, or 42 with the reason on stderr.
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <string>

#include "CtrEvtBrdcstr.h"
#include "CtrEvtPage.h"
#include "apartments/ThreadedListener.h"
#include "support/PageWatcherBase.h"

namespace {

constexpr int kFailed = 42;

int Fail(const char* what, HRESULT hr) {
  std::fprintf(stderr, "apartment_peer: %s failed (0x%08lX)\n", what,
               static_cast<unsigned long>(hr));
  return kFailed;
}

// The page's hub in the process that registered it.
HRESULT FindHub(const std::wstring& page, IEventBroadcaster** hub) {
  IParseDisplayName* parser = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_EventBroadcaster, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IParseDisplayName, reinterpret_cast<void**>(&parser));
  if (FAILED(hr)) return hr;
  IBindCtx* context = nullptr;
  hr = CreateBindCtx(0, &context);
  IMoniker* moniker = nullptr;
  if (SUCCEEDED(hr)) {
    std::wstring display = L"@ZVCtrEvtBrdcstr18.EventBroadcaster.1\\" + page;
    ULONG eaten = 0;
    hr = parser->ParseDisplayName(context, &display[0], &eaten, &moniker);
  }
  if (SUCCEEDED(hr)) {
    hr = moniker->BindToObject(context, nullptr, IID_IEventBroadcaster,
                               reinterpret_cast<void**>(hub));
  }
  if (moniker) moniker->Release();
  if (context) context->Release();
  parser->Release();
  return hr;
}

// Pumps calls from other apartments until the handle is signalled.
void PumpUntil(HANDLE handle) {
  DWORD index = 0;
  CoWaitForMultipleHandles(COWAIT_DEFAULT, INFINITE, 1, &handle, &index);
}

void SetNamed(const std::wstring& name) {
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
  if (event) {
    SetEvent(event);
    CloseHandle(event);
  }
}

// "call|name|data length|data as hex code units|available"
void WriteReport(const std::wstring& path, const testsupport::ThreadedListener& listener) {
  FILE* file = _wfopen(path.c_str(), L"w");
  if (!file) return;
  for (const auto& call : listener.Calls()) {
    std::fprintf(file, "%s|%ls|%u|", call.what.c_str(), call.name.c_str(),
                 static_cast<unsigned>(call.data.size()));
    for (wchar_t c : call.data) std::fprintf(file, "%04x", static_cast<unsigned>(c));
    std::fprintf(file, "|%d\n", call.available);
  }
  std::fprintf(file, "end\n");
  std::fclose(file);
}

// A watcher that says when it first hears a record, and does nothing more.
class QuietWatcher final : public testsupport::PageWatcherBase {
 public:
  std::wstring heard;  // the named event to set
  STDMETHODIMP OnFire(BSTR, BSTR, BSTR, long) override {
    if (!heard.empty()) SetNamed(heard);
    heard.clear();
    return S_OK;
  }
};

// The object's marshalled form for another process, written to path.
HRESULT WriteMarshalled(const std::wstring& path, REFIID iid, IUnknown* object) {
  IStream* stream = nullptr;
  HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, &stream);
  if (FAILED(hr)) return hr;
  hr = CoMarshalInterface(stream, iid, object, MSHCTX_LOCAL, nullptr, MSHLFLAGS_NORMAL);
  ULARGE_INTEGER size = {};
  const LARGE_INTEGER zero = {};
  if (SUCCEEDED(hr)) hr = stream->Seek(zero, STREAM_SEEK_CUR, &size);
  HGLOBAL memory = nullptr;
  if (SUCCEEDED(hr)) hr = GetHGlobalFromStream(stream, &memory);
  if (SUCCEEDED(hr)) {
    FILE* file = _wfopen(path.c_str(), L"wb");
    const void* bytes = GlobalLock(memory);
    const size_t length = static_cast<size_t>(size.QuadPart);
    if (!file || std::fwrite(bytes, 1, length, file) != length) hr = E_FAIL;
    GlobalUnlock(memory);
    if (file) std::fclose(file);
  }
  stream->Release();
  return hr;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) return Fail("usage", E_INVALIDARG);
  const std::wstring mode = argv[1], page = argv[2];
  BSTR event = SysAllocString(argv[3]);
  HRESULT hr = CoInitialize(nullptr);
  if (FAILED(hr)) return Fail("CoInitialize", hr);
  if (mode == L"marshal-listener" || mode == L"marshal-watcher") {
    static testsupport::ThreadedListener listener;
    static QuietWatcher watcher;
    watcher.heard = page + L"-heard";
    hr = mode == L"marshal-listener"
             ? WriteMarshalled(argv[3], IID_IListener, static_cast<IListener*>(&listener))
             : WriteMarshalled(argv[3], IID_IPageWatcher, &watcher);
    if (FAILED(hr)) return Fail("marshalling", hr);
    SetNamed(page + L"-ready");
    PumpUntil(CreateEventW(nullptr, TRUE, FALSE, nullptr));  // until it is killed
    return 0;
  }
  IEventBroadcaster* hub = nullptr;
  hr = FindHub(page, &hub);
  if (FAILED(hr)) return Fail("finding the page's hub", hr);

  if (mode == L"fire" && argc == 5) {
    BSTR widget = SysAllocString(L"peer-widget");
    IBroadcast* broadcast = nullptr;
    hr = hub->RegisterBroadcaster(widget, event, &broadcast);
    if (FAILED(hr)) return Fail("RegisterBroadcaster", hr);
    const int count = _wtoi(argv[4]);
    for (int i = 0; i < count && SUCCEEDED(hr); ++i) {
      BSTR data = SysAllocString((L"peer-" + std::to_wstring(i)).c_str());
      hr = broadcast->FireEvent(data);
      SysFreeString(data);
    }
    if (FAILED(hr)) return Fail("FireEvent", hr);
    broadcast->Release();
    SysFreeString(widget);
  } else if ((mode == L"listen" && argc == 5) || mode == L"hold") {
    auto* listener = new testsupport::ThreadedListener;
    hr = hub->RegisterListener(event, listener);
    if (FAILED(hr)) return Fail("RegisterListener", hr);
    SetNamed(page + L"-ready");
    // Held: serves the page's calls until it is killed.
    PumpUntil(mode == L"hold" ? CreateEventW(nullptr, TRUE, FALSE, nullptr) : listener->ended());
    WriteReport(argv[4], *listener);
  } else {
    return Fail("usage", E_INVALIDARG);
  }
  hub->Release();
  SysFreeString(event);
  CoUninitialize();
  return 0;
}

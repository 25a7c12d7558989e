// The road of one event on a page, as the host, a widget and two listeners
// would walk it through the registered modules. Each step prints one line.
// The host makes a PageHub; with --monitor it first starts ctrevt-monitor
// (beside this program) on the page, waits until the monitor watches, and
// at the end prints what the monitor saw.
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <string>

#include <wrl/client.h>

#include "CtrEvtBrdcstr.h"

using Microsoft::WRL::ComPtr;

namespace {

// The widget's class of the display name; the host opts in to the page hub.
const wchar_t kProgId[] = L"ZVCtrEvtBrdcstr18.EventBroadcaster.1";
const wchar_t kHubProgId[] = L"ZVCtrEvtBrdcstr18.PageHub.1";
const wchar_t kPage[] = L"Page1";
// Start creates the event under this name and passes the same name on the monitor's command line,
// so both processes open one object.
const wchar_t kWatchingEvent[] = L"ctrevt-demo-monitor-watching";
// In milliseconds, and spent separately by each wait: up to 30 seconds for the watch to begin and
// up to 30 more for the monitor to end.
const DWORD kMonitorTimeout = 30000;

// Keeps ASCII and turns each other UTF-16 unit into '?', so a surrogate pair gives two. Null gives
// an empty string, which covers a null BSTR.
std::string Narrow(const wchar_t* text) {
  std::string out;
  for (; text && *text; ++text) out += *text < 128 ? static_cast<char>(*text) : '?';
  return out;
}

// Owns one BSTR. As a temporary in a call's argument list it lives until the full expression ends,
// so the string outlasts the call. Copying is deleted because two owners would free the same BSTR.
class Text {
 public:
  explicit Text(const wchar_t* text) : m_bstr(SysAllocString(text)) {}
  ~Text() { SysFreeString(m_bstr); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  operator BSTR() const { return m_bstr; }

 private:
  BSTR m_bstr;
};

// A consumer of the event that says what it is told.
class PrintingListener : public IListener {
 public:
  // Keeps the pointer, not the characters, so the name must outlive the listener; Run passes
  // literals.
  explicit PrintingListener(const char* name) : m_name(name) {}

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IDispatch && riid != IID_IListener)
      return E_NOINTERFACE;
    *ppv = static_cast<IListener*>(this);
    AddRef();
    return S_OK;
  }
  // The listeners are locals of Run, so the count never deletes anything. It starts at 1 for the
  // owner, and balanced calls bring it back to 1.
  STDMETHODIMP_(ULONG) AddRef() override { return ++m_refCount; }
  STDMETHODIMP_(ULONG) Release() override { return --m_refCount; }
  STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  // There is no late-bound way in: a caller must use the IListener methods through the vtable to
  // reach this listener.
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                      UINT*) override {
    return E_NOTIMPL;
  }

  STDMETHODIMP EventFired(BSTR eventName, BSTR data) override {
    std::printf("  %s hears %s: \"%s\"\n", m_name, Narrow(eventName).c_str(), Narrow(data).c_str());
    return S_OK;
  }
  STDMETHODIMP get_BroadcasterAvailable(VARIANT_BOOL*) override { return S_OK; }
  STDMETHODIMP put_BroadcasterAvailable(VARIANT_BOOL available) override {
    std::printf("  %s is told a broadcaster is available: %d\n", m_name, available);
    return S_OK;
  }
  STDMETHODIMP AboutToTerminate() override {
    std::printf("  %s is warned that the page goes away\n", m_name);
    return S_OK;
  }

  LONG References() const { return m_refCount; }

 private:
  const char* m_name;
  LONG m_refCount = 1;
};

// The file of the module whose code serves an object (its first method).
std::string ServingModule(IUnknown* object) {
  // A COM interface pointer points to a pointer to its vtable, and slot 0 is QueryInterface. The
  // address of that code tells which module implements the object.
  void* firstMethod = (*reinterpret_cast<void***>(object))[0];
  HMODULE module = nullptr;
  wchar_t path[MAX_PATH] = {};
  // FROM_ADDRESS makes the second argument an address inside a module instead of a name.
  // UNCHANGED_REFCOUNT means there is no module reference to give back. If the lookup fails, path
  // stays empty.
  if (GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(firstMethod), &module)) {
    GetModuleFileNameW(module, path, MAX_PATH);
  }
  return Narrow(path);
}

// Prints only on failure and leaves the decision to the caller: Run stops when a hub or the
// broadcaster is lacking, but goes on when a listener could not register.
bool Check(HRESULT hr, const char* what) {
  if (SUCCEEDED(hr)) return true;
  std::printf("FAILED: %s (0x%08lX)\n", what, static_cast<unsigned long>(hr));
  return false;
}

// The widget's road to the page's hub: the display name, parsed by the
// module's own parser, bound through the running object table.
HRESULT FindHub(const std::wstring& displayName, IEventBroadcaster** hub) {
  CLSID clsid;
  HRESULT hr = CLSIDFromProgID(kProgId, &clsid);
  if (FAILED(hr)) return hr;
  ComPtr<IParseDisplayName> parser;
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&parser));
  if (FAILED(hr)) return hr;
  ComPtr<IBindCtx> bindContext;
  hr = CreateBindCtx(0, &bindContext);
  if (FAILED(hr)) return hr;
  ULONG eaten = 0;
  ComPtr<IMoniker> moniker;
  hr = parser->ParseDisplayName(bindContext.Get(), const_cast<LPOLESTR>(displayName.c_str()),
                                &eaten, &moniker);
  if (FAILED(hr)) return hr;
  std::printf("widget: parsed %lu characters into a page moniker\n", eaten);
  // On success the caller owns the reference in hub. The parser, the bind context and the moniker
  // are released on return, so only the hub itself is kept.
  return moniker->BindToObject(bindContext.Get(), nullptr, IID_IEventBroadcaster,
                               reinterpret_cast<void**>(hub));
}

// Serves calls from other processes (the monitor's, into this page) until
// one of the handles is set or the time is up; the handle's index, or -1.
int ServeUntil(DWORD count, const HANDLE* handles, DWORD timeout) {
  const DWORD until = GetTickCount() + timeout;
  for (;;) {
    // The unsigned difference read as signed stays right when the tick count wraps. Started at
    // 0xFFFFFFF0 with 30000 ms, until wraps to 0x7520, and the difference is still 0x7530, or
    // 30000.
    const LONG left = static_cast<LONG>(until - GetTickCount());
    if (left <= 0) return -1;
    const DWORD woke =
        MsgWaitForMultipleObjects(count, handles, FALSE, static_cast<DWORD>(left), QS_ALLINPUT);
    // With two handles, 0 and 1 are the handles and 2 means that messages are waiting. The timeout
    // and a failed wait match neither and give -1.
    if (woke < WAIT_OBJECT_0 + count) return static_cast<int>(woke - WAIT_OBJECT_0);
    if (woke != WAIT_OBJECT_0 + count) return -1;
    // The queue is emptied before the next wait, because that wait wakes only for new input and
    // would sleep over messages already seen. COM delivers calls into a single-threaded apartment
    // as messages, so dispatching them is what runs the monitor's calls.
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  }
}

std::wstring ProgramFolder() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path);
  // Keeps the trailing separator, so a file name can be appended directly. With no separator, npos
  // + 1 is 0 and the folder is empty.
  return folder.substr(0, folder.find_last_of(L"\\/") + 1);
}

// ctrevt-monitor in a process of its own, its output into a file. The
// handshake: the monitor sets a named event once its watch is in place,
// and the host serves calls until then, so the page stays until it is
// watched; a monitor that ends first, or the timeout, ends the wait.
class Monitor {
 public:
  bool Start() {
    // Must exist before the process starts, since the monitor only opens the event and does not
    // create it. Manual reset keeps it set once signalled.
    m_watching = CreateEventW(nullptr, TRUE, FALSE, kWatchingEvent);
    wchar_t folder[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, folder);
    m_output = std::wstring(folder) + L"ctrevt-demo-monitor.txt";
    // The TRUE makes the file handle inheritable; together with the inherit flag of CreateProcessW
    // it lets the monitor write to it.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE file = CreateFileW(m_output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                              CREATE_ALWAYS, 0, nullptr);
    // The program path is quoted because its folder may contain spaces. The payload limit of 20
    // leaves "document 1", 10 characters long, uncut.
    std::wstring command = L"\"" + ProgramFolder() + L"ctrevt-monitor.exe\" " + kPage +
                           L" --payload 20 --signal " + kWatchingEvent;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = file;
    startup.hStdError = file;
    // CreateProcessW may write into the command line, hence the mutable buffer. It is not reached
    // when the event or the file could not be made, and m_process then stays zero.
    const BOOL started = m_watching && file != INVALID_HANDLE_VALUE &&
                         CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &m_process);
    // The monitor has its own inherited handle by now, so the host's copy is closed whether or not
    // the start succeeded.
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    if (!started) return false;
    std::printf("host: started ctrevt-monitor %s (process %lu)\n", Narrow(kPage).c_str(),
                m_process.dwProcessId);
    // The order gives woke its meaning. If both handles are set, the lower index wins, so a
    // monitor that signalled and then ended still counts as having watched.
    const HANDLE handles[] = {m_watching, m_process.hProcess};
    const int woke = ServeUntil(2, handles, kMonitorTimeout);
    std::printf("host: %s\n", woke == 0   ? "the monitor watches the page"
                              : woke == 1 ? "the monitor ended before it watched"
                                          : "the monitor did not watch in time");
    return woke == 0;
  }
  // After the page's end: the monitor ends with it; then what it saw.
  bool Finish() {
    if (!m_process.hProcess) return false;
    // Calls must be served here too: the monitor stops its watch after the page's end, and that
    // call comes back into this thread.
    const int woke = ServeUntil(1, &m_process.hProcess, kMonitorTimeout);
    if (woke != 0) TerminateProcess(m_process.hProcess, 3);
    // Starts as a failure, so the result is false if the exit code cannot be read.
    DWORD status = 3;
    GetExitCodeProcess(m_process.hProcess, &status);
    std::printf("the monitor (exit status %lu) saw:\n", status);
    // Sharing for writing lets the open succeed even if a monitor just terminated still has its
    // output handle open.
    HANDLE file = CreateFileW(m_output.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    std::string text;
    char buffer[4096];
    DWORD read = 0;
    // At the end of the file ReadFile succeeds with zero bytes, which ends the loop.
    while (file != INVALID_HANDLE_VALUE && ReadFile(file, buffer, sizeof buffer, &read, nullptr) &&
           read) {
      text.append(buffer, read);
    }
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    // Splits at '\n' and drops a '\r' before it: "a\r\nb" prints "a", then "b", as a last line
    // without a newline counts too.
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::printf("  | %s\n", line.c_str());
      start = end + 1;
    }
    return woke == 0 && status == 0;
  }
  ~Monitor() {
    if (m_process.hProcess) {
      CloseHandle(m_process.hProcess);
      CloseHandle(m_process.hThread);
    }
    if (m_watching) CloseHandle(m_watching);
    if (!m_output.empty()) DeleteFileW(m_output.c_str());
  }

 private:
  HANDLE m_watching = nullptr;
  std::wstring m_output;
  // A null hProcess marks a monitor that never started; Finish and the destructor both test it.
  PROCESS_INFORMATION m_process = {};
};

int Run(bool monitored) {
  CLSID clsid, hubClsid;
  if (!Check(CLSIDFromProgID(kProgId, &clsid), "the EventBroadcaster class is registered") ||
      !Check(CLSIDFromProgID(kHubProgId, &hubClsid), "the PageHub class is registered")) {
    return 1;
  }

  ComPtr<IEventBroadcaster> hostHub;
  if (!Check(CoCreateInstance(hubClsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&hostHub)),
             "create the page hub")) {
    return 1;
  }
  std::printf("host (%d-bit): the PageHub is served by %s\n", static_cast<int>(sizeof(void*) * 8),
              ServingModule(hostHub.Get()).c_str());
  if (!Check(hostHub->Initialize(Text(kPage)), "Initialize")) return 1;
  std::printf("host: made the hub of page %s and entered it in the running object table\n",
              Narrow(kPage).c_str());
  Monitor monitor;
  if (monitored && !monitor.Start()) {
    // The page is ended before Finish, so a monitor that began watching too late can still see the
    // end and exit by itself. Finish then prints what it wrote, such as its error message.
    hostHub->AboutToTerminate();
    monitor.Finish();
    return 1;
  }

  const std::wstring displayName = std::wstring(L"@") + kProgId + L"\\" + kPage;
  std::printf("widget: looks the page up as %s\n", Narrow(displayName.c_str()).c_str());
  ComPtr<IEventBroadcaster> widgetHub;
  if (!Check(FindHub(displayName, &widgetHub), "find the hub by its display name")) return 1;
  // COM promises equal pointers for one object only for IUnknown, so both hubs are asked for it
  // before they are compared.
  ComPtr<IUnknown> hostIdentity, widgetIdentity;
  hostHub.As(&hostIdentity);
  widgetHub.As(&widgetIdentity);
  std::printf("widget: found %s hub\n",
              hostIdentity.Get() == widgetIdentity.Get() ? "the host's" : "ANOTHER");

  PrintingListener early("listener L1"), late("listener L2");
  std::printf("L1 registers for Save before anyone broadcasts it\n");
  Check(widgetHub->RegisterListener(Text(L"Save"), &early), "RegisterListener L1");

  ComPtr<IBroadcast> save;
  std::printf("widget W1 registers as the broadcaster of Save\n");
  if (!Check(widgetHub->RegisterBroadcaster(Text(L"W1"), Text(L"Save"), &save),
             "RegisterBroadcaster")) {
    return 1;
  }
  ComPtr<IBroadcast> second;
  // This call is meant to be refused, so its result is printed and not passed to Check.
  HRESULT hr = widgetHub->RegisterBroadcaster(Text(L"W2"), Text(L"Save"), &second);
  std::printf("widget W2 tries to broadcast Save too: 0x%08lX (already registered)\n",
              static_cast<unsigned long>(hr));

  std::printf("L2 registers for Save after W1\n");
  Check(widgetHub->RegisterListener(Text(L"Save"), &late), "RegisterListener L2");

  std::printf("W1 fires Save twice\n");
  save->FireEvent(Text(L"document 1"));
  save->FireEvent(Text(L"document 2"));

  std::printf("host: the page closes\n");
  // Must come before Finish, which waits for the monitor to exit; the monitor exits when it hears
  // of this end.
  hostHub->AboutToTerminate();
  const bool monitorSaw = !monitored || monitor.Finish();

  // Everything that refers to the hub is let go before the counts are read and the modules are
  // asked, as a live object could hold listeners or keep its module in use.
  save.Reset();
  widgetHub.Reset();
  hostHub.Reset();
  hostIdentity.Reset();
  widgetIdentity.Reset();
  std::printf("listeners hold %ld and %ld references: only their own\n", early.References(),
              late.References());

  using CanUnloadNow = HRESULT(STDAPICALLTYPE*)();
  // GetModuleHandleW adds no reference and returns null for a module that is not loaded, which is
  // then passed over.
  for (const wchar_t* name : {L"CtrEvtPage.dll", L"CtrEvtBrdcstr.dll"}) {
    HMODULE module = GetModuleHandleW(name);
    auto canUnload = module ? reinterpret_cast<CanUnloadNow>(reinterpret_cast<void*>(
                                  GetProcAddress(module, "DllCanUnloadNow")))
                            : nullptr;
    if (canUnload) {
      std::printf("%s may unload now: %s\n", Narrow(name).c_str(),
                  canUnload() == S_OK ? "yes" : "no");
    }
  }
  return monitorSaw ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool monitored = argc == 2 && std::string(argv[1]) == "--monitor";
  if (argc > 1 && !monitored) {
    std::fprintf(stderr, "usage: demo [--monitor]\n");
    return 2;
  }
  // Makes this thread a single-threaded apartment, which is why ServeUntil has to dispatch
  // messages.
  if (FAILED(CoInitialize(nullptr))) return 1;
  int result = Run(monitored);
  // Run has returned by now, so its interface pointers are released before COM is shut down.
  CoUninitialize();
  return result;
}

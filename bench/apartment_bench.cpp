// What a delivery costs when the listener is not in the hub's apartment:
// in another single-threaded apartment, in the multithreaded apartment, in
// another process, each against a listener in the hub's own apartment in
// the same run. Prints figures; checks only that every delivery arrived.
//   apartment_bench.exe          the full run
//   apartment_bench.exe smoke    a few deliveries of each, to see it runs
//   apartment_bench.exe peer <page> <ready> <done>
//                                (started by the run) the other process
// The proxies need the module's type library registered: the run registers
// the module if it is not, and then unregisters it again.
#include <windows.h>
#include <objbase.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "CtrEvtBrdcstr.h"

namespace {

// Counts the events it hears; used in one apartment, or an MTA's threads.
class CountingListener : public IListener {
 public:
  // Exchanging 0 for 0 never changes the value; it is an atomic read, needed because another
  // thread may be counting.
  LONG Heard() const { return InterlockedCompareExchange(&m_heard, 0, 0); }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch) &&
        !IsEqualIID(riid, IID_IListener)) {
      return E_NOINTERFACE;
    }
    *ppv = static_cast<IListener*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_refs); }
  // Reaching zero deletes nothing: the object lives on a stack or inside OtherApartment, whose
  // owner must outlast the references.
  STDMETHODIMP_(ULONG) Release() override { return InterlockedDecrement(&m_refs); }
  STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                      UINT*) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP EventFired(BSTR, BSTR) override {
    InterlockedIncrement(&m_heard);
    return S_OK;
  }
  STDMETHODIMP get_BroadcasterAvailable(VARIANT_BOOL* pVal) override {
    if (!pVal) return E_POINTER;
    *pVal = 0;
    return S_OK;
  }
  STDMETHODIMP put_BroadcasterAvailable(VARIANT_BOOL) override { return S_OK; }
  STDMETHODIMP AboutToTerminate() override { return S_OK; }

 private:
  // Mutable because the interlocked read in the const Heard takes a non-const pointer.
  mutable volatile LONG m_heard = 0;
  volatile LONG m_refs = 1;
};

// Waits without a timeout while COM still delivers calls to this apartment. In a single-threaded
// apartment a call from outside can only run on its own thread, so a plain wait would leave the
// caller hanging.
void Wait(HANDLE handle) {
  DWORD index = 0;
  CoWaitForMultipleHandles(COWAIT_DEFAULT, INFINITE, 1, &handle, &index);
}

std::wstring ProgramDirectory() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring directory(path);
  return directory.substr(0, directory.find_last_of(L"\\/") + 1);
}

// ---- The other process ----

int Peer(const wchar_t* page, const wchar_t* ready, const wchar_t* done) {
  // Binds the page's name to a hub, registers a listener there, signals ready and serves calls
  // until done is set. The exit code is 2 when COM does not start and 3 when the page cannot be
  // listened on.
  if (FAILED(CoInitialize(nullptr))) return 2;
  IParseDisplayName* parser = nullptr;
  IBindCtx* context = nullptr;
  IMoniker* moniker = nullptr;
  IEventBroadcaster* hub = nullptr;
  std::wstring display = std::wstring(L"@ZVCtrEvtBrdcstr18.EventBroadcaster.1\\") + page;
  ULONG eaten = 0;
  // From here each step runs only if the one before succeeded, so hr keeps the first failure for
  // the message below.
  HRESULT hr = CoCreateInstance(CLSID_EventBroadcaster, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IParseDisplayName, reinterpret_cast<void**>(&parser));
  if (SUCCEEDED(hr)) hr = CreateBindCtx(0, &context);
  if (SUCCEEDED(hr)) hr = parser->ParseDisplayName(context, &display[0], &eaten, &moniker);
  if (SUCCEEDED(hr)) {
    hr = moniker->BindToObject(context, nullptr, IID_IEventBroadcaster,
                               reinterpret_cast<void**>(&hub));
  }
  CountingListener listener;
  BSTR event = SysAllocString(L"Bench");
  if (SUCCEEDED(hr)) hr = hub->RegisterListener(event, &listener);
  if (FAILED(hr)) {
    std::fprintf(stderr, "peer: could not listen on the page (0x%08lX)\n",
                 static_cast<unsigned long>(hr));
    return 3;
  }
  // Each handle asks only for the right it needs: one event is set here, the other waited on.
  HANDLE readyEvent = OpenEventW(EVENT_MODIFY_STATE, FALSE, ready);
  HANDLE doneEvent = OpenEventW(SYNCHRONIZE, FALSE, done);
  // Signalled only after the registration succeeded, so the first timed fire finds the listener in
  // place.
  SetEvent(readyEvent);
  // This thread hears its events inside this wait, which lets incoming calls through.
  Wait(doneEvent);
  hub->UnregisterListener(event, &listener);
  hub->Release();
  moniker->Release();
  context->Release();
  parser->Release();
  SysFreeString(event);
  CoUninitialize();
  return 0;
}

// ---- The run ----

// A thread in an apartment of its own with a listener, marshalled out.
struct OtherApartment {
  explicit OtherApartment(COINIT apartmentModel) : model(apartmentModel) {}
  // The thread must have ended by now, since Main uses the events and the listener through its
  // argument.
  ~OtherApartment() {
    CloseHandle(marshalled);
    CloseHandle(done);
  }
  OtherApartment(const OtherApartment&) = delete;
  OtherApartment& operator=(const OtherApartment&) = delete;

  static DWORD WINAPI Main(void* argument) {
    auto* self = static_cast<OtherApartment*>(argument);
    // The model decides who runs the listener's calls: in an STA this thread, during the wait
    // below; in the MTA, threads of the COM runtime, while this one keeps the apartment alive.
    CoInitializeEx(nullptr, self->model);
    CoMarshalInterThreadInterfaceInStream(IID_IListener, &self->listener, &self->stream);
    // Set even when marshalling failed, so that the creator is not left waiting; stream starts
    // null and shows whether there is something to unmarshal.
    SetEvent(self->marshalled);
    // Serves calls until the run is done with it.
    Wait(self->done);
    CoUninitialize();
    return 0;
  }

  COINIT model;
  CountingListener listener;
  // Written before marshalled is set and read by the creator only after it, so the event orders
  // the two threads.
  IStream* stream = nullptr;
  // Manual-reset and clear at first: a signal that comes before the other side waits is not lost.
  HANDLE marshalled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
};

using GetClassObjectFunction = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
using EntryFunction = HRESULT(STDAPICALLTYPE*)();

// Holds the hub and the broadcaster that every measurement fires through. Setup must succeed
// before a measurement is made, and the destructor undoes as much of Setup as was reached, so a
// Run has to end before COM is uninitialised on its thread.
class Run {
 public:
  explicit Run(bool smoke) : m_fires(smoke ? 20 : 2000) {}

  bool Setup() {
    m_module = LoadLibraryW((ProgramDirectory() + L"CtrEvtBrdcstr.dll").c_str());
    if (!m_module) return Report("the module could not be loaded", E_FAIL);
    ITypeLib* library = nullptr;
    if (SUCCEEDED(LoadRegTypeLib(LIBID_ZVCtrEvtBrdcstrLib, 1, 0, 0, &library))) {
      library->Release();
    } else {
      HRESULT hr = Entry("DllRegisterServer")();
      if (FAILED(hr)) return Report("DllRegisterServer", hr);
      // Remembered so that the destructor removes only a registration made here and leaves an
      // earlier one alone.
      m_registeredHere = true;
    }
    // Asking the DLL itself, not CoCreateInstance, gives a hub from the copy beside the program,
    // whatever path is registered.
    auto getClassObject = reinterpret_cast<GetClassObjectFunction>(
        reinterpret_cast<void*>(GetProcAddress(m_module, "DllGetClassObject")));
    IClassFactory* factory = nullptr;
    HRESULT hr = getClassObject(CLSID_EventBroadcaster, IID_IClassFactory,
                                reinterpret_cast<void**>(&factory));
    if (SUCCEEDED(hr)) {
      hr =
          factory->CreateInstance(nullptr, IID_IEventBroadcaster, reinterpret_cast<void**>(&m_hub));
      factory->Release();
    }
    if (FAILED(hr)) return Report("creating the hub", hr);
    // The process id keeps runs at the same time on separate pages: process 1234 uses
    // bench-apartments-1234. The name has no spaces, so it passes to the peer as one argument.
    m_page = L"bench-apartments-" + std::to_wstring(GetCurrentProcessId());
    BSTR page = SysAllocString(m_page.c_str());
    hr = m_hub->Initialize(page);
    SysFreeString(page);
    if (FAILED(hr)) return Report("Initialize", hr);
    BSTR widget = SysAllocString(L"bench");
    hr = m_hub->RegisterBroadcaster(widget, m_event, &m_broadcast);
    SysFreeString(widget);
    // Report returns false, so a failure is printed and becomes the result in one expression.
    return SUCCEEDED(hr) || Report("RegisterBroadcaster", hr);
  }

  // The broadcaster goes before the hub, and the hub is told to terminate before its last
  // reference here is dropped. Unregistering comes after both and needs the DLL still loaded,
  // since Entry looks the function up in it.
  ~Run() {
    if (m_broadcast) m_broadcast->Release();
    if (m_hub) {
      m_hub->AboutToTerminate();
      m_hub->Release();
    }
    if (m_registeredHere) Entry("DllUnregisterServer")();
    SysFreeString(m_event);
    SysFreeString(m_data);
  }

  // Milliseconds per delivery to one listener registered through listener;
  // heard tells how many it received. -1 when deliveries went missing.
  double PerDelivery(IListener* listener, const std::function<LONG()>& heard) {
    if (FAILED(m_hub->RegisterListener(m_event, listener))) return -1;
    // Taken as a starting point, so only deliveries of this round count. Registering and
    // unregistering stay outside the clock.
    const LONG before = heard();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < m_fires; ++i) m_broadcast->FireEvent(m_data);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Unregistered before the count is checked, so the hub is rid of this listener on either
    // outcome and the next measurement again has just one.
    m_hub->UnregisterListener(m_event, listener);
    if (heard() - before != m_fires) {
      std::printf("  %ld of %d deliveries arrived\n", static_cast<long>(heard() - before), m_fires);
      return -1;
    }
    return ms / m_fires;
  }

  // The yardstick for the other roads: the hub gets a direct pointer, with no proxy between.
  double InOwnApartment() {
    CountingListener listener;
    return PerDelivery(&listener, [&] { return listener.Heard(); });
  }

  // A listener made in a thread of its own apartment, marshalled here.
  double InAnotherApartment(COINIT model) {
    OtherApartment other(model);
    HANDLE thread = CreateThread(nullptr, 0, &OtherApartment::Main, &other, 0, nullptr);
    Wait(other.marshalled);
    IListener* proxy = nullptr;
    double result = -1;
    // The stream is good for one unmarshalling and is released by this call, so nothing frees it
    // later.
    if (other.stream && SUCCEEDED(CoGetInterfaceAndReleaseStream(
                            other.stream, IID_IListener, reinterpret_cast<void**>(&proxy)))) {
      result = PerDelivery(proxy, [&] { return other.listener.Heard(); });
      // Released before done is set, while the listener's apartment can still answer.
      proxy->Release();
    }
    SetEvent(other.done);
    // other is on this stack and the thread uses it to the end, so the thread must finish before
    // this returns.
    Wait(thread);
    CloseHandle(thread);
    return result;
  }

  // A listener of another process, which finds this page by its name.
  double InAnotherProcess() {
    const std::wstring ready = m_page + L"-ready", done = m_page + L"-done";
    HANDLE readyEvent = CreateEventW(nullptr, TRUE, FALSE, ready.c_str());
    HANDLE doneEvent = CreateEventW(nullptr, TRUE, FALSE, done.c_str());
    wchar_t program[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, program, MAX_PATH);
    // The program's path is quoted because it may hold spaces. With peer, the page and the two
    // event names this makes the five arguments that wmain checks for.
    std::wstring commandLine =
        L"\"" + std::wstring(program) + L"\" peer " + m_page + L" " + ready + L" " + done;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION peer = {};
    double result = -1;
    // CreateProcessW may write to the command line, so it gets the string's own buffer, not a
    // constant.
    if (CreateProcessW(program, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                       &startup, &peer)) {
      HANDLE handles[] = {readyEvent, peer.hProcess};
      DWORD index = 0;
      // Index 0 means the peer is ready; index 1 means it ended first, for example because it
      // could not listen. Either that or a minute without an answer leaves the result at -1.
      if (CoWaitForMultipleHandles(COWAIT_DEFAULT, 60000, 2, handles, &index) == S_OK &&
          index == 0) {
        // The peer's listener is registered already: the fires are timed
        // here, and it counts what it heard, so it is checked by the hub's
        // own view: every fire succeeded.
        const auto start = std::chrono::steady_clock::now();
        bool allDelivered = true;
        // The &= does not short-circuit: the remaining fires are still made after a failure, and a
        // single one voids the figure.
        for (int i = 0; i < m_fires; ++i) allDelivered &= m_broadcast->FireEvent(m_data) == S_OK;
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        if (allDelivered) result = ms / m_fires;
      }
      // Set even when the peer was not ready in time, so that a late one finds it set and ends,
      // and the wait below can finish.
      SetEvent(doneEvent);
      // Calls must still get through here, because the peer unregisters its listener before it
      // exits.
      Wait(peer.hProcess);
      CloseHandle(peer.hThread);
      CloseHandle(peer.hProcess);
    }
    CloseHandle(readyEvent);
    CloseHandle(doneEvent);
    return result;
  }

  int Fires() const { return m_fires; }

 private:
  EntryFunction Entry(const char* name) {
    return reinterpret_cast<EntryFunction>(reinterpret_cast<void*>(GetProcAddress(m_module, name)));
  }
  static bool Report(const char* what, HRESULT hr) {
    std::printf("apartment benchmark: %s failed (0x%08lX)\n", what, static_cast<unsigned long>(hr));
    return false;
  }

  int m_fires;
  HMODULE m_module = nullptr;
  bool m_registeredHere = false;
  std::wstring m_page;
  IEventBroadcaster* m_hub = nullptr;
  IBroadcast* m_broadcast = nullptr;
  // Made with the object, before Setup runs, so the destructor can free both strings however far
  // Setup came.
  BSTR m_event = SysAllocString(L"Bench");
  // 34 characters of text and 6 dots make the 40 that wmain prints in its heading; change the two
  // together.
  BSTR m_data = SysAllocString(L"a payload of some forty characters......");
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Checked first, so the started process never sets up a run, or a further peer, of its own.
  if (argc == 5 && std::wcscmp(argv[1], L"peer") == 0) return Peer(argv[2], argv[3], argv[4]);
  const bool smoke = argc > 1 && std::wcscmp(argv[1], L"smoke") == 0;
  if (FAILED(CoInitialize(nullptr))) return 1;
  int status = 0;
  {
    // The inner block ends run before CoUninitialize below, as its destructor still calls the hub.
    Run run(smoke);
    if (!run.Setup()) {
      status = 1;
    } else {
      std::printf(
          "Delivery across apartments and processes, %u-bit%s (%d fires each, one "
          "listener, a %d-character payload)\n",
          static_cast<unsigned>(sizeof(void*) * 8), smoke ? ", smoke run" : "", run.Fires(), 40);
      const double own = run.InOwnApartment();
      // A braced list is evaluated from left to right, so the measurements run one after another
      // in the order printed.
      const struct {
        const char* road;
        double ms;
      } roads[] = {{"the hub's own apartment", own},
                   {"another STA", run.InAnotherApartment(COINIT_APARTMENTTHREADED)},
                   {"the MTA", run.InAnotherApartment(COINIT_MULTITHREADED)},
                   {"another process", run.InAnotherProcess()}};
      for (const auto& road : roads) {
        // A negative time marks a failed road. The others are still printed, but the exit code
        // becomes 1.
        if (road.ms < 0) {
          std::printf("  %-24s  failed: deliveries went missing\n", road.road);
          status = 1;
          continue;
        }
        // The times are in milliseconds: 0.05 prints as 50.00 us, and against 0.001 for the own
        // apartment as 50 x. If that one failed, the ratio prints as 0.
        std::printf("  %-24s  %9.2f us a delivery  (%6.0f x the own apartment's)\n", road.road,
                    1000 * road.ms, own > 0 ? road.ms / own : 0.0);
      }
    }
  }
  CoUninitialize();
  return status;
}

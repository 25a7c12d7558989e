// The roads across apartments and processes. The module's objects live in
// the main single-threaded apartment (the test's thread, which pumps while
// it waits); listeners and widgets in other apartments and in other
// processes reach them through proxies made by the type-library
// marshaller, which needs the module registered. Each listener records
// every call, with whole payloads and the thread it came on, and counts its
// references; DllCanUnloadNow() == S_OK after each test is the leak
// detector, except where the runtime itself keeps a reference (named in
// the test).
#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wrl/client.h>

#include "CtrEvtBrdcstr.h"
#include "CtrEvtPage.h"
#include "apartments/Apartment.h"
#include "apartments/ThreadedListener.h"
#include "support/Variants.h"
#include "support/ChildProcess.h"
#include "support/ModuleRegistration.h"
#include "support/RecordingListener.h"
#include "support/TestModule.h"

using Microsoft::WRL::ComPtr;
using testsupport::Apartment;
using testsupport::Module;
using testsupport::PumpUntil;
using testsupport::ThreadedListener;
using Call = ThreadedListener::Call;

namespace {

// An owned BSTR for arguments; full length, embedded NULs kept.
class Text {
 public:
  explicit Text(const std::wstring& text)
      : m_text(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
  ~Text() { SysFreeString(m_text); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  operator BSTR() const { return m_text; }

 private:
  BSTR m_text;
};

const std::vector<std::wstring>& Payloads() {
  static const std::vector<std::wstring> payloads = {L"first", L"", std::wstring(L"a\0b", 3),
                                                     L"Gr\u00fc\u00dfe \u4e2d\u6587 \u2603",
                                                     std::wstring(1 << 20, L'x')};  // 2 MiB
  return payloads;
}

// What a listener must have heard of a page: availability on registration,
// the events in firing order, the warning, availability 0.
std::vector<std::string> Expected(int available, const std::vector<std::wstring>& events) {
  std::vector<std::string> calls = {"put_BroadcasterAvailable(" + std::to_string(available) + ")"};
  for (const std::wstring& data : events) {
    calls.push_back("EventFired(" + std::to_string(data.size()) + ":" +
                    std::to_string(std::hash<std::wstring>()(data)) + ")");
  }
  calls.push_back("AboutToTerminate");
  calls.push_back("put_BroadcasterAvailable(0)");
  return calls;
}

std::vector<std::string> Heard(const std::vector<Call>& calls, const std::wstring& event) {
  std::vector<std::string> heard;
  for (const Call& call : calls) {
    if (call.what == "EventFired") {
      heard.push_back(call.name == event
                          ? "EventFired(" + std::to_string(call.data.size()) + ":" +
                                std::to_string(std::hash<std::wstring>()(call.data)) + ")"
                          : "EventFired(another event)");
    } else if (call.what == "put_BroadcasterAvailable") {
      heard.push_back("put_BroadcasterAvailable(" + std::to_string(call.available) + ")");
    } else {
      heard.push_back(call.what);
    }
  }
  return heard;
}

bool AllOnThread(const std::vector<Call>& calls, DWORD thread) {
  for (const Call& call : calls) {
    if (call.thread != thread) return false;
  }
  return true;
}

class Apartments : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registration.Registered()) << "the proxies need the type library registered";
    ASSERT_EQ(Module().CreateInstance(CLSID_EventBroadcaster, nullptr, IID_PPV_ARGS(&hub)), S_OK);
  }
  void TearDown() override {
    hub.Reset();
    if (checkUnload) {
      EXPECT_EQ(Module().CanUnloadNow(), S_OK) << "the module still holds something";
    }
  }

  testsupport::ModuleRegistration registration;
  ComPtr<IEventBroadcaster> hub;
  bool checkUnload = true;
};

// ---- Another single-threaded apartment ----

enum class Marshalling { Stream, GlobalInterfaceTable };

// One listener in another STA, marshalled to the hub's apartment one way.
void ListenerInAnotherSta(IEventBroadcaster* hub, Marshalling marshalling) {
  Text event(L"Save"), widget(L"widget-1");
  ComPtr<IBroadcast> broadcast;
  ASSERT_EQ(hub->RegisterBroadcaster(widget, event, &broadcast), S_OK);

  Apartment sta(COINIT_APARTMENTTHREADED);
  ASSERT_EQ(sta.Initialized(), S_OK);
  ThreadedListener listener;
  IStream* stream = nullptr;
  DWORD cookie = 0;
  ComPtr<IGlobalInterfaceTable> table;
  HRESULT marshalled = E_UNEXPECTED;
  ASSERT_TRUE(sta.Run([&] {
    if (marshalling == Marshalling::Stream) {
      marshalled = CoMarshalInterThreadInterfaceInStream(IID_IListener, &listener, &stream);
    } else {
      marshalled = CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_PPV_ARGS(&table));
      if (SUCCEEDED(marshalled)) {
        marshalled = table->RegisterInterfaceInGlobal(&listener, IID_IListener, &cookie);
      }
    }
  }));
  ASSERT_EQ(marshalled, S_OK);
  ComPtr<IListener> proxy;
  if (marshalling == Marshalling::Stream) {
    ASSERT_EQ(CoGetInterfaceAndReleaseStream(stream, IID_PPV_ARGS(&proxy)), S_OK);
  } else {
    ComPtr<IGlobalInterfaceTable> here;
    ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                               IID_PPV_ARGS(&here)),
              S_OK);
    ASSERT_EQ(here->GetInterfaceFromGlobal(cookie, IID_PPV_ARGS(&proxy)), S_OK);
  }
  EXPECT_NE(static_cast<IListener*>(&listener), proxy.Get()) << "a proxy, not the object";

  ASSERT_EQ(hub->RegisterListener(event, proxy.Get()), S_OK);
  for (const std::wstring& payload : Payloads()) {
    Text data(payload);
    EXPECT_EQ(broadcast->FireEvent(data), S_OK);
  }
  EXPECT_EQ(hub->AboutToTerminate(), S_OK);
  proxy.Reset();
  ASSERT_TRUE(sta.Run([&] {
    if (table) table->RevokeInterfaceFromGlobal(cookie);
    table.Reset();
  }));
  sta.Stop();

  const std::vector<Call> calls = listener.Calls();
  EXPECT_EQ(Heard(calls, L"Save"), Expected(1, Payloads()));
  EXPECT_TRUE(AllOnThread(calls, sta.ThreadId())) << "every call in the listener's apartment";
  EXPECT_EQ(listener.RefCount(), 1) << "the hub and the proxies gave back their references";
}

TEST_F(Apartments, AListenerInAnotherStaHearsEveryPayloadWholeAndThePagesEndOnItsThread) {
  for (Marshalling marshalling : {Marshalling::Stream, Marshalling::GlobalInterfaceTable}) {
    SCOPED_TRACE(marshalling == Marshalling::Stream ? "through a stream"
                                                    : "through the global interface table");
    ComPtr<IEventBroadcaster> page;
    ASSERT_EQ(Module().CreateInstance(CLSID_EventBroadcaster, nullptr, IID_PPV_ARGS(&page)), S_OK);
    ListenerInAnotherSta(page.Get(), marshalling);
  }
}

// Several apartments, several listeners in each, many events: each listener
// hears each event once, in firing order.
TEST_F(Apartments, SeveralStasEachWithSeveralListenersHearEveryEventInOrder) {
  constexpr int kApartments = 4, kListenersEach = 8, kFires = 50;
  Text event(L"Tick"), widget(L"ticker");
  ComPtr<IBroadcast> broadcast;
  ASSERT_EQ(hub->RegisterBroadcaster(widget, event, &broadcast), S_OK);
  std::vector<std::unique_ptr<Apartment>> apartments;
  std::vector<std::unique_ptr<ThreadedListener>> listeners;
  std::vector<ComPtr<IListener>> proxies;
  for (int a = 0; a < kApartments; ++a) {
    apartments.push_back(std::make_unique<Apartment>(COINIT_APARTMENTTHREADED));
    for (int l = 0; l < kListenersEach; ++l) {
      listeners.push_back(std::make_unique<ThreadedListener>());
      IStream* stream = nullptr;
      HRESULT hr = E_UNEXPECTED;
      ThreadedListener* listener = listeners.back().get();
      ASSERT_TRUE(apartments.back()->Run(
          [&] { hr = CoMarshalInterThreadInterfaceInStream(IID_IListener, listener, &stream); }));
      ASSERT_EQ(hr, S_OK);
      proxies.emplace_back();
      ASSERT_EQ(CoGetInterfaceAndReleaseStream(stream, IID_PPV_ARGS(&proxies.back())), S_OK);
      ASSERT_EQ(hub->RegisterListener(event, proxies.back().Get()), S_OK);
    }
  }
  std::vector<std::wstring> fired;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFires; ++i) {
    fired.push_back(L"tick-" + std::to_wstring(i));
    Text data(fired.back());
    EXPECT_EQ(broadcast->FireEvent(data), S_OK);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d deliveries to %d other apartments: %.3f ms each\n",
              kFires * kApartments * kListenersEach, kApartments,
              1000.0 * seconds / (kFires * kApartments * kListenersEach));
  EXPECT_EQ(hub->AboutToTerminate(), S_OK);
  proxies.clear();
  for (auto& apartment : apartments) apartment->Stop();
  for (size_t i = 0; i < listeners.size(); ++i) {
    SCOPED_TRACE(i);
    const std::vector<Call> calls = listeners[i]->Calls();
    EXPECT_EQ(Heard(calls, L"Tick"), Expected(1, fired));
    EXPECT_TRUE(AllOnThread(calls, apartments[i / kListenersEach]->ThreadId()));
    EXPECT_EQ(listeners[i]->RefCount(), 1);
  }
}

// ---- The multithreaded apartment ----

// A widget in the MTA registers through a proxy of the hub and fires
// through a proxy of its broadcaster; the listener in the main apartment
// hears it on the main thread.
TEST_F(Apartments, WidgetInTheMtaFiresToAListenerInTheMainSta) {
  Text event(L"Load");
  ThreadedListener listener;
  ASSERT_EQ(hub->RegisterListener(event, &listener), S_OK);
  IStream* stream = nullptr;
  ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IEventBroadcaster, hub.Get(), &stream), S_OK);

  Apartment mta(COINIT_MULTITHREADED);
  ASSERT_EQ(mta.Initialized(), S_OK);
  HRESULT unmarshalled = E_UNEXPECTED, registered = E_UNEXPECTED;
  std::vector<HRESULT> fires;
  ASSERT_TRUE(mta.Run([&] {
    ComPtr<IEventBroadcaster> remoteHub;
    unmarshalled = CoGetInterfaceAndReleaseStream(stream, IID_PPV_ARGS(&remoteHub));
    if (FAILED(unmarshalled)) return;
    Text widget(L"mta-widget"), name(L"Load");
    ComPtr<IBroadcast> broadcast;
    registered = remoteHub->RegisterBroadcaster(widget, name, &broadcast);
    if (FAILED(registered)) return;
    for (const std::wstring& payload : Payloads()) {
      Text data(payload);
      fires.push_back(broadcast->FireEvent(data));
    }
  }));
  ASSERT_EQ(unmarshalled, S_OK);
  ASSERT_EQ(registered, S_OK);
  EXPECT_EQ(fires, std::vector<HRESULT>(Payloads().size(), S_OK));
  mta.Stop();
  EXPECT_EQ(hub->AboutToTerminate(), S_OK);

  const std::vector<Call> calls = listener.Calls();
  EXPECT_EQ(Heard(calls, L"Load"), Expected(0, Payloads()))
      << "registered before the widget, so availability 0 first";
  EXPECT_TRUE(AllOnThread(calls, GetCurrentThreadId())) << "the hub calls on its own thread";
  EXPECT_EQ(listener.RefCount(), 1);
}

// ---- Other processes ----

struct Peer {
  PROCESS_INFORMATION process = {};
  bool started = false;
};

Peer StartPeer(const std::wstring& arguments) {
  Peer peer;
  const std::wstring program = testsupport::ProgramDirectory() + L"apartment_peer.exe";
  const std::wstring commandLine = L"\"" + program + L"\" " + arguments;
  peer.started = testsupport::StartChild(program, commandLine, &peer.process);
  return peer;
}

DWORD EndOf(Peer& peer) {
  DWORD code = STILL_ACTIVE;
  if (!peer.started) return code;
  EXPECT_TRUE(PumpUntil(peer.process.hProcess)) << "the peer process did not end";
  GetExitCodeProcess(peer.process.hProcess, &code);
  CloseHandle(peer.process.hThread);
  CloseHandle(peer.process.hProcess);
  peer.started = false;
  return code;
}

// A named event the peer sets when it is ready.
class Ready {
 public:
  explicit Ready(const std::wstring& page)
      : m_event(CreateEventW(nullptr, TRUE, FALSE, (page + L"-ready").c_str())) {}
  ~Ready() { CloseHandle(m_event); }
  Ready(const Ready&) = delete;
  Ready& operator=(const Ready&) = delete;
  // Pumps meanwhile: the peer's registration is a call into this apartment.
  bool Wait(Peer& peer) {
    HANDLE handles[] = {m_event, peer.process.hProcess};
    DWORD index = 0;
    return CoWaitForMultipleHandles(COWAIT_DEFAULT, 60000, 2, handles, &index) == S_OK &&
           index == 0;
  }

 private:
  HANDLE m_event;
};

std::wstring PageName(const char* what) {
  return L"apartments-" + std::wstring(what, what + strlen(what)) + L"-" +
         std::to_wstring(GetCurrentProcessId());
}

std::vector<std::string> ReadPeerReport(const std::wstring& path) {
  std::vector<std::string> lines;
  if (FILE* file = _wfopen(path.c_str(), L"r")) {
    static char buffer[8 << 20];
    while (fgets(buffer, sizeof buffer, file)) {
      std::string line(buffer);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      lines.push_back(line);
    }
    fclose(file);
  }
  DeleteFileW(path.c_str());
  return lines;
}

// A line of the peer's report as the listener of the peer wrote it.
std::string ReportLine(const std::string& what, const std::wstring& name, const std::wstring& data,
                       int available) {
  char hex[8];
  std::string line =
      what + "|" + std::string(name.begin(), name.end()) + "|" + std::to_string(data.size()) + "|";
  for (wchar_t c : data) {
    std::snprintf(hex, sizeof hex, "%04x", static_cast<unsigned>(c));
    line += hex;
  }
  return line + "|" + std::to_string(available);
}

// A page of this process, used from another process: there a listener,
// here the widget that fires.
TEST_F(Apartments, AListenerInAnotherProcessHearsThisPage) {
  const std::wstring page = PageName("listener");
  Text pageId(page), event(L"Save"), widget(L"widget-1");
  ASSERT_EQ(hub->Initialize(pageId), S_OK);
  ComPtr<IBroadcast> broadcast;
  ASSERT_EQ(hub->RegisterBroadcaster(widget, event, &broadcast), S_OK);
  Ready ready(page);
  wchar_t folder[MAX_PATH] = {}, report[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, folder);
  GetTempFileNameW(folder, L"apt", 0, report);
  Peer peer = StartPeer(L"listen " + page + L" Save \"" + report + L"\"");
  ASSERT_TRUE(peer.started);
  ASSERT_TRUE(ready.Wait(peer)) << "the peer did not register its listener";

  std::vector<std::wstring> payloads = Payloads();
  payloads.pop_back();  // the report holds every code unit as text
  payloads.push_back(std::wstring(20000, L'y'));
  for (const std::wstring& payload : payloads) {
    Text data(payload);
    EXPECT_EQ(broadcast->FireEvent(data), S_OK);
  }
  EXPECT_EQ(hub->AboutToTerminate(), S_OK);
  EXPECT_EQ(EndOf(peer), 0u);

  std::vector<std::string> expected = {ReportLine("put_BroadcasterAvailable", L"", L"", 1)};
  for (const std::wstring& payload : payloads) {
    expected.push_back(ReportLine("EventFired", L"Save", payload, -1));
  }
  expected.push_back(ReportLine("AboutToTerminate", L"", L"", -1));
  expected.push_back(ReportLine("put_BroadcasterAvailable", L"", L"", 0));
  expected.push_back("end");
  EXPECT_EQ(ReadPeerReport(report), expected);
}

// The other way: the widget in another process registers on this page and
// fires; the listener here hears it.
TEST_F(Apartments, AWidgetInAnotherProcessFiresToThisPage) {
  const std::wstring page = PageName("widget");
  Text pageId(page), event(L"Print");
  ASSERT_EQ(hub->Initialize(pageId), S_OK);
  ThreadedListener listener;
  ASSERT_EQ(hub->RegisterListener(event, &listener), S_OK);
  Peer peer = StartPeer(L"fire " + page + L" Print 20");
  ASSERT_TRUE(peer.started);
  EXPECT_EQ(EndOf(peer), 0u);
  EXPECT_EQ(hub->AboutToTerminate(), S_OK);

  std::vector<std::wstring> fired;
  for (int i = 0; i < 20; ++i) fired.push_back(L"peer-" + std::to_wstring(i));
  const std::vector<Call> calls = listener.Calls();
  // The peer's broadcaster is released when it ends, which the hub keeps:
  // the event stays owned until the page ends.
  EXPECT_EQ(Heard(calls, L"Print"), Expected(0, fired));
  EXPECT_TRUE(AllOnThread(calls, GetCurrentThreadId()));
  EXPECT_EQ(listener.RefCount(), 1);
}

// A listener's process is killed: its proxy in the hub is dead. The next
// fire returns and reaches every other listener; so does the one after.
TEST_F(Apartments, AKilledListenerProcessLeavesTheOthersServed) {
  const std::wstring page = PageName("killed");
  Text pageId(page), event(L"Save"), widget(L"widget-1");
  ASSERT_EQ(hub->Initialize(pageId), S_OK);
  ComPtr<IBroadcast> broadcast;
  ASSERT_EQ(hub->RegisterBroadcaster(widget, event, &broadcast), S_OK);
  // Delivery goes in key (pointer) order: listeners on the stack, on the
  // heap and in memory at both ends of the address space (the top is the
  // lowest key in a 32-bit process, where keys are signed; below 2 GB the
  // highest) sit on both sides of the dead proxy's key, whatever it is.
  ThreadedListener onStack;
  auto onHeap = std::make_unique<ThreadedListener>();
  std::vector<void*> blocks;
  auto block = [&](void* at, DWORD flags) {
    void* memory = VirtualAlloc(at, sizeof(ThreadedListener), MEM_COMMIT | MEM_RESERVE | flags,
                                PAGE_READWRITE);
    if (memory) blocks.push_back(memory);
    return memory;
  };
  block(nullptr, MEM_TOP_DOWN);
  block(nullptr, 0);
  for (uintptr_t at = 0x7FF00000; at > 0x70000000 && !block(reinterpret_cast<void*>(at), 0);
       at -= 0x100000) {
  }
  ASSERT_EQ(blocks.size(), 3u);
  std::vector<ThreadedListener*> placed;
  for (void* memory : blocks) {
    placed.push_back(new (memory) ThreadedListener);
    ASSERT_EQ(hub->RegisterListener(event, placed.back()), S_OK);
  }
  ASSERT_EQ(hub->RegisterListener(event, &onStack), S_OK);
  Ready ready(page);
  Peer peer = StartPeer(L"hold " + page + L" Save");
  ASSERT_TRUE(peer.started);
  ASSERT_TRUE(ready.Wait(peer));
  ASSERT_EQ(hub->RegisterListener(event, onHeap.get()), S_OK);
  {
    Text data(L"while alive");
    EXPECT_EQ(broadcast->FireEvent(data), S_OK);
  }
  ASSERT_TRUE(TerminateProcess(peer.process.hProcess, 9));
  EXPECT_EQ(EndOf(peer), 9u);

  std::vector<std::wstring> fired = {L"while alive"};
  for (const wchar_t* payload : {L"after the kill", L"and again"}) {
    fired.push_back(payload);
    Text data(payload);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(broadcast->FireEvent(data), S_OK) << "a dead listener's failure is ignored";
    std::printf("FireEvent past a killed listener's process: %.1f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
  }
  EXPECT_EQ(hub->AboutToTerminate(), S_OK);
  // The killed process held a proxy of the hub. Wine's runtime does not give
  // a killed client's references back within minutes (Windows pings them
  // out after some minutes), so the hub would stay alive and the module
  // locked; the host drops them as a server may, with CoDisconnectObject.
  EXPECT_EQ(CoDisconnectObject(hub.Get(), 0), S_OK);
  placed.push_back(&onStack);
  placed.push_back(onHeap.get());
  for (ThreadedListener* listener : placed) {
    EXPECT_EQ(Heard(listener->Calls(), L"Save"), Expected(1, fired)) << listener;
    EXPECT_EQ(listener->RefCount(), 1);
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    placed[i]->~ThreadedListener();
    VirtualFree(blocks[i], 0, MEM_RELEASE);
  }
}

// ---- A page hub's subscribers and watchers in a process that is killed ----

// A page hub of the page module, registered with the main module so that
// its interfaces cross processes; the other process hands this one its
// object through a file (standard marshalling), and is killed.
class KilledPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registration.Registered());
    ASSERT_EQ(page.RegisterServer(), S_OK);
    ASSERT_EQ(page.CreateInstance(CLSID_PageHub, nullptr, IID_PPV_ARGS(&hub)), S_OK);
    wchar_t folder[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, folder);
    wchar_t file[MAX_PATH] = {};
    GetTempFileNameW(folder, L"mar", 0, file);
    marshalled = file;
  }
  void TearDown() override {
    hub.Reset();
    DeleteFileW(marshalled.c_str());
    EXPECT_EQ(page.UnregisterServer(), S_OK);
    EXPECT_EQ(page.CanUnloadNow(), S_OK) << "the page module still holds something";
  }

  // The peer's object of the mode's kind, as a proxy here.
  template <class Interface>
  ComPtr<Interface> FromKilledPeer(const wchar_t* mode, Peer& peer) {
    Ready ready(name);
    peer = StartPeer(std::wstring(mode) + L" " + name + L" \"" + marshalled + L"\"");
    ComPtr<Interface> proxy;
    if (!peer.started || !ready.Wait(peer)) return proxy;
    std::vector<char> bytes;
    if (FILE* file = _wfopen(marshalled.c_str(), L"rb")) {
      char buffer[4096];
      for (size_t n; (n = fread(buffer, 1, sizeof buffer, file)) > 0;)
        bytes.insert(bytes.end(), buffer, buffer + n);
      fclose(file);
    }
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    if (!memory || bytes.empty()) return proxy;
    std::memcpy(GlobalLock(memory), bytes.data(), bytes.size());
    GlobalUnlock(memory);
    ComPtr<IStream> stream;
    if (SUCCEEDED(CreateStreamOnHGlobal(memory, TRUE, &stream)))
      CoUnmarshalInterface(stream.Get(), __uuidof(Interface), &proxy);
    return proxy;
  }

  long Subscriptions(BSTR event) {
    ComPtr<IEventInfo> info;
    long count = -1;
    if (SUCCEEDED(hub->Describe(event, &info))) info->get_SubscriptionCount(&count);
    return count;
  }

  static std::string Reason(ISubscription* subscription) {
    BSTR reason = nullptr;
    subscription->get_EndReason(&reason);
    std::string text = reason ? std::string(reason, reason + SysStringLen(reason)) : "?";
    SysFreeString(reason);
    return text;
  }

  testsupport::ModuleRegistration registration;
  testsupport::LoadedModule page{testsupport::ProgramDirectory() + L"CtrEvtPage.dll"};
  ComPtr<IPageHub> hub;
  std::wstring marshalled;
  const std::wstring name = PageName("marshalled");  // of the peer's named events
};

// A subscriber's process is killed: the next fire returns S_OK, ends its
// subscription "gone" and calls it no more; the page's count drops. A
// handler here that fails for another reason keeps its subscription.
TEST_F(KilledPeers, AKilledSubscribersSubscriptionEndsGoneAndAFailingOneStays) {
  Text event(L"Save"), widget(L"widget-1");
  ComPtr<IBroadcast> broadcast;
  ASSERT_EQ(hub->RegisterBroadcaster(widget, event, &broadcast), S_OK);
  Peer peer;
  ComPtr<IListener> remote = FromKilledPeer<IListener>(L"marshal-listener", peer);
  ASSERT_TRUE(remote) << "the peer's listener did not arrive";
  testsupport::Journal journal;
  testsupport::RecordingListener failing("F", &journal);
  failing.eventFiredResult = E_FAIL;
  ComPtr<ISubscription> killed, stays;
  ASSERT_EQ(hub->Subscribe(event, testsupport::LentUnknown(remote.Get()), 0, &killed), S_OK);
  ASSERT_EQ(
      hub->Subscribe(event, testsupport::LentUnknown(static_cast<IListener*>(&failing)), 0, &stays),
      S_OK);
  {
    Text data(L"while alive");
    EXPECT_EQ(broadcast->FireEvent(data), S_OK);
  }
  EXPECT_EQ(Subscriptions(event), 2);
  ASSERT_TRUE(TerminateProcess(peer.process.hProcess, 9));
  EXPECT_EQ(EndOf(peer), 9u);
  // What the dead proxy answers: 0x800706BA (RPC_S_SERVER_UNAVAILABLE)
  // under Wine 8, one of the codes Windows gives for a dead server too.
  {
    Text data(L"probe");
    std::printf("a killed process's listener proxy answers 0x%08lX\n",
                static_cast<unsigned long>(remote->EventFired(event, data)));
  }
  for (const wchar_t* payload : {L"after the kill", L"and again"}) {
    Text data(payload);
    EXPECT_EQ(broadcast->FireEvent(data), S_OK) << "a dead handler's failure is the page's own";
  }
  EXPECT_EQ(Reason(killed.Get()), "gone");
  VARIANT_BOOL active = VARIANT_TRUE;
  EXPECT_EQ(killed->get_Active(&active), S_OK);
  EXPECT_EQ(active, VARIANT_FALSE);
  long delivered = -1, failed = -1;
  killed->get_Delivered(&delivered);
  killed->get_Failed(&failed);
  EXPECT_EQ(delivered, 2) << "called once alive, once to find it gone, then no more";
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(Subscriptions(event), 1);
  EXPECT_EQ(Reason(stays.Get()), "");
  stays->get_Failed(&failed);
  EXPECT_EQ(failed, 3);
  EXPECT_EQ(journal.calls, (std::vector<std::string>{"F.EventFired(Save,while alive)",
                                                     "F.EventFired(Save,after the kill)",
                                                     "F.EventFired(Save,and again)"}));
  EXPECT_EQ(hub->AboutToTerminate(), S_OK);
  remote.Reset();
  killed.Reset();
  stays.Reset();
  broadcast.Reset();
  EXPECT_EQ(failing.RefCount(), 1);
}

// A watcher's process is killed: the page never waits for it (its records
// go through a queue its own thread delivers), and the watch stops once the
// thread's call fails. Measured under Wine 8 with the 32-bit module: every
// FireEvent after the kill took under 1 ms (0.1 to 0.2 ms; the figure is
// printed), and the watch read as stopped after one or two of them; the
// failed call itself (0x800706BA, as through the test's own proxy) is made
// by the watch's thread.
TEST_F(KilledPeers, AKilledWatchersWatchStopsAndThePageNeverWaits) {
  Text event(L"Save"), widget(L"widget-1");
  ComPtr<IBroadcast> broadcast;
  ASSERT_EQ(hub->RegisterBroadcaster(widget, event, &broadcast), S_OK);
  Peer peer;
  ComPtr<IPageWatcher> remote = FromKilledPeer<IPageWatcher>(L"marshal-watcher", peer);
  ASSERT_TRUE(remote) << "the peer's watcher did not arrive";
  ComPtr<IPageWatch> watch;
  ASSERT_EQ(hub->Watch(testsupport::LentUnknown(remote.Get()), &watch), S_OK);
  HANDLE heard = CreateEventW(nullptr, TRUE, FALSE, (name + L"-heard").c_str());
  for (int i = 0; i < 3; ++i) {
    Text data(L"while alive");
    ASSERT_EQ(broadcast->FireEvent(data), S_OK);
  }
  // Killed once its watcher took records: the watch's thread calls it.
  HANDLE handles[] = {heard, peer.process.hProcess};
  DWORD index = 0;
  EXPECT_EQ(CoWaitForMultipleHandles(COWAIT_DEFAULT, 60000, 2, handles, &index), S_OK);
  EXPECT_EQ(index, 0u) << "the peer's watcher heard nothing";
  CloseHandle(heard);
  ASSERT_TRUE(TerminateProcess(peer.process.hProcess, 9));
  EXPECT_EQ(EndOf(peer), 9u);
  VARIANT_BOOL active = VARIANT_TRUE;
  double slowest = 0;
  int fires = 0;
  for (; fires < 500 && active; ++fires) {
    Text data(L"after the kill");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(broadcast->FireEvent(data), S_OK);
    slowest = std::max(
        slowest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    EXPECT_EQ(watch->get_Active(&active), S_OK);
    if (active) Sleep(10);
  }
  {
    Text name(L"Save"), owner(L"widget-1"), data(L"probe");
    std::printf("a killed process's watcher proxy answers 0x%08lX here\n",
                static_cast<unsigned long>(remote->OnFire(name, owner, data, 0)));
  }
  remote.Reset();
  std::printf("watch stopped after %d fires past the killed watcher; slowest fire %.2f ms\n", fires,
              slowest);
  EXPECT_EQ(active, VARIANT_FALSE) << "the watch of a killed process never stopped";
  EXPECT_EQ(hub->AboutToTerminate(), S_OK);
  watch.Reset();
  broadcast.Reset();
}

// ---- Objects created from the MTA (last: the runtime keeps a class object) ----

// CoCreateInstance from the MTA: the classes name no threading model, so
// the runtime makes the objects in the main apartment and hands the MTA
// proxies. A listener in the MTA hears a page it made there; releasing the
// last proxy of the hub ends the page.
TEST_F(Apartments, ObjectsCreatedFromTheMtaLiveInTheMainStaAndWork) {
  Apartment mta(COINIT_MULTITHREADED);
  ASSERT_EQ(mta.Initialized(), S_OK);
  ThreadedListener listener;
  HRESULT created[3] = {E_UNEXPECTED, E_UNEXPECTED, E_UNEXPECTED};
  HRESULT registered = E_UNEXPECTED, fired = E_UNEXPECTED, inert = E_UNEXPECTED;
  ASSERT_TRUE(mta.Run([&] {
    ComPtr<IEventBroadcaster> mtaHub;
    ComPtr<IBroadcaster> broadcaster;
    ComPtr<IListener> inertListener;
    created[0] = CoCreateInstance(CLSID_EventBroadcaster, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_PPV_ARGS(&mtaHub));
    created[1] = CoCreateInstance(CLSID_Broadcaster, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_PPV_ARGS(&broadcaster));
    created[2] = CoCreateInstance(CLSID_Listener, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_PPV_ARGS(&inertListener));
    if (FAILED(created[0]) || FAILED(created[1]) || FAILED(created[2])) return;
    Text event(L"Save"), widget(L"mta-widget"), data(L"from the MTA");
    registered = mtaHub->RegisterListener(event, &listener);
    ComPtr<IBroadcast> broadcast;
    if (SUCCEEDED(registered)) registered = mtaHub->RegisterBroadcaster(widget, event, &broadcast);
    if (SUCCEEDED(registered)) fired = broadcast->FireEvent(data);
    inert = inertListener->EventFired(event, data);
    // The hub ends with its last proxy.
  }));
  EXPECT_EQ(created[0], S_OK);
  EXPECT_EQ(created[1], S_OK);
  EXPECT_EQ(created[2], S_OK);
  EXPECT_EQ(registered, S_OK);
  EXPECT_EQ(fired, S_OK);
  EXPECT_EQ(inert, S_OK);
  mta.Stop();
  const std::vector<Call> calls = listener.Calls();
  EXPECT_EQ(Heard(calls, L"Save"), Expected(0, {L"from the MTA"}));
  EXPECT_EQ(listener.RefCount(), 1) << "the hub, made in the main apartment, is gone";
  for (const Call& call : calls) {
    EXPECT_NE(call.thread, GetCurrentThreadId()) << "an MTA object is called on MTA threads";
  }
  // A class object made for another apartment stays held by the runtime for
  // the rest of the process (Wine's apartment host releases it only when
  // marshalling fails), so DllCanUnloadNow stays S_FALSE here.
  checkUnload = false;
}

}  // namespace

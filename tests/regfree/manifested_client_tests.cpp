// A host that uses the module without registration: its application manifest
// depends on the module's side-by-side assembly and the page extension's,
// and the prefix it runs in has no registry entry of either at all.
#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wrl/client.h>

#include "CtrEvtBrdcstr.h"
#include "CtrEvtPage.h"
#include "support/HubProgId.h"
#include "support/PageWatcherBase.h"
#include "support/RecordingListener.h"
#include "support/TestModule.h"
#include "support/Text.h"
#include "support/Variants.h"

using Microsoft::WRL::ComPtr;
using testsupport::Journal;
using testsupport::kHubIndependentProgId;
using testsupport::kHubProgId;
using testsupport::Lent;
using testsupport::RecordingListener;
using testsupport::Text;

namespace {

// Calls COM's ordinary entry points (activation, ProgID lookup, type library loading, monikers,
// marshalling) in a process that takes the module's classes from its activation context. Tests
// make a hub under a page name, reach it again by parsing a display name, and compare the
// listeners' journal with the calls expected. Two tests pass a hub to a second apartment on a
// worker thread, which leaves its findings in a struct that the main thread reads after an event
// or the thread's end. COM pointers have to be released before the closing unload checks and
// reference counts can hold.
bool KeyExists(const wchar_t* path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Asks the DLL through its own export. GetModuleHandleW neither loads the DLL nor adds a
// reference, so the question does not disturb the answer. A DLL that is not loaded gives
// E_UNEXPECTED, so a test that expects S_OK also proves that the DLL is in the process.
HRESULT ModuleCanUnloadNow(const wchar_t* name = L"CtrEvtBrdcstr.dll") {
  HMODULE module = GetModuleHandleW(name);
  if (!module) return E_UNEXPECTED;
  using CanUnloadNow = HRESULT(STDAPICALLTYPE*)();
  // The detour over void* keeps compilers from warning about a cast between unlike function
  // pointer types.
  auto canUnload = reinterpret_cast<CanUnloadNow>(
      reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
  return canUnload ? canUnload() : E_UNEXPECTED;
}

// COM promises one stable pointer per object only for IUnknown, so two interface pointers are
// compared through this. Null gives null, and two nulls compare equal; callers therefore assert
// that the bind or lookup succeeded before they compare.
ComPtr<IUnknown> Identity(IUnknown* object) {
  ComPtr<IUnknown> identity;
  if (object) object->QueryInterface(IID_PPV_ARGS(&identity));
  return identity;
}

// The widget's road to a page: the module's own display name, parsed by a
// hub of the contract's class into a moniker, in a new bind context.
void ParseWithAHub(const std::wstring& displayName, ComPtr<IBindCtx>& context,
                   ComPtr<IMoniker>& moniker, ULONG& eaten) {
  // A googletest ASSERT can return only from a void function, so the results leave through the
  // reference parameters and callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well. The
  // parsing hub gets no page name and is released on return; the context and the moniker must do
  // without it.
  ComPtr<IParseDisplayName> parser;
  ASSERT_HRESULT_SUCCEEDED(CoCreateInstance(CLSID_EventBroadcaster, nullptr, CLSCTX_INPROC_SERVER,
                                            IID_PPV_ARGS(&parser)));
  ASSERT_HRESULT_SUCCEEDED(CreateBindCtx(0, &context));
  // The interface takes a non-const string, hence the cast.
  ASSERT_HRESULT_SUCCEEDED(parser->ParseDisplayName(
      context.Get(), const_cast<LPOLESTR>(displayName.c_str()), &eaten, &moniker));
}

// The interface is part of the row so that activation is checked for the class's own interface and
// not merely for IUnknown.
struct ClassCase {
  const wchar_t* progId;
  const CLSID* clsid;
  const IID* iid;
};
// Five classes, two rows for each: first the versioned ProgID, then the one without a version. A
// new class needs both rows here, and its key in the registry test below.
const ClassCase kClasses[] = {
    {kHubProgId, &CLSID_EventBroadcaster, &IID_IEventBroadcaster},
    {kHubIndependentProgId, &CLSID_EventBroadcaster, &IID_IEventBroadcaster},
    {L"ZVCtrEvtBrdcstr18.Broadcaster.1", &CLSID_Broadcaster, &IID_IBroadcaster},
    {L"ZVCtrEvtBrdcstr18.Broadcaster", &CLSID_Broadcaster, &IID_IBroadcaster},
    {L"ZVCtrEvtBrdcstr18.Listener.1", &CLSID_Listener, &IID_IListener},
    {L"ZVCtrEvtBrdcstr18.Listener", &CLSID_Listener, &IID_IListener},
    {L"ZVCtrEvtBrdcstr18.PageHub.1", &CLSID_PageHub, &IID_IPageHub},
    {L"ZVCtrEvtBrdcstr18.PageHub", &CLSID_PageHub, &IID_IPageHub},
    {L"ZVCtrEvtBrdcstr18.Pages.1", &CLSID_Pages, &IID_IPages},
    {L"ZVCtrEvtBrdcstr18.Pages", &CLSID_Pages, &IID_IPages},
};

// Without this the other tests would prove nothing about registration-free use.
TEST(RegistrationFree, NothingOfTheModuleIsRegistered) {
  // KeyExists takes a path below the classes root, so the identifiers are spelled out as text:
  // five class keys, as many as kClasses has classes, and two type library keys.
  EXPECT_FALSE(KeyExists(L"CLSID\\{8F3A6D21-47C5-4E92-B0D8-93A1C5E7F264}"));
  EXPECT_FALSE(KeyExists(L"CLSID\\{2D7E4B90-C163-4A5F-9E28-71B6D0A3C58E}"));
  EXPECT_FALSE(KeyExists(L"CLSID\\{C4A19E73-0B5D-4F86-A7E2-5D38F9B16C07}"));
  EXPECT_FALSE(KeyExists(L"TypeLib\\{6E1B9C42-5A37-4D80-A1F6-2C9E7B304D15}"));
  EXPECT_FALSE(KeyExists(L"CLSID\\{2BBD1FDF-0C40-43A7-9886-ED26950E6C58}"));
  EXPECT_FALSE(KeyExists(L"CLSID\\{77D217D1-5576-41F9-AB9D-312A3FE99C41}"));
  EXPECT_FALSE(KeyExists(L"TypeLib\\{BB7F2700-BB75-4632-9630-CDC4BD8D88D9}"));
  for (const ClassCase& c : kClasses)
    EXPECT_FALSE(KeyExists(c.progId)) << testsupport::Narrow(c.progId);
}

TEST(RegistrationFree, EveryClassIsMadeByClassIdentifierAndByProgId) {
  for (const ClassCase& c : kClasses) {
    SCOPED_TRACE(testsupport::Narrow(c.progId));
    // Declared as IUnknown but filled with the interface named by the row. That works because a
    // COM interface pointer is also an IUnknown pointer, and it lets one loop serve all five
    // classes.
    ComPtr<IUnknown> byClsid;
    EXPECT_HRESULT_SUCCEEDED(
        CoCreateInstance(*c.clsid, nullptr, CLSCTX_INPROC_SERVER, *c.iid, &byClsid));
    EXPECT_TRUE(byClsid);

    // The runtime answers a ProgID of an activation context with a class
    // identifier of its own making, not the class's (Windows does the same);
    // creating that identifier reaches our class all the same.
    CLSID clsid = CLSID_NULL;
    // Fatal, unlike the checks on the created objects: without an identifier the second activation
    // would have nothing to create.
    ASSERT_HRESULT_SUCCEEDED(CLSIDFromProgID(c.progId, &clsid));
    ComPtr<IUnknown> byProgId;
    EXPECT_HRESULT_SUCCEEDED(
        CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, *c.iid, &byProgId));
    EXPECT_TRUE(byProgId);
  }
  // Activation alone does not tell which file served it; the two loaded module names do.
  EXPECT_NE(nullptr, GetModuleHandleW(L"CtrEvtBrdcstr.dll"));
  EXPECT_NE(nullptr, GetModuleHandleW(L"CtrEvtPage.dll"));
}

// The page moniker builds its display name from this ProgID.
TEST(RegistrationFree, ClassIdentifierGivesTheVersionedProgId) {
  LPOLESTR progId = nullptr;
  // The string comes from the COM task allocator and belongs to the caller, so it is freed below.
  ASSERT_HRESULT_SUCCEEDED(ProgIDFromCLSID(CLSID_EventBroadcaster, &progId));
  EXPECT_STREQ(kHubProgId, progId);
  CoTaskMemFree(progId);
}

TEST(RegistrationFree, TypeLibraryIsFoundThroughTheContext) {
  ComPtr<ITypeLib> library;
  // Version 1.0, neutral locale. The registry test found no TypeLib key for this to use, so
  // success has to come from the activation context.
  ASSERT_HRESULT_SUCCEEDED(LoadRegTypeLib(LIBID_ZVCtrEvtBrdcstrLib, 1, 0, 0, &library));
  ComPtr<ITypeInfo> info;
  // Looking up an interface by its identifier shows that the library found really holds the
  // module's types, not just that some file was opened.
  EXPECT_HRESULT_SUCCEEDED(library->GetTypeInfoOfGuid(IID_IEventBroadcaster, &info));
  ComPtr<ITypeLib> pageLibrary;
  ASSERT_HRESULT_SUCCEEDED(LoadRegTypeLib(LIBID_ZVCtrEvtPageLib, 1, 0, 0, &pageLibrary));
  ComPtr<ITypeInfo> pageInfo;
  EXPECT_HRESULT_SUCCEEDED(pageLibrary->GetTypeInfoOfGuid(IID_IPageHub, &pageInfo));
}

// A page hub and the page lookup through the page extension's manifest: the
// hub enters the running object table under the usual display name (the
// EventBroadcaster's), a widget's parser finds it there, and so does Pages.
TEST(RegistrationFree, PageHubIsFoundByTheUsualDisplayNameAndByPages) {
  {
    // The inner block ends the life of the COM pointers before the unload checks after it; one
    // still alive would keep its DLL from answering S_OK.
    ComPtr<IPageHub> hub;
    ASSERT_HRESULT_SUCCEEDED(
        CoCreateInstance(CLSID_PageHub, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&hub)));
    ASSERT_HRESULT_SUCCEEDED(hub->Initialize(Text(L"PageRFHub")));

    // Gives "@", the versioned ProgID, a backslash and the page name. The ProgID is the
    // EventBroadcaster's although the object behind the name is a PageHub.
    const std::wstring displayName = std::wstring(L"@") + kHubProgId + L"\\PageRFHub";
    ComPtr<IBindCtx> context;
    ComPtr<IMoniker> moniker;
    ULONG eaten = 0;
    ASSERT_NO_FATAL_FAILURE(ParseWithAHub(displayName, context, moniker, eaten));
    ComPtr<IEventBroadcaster> widgetsHub;
    ASSERT_HRESULT_SUCCEEDED(
        moniker->BindToObject(context.Get(), nullptr, IID_PPV_ARGS(&widgetsHub)));
    // Equal identities show that the bind returned the running page hub itself and did not create
    // a second object.
    EXPECT_EQ(Identity(hub.Get()), Identity(widgetsHub.Get()));

    ComPtr<IBroadcast> save;
    ASSERT_HRESULT_SUCCEEDED(widgetsHub->RegisterBroadcaster(Text(L"W1"), Text(L"Save"), &save));
    // The event is fired through the widget's pointer and counted through the pointer from Pages
    // below; this single call is the 1 expected of get_FireCount.
    ASSERT_HRESULT_SUCCEEDED(save->FireEvent(Text(L"payload")));

    CLSID pagesClsid = CLSID_NULL;
    ASSERT_HRESULT_SUCCEEDED(CLSIDFromProgID(L"ZVCtrEvtBrdcstr18.Pages", &pagesClsid));
    ComPtr<IPages> pages;
    ASSERT_HRESULT_SUCCEEDED(
        CoCreateInstance(pagesClsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&pages)));
    ComPtr<IDispatch> found;
    ASSERT_HRESULT_SUCCEEDED(pages->Find(Text(L"PageRFHub"), &found));
    EXPECT_EQ(Identity(hub.Get()), Identity(found.Get()));
    ComPtr<IPageHub> foundHub;
    ASSERT_HRESULT_SUCCEEDED(found.As(&foundHub));
    ComPtr<IEventInfo> info;
    ASSERT_HRESULT_SUCCEEDED(foundHub->Describe(Text(L"Save"), &info));
    // Starts as null so that freeing it is harmless even if get_Owner fails, since SysFreeString
    // accepts null.
    BSTR owner = nullptr;
    long fires = 0;
    EXPECT_HRESULT_SUCCEEDED(info->get_Owner(&owner));
    EXPECT_HRESULT_SUCCEEDED(info->get_FireCount(&fires));
    EXPECT_STREQ(L"W1", owner);
    EXPECT_EQ(1, fires);
    SysFreeString(owner);

    ComPtr<IDispatch> none;
    // An unknown page has to give this exact code and leave the out pointer null.
    EXPECT_EQ(MK_E_UNAVAILABLE, pages->Find(Text(L"NoSuchPage"), &none));
    EXPECT_FALSE(none);
    ASSERT_HRESULT_SUCCEEDED(hub->AboutToTerminate());
  }
  // Both DLLs were in use: the page extension for the hub and Pages, the main module for the
  // parser in ParseWithAHub.
  EXPECT_EQ(S_OK, ModuleCanUnloadNow(L"CtrEvtPage.dll"));
  EXPECT_EQ(S_OK, ModuleCanUnloadNow());
}

// Holds one hub and two journalling listeners for a test. The body's local COM pointers are
// destroyed before TearDown runs, so what TearDown counts is what the module itself still holds.
class OneEventsRoad : public ::testing::Test {
 protected:
  // Runs after a fatal failure too, when MakeHub may have left no hub, hence the null check. The
  // hub is ended and released before the counts are read; the remaining 1 is the fixture's own
  // reference, so a higher count means that the module kept a listener.
  void TearDown() override {
    if (hub) hub->AboutToTerminate();
    hub.Reset();
    EXPECT_EQ(S_OK, ModuleCanUnloadNow());
    EXPECT_EQ(1, first.RefCount());
    EXPECT_EQ(1, second.RefCount());
  }

  // Each test takes a page name of its own, so a hub left behind by a failed test cannot be bound
  // by the next one.
  void MakeHub(const wchar_t* page) {
    ASSERT_HRESULT_SUCCEEDED(CoCreateInstance(CLSID_EventBroadcaster, nullptr, CLSCTX_INPROC_SERVER,
                                              IID_PPV_ARGS(&hub)));
    ASSERT_HRESULT_SUCCEEDED(hub->Initialize(Text(page)));
  }

  // Journal lines of both listeners' EventFired calls, in ascending key
  // order: the IListener pointer read as a signed number.
  std::vector<std::string> DeliveryInKeyOrder(const char* payload) {
    // The key is the address of the IListener base, hence the casts. The second listener is a
    // later member and lies higher in memory, so the swap is needed only where the sign changes
    // between them: in a 32-bit process 0x7FFFFFF0 is positive and 0x80000010 negative, so B would
    // be called before A.
    RecordingListener* low = &first;
    RecordingListener* high = &second;
    if (reinterpret_cast<std::intptr_t>(static_cast<IListener*>(high)) <
        reinterpret_cast<std::intptr_t>(static_cast<IListener*>(low))) {
      std::swap(low, high);
    }
    // For the payload "late" the first listener's line becomes "A.EventFired(Save,late)".
    const std::string call = std::string(".EventFired(Save,") + payload + ")";
    return {low->Name() + call, high->Name() + call};
  }

  // Declared before the listeners because they keep its address: members are built in this order
  // and destroyed in reverse, so the journal outlives both.
  Journal journal;
  RecordingListener first{"A", &journal};
  RecordingListener second{"B", &journal};
  ComPtr<IEventBroadcaster> hub;
};

TEST_F(OneEventsRoad, WidgetFindsThePageThroughTheHubsParserAndListenersHearIt) {
  ASSERT_NO_FATAL_FAILURE(MakeHub(L"PageRF"));

  // The widget's road: the module's own display name, parsed by a hub.
  const std::wstring displayName = std::wstring(L"@") + kHubProgId + L"\\PageRF";
  ComPtr<IBindCtx> context;
  ComPtr<IMoniker> moniker;
  ULONG eaten = 0;
  ASSERT_NO_FATAL_FAILURE(ParseWithAHub(displayName, context, moniker, eaten));
  // The parser must have consumed the whole name; a smaller count would mean that a tail was left
  // for another moniker.
  EXPECT_EQ(displayName.size(), eaten);
  LPOLESTR shown = nullptr;
  ASSERT_HRESULT_SUCCEEDED(moniker->GetDisplayName(context.Get(), nullptr, &shown));
  // Compares the characters, not the pointers, because one side is a std::wstring. The name has to
  // survive parsing and printing unchanged.
  EXPECT_EQ(displayName, shown);
  CoTaskMemFree(shown);
  ComPtr<IEventBroadcaster> widgetsHub;
  ASSERT_HRESULT_SUCCEEDED(
      moniker->BindToObject(context.Get(), nullptr, IID_PPV_ARGS(&widgetsHub)));
  EXPECT_EQ(Identity(hub.Get()), Identity(widgetsHub.Get()));
  // The moniker and its context go early, so the rest of the test shows that the bound hub pointer
  // does not depend on them.
  moniker.Reset();
  context.Reset();

  // The broadcaster comes first, so each listener is told of it while being registered, which
  // fixes the journal order as A, then B. One listener registers through the widget's pointer and
  // the other through the page's, yet both must hear the same event.
  ComPtr<IBroadcast> save;
  ASSERT_HRESULT_SUCCEEDED(widgetsHub->RegisterBroadcaster(Text(L"W1"), Text(L"Save"), &save));
  ASSERT_HRESULT_SUCCEEDED(widgetsHub->RegisterListener(Text(L"Save"), &first));
  ASSERT_HRESULT_SUCCEEDED(hub->RegisterListener(Text(L"Save"), &second));
  EXPECT_EQ(
      (std::vector<std::string>{"A.put_BroadcasterAvailable(1)", "B.put_BroadcasterAvailable(1)"}),
      journal.calls);
  journal.Clear();

  ASSERT_HRESULT_SUCCEEDED(save->FireEvent(Text(L"payload")));
  EXPECT_EQ(DeliveryInKeyOrder("payload"), journal.calls);
  journal.Clear();

  save.Reset();
  widgetsHub.Reset();
  ASSERT_HRESULT_SUCCEEDED(hub->AboutToTerminate());
  // The order between the listeners at the end is not part of the check, so a sorted copy is
  // compared. Capitals sort before small letters, which puts "A.AboutToTerminate" ahead of
  // "A.put_BroadcasterAvailable(0)".
  std::vector<std::string> calls = journal.calls;
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ((std::vector<std::string>{"A.AboutToTerminate", "A.put_BroadcasterAvailable(0)",
                                      "B.AboutToTerminate", "B.put_BroadcasterAvailable(0)"}),
            calls);
}

// The runtime's own parser reaches the class through the context too; Wine
// ends a ProgID only at ':' (see the hub's road in the script tests).
TEST_F(OneEventsRoad, RuntimesParserBindsTheColonForm) {
  ASSERT_NO_FATAL_FAILURE(MakeHub(L"PageColon"));
  ComPtr<IBindCtx> context;
  ASSERT_HRESULT_SUCCEEDED(CreateBindCtx(0, &context));
  // Same name as in the test above except for the colon after the ProgID.
  const std::wstring displayName = std::wstring(L"@") + kHubProgId + L":\\PageColon";
  ULONG eaten = 0;
  ComPtr<IMoniker> moniker;
  ASSERT_HRESULT_SUCCEEDED(
      MkParseDisplayName(context.Get(), displayName.c_str(), &eaten, &moniker));
  ComPtr<IEventBroadcaster> found;
  ASSERT_HRESULT_SUCCEEDED(moniker->BindToObject(context.Get(), nullptr, IID_PPV_ARGS(&found)));
  EXPECT_EQ(Identity(hub.Get()), Identity(found.Get()));
}

// Late binding: names resolved through the type library the context names.
class Dispatcher {
 public:
  // A failed query leaves the pointer null, and Call reports that later as E_NOINTERFACE. The
  // object passed in must not be null.
  explicit Dispatcher(IUnknown* object) { object->QueryInterface(IID_PPV_ARGS(&m_dispatch)); }

  // Takes the arguments by value because it reverses them in place. It does not clear the
  // variants, so whatever they refer to stays the caller's to release; a null result is allowed
  // when no return value is wanted.
  HRESULT Call(const wchar_t* name, std::vector<VARIANT> argsInOrder, VARIANT* result) {
    if (!m_dispatch) return E_NOINTERFACE;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = DISPID_UNKNOWN;
    HRESULT hr = m_dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) return hr;
    // DISPPARAMS holds arguments last to first: {"W1", "Save"} is passed as "Save" at index 0 and
    // "W1" at index 1.
    std::reverse(argsInOrder.begin(), argsInOrder.end());
    DISPPARAMS params = {argsInOrder.data(), nullptr, static_cast<UINT>(argsInOrder.size()), 0};
    return m_dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, result,
                              nullptr, nullptr);
  }

 private:
  ComPtr<IDispatch> m_dispatch;
};

TEST_F(OneEventsRoad, LateBoundCallsWalkTheSameRoad) {
  ASSERT_NO_FATAL_FAILURE(MakeHub(L"PageLate"));
  Dispatcher hubByName(hub.Get());
  Text widget(L"W1"), event(L"Save"), payload(L"late");

  VARIANT broadcast;
  VariantInit(&broadcast);
  ASSERT_HRESULT_SUCCEEDED(
      hubByName.Call(L"RegisterBroadcaster", {Lent(widget), Lent(event)}, &broadcast));
  // Checked before pdispVal is read, since that union member means something only for this type.
  ASSERT_EQ(VT_DISPATCH, broadcast.vt);
  ASSERT_HRESULT_SUCCEEDED(
      hubByName.Call(L"RegisterListener", {Lent(event), Lent(first.AsDispatch())}, nullptr));
  ASSERT_HRESULT_SUCCEEDED(
      hubByName.Call(L"RegisterListener", {Lent(event), Lent(second.AsDispatch())}, nullptr));
  // Drops the lines written during registration, leaving only the delivery to compare.
  journal.Clear();

  Dispatcher broadcastByName(broadcast.pdispVal);
  ASSERT_HRESULT_SUCCEEDED(broadcastByName.Call(L"FireEvent", {Lent(payload)}, nullptr));
  EXPECT_EQ(DeliveryInKeyOrder("late"), journal.calls);
  // Releases the reference that the result variant owns; without it the unload check in TearDown
  // would still find the broadcast alive.
  VariantClear(&broadcast);
}

// Waits for an event while serving calls from other apartments, as a
// single-threaded apartment must.
bool PumpUntil(HANDLE done) {
  for (;;) {
    // The time limit starts anew after each wake-up, so it bounds 30 seconds of silence, not the
    // whole wait. The handle may be an event or a thread.
    DWORD woke = MsgWaitForMultipleObjects(1, &done, FALSE, 30000, QS_ALLINPUT);
    if (woke == WAIT_OBJECT_0) return true;
    // With one handle, the value after WAIT_OBJECT_0 means that messages arrived; anything else is
    // a timeout or an error.
    if (woke != WAIT_OBJECT_0 + 1) return false;
    // The queue is emptied before waiting again, because the wait does not wake for messages that
    // were already there when it last returned.
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  }
}

// A component in a second apartment: it gets the hub marshalled, registers
// a listener of its own through the proxy and serves its calls until told.
struct OtherApartment {
  // Filled by the main thread before the worker starts. The worker's unmarshalling call also
  // releases it, so nobody else may.
  IStream* hubStream = nullptr;
  // Both events are manual-reset and start unsignalled: once set they stay set, so a waiter that
  // comes late does not miss the signal.
  HANDLE registered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE fired = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Journal journal;
  DWORD threadId = 0;
  DWORD listenerThreadId = 0;
  // Starting from E_FAIL makes a step that was never reached look like a failure to the main
  // thread. The first two are read after "registered" is set, the third only after the thread has
  // ended.
  HRESULT unmarshal = E_FAIL, registerListener = E_FAIL, unregisterListener = E_FAIL;
  LONG listenerRefsAtEnd = 0;

  // The worker uses these handles and this object, so the main thread waits for it to end before
  // the object goes out of scope.
  ~OtherApartment() {
    CloseHandle(registered);
    CloseHandle(fired);
  }

  static DWORD WINAPI Run(void* self) {
    static_cast<OtherApartment*>(self)->Work();
    return 0;
  }
  void Work() {
    threadId = GetCurrentThreadId();
    // Makes this thread a single-threaded apartment: calls to the listener arrive as window
    // messages and run on this thread while PumpUntil dispatches them.
    CoInitialize(nullptr);
    {
      // The block destroys the listener and the hub proxy before CoUninitialize, after which no
      // COM pointer may be released.
      RecordingListener listener("C", &journal);
      listener.onEventFired = [this] { listenerThreadId = GetCurrentThreadId(); };
      ComPtr<IEventBroadcaster> hub;
      unmarshal = CoGetInterfaceAndReleaseStream(hubStream, IID_PPV_ARGS(&hub));
      if (SUCCEEDED(unmarshal)) registerListener = hub->RegisterListener(Text(L"Save"), &listener);
      // Set whether or not the steps above worked, so the main thread goes on at once and reports
      // the codes.
      SetEvent(registered);
      // The delivery of the fired event arrives during this wait.
      PumpUntil(fired);
      if (SUCCEEDED(unmarshal))
        unregisterListener = hub->UnregisterListener(Text(L"Save"), &listener);
      hub.Reset();
      // Read after the proxy is gone and while the listener still exists; 1 means that neither the
      // hub nor the marshaller holds it.
      listenerRefsAtEnd = listener.RefCount();
    }
    CoUninitialize();
  }
};

// The manifest's interface entries give the marshaller the type library.
// Wine's marshaller then registers the type library and the interfaces in
// the prefix by itself, so this test comes last, and the unmanifested client
// runs before this program.
TEST_F(OneEventsRoad, ListenerInAnotherApartmentHearsThroughProxies) {
  ASSERT_NO_FATAL_FAILURE(MakeHub(L"PageApartments"));
  ComPtr<IBroadcast> save;
  // Registered before the other apartment joins, which is why C's journal begins with
  // put_BroadcasterAvailable(1).
  ASSERT_HRESULT_SUCCEEDED(hub->RegisterBroadcaster(Text(L"W1"), Text(L"Save"), &save));

  OtherApartment other;
  // Marshalling has to happen on the thread whose apartment owns the hub; the worker may use only
  // the proxy it takes out of the stream.
  ASSERT_HRESULT_SUCCEEDED(
      CoMarshalInterThreadInterfaceInStream(IID_IEventBroadcaster, hub.Get(), &other.hubStream));
  HANDLE thread = CreateThread(nullptr, 0, &OtherApartment::Run, &other, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  // A plain wait would block both threads: the worker's RegisterListener call is carried out on
  // this thread and needs its messages dispatched.
  EXPECT_TRUE(PumpUntil(other.registered));
  EXPECT_HRESULT_SUCCEEDED(other.unmarshal);
  EXPECT_HRESULT_SUCCEEDED(other.registerListener);
  EXPECT_HRESULT_SUCCEEDED(save->FireEvent(Text(L"across")));
  // Set only after FireEvent has returned, so the worker is still serving calls during the
  // delivery.
  SetEvent(other.fired);
  // Pumps again, because the worker's UnregisterListener call also comes back to this thread.
  EXPECT_TRUE(PumpUntil(thread));
  CloseHandle(thread);

  EXPECT_HRESULT_SUCCEEDED(other.unregisterListener);
  // Unregistering tells the listener that it has no broadcaster any more.
  EXPECT_EQ((std::vector<std::string>{"C.put_BroadcasterAvailable(1)", "C.EventFired(Save,across)",
                                      "C.put_BroadcasterAvailable(0)"}),
            other.journal.calls);
  // The listener must be called on the thread that made it, not on the one that fired.
  EXPECT_EQ(other.threadId, other.listenerThreadId);
  EXPECT_EQ(1, other.listenerRefsAtEnd);
}

// The page extension's interface entries: a page hub marshalled into a
// second apartment answers Describe there (IPageHub and IEventInfo through
// proxies), and a watcher of that apartment is told of a fire on the page's.
struct PageWatcherApartment {
  IStream* hubStream = nullptr;
  HANDLE watching = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE told = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HRESULT unmarshal = E_FAIL, describe = E_FAIL, watch = E_FAIL;
  // No real count is negative, so -1 shows that the count was never read.
  long listeners = -1;
  std::vector<std::string> records;

  ~PageWatcherApartment() {
    CloseHandle(watching);
    CloseHandle(told);
  }
  static DWORD WINAPI Run(void* self) {
    static_cast<PageWatcherApartment*>(self)->Work();
    return 0;
  }
  // Defined further down because it needs the whole ApartmentWatcher class, which in turn uses the
  // members of this struct.
  void Work();
};

// Lives on the stack of its owner's Work, so the plain back pointer stays valid for the watcher's
// whole life.
class ApartmentWatcher final : public testsupport::PageWatcherBase {
 public:
  explicit ApartmentWatcher(PageWatcherApartment* owner) : m_owner(owner) {}
  STDMETHODIMP OnFire(BSTR eventName, BSTR, BSTR payload, long) override {
    // Stored before the event is set, since the worker stops waiting once it is. The fire in the
    // test below gives "fire Save across".
    m_owner->records.push_back("fire " + testsupport::Narrow(eventName) + " " +
                               testsupport::Narrow(payload));
    SetEvent(m_owner->told);
    return S_OK;
  }

 private:
  PageWatcherApartment* m_owner;
};

void PageWatcherApartment::Work() {
  CoInitialize(nullptr);
  {
    ApartmentWatcher watcher(this);
    ComPtr<IPageHub> hub;
    unmarshal = CoGetInterfaceAndReleaseStream(hubStream, IID_PPV_ARGS(&hub));
    ComPtr<IPageWatch> pageWatch;
    if (SUCCEEDED(unmarshal)) {
      ComPtr<IEventInfo> info;
      // Asked before Watch, so the count of 1 expected by the test is the page's ordinary listener
      // alone.
      describe = hub->Describe(Text(L"Save"), &info);
      if (SUCCEEDED(describe)) info->get_ListenerCount(&listeners);
      watch = hub->Watch(testsupport::LentUnknown(&watcher), &pageWatch);
    }
    // Set on failure too, so the main thread does not sit out its time limit.
    SetEvent(watching);
    // Without a watch no fire can arrive, and waiting would only run into the limit.
    if (SUCCEEDED(watch)) PumpUntil(told);
    if (pageWatch) pageWatch->Stop();
    pageWatch.Reset();
    hub.Reset();
    // Cuts off any proxy that still refers to the watcher. It is a stack object and vanishes at
    // the end of the block, whatever references remain elsewhere. The cast picks one base, as the
    // class can be reached as IUnknown by more than one path.
    CoDisconnectObject(static_cast<IPageWatcher*>(&watcher), 0);
  }
  CoUninitialize();
}

TEST(RegistrationFree, PageHubAndWatcherAcrossApartments) {
  Journal journal;
  // Outside the block so that its reference count can be read after the hub is gone.
  RecordingListener listener("A", &journal);
  {
    ComPtr<IPageHub> hub;
    ASSERT_HRESULT_SUCCEEDED(
        CoCreateInstance(CLSID_PageHub, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&hub)));
    ASSERT_HRESULT_SUCCEEDED(hub->Initialize(Text(L"PageRFApartments")));
    ComPtr<IBroadcast> save;
    ASSERT_HRESULT_SUCCEEDED(hub->RegisterBroadcaster(Text(L"W1"), Text(L"Save"), &save));
    ASSERT_HRESULT_SUCCEEDED(hub->RegisterListener(Text(L"Save"), &listener));

    PageWatcherApartment other;
    ASSERT_HRESULT_SUCCEEDED(
        CoMarshalInterThreadInterfaceInStream(IID_IPageHub, hub.Get(), &other.hubStream));
    HANDLE thread = CreateThread(nullptr, 0, &PageWatcherApartment::Run, &other, 0, nullptr);
    ASSERT_NE(nullptr, thread);
    EXPECT_TRUE(PumpUntil(other.watching));
    EXPECT_HRESULT_SUCCEEDED(other.unmarshal);
    EXPECT_HRESULT_SUCCEEDED(other.describe);
    EXPECT_EQ(1, other.listeners);
    EXPECT_HRESULT_SUCCEEDED(other.watch);
    EXPECT_HRESULT_SUCCEEDED(save->FireEvent(Text(L"across")));
    // The worker's calls to Stop and its releases run on this thread, so it keeps pumping until
    // the worker has ended; only then may the records be read.
    EXPECT_TRUE(PumpUntil(thread));
    CloseHandle(thread);
    EXPECT_EQ(std::vector<std::string>{"fire Save across"}, other.records);
    save.Reset();
    ASSERT_HRESULT_SUCCEEDED(hub->AboutToTerminate());
  }
  EXPECT_EQ(1, listener.RefCount());
  EXPECT_EQ(S_OK, ModuleCanUnloadNow(L"CtrEvtPage.dll"));
}

}  // namespace

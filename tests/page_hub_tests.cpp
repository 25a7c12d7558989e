// The page hub's own additions: the page's events and what each one holds,
// the figures of its deliveries, the error information of its failures, and
// the page lookup. (The contract's hub behaviour of the page hub is checked
// with the contract's hub in hub_tests.)
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <wrl/client.h>

#include "CtrEvtBrdcstr.h"
#include "CtrEvtPage.h"
#include "PageHub.h"
#include "Pages.h"
#include "ResultCodes.h"
#include "events/Broadcaster.h"
#include "events/EventBroadcaster.h"
#include "framework/Bstr.h"
#include "framework/Module.h"
#include "framework/Objects.h"
#include "support/ModuleRegistration.h"
#include "support/PageWatcherBase.h"
#include "support/RecordingListener.h"
#include "support/TestModule.h"
#include "support/Variants.h"

using ctrevt::CBroadcaster;
using ctrevt::CEventBroadcaster;
using ctrevt::page::CPageHub;
using ctrevt::page::CPages;
using Microsoft::WRL::ComPtr;
using testsupport::Journal;
using testsupport::LentUnknown;
using testsupport::RecordingListener;
using Names = std::vector<std::string>;

namespace {

struct S {
  explicit S(const wchar_t* text) : bstr(com::Bstr::CopyOf(text)) {}
  operator BSTR() const { return bstr.Get(); }
  com::Bstr bstr;
};

// What Describe told of one event.
struct Info {
  std::string name;
  std::string owner;
  bool hasOwner = false;
  long listeners = -1;
  long subscriptions = -1;
  long fires = -1;
  double lastFired = -1;
  long failed = -1;
};

Info Read(IEventInfo* info) {
  Info read;
  com::Bstr name, owner;
  VARIANT_BOOL hasOwner = 0;
  EXPECT_EQ(S_OK, info->get_Name(name.Receive()));
  EXPECT_EQ(S_OK, info->get_Owner(owner.Receive()));
  EXPECT_EQ(S_OK, info->get_HasOwner(&hasOwner));
  EXPECT_EQ(S_OK, info->get_ListenerCount(&read.listeners));
  EXPECT_EQ(S_OK, info->get_SubscriptionCount(&read.subscriptions));
  EXPECT_EQ(S_OK, info->get_FireCount(&read.fires));
  EXPECT_EQ(S_OK, info->get_LastFired(&read.lastFired));
  EXPECT_EQ(S_OK, info->get_FailedDeliveries(&read.failed));
  read.name = testsupport::Narrow(name.Get());
  read.owner = testsupport::Narrow(owner.Get());
  read.hasOwner = hasOwner == VARIANT_TRUE;
  return read;
}

// The description of the thread's error information, taken off the thread.
std::string TakeErrorText() {
  ComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, &info) != S_OK || !info) return "<no error information>";
  com::Bstr text;
  info->GetDescription(text.Receive());
  return testsupport::Narrow(text.Get());
}

// A watcher for tests: it writes every record into the journal it shares
// with the listeners, so the order of both shows, and counts its references.
class RecordingWatcher : public testsupport::PageWatcherBase {
 public:
  RecordingWatcher(std::string name, Journal* journal)
      : m_name(std::move(name)), m_journal(journal) {}
  // Run inside each call, after it is recorded.
  std::function<void(const std::string& call)> onRecord;

  STDMETHODIMP OnRegister(BSTR eventName, BSTR kind, BSTR who) override {
    return Record("OnRegister(" + Text(eventName) + "," + Text(kind) + "," + Text(who) + ")");
  }
  STDMETHODIMP OnUnregister(BSTR eventName, BSTR kind, BSTR who) override {
    return Record("OnUnregister(" + Text(eventName) + "," + Text(kind) + "," + Text(who) + ")");
  }
  STDMETHODIMP OnFire(BSTR eventName, BSTR owner, BSTR payload, long listeners) override {
    lastPayloadLength = SysStringLen(payload);
    const std::string shown = lastPayloadLength > 40 ? "<long>" : Text(payload);
    return Record("OnFire(" + Text(eventName) + "," + Text(owner) + "," + shown + "," +
                  std::to_string(listeners) + ")");
  }
  STDMETHODIMP OnDeliver(BSTR eventName, long listenerIndex, long hresult) override {
    char code[16];
    snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hresult));
    return Record("OnDeliver(" + Text(eventName) + "," + std::to_string(listenerIndex) + "," +
                  code + ")");
  }
  STDMETHODIMP OnTerminate(BSTR pageID) override {
    return Record("OnTerminate(" + Text(pageID) + ")");
  }
  STDMETHODIMP OnDropped(long count) override {
    return Record("OnDropped(" + std::to_string(count) + ")");
  }

  UINT lastPayloadLength = 0;

 private:
  static std::string Text(BSTR text) { return testsupport::Narrow(text ? text : L""); }
  HRESULT Record(const std::string& call) {
    m_journal->calls.push_back(m_name + "." + call);
    if (onRecord) onRecord(call);
    return S_OK;
  }
  std::string m_name;
  Journal* m_journal;
};

// A listener's key as a watcher is told it.
std::string KeyText(IListener* listener) {
  char text[24];
  snprintf(text, sizeof text, "0x%0*llX", static_cast<int>(sizeof(void*) * 2),
           static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(listener)));
  return text;
}

class PageHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(S_OK, com::CreateStandalone<CPageHub>(IID_PPV_ARGS(&hub)));
    SetErrorInfo(0, nullptr);
  }
  void TearDown() override {
    hub.Reset();
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(0, com::Module::LockCount());
    for (RecordingListener* listener : {&A, &B}) {
      EXPECT_EQ(1, listener->RefCount()) << listener->Name();
    }
    EXPECT_EQ(1, W.RefCount());
  }

  ComPtr<IPageWatch> StartWatch(IUnknown* watcher) {
    ComPtr<IPageWatch> watch;
    EXPECT_EQ(S_OK, hub->Watch(LentUnknown(watcher), &watch));
    return watch;
  }

  // The names of Events, checking the array's shape on the way.
  Names Events() {
    SAFEARRAY* array = nullptr;
    EXPECT_EQ(S_OK, hub->get_Events(&array));
    Names names;
    if (!array) return {"<no array>"};
    VARTYPE type = VT_EMPTY;
    SafeArrayGetVartype(array, &type);
    EXPECT_EQ(VT_VARIANT, type);
    EXPECT_EQ(1u, SafeArrayGetDim(array));
    LONG lower = -1, upper = -2;
    SafeArrayGetLBound(array, 1, &lower);
    SafeArrayGetUBound(array, 1, &upper);
    EXPECT_EQ(0, lower);
    for (LONG i = lower; i <= upper; ++i) {
      VARIANT item;
      VariantInit(&item);
      EXPECT_EQ(S_OK, SafeArrayGetElement(array, &i, &item));
      EXPECT_EQ(VT_BSTR, V_VT(&item));
      names.push_back(V_VT(&item) == VT_BSTR ? testsupport::Narrow(V_BSTR(&item)) : "<not text>");
      VariantClear(&item);
    }
    SafeArrayDestroy(array);
    return names;
  }

  Info Describe(const wchar_t* name) {
    ComPtr<IEventInfo> info;
    EXPECT_EQ(S_OK, hub->Describe(S(name), &info));
    return info ? Read(info.Get()) : Info{};
  }

  ComPtr<IBroadcast> Own(const wchar_t* widget, const wchar_t* event) {
    ComPtr<IBroadcast> broadcast;
    EXPECT_EQ(S_OK, hub->RegisterBroadcaster(S(widget), S(event), &broadcast));
    return broadcast;
  }

  testsupport::ModuleRegistration registration;  // display names for Initialize
  Journal journal;
  RecordingListener A{"A", &journal};
  RecordingListener B{"B", &journal};
  RecordingWatcher W{"W", &journal};
  ComPtr<IPageHub> hub;
};

// After each change, the names in the hub's order (the locale's, which
// termination follows) and what the changed event holds.
TEST_F(PageHubTest, EventsAndDescribeFollowEveryRegistrationChange) {
  ComPtr<IBroadcast> a, b;
  struct Step {
    const char* what;
    std::function<void()> change;
    Names events;
    const wchar_t* described;
    std::string owner;
    long listeners;
  } steps[] = {
      {"new hub", [] {}, {}, nullptr, "", 0},
      {"a listener names b",
       [&] { EXPECT_EQ(S_OK, hub->RegisterListener(S(L"b"), &A)); },
       {"b"},
       L"b",
       "",
       1},
      {"W1 owns a", [&] { a = Own(L"W1", L"a"); }, {"a", "b"}, L"a", "W1", 0},
      {"W2 claims b", [&] { b = Own(L"W2", L"b"); }, {"a", "b"}, L"b", "W2", 1},
      {"a second listener of b",
       [&] { EXPECT_EQ(S_OK, hub->RegisterListener(S(L"b"), &B)); },
       {"a", "b"},
       L"b",
       "W2",
       2},
      {"B, upper case, names B",
       [&] { EXPECT_EQ(S_OK, hub->RegisterListener(S(L"B"), &B)); },
       {"a", "b", "B"},
       L"B",
       "",
       1},
      {"A leaves b",
       [&] { EXPECT_EQ(S_OK, hub->UnregisterListener(S(L"b"), &A)); },
       {"a", "b", "B"},
       L"b",
       "W2",
       1},
      {"a unregistered",
       [&] { EXPECT_EQ(S_OK, hub->UnregisterBroadcaster(S(L"W1"), a.Get())); },
       {"b", "B"},
       L"B",
       "",
       1},
      {"terminated", [&] { EXPECT_EQ(S_OK, hub->AboutToTerminate()); }, {}, nullptr, "", 0},
      {"used again",
       [&] { EXPECT_EQ(S_OK, hub->RegisterListener(S(L"c"), &A)); },
       {"c"},
       L"c",
       "",
       1},
  };
  for (Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(step.events, Events());
    if (!step.described) continue;
    Info info = Describe(step.described);
    EXPECT_EQ(testsupport::Narrow(step.described), info.name);
    EXPECT_EQ(step.owner, info.owner);
    EXPECT_EQ(!step.owner.empty(), info.hasOwner);
    EXPECT_EQ(step.listeners, info.listeners);
    EXPECT_EQ(0, info.subscriptions);
  }
  hub->AboutToTerminate();
}

// Callbacks see the table as it is at their moment: a new event is listed
// once its first listener is in, an event a callback adds is listed at once,
// termination takes the events in order and each listener, while warned and
// told, still counts on its event.
TEST_F(PageHubTest, CallbacksSeeEveryChangeAtOnce) {
  using Page = std::vector<std::pair<std::string, long>>;  // events and their listeners
  std::vector<Page> seen;
  auto look = [&] {
    Page now;
    for (const std::string& name : Events()) {
      std::wstring wide(name.begin(), name.end());
      now.emplace_back(name, Describe(wide.c_str()).listeners);
    }
    seen.push_back(now);
  };
  ComPtr<IBroadcast> late;
  A.onAvailable = [&](VARIANT_BOOL) {
    look();
    if (!late) late = Own(L"W9", L"a");
  };
  A.onAboutToTerminate = look;
  B.onAboutToTerminate = [&] {
    EXPECT_EQ(S_OK, hub->UnregisterListener(S(L"c"), &B));
    look();
  };
  ASSERT_EQ(S_OK, hub->RegisterListener(S(L"b"), &A));
  look();
  ASSERT_EQ(S_OK, hub->RegisterListener(S(L"c"), &B));
  ASSERT_EQ(S_OK, hub->AboutToTerminate());
  look();
  EXPECT_EQ((std::vector<Page>{
                {},                    // A told while being added to the new b
                {{"a", 0}, {"b", 1}},  // after: a was named from inside the call
                {{"b", 1}, {"c", 1}},  // A warned: a released first
                {{"b", 1}, {"c", 1}},  // A told 0, still on b
                {{"c", 0}},            // B warned, left c on its own
                {},                    // terminated
            }),
            seen);
}

// Fires and failed listener calls are counted per event; failures stay
// ignored for delivery; a new broadcaster of the name starts from nothing.
TEST_F(PageHubTest, FiguresCountFiresAndFailedCalls) {
  ComPtr<IBroadcast> save = Own(L"W1", L"Save");
  Info fresh = Describe(L"Save");
  EXPECT_EQ(0, fresh.fires);
  EXPECT_EQ(0, fresh.lastFired);
  EXPECT_EQ(0, fresh.failed);

  ASSERT_EQ(S_OK, save->FireEvent(S(L"none listening")));
  ASSERT_EQ(S_OK, hub->RegisterListener(S(L"Save"), &A));
  ASSERT_EQ(S_OK, hub->RegisterListener(S(L"Save"), &B));
  B.eventFiredResult = E_FAIL;
  const DWORD before = GetTickCount();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(S_OK, save->FireEvent(S(L"x")));
  const DWORD after = GetTickCount();
  Info fired = Describe(L"Save");
  EXPECT_EQ(4, fired.fires);
  EXPECT_EQ(3, fired.failed);
  EXPECT_GE(fired.lastFired, static_cast<double>(before));
  EXPECT_LE(fired.lastFired, static_cast<double>(after));
  int deliveredToA = 0;
  for (const std::string& call : journal.calls) deliveredToA += call == "A.EventFired(Save,x)";
  EXPECT_EQ(3, deliveredToA);  // B's failures stop nobody

  // A snapshot stays as it was taken.
  ComPtr<IEventInfo> snapshot;
  ASSERT_EQ(S_OK, hub->Describe(S(L"Save"), &snapshot));
  ASSERT_EQ(S_OK, save->FireEvent(S(L"x")));
  EXPECT_EQ(4, Read(snapshot.Get()).fires);
  EXPECT_EQ(5, Describe(L"Save").fires);

  ASSERT_EQ(S_OK, hub->UnregisterBroadcaster(S(L"W1"), save.Get()));
  ComPtr<IBroadcast> again = Own(L"W2", L"Save");
  Info renewed = Describe(L"Save");
  EXPECT_EQ(0, renewed.fires);
  EXPECT_EQ(0, renewed.failed);
  EXPECT_EQ(0, renewed.listeners);  // A and B stay with the old broadcaster
  hub->AboutToTerminate();
  save.Reset();  // its listeners go with it
}

// Every failure the hub returns carries a text that names what went wrong.
TEST_F(PageHubTest, FailuresSetReadableErrorInformation) {
  ComPtr<IBroadcast> save = Own(L"W1", L"Save");
  ComPtr<IBroadcast> stranger;
  ASSERT_EQ(S_OK, com::CreateStandalone<CBroadcaster>(IID_PPV_ARGS(&stranger)));
  IBroadcast* unused = nullptr;
  IEventInfo* noInfo = nullptr;
  struct Case {
    const char* what;
    std::function<HRESULT()> call;
    HRESULT expected;
    std::string text;
  } cases[] = {
      {"second owner", [&] { return hub->RegisterBroadcaster(S(L"W2"), S(L"Save"), &unused); },
       ctrevt::E_ALREADY_REGISTERED, "the event 'Save' already has a broadcaster"},
      {"no listener", [&] { return hub->RegisterListener(S(L"Save"), nullptr); }, E_INVALIDARG,
       "RegisterListener was given no listener"},
      {"listener twice",
       [&] {
         hub->RegisterListener(S(L"Save"), &A);
         return hub->RegisterListener(S(L"Save"), &A);
       },
       ctrevt::E_ALREADY_REGISTERED, "the listener is already registered for the event 'Save'"},
      {"listener not there", [&] { return hub->UnregisterListener(S(L"Open"), &B); },
       ctrevt::E_NOT_REGISTERED, "the listener is not registered for the event 'Open'"},
      {"broadcast of no event here",
       [&] { return hub->UnregisterBroadcaster(S(L"W1"), stranger.Get()); },
       ctrevt::E_NOT_REGISTERED, "the broadcast's event is not on this page"},
      {"no broadcast", [&] { return hub->UnregisterBroadcaster(S(L"W1"), nullptr); }, E_INVALIDARG,
       "UnregisterBroadcaster was given no broadcast"},
      {"unknown event", [&] { return hub->Describe(S(L"Nope"), &noInfo); },
       ctrevt::E_NOT_REGISTERED, "the page has no event 'Nope'"},
      {"Describe without a place", [&] { return hub->Describe(S(L"Save"), nullptr); }, E_POINTER,
       "Describe has no place"},
      {"Events without a place", [&] { return hub->get_Events(nullptr); }, E_POINTER,
       "Events has no place"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(c.expected, c.call());
    EXPECT_EQ(c.text, TakeErrorText());
  }
  EXPECT_EQ(nullptr, unused);
  EXPECT_EQ(nullptr, noInfo);
  ComPtr<ISupportErrorInfo> supports;
  ASSERT_EQ(S_OK, hub.As(&supports));
  EXPECT_EQ(S_OK, supports->InterfaceSupportsErrorInfo(IID_IPageHub));
  EXPECT_EQ(S_OK, supports->InterfaceSupportsErrorInfo(IID_IEventBroadcaster));
  EXPECT_EQ(S_FALSE, supports->InterfaceSupportsErrorInfo(IID_IParseDisplayName));
  hub->AboutToTerminate();
}

// A page hub answers as one object for all its interfaces.
TEST_F(PageHubTest, AnswersItsInterfacesAsOneObject) {
  ComPtr<IUnknown> identity;
  ComPtr<IEventBroadcaster> contract;
  ComPtr<IDispatch> dispatch;
  ComPtr<IParseDisplayName> parser;
  ComPtr<ISupportErrorInfo> errors;
  ASSERT_EQ(S_OK, hub.As(&identity));
  ASSERT_EQ(S_OK, hub.As(&contract));
  ASSERT_EQ(S_OK, hub.As(&dispatch));
  ASSERT_EQ(S_OK, hub.As(&parser));
  ASSERT_EQ(S_OK, hub.As(&errors));
  EXPECT_EQ(static_cast<IUnknown*>(hub.Get()), identity.Get());
  EXPECT_EQ(static_cast<IUnknown*>(hub.Get()), static_cast<IUnknown*>(contract.Get()));
  EXPECT_EQ(static_cast<IUnknown*>(hub.Get()), static_cast<IUnknown*>(dispatch.Get()));
  for (IUnknown* part :
       {static_cast<IUnknown*>(parser.Get()), static_cast<IUnknown*>(errors.Get())}) {
    ComPtr<IUnknown> back;
    ASSERT_EQ(S_OK, part->QueryInterface(IID_PPV_ARGS(&back)));
    EXPECT_EQ(identity.Get(), back.Get());
  }
  ComPtr<IBroadcast> none;
  EXPECT_EQ(E_NOINTERFACE, hub.As(&none));
}

// A watcher hears everything in the order it happens on the page, between
// the listeners' own calls: registrations of both kinds, each fire before
// its deliveries with their results, the listeners termination drops, and
// the page's end; the watch outlives it.
TEST_F(PageHubTest, WatcherSeesEveryRecordInOrder) {
  ComPtr<IPageWatch> watch = StartWatch(&W);
  const bool aFirst = static_cast<IListener*>(&A) < static_cast<IListener*>(&B);
  RecordingListener& first = aFirst ? A : B;
  RecordingListener& second = aFirst ? B : A;
  const std::string a = KeyText(&A), b = KeyText(&B);
  ASSERT_EQ(S_OK, hub->Initialize(S(L"P9")));
  ASSERT_EQ(S_OK, hub->RegisterListener(S(L"Save"), &A));
  ComPtr<IBroadcast> save = Own(L"W1", L"Save");
  ASSERT_EQ(S_OK, hub->RegisterListener(S(L"Save"), &B));
  ASSERT_EQ(S_OK, hub->RegisterListener(S(L"Open"), &A));
  B.eventFiredResult = E_FAIL;
  ASSERT_EQ(S_OK, save->FireEvent(S(L"x")));
  ASSERT_EQ(S_OK, hub->UnregisterListener(S(L"Save"), &A));
  ComPtr<IBroadcast> print = Own(L"W2", L"Print");
  ASSERT_EQ(S_OK, hub->UnregisterBroadcaster(S(L"anyone"), print.Get()));
  ASSERT_EQ(S_OK, hub->AboutToTerminate());
  const std::string firstFailed = &first == &B ? "0x80004005" : "0x00000000";
  const std::string secondFailed = &second == &B ? "0x80004005" : "0x00000000";
  EXPECT_EQ((std::vector<std::string>{
                "W.OnRegister(Save,listener," + a + ")",
                "A.put_BroadcasterAvailable(0)",
                "W.OnRegister(Save,broadcaster,W1)",
                "W.OnRegister(Save,listener," + b + ")",
                "B.put_BroadcasterAvailable(1)",
                "W.OnRegister(Open,listener," + a + ")",
                "A.put_BroadcasterAvailable(0)",
                "W.OnFire(Save,W1,x,2)",
                first.Name() + ".EventFired(Save,x)",
                "W.OnDeliver(Save,0," + firstFailed + ")",
                second.Name() + ".EventFired(Save,x)",
                "W.OnDeliver(Save,1," + secondFailed + ")",
                "A.put_BroadcasterAvailable(0)",
                "W.OnUnregister(Save,listener," + a + ")",
                "W.OnRegister(Print,broadcaster,W2)",
                "W.OnUnregister(Print,broadcaster,W2)",
                "A.AboutToTerminate",  // Open goes first
                "A.put_BroadcasterAvailable(0)",
                "W.OnUnregister(Open,listener," + a + ")",
                "B.AboutToTerminate",
                "B.put_BroadcasterAvailable(0)",
                "W.OnUnregister(Save,listener," + b + ")",
                "W.OnTerminate(P9)",
            }),
            journal.calls);
  VARIANT_BOOL active = VARIANT_FALSE;
  EXPECT_EQ(S_OK, watch->get_Active(&active));
  EXPECT_EQ(VARIANT_TRUE, active);
  journal.Clear();
  ASSERT_EQ(S_OK, hub->RegisterListener(S(L"Again"), &A));  // still watched
  EXPECT_EQ("W.OnRegister(Again,listener," + a + ")", journal.calls.at(0));
  hub->AboutToTerminate();
}

// Subscriptions belong to the page's event name: told of presence as widgets
// come and go, called after the event's contract listeners, not reached
// through a broadcaster the hub has let go of, seen by the watchers and
// counted by Describe; the hub's end tells and ends them, and their handles
// outlive it.
TEST_F(PageHubTest, SubscriptionsFollowTheEventNameAfterItsListeners) {
  ComPtr<IPageWatch> watch = StartWatch(&W);
  ComPtr<ISubscription> subscription;
  ASSERT_EQ(S_OK, hub->RegisterListener(S(L"Save"), &A));
  ASSERT_EQ(S_OK, hub->Subscribe(S(L"Save"), LentUnknown(&B), 2, &subscription));
  ComPtr<IBroadcast> first = Own(L"W1", L"Save");
  ASSERT_EQ(S_OK, first->FireEvent(S(L"x")));
  EXPECT_EQ(1, Describe(L"Save").subscriptions);
  ASSERT_EQ(S_OK, hub->UnregisterBroadcaster(S(L"W1"), first.Get()));
  ASSERT_EQ(S_OK, first->FireEvent(S(L"let go")));
  ComPtr<IBroadcast> second = Own(L"W2", L"Save");
  ASSERT_EQ(S_OK, second->FireEvent(S(L"y")));
  const std::string a = KeyText(&A);
  EXPECT_EQ((std::vector<std::string>{
                "W.OnRegister(Save,listener," + a + ")",
                "A.put_BroadcasterAvailable(0)",
                "W.OnRegister(Save,subscription,1)",
                "B.put_BroadcasterAvailable(0)",
                "W.OnRegister(Save,broadcaster,W1)",
                "B.put_BroadcasterAvailable(1)",
                "W.OnFire(Save,W1,x,1)",
                "A.EventFired(Save,x)",
                "W.OnDeliver(Save,0,0x00000000)",
                "B.EventFired(Save,x)",
                "W.OnUnregister(Save,broadcaster,W1)",
                "B.put_BroadcasterAvailable(0)",
                "W.OnFire(Save,W1,let go,1)",
                "A.EventFired(Save,let go)",
                "W.OnDeliver(Save,0,0x00000000)",
                "W.OnRegister(Save,broadcaster,W2)",
                "B.put_BroadcasterAvailable(1)",
                "W.OnFire(Save,W2,y,0)",
                "B.EventFired(Save,y)",
            }),
            journal.calls);
  journal.Clear();
  watch.Reset();
  hub.Reset();  // its end, with the subscription live; A stays with the first broadcaster
  EXPECT_EQ((std::vector<std::string>{"B.AboutToTerminate", "B.put_BroadcasterAvailable(0)"}),
            journal.calls);
  com::Bstr reason;
  EXPECT_EQ(S_OK, subscription->get_EndReason(reason.Receive()));
  EXPECT_EQ("terminated", testsupport::Narrow(reason.Get()));
  EXPECT_EQ(S_FALSE, subscription->Cancel());
  ASSERT_EQ(S_OK, second->FireEvent(S(L"after")));
  EXPECT_EQ(2u, journal.calls.size());
  EXPECT_EQ(1, B.RefCount());
  second.Reset();
  first.Reset();
  subscription.Reset();
}

// What the hub lets go of reaches no subscription, however it let go: a
// broadcaster registered while termination releases the events is released
// by it too; a rename never moves a broadcaster to another event's
// subscriptions (a null name included); and a nested termination warns no
// subscription twice.
TEST_F(PageHubTest, TerminationAndRenamesLeaveNoBroadcasterOnOtherSubscriptions) {
  ComPtr<IBroadcast> late;
  ASSERT_EQ(S_OK, hub->RegisterListener(S(L"Save"), &A));
  A.onAboutToTerminate = [&] {
    if (!late) {
      EXPECT_EQ(S_OK, hub->RegisterBroadcaster(S(L"W9"), S(L"Late"), &late));
    }
  };
  ASSERT_EQ(S_OK, hub->AboutToTerminate());
  ASSERT_NE(nullptr, late.Get());
  EXPECT_EQ(Names{}, Events()) << "the termination released what was registered during it";
  ComPtr<ISubscription> toLate;
  ASSERT_EQ(S_OK, hub->Subscribe(S(L"Late"), LentUnknown(&B), 0, &toLate));
  journal.Clear();
  ASSERT_EQ(S_OK, late->FireEvent(S(L"let go")));
  EXPECT_EQ(Names{}, journal.calls);

  // An ownerless event of the null name, renamed through its broadcaster and
  // given out again.
  ComPtr<IBroadcast> unnamed, again;
  ASSERT_EQ(S_OK, hub->RegisterBroadcaster(nullptr, nullptr, &unnamed));
  ComPtr<IBroadcaster> admin;
  ASSERT_EQ(S_OK, unnamed.As(&admin));
  ASSERT_EQ(S_OK, admin->put_EventName(S(L"Late")));
  ASSERT_EQ(S_OK, hub->RegisterBroadcaster(nullptr, nullptr, &again));
  EXPECT_EQ(unnamed.Get(), again.Get());
  ComPtr<ISubscription> toUnnamed;
  ASSERT_EQ(S_OK, hub->Subscribe(S(L""), LentUnknown(&A), 0, &toUnnamed));
  journal.Clear();
  ASSERT_EQ(S_OK, unnamed->FireEvent(S(L"x")));
  EXPECT_EQ(Names{"A.EventFired(,x)"}, journal.calls);

  int terminations = 0;
  A.onAboutToTerminate = [&] {
    if (terminations++ == 0) {
      EXPECT_EQ(S_OK, hub->AboutToTerminate());
    }
  };
  journal.Clear();
  ASSERT_EQ(S_OK, hub->AboutToTerminate());
  EXPECT_EQ((Names{"A.AboutToTerminate", "B.AboutToTerminate"}), journal.calls);
  A.onAboutToTerminate = nullptr;
  for (ISubscription* ended : {toLate.Get(), toUnnamed.Get()}) {
    com::Bstr reason;
    EXPECT_EQ(S_OK, ended->get_EndReason(reason.Receive()));
    EXPECT_EQ("terminated", testsupport::Narrow(reason.Get()));
  }
}

// The hub's last release ends the page: what a subscription's handler
// registers on it from its warning is released too, its listener told, so
// the hub ends empty as the contract's does.
TEST_F(PageHubTest, WhatHandlersRegisterDuringTheLastReleaseIsReleasedToo) {
  ComPtr<ISubscription> subscription;
  ASSERT_EQ(S_OK, hub->Subscribe(S(L"Save"), LentUnknown(&A), 0, &subscription));
  IPageHub* ending = hub.Get();
  A.onAboutToTerminate = [&] { EXPECT_EQ(S_OK, ending->RegisterListener(S(L"Late"), &B)); };
  hub.Reset();
  EXPECT_EQ((Names{"A.AboutToTerminate", "B.put_BroadcasterAvailable(0)", "B.AboutToTerminate",
                   "B.put_BroadcasterAvailable(0)"}),
            journal.calls);
  EXPECT_EQ(1, B.RefCount());
  A.onAboutToTerminate = nullptr;
}

// On a page nobody watches and nobody had subscribed to, a subscription
// made by a listener during a fire hears that fire after the listeners; a
// listener that lets go of a broadcaster the page no longer holds ends the
// fire without a fault, and the broadcaster goes, with its listeners, at
// the fire's end.
TEST_F(PageHubTest, UnwatchedFireReachesASubscriptionMadeDuringIt) {
  ComPtr<ISubscription> subscription;
  ComPtr<IBroadcast> broadcast = Own(L"W1", L"Save");
  ASSERT_EQ(S_OK, hub->RegisterListener(S(L"Save"), &A));
  A.onEventFired = [&] {
    if (!subscription) {
      EXPECT_EQ(S_OK, hub->Subscribe(S(L"Save"), LentUnknown(&B), 0, &subscription));
    }
  };
  journal.Clear();
  ASSERT_EQ(S_OK, broadcast->FireEvent(S(L"x")));
  IBroadcast* raw = broadcast.Detach();
  A.onEventFired = [&] {
    if (raw) std::exchange(raw, nullptr)->Release();
  };
  ASSERT_EQ(S_OK, hub->UnregisterBroadcaster(S(L"W1"), raw));
  IBroadcast* const firing = raw;
  const LONG locked = com::Module::LockCount();
  ASSERT_EQ(S_OK, firing->FireEvent(S(L"y")));
  EXPECT_EQ((std::vector<std::string>{"A.EventFired(Save,x)", "B.EventFired(Save,x)",
                                      "A.EventFired(Save,y)"}),
            journal.calls);
  EXPECT_EQ(locked - 1, com::Module::LockCount());
  A.onEventFired = nullptr;
  subscription.Reset();
}

// Stop from inside a watcher's own call holds from that moment: the rest of
// the fire in progress tells it nothing. Releasing a watch stops it too, and
// a second watcher goes on hearing.
TEST_F(PageHubTest, StoppedWatcherIsNeverCalledAgain) {
  RecordingWatcher other{"V", &journal};
  ComPtr<IPageWatch> watch = StartWatch(&W);
  ComPtr<IPageWatch> otherWatch = StartWatch(&other);
  ComPtr<IBroadcast> save = Own(L"W1", L"Save");
  ASSERT_EQ(S_OK, hub->RegisterListener(S(L"Save"), &A));
  ASSERT_EQ(S_OK, hub->RegisterListener(S(L"Save"), &B));
  W.onRecord = [&](const std::string& call) {
    if (call.rfind("OnFire", 0) == 0) {
      EXPECT_EQ(S_OK, watch->Stop());
    }
  };
  journal.Clear();
  ASSERT_EQ(S_OK, save->FireEvent(S(L"x")));
  int heardByW = 0, heardByV = 0;
  for (const std::string& call : journal.calls) {
    heardByW += call.rfind("W.", 0) == 0;
    heardByV += call.rfind("V.", 0) == 0;
  }
  EXPECT_EQ(1, heardByW);  // its OnFire, nothing after
  EXPECT_EQ(3, heardByV);  // OnFire and two OnDeliver
  VARIANT_BOOL active = VARIANT_TRUE;
  EXPECT_EQ(S_OK, watch->get_Active(&active));
  EXPECT_EQ(VARIANT_FALSE, active);
  EXPECT_EQ(1, W.RefCount());      // let go at Stop
  EXPECT_EQ(S_OK, watch->Stop());  // again: nothing to do

  otherWatch.Reset();
  EXPECT_EQ(1, other.RefCount());
  journal.Clear();
  ASSERT_EQ(S_OK, save->FireEvent(S(L"y")));
  for (const std::string& call : journal.calls) {
    EXPECT_TRUE(call.rfind("W.", 0) && call.rfind("V.", 0)) << call;
  }
  hub->AboutToTerminate();
}

// A watcher may end the page from inside a delivery: the listener not yet
// called is dropped instead, the fire ends cleanly, the page can begin again.
TEST_F(PageHubTest, WatcherTerminatingThePageInsideADelivery) {
  ComPtr<IPageWatch> watch = StartWatch(&W);
  ComPtr<IBroadcast> save = Own(L"W1", L"Save");
  ASSERT_EQ(S_OK, hub->Initialize(S(L"P7")));
  ASSERT_EQ(S_OK, hub->RegisterListener(S(L"Save"), &A));
  ASSERT_EQ(S_OK, hub->RegisterListener(S(L"Save"), &B));
  const bool aFirst = static_cast<IListener*>(&A) < static_cast<IListener*>(&B);
  RecordingListener& second = aFirst ? B : A;
  W.onRecord = [&](const std::string& call) {
    if (call.rfind("OnDeliver(Save,0", 0) == 0) {
      EXPECT_EQ(S_OK, hub->AboutToTerminate());
    }
  };
  journal.Clear();
  ASSERT_EQ(S_OK, save->FireEvent(S(L"x")));
  EXPECT_EQ("W.OnTerminate(P7)", journal.calls.back());
  for (const std::string& call : journal.calls) {
    EXPECT_NE(second.Name() + ".EventFired(Save,x)", call);
  }
  EXPECT_EQ(Names{}, Events());
  W.onRecord = nullptr;
  ASSERT_EQ(S_OK, hub->Initialize(S(L"P7")));
  ASSERT_EQ(S_OK, hub->AboutToTerminate());
}

// Only objects watch; a watcher passed by reference is taken, and a large
// payload reaches the watcher whole.
TEST_F(PageHubTest, WatchTakesObjectsOnly) {
  IPageWatch* none = reinterpret_cast<IPageWatch*>(0x1234);
  VARIANT empty, null, text, nothing;
  VariantInit(&empty);
  VariantInit(&null);
  V_VT(&null) = VT_NULL;
  S word(L"watcher");
  text = testsupport::Lent(word);
  nothing = LentUnknown(nullptr);
  for (VARIANT* odd : {&empty, &null, &text, &nothing}) {
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(E_INVALIDARG, hub->Watch(*odd, &none)) << V_VT(odd);
    EXPECT_EQ(nullptr, none);
    EXPECT_EQ(0u, TakeErrorText().find("Watch needs a watcher object"));
  }
  EXPECT_EQ(E_POINTER, hub->Watch(LentUnknown(&W), nullptr));

  VARIANT object = LentUnknown(&W);
  VARIANT byReference;
  VariantInit(&byReference);
  V_VT(&byReference) = VT_BYREF | VT_VARIANT;
  V_VARIANTREF(&byReference) = &object;
  ComPtr<IPageWatch> watch;
  ASSERT_EQ(S_OK, hub->Watch(byReference, &watch));
  ComPtr<IBroadcast> save = Own(L"W1", L"Save");
  std::wstring huge(1 << 20, L'p');
  com::Bstr payload(SysAllocStringLen(huge.data(), static_cast<UINT>(huge.size())));
  ASSERT_EQ(S_OK, save->FireEvent(payload.Get()));
  EXPECT_EQ(huge.size(), W.lastPayloadLength);
  EXPECT_EQ("W.OnFire(Save,W1,<long>,0)", journal.calls.back());
  hub->AboutToTerminate();
}

// The hub's end stops its watches and lets go of their watchers.
// The hub's last release ends its page as the contract's hub does, once: a
// page its host already ended, with nothing on it since, is not ended again.
TEST_F(PageHubTest, HubsEndStopsItsWatches) {
  struct Case {
    const char* name;
    std::function<void()> before;
    Names heard;
  };
  const std::vector<Case> cases = {
      {"a listener on the page",
       [&] { ASSERT_EQ(S_OK, hub->RegisterListener(S(L"Save"), &A)); },
       {"A.AboutToTerminate", "A.put_BroadcasterAvailable(0)",
        "W.OnUnregister(Save,listener," + KeyText(&A) + ")", "W.OnTerminate()"}},
      {"ended by its host", [&] { ASSERT_EQ(S_OK, hub->AboutToTerminate()); }, {}},
      {"a subscription only",
       [&] {
         ComPtr<ISubscription> subscription;
         ASSERT_EQ(S_OK, hub->Subscribe(S(L"Save"), LentUnknown(&A), 0, &subscription));
       },
       {"A.AboutToTerminate", "W.OnUnregister(Save,subscription,1)", "W.OnTerminate()"}},
      {"never used", [] {}, {}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    if (!hub) {
      ASSERT_EQ(S_OK, com::CreateStandalone<CPageHub>(IID_PPV_ARGS(&hub)));
    }
    ComPtr<IPageWatch> watch = StartWatch(&W);
    test.before();
    journal.Clear();
    hub.Reset();
    EXPECT_EQ(test.heard, journal.calls);
    EXPECT_EQ(1, W.RefCount());
    VARIANT_BOOL active = VARIANT_TRUE;
    EXPECT_EQ(S_OK, watch->get_Active(&active));
    EXPECT_EQ(VARIANT_FALSE, active);
    EXPECT_EQ(S_OK, watch->Stop());
  }
}

// Pages finds a page's hub through its display name, whichever hub class
// serves the page, and says so when the page is not there.
class PagesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(0, com::Module::LockCount());
  }
  testsupport::ModuleRegistration registration;  // display names and the parsing class
};

TEST_F(PagesTest, FindsEveryHubClassAndNamesAMissingPage) {
  ASSERT_TRUE(registration.Registered());
  ComPtr<IPages> pages;
  ASSERT_EQ(S_OK, com::CreateStandalone<CPages>(IID_PPV_ARGS(&pages)));
  ComPtr<IEventBroadcaster> plain, page;
  ASSERT_EQ(S_OK, com::CreateStandalone<CEventBroadcaster>(IID_PPV_ARGS(&plain)));
  ASSERT_EQ(S_OK, com::CreateStandalone<CPageHub>(IID_PPV_ARGS(&page)));
  ASSERT_EQ(S_OK, plain->Initialize(S(L"plain page")));
  ASSERT_EQ(S_OK, page->Initialize(S(L"page\\with backslash")));

  struct Case {
    const wchar_t* page;
    IEventBroadcaster* hub;
    bool pageHub;
  } cases[] = {{L"plain page", plain.Get(), false}, {L"page\\with backslash", page.Get(), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testsupport::Narrow(c.page));
    ComPtr<IDispatch> found;
    ASSERT_EQ(S_OK, pages->Find(S(c.page), &found));
    ComPtr<IUnknown> a, b;
    found.As(&a);
    c.hub->QueryInterface(IID_PPV_ARGS(&b));
    EXPECT_EQ(b.Get(), a.Get());
    ComPtr<IPageHub> extended;
    EXPECT_EQ(c.pageHub, SUCCEEDED(found.As(&extended)));
  }

  IDispatch* missing = reinterpret_cast<IDispatch*>(0x1234);
  SetErrorInfo(0, nullptr);
  EXPECT_EQ(MK_E_UNAVAILABLE, pages->Find(S(L"Plain Page"), &missing));  // names are exact
  EXPECT_EQ(nullptr, missing);
  EXPECT_EQ(
      "no page 'Plain Page' is running (nothing is registered as "
      "@ZVCtrEvtBrdcstr18.EventBroadcaster.1\\Plain Page)",
      TakeErrorText());
  EXPECT_EQ(E_POINTER, pages->Find(S(L"plain page"), nullptr));

  EXPECT_EQ(S_OK, plain->AboutToTerminate());
  EXPECT_EQ(S_OK, page->AboutToTerminate());
  EXPECT_EQ(MK_E_UNAVAILABLE, pages->Find(S(L"plain page"), &missing));
  EXPECT_EQ(MK_E_UNAVAILABLE, pages->Find(S(L"page\\with backslash"), &missing));
  ComPtr<ISupportErrorInfo> supports;
  ASSERT_EQ(S_OK, pages.As(&supports));
  EXPECT_EQ(S_OK, supports->InterfaceSupportsErrorInfo(IID_IPages));
}

// A watcher that lives in a second single-threaded apartment, which pumps
// its messages until the end of the scope; proxy is its proxy here.
class WatcherInAnotherApartment {
 public:
  explicit WatcherInAnotherApartment(RecordingWatcher* watcher) : m_watcher(watcher) {
    m_ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_thread = CreateThread(nullptr, 0, &Run, this, 0, nullptr);
    WaitForSingleObject(m_ready, INFINITE);
    if (m_stream) CoGetInterfaceAndReleaseStream(m_stream, IID_PPV_ARGS(&proxy));
  }
  ~WatcherInAnotherApartment() {
    proxy.Reset();
    End();
    for (HANDLE handle : {m_thread, m_ready, m_done}) CloseHandle(handle);
  }
  // The apartment ends: its objects are gone for every proxy to them.
  void End() {
    SetEvent(m_done);
    WaitForSingleObject(m_thread, INFINITE);
  }
  ComPtr<IPageWatcher> proxy;

 private:
  static DWORD WINAPI Run(void* argument) {
    auto* self = static_cast<WatcherInAnotherApartment*>(argument);
    CoInitialize(nullptr);
    if (FAILED(CoMarshalInterThreadInterfaceInStream(IID_IPageWatcher, self->m_watcher,
                                                     &self->m_stream))) {
      self->m_stream = nullptr;
    }
    SetEvent(self->m_ready);
    while (MsgWaitForMultipleObjects(1, &self->m_done, FALSE, INFINITE, QS_ALLINPUT) !=
           WAIT_OBJECT_0) {
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    }
    CoUninitialize();
    return 0;
  }
  RecordingWatcher* m_watcher;
  IStream* m_stream = nullptr;
  HANDLE m_ready, m_done, m_thread;
};

// The built page module, as scripts meet it: created by ProgID, called
// through IDispatch (the contract's methods and the new ones on one object),
// failures with their text in the exception information; it unloads after.
class PageModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registration.Registered());
    ASSERT_NE(nullptr, page.Handle());
    ASSERT_EQ(S_OK, page.RegisterServer());
  }
  void TearDown() override {
    EXPECT_EQ(S_OK, page.UnregisterServer());
    CoFreeUnusedLibraries();
    EXPECT_EQ(S_OK, page.CanUnloadNow());
    EXPECT_EQ(S_OK, testsupport::Module().CanUnloadNow());
  }
  testsupport::ModuleRegistration registration;
  testsupport::LoadedModule page{testsupport::ProgramDirectory() + L"CtrEvtPage.dll"};
};

TEST_F(PageModuleTest, ScriptsCallEveryMethodByNameAndReadFailureTexts) {
  for (const wchar_t* progId : {L"ZVCtrEvtBrdcstr18.PageHub", L"ZVCtrEvtBrdcstr18.PageHub.1",
                                L"ZVCtrEvtBrdcstr18.Pages", L"ZVCtrEvtBrdcstr18.Pages.1"}) {
    CLSID clsid;
    EXPECT_EQ(S_OK, CLSIDFromProgID(progId, &clsid)) << testsupport::Narrow(progId);
  }
  ComPtr<IDispatch> hub;
  ASSERT_EQ(S_OK,
            CoCreateInstance(CLSID_PageHub, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&hub)));
  auto idOf = [&](const wchar_t* name) {
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    EXPECT_EQ(S_OK, hub->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id))
        << testsupport::Narrow(name);
    return id;
  };
  EXPECT_EQ(2, idOf(L"RegisterListener"));
  EXPECT_EQ(5, idOf(L"Initialize"));
  EXPECT_EQ(20, idOf(L"Events"));
  EXPECT_EQ(21, idOf(L"Describe"));

  // Describe of an unknown event: the code and the text reach the caller.
  S unknown(L"Nope");
  VARIANT argument = testsupport::Lent(unknown);
  DISPPARAMS params = {&argument, nullptr, 1, 0};
  VARIANT result;
  VariantInit(&result);
  EXCEPINFO exception = {};
  EXPECT_EQ(DISP_E_EXCEPTION, hub->Invoke(21, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                                          &params, &result, &exception, nullptr));
  EXPECT_EQ(ctrevt::E_NOT_REGISTERED, exception.scode);
  EXPECT_EQ("the page has no event 'Nope'", testsupport::Narrow(exception.bstrDescription));
  SysFreeString(exception.bstrDescription);
  SysFreeString(exception.bstrSource);
  SysFreeString(exception.bstrHelpFile);

  // Events through Invoke: an array of variants.
  S page(L"module page");
  VARIANT pageArgument = testsupport::Lent(page);
  DISPPARAMS one = {&pageArgument, nullptr, 1, 0};
  EXPECT_EQ(S_OK, hub->Invoke(5, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &one, nullptr,
                              nullptr, nullptr));
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  EXPECT_EQ(S_OK, hub->Invoke(20, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none,
                              &result, nullptr, nullptr));
  EXPECT_EQ(VT_ARRAY | VT_VARIANT, V_VT(&result));
  VariantClear(&result);

  // Found through the module's own lookup, then terminated.
  ComPtr<IPages> pages;
  ASSERT_EQ(S_OK,
            CoCreateInstance(CLSID_Pages, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&pages)));
  ComPtr<IDispatch> found;
  ASSERT_EQ(S_OK, pages->Find(page, &found));
  ComPtr<IUnknown> a, b;
  found.As(&a);
  hub.As(&b);
  EXPECT_EQ(b.Get(), a.Get());
  found.Reset();
  EXPECT_EQ(S_OK, hub->Invoke(6, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, nullptr,
                              nullptr, nullptr));
}

// A watcher in another apartment hears every record in order, through its
// queue; it may call the page back from its calls.
TEST_F(PageModuleTest, WatcherInAnotherApartmentHearsEverythingInOrder) {
  Journal journal;
  RecordingWatcher remote{"R", &journal};
  HANDLE ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  {
    WatcherInAnotherApartment apartment(&remote);
    ASSERT_NE(nullptr, apartment.proxy.Get());
    ComPtr<IPageHub> hub;
    ASSERT_EQ(S_OK,
              CoCreateInstance(CLSID_PageHub, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&hub)));
    remote.onRecord = [&](const std::string& call) {
      if (call.rfind("OnTerminate", 0) == 0) SetEvent(ended);
    };
    ComPtr<IPageWatch> watch;
    ASSERT_EQ(S_OK, hub->Watch(LentUnknown(apartment.proxy.Get()), &watch));
    ComPtr<IBroadcast> save;
    ASSERT_EQ(S_OK, hub->RegisterBroadcaster(S(L"W1"), S(L"Save"), &save));
    for (const wchar_t* data : {L"1", L"2", L"3"}) ASSERT_EQ(S_OK, save->FireEvent(S(data)));
    ASSERT_EQ(S_OK, hub->UnregisterBroadcaster(S(L"W1"), save.Get()));
    ASSERT_EQ(S_OK, hub->AboutToTerminate());
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ended, 30000));
    EXPECT_EQ(
        (std::vector<std::string>{"R.OnRegister(Save,broadcaster,W1)", "R.OnFire(Save,W1,1,0)",
                                  "R.OnFire(Save,W1,2,0)", "R.OnFire(Save,W1,3,0)",
                                  "R.OnUnregister(Save,broadcaster,W1)", "R.OnTerminate()"}),
        journal.calls);
    VARIANT_BOOL active = VARIANT_FALSE;
    EXPECT_EQ(S_OK, watch->get_Active(&active));
    EXPECT_EQ(VARIANT_TRUE, active);
  }
  CloseHandle(ended);
  EXPECT_EQ(1, remote.RefCount());
}

// A slow watcher never holds up the page: while it sits in its first call,
// the page fires on; what does not fit the watcher's queue is dropped and
// counted, and the watcher hears the count where the records would have been.
TEST_F(PageModuleTest, SlowWatcherDelaysNothingAndHearsWhatItMissed) {
  Journal journal;
  RecordingWatcher remote{"R", &journal};
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE dropped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool waitedTooLong = false;
  const long fires = 3000;
  {
    WatcherInAnotherApartment apartment(&remote);
    ASSERT_NE(nullptr, apartment.proxy.Get());
    ComPtr<IPageHub> hub;
    ASSERT_EQ(S_OK,
              CoCreateInstance(CLSID_PageHub, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&hub)));
    bool first = true;
    remote.onRecord = [&](const std::string& call) {
      if (first) {
        first = false;
        // Held until the page has fired them all: a page that waited for
        // this watcher would sit here until the wait ran out.
        waitedTooLong = WaitForSingleObject(release, 30000) != WAIT_OBJECT_0;
      }
      if (call.rfind("OnDropped", 0) == 0) SetEvent(dropped);
    };
    ComPtr<IPageWatch> watch;
    ASSERT_EQ(S_OK, hub->Watch(LentUnknown(apartment.proxy.Get()), &watch));
    ComPtr<IBroadcast> save;
    ASSERT_EQ(S_OK, hub->RegisterBroadcaster(S(L"W1"), S(L"Save"), &save));
    for (long i = 0; i < fires; ++i) ASSERT_EQ(S_OK, save->FireEvent(S(L"x")));
    SetEvent(release);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(dropped, 30000));
    EXPECT_EQ(S_OK, watch->Stop());
    hub->AboutToTerminate();
  }
  EXPECT_FALSE(waitedTooLong);
  // The registration, then fires up to the bound, then the count of the rest.
  ASSERT_LE(3u, journal.calls.size());
  EXPECT_EQ("R.OnRegister(Save,broadcaster,W1)", journal.calls.front());
  long heard = 0;
  for (const std::string& call : journal.calls) heard += call == "R.OnFire(Save,W1,x,0)";
  const std::string last = journal.calls.back();
  ASSERT_EQ(0u, last.find("R.OnDropped(")) << last;
  const long missed = std::stol(last.substr(12));
  EXPECT_EQ(fires, heard + missed);
  EXPECT_LE(heard, 1001);  // one in its call, the bound waiting
  EXPECT_LT(0, missed);
  for (HANDLE handle : {release, dropped}) CloseHandle(handle);
  EXPECT_EQ(1, remote.RefCount());
}

// A host that ends its page and lets the hub go at once: a watcher elsewhere
// that does not hold the hub still hears what was queued for it, the page's
// end last, though it sat in its first call while the hub went.
TEST_F(PageModuleTest, HubsEndDeliversWhatWasQueuedForAWatcherElsewhere) {
  Journal journal;
  RecordingWatcher remote{"R", &journal};
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  {
    WatcherInAnotherApartment apartment(&remote);
    ASSERT_NE(nullptr, apartment.proxy.Get());
    bool first = true;
    remote.onRecord = [&](const std::string& call) {
      if (first) {
        first = false;
        WaitForSingleObject(release, 30000);
      }
      if (call.rfind("OnTerminate", 0) == 0) SetEvent(ended);
    };
    ComPtr<IPageWatch> watch;
    {
      ComPtr<IPageHub> hub;
      ASSERT_EQ(S_OK,
                CoCreateInstance(CLSID_PageHub, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&hub)));
      ASSERT_EQ(S_OK, hub->Watch(LentUnknown(apartment.proxy.Get()), &watch));
      ComPtr<IBroadcast> save;
      ASSERT_EQ(S_OK, hub->RegisterBroadcaster(S(L"W1"), S(L"Save"), &save));
      ASSERT_EQ(S_OK, save->FireEvent(S(L"1")));
      ASSERT_EQ(S_OK, hub->AboutToTerminate());
    }
    SetEvent(release);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ended, 30000));
    VARIANT_BOOL active = VARIANT_TRUE;
    EXPECT_EQ(S_OK, watch->get_Active(&active));
    EXPECT_EQ(VARIANT_FALSE, active);
  }
  // Read once the watcher's apartment has ended: nothing came after the end.
  EXPECT_EQ((std::vector<std::string>{"R.OnRegister(Save,broadcaster,W1)", "R.OnFire(Save,W1,1,0)",
                                      "R.OnTerminate()"}),
            journal.calls);
  for (HANDLE handle : {release, ended}) CloseHandle(handle);
  EXPECT_EQ(1, remote.RefCount());
}

// A watcher whose apartment is gone is stopped: its calls fail, the page
// goes on, and the watch reads as ended. (Wine answers a call to an object
// of an ended apartment with 0x800706B5, RPC_S_UNKNOWN_IF; Windows with
// RPC_E_DISCONNECTED.)
TEST_F(PageModuleTest, GoneWatcherIsStopped) {
  Journal journal;
  RecordingWatcher remote{"R", &journal};
  WatcherInAnotherApartment apartment(&remote);
  ASSERT_NE(nullptr, apartment.proxy.Get());
  ComPtr<IPageHub> hub;
  ASSERT_EQ(S_OK,
            CoCreateInstance(CLSID_PageHub, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&hub)));
  ComPtr<IPageWatch> watch;
  ASSERT_EQ(S_OK, hub->Watch(LentUnknown(apartment.proxy.Get()), &watch));
  apartment.End();
  ComPtr<IBroadcast> save;
  ASSERT_EQ(S_OK, hub->RegisterBroadcaster(S(L"W1"), S(L"Save"), &save));
  VARIANT_BOOL active = VARIANT_TRUE;
  // The failed call is made by the watcher's own thread: its end is awaited.
  for (int i = 0; i < 500 && active; ++i) {
    ASSERT_EQ(S_OK, save->FireEvent(S(L"x")));
    EXPECT_EQ(S_OK, watch->get_Active(&active));
    if (active) Sleep(10);
  }
  EXPECT_EQ(VARIANT_FALSE, active);
  EXPECT_TRUE(journal.calls.empty());
  hub->AboutToTerminate();
}

}  // namespace

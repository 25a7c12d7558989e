// The page hub's own additions: the page's events and what each one holds,
// the figures of its deliveries, the error information of its failures, and
// the page lookup. (The contract's hub behaviour of the page hub is checked
// with the contract's hub in hub_tests.)
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <functional>
#include <string>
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
#include "support/RecordingListener.h"
#include "support/TestModule.h"
#include "support/Variants.h"

using ctrevt::CBroadcaster;
using ctrevt::CEventBroadcaster;
using ctrevt::page::CPageHub;
using ctrevt::page::CPages;
using Microsoft::WRL::ComPtr;
using testsupport::Journal;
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

  Journal journal;
  RecordingListener A{"A", &journal};
  RecordingListener B{"B", &journal};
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

}  // namespace

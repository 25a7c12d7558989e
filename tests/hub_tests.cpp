// The event hub: its table of events, the callbacks its operations set off,
// termination and destruction, re-entry from listeners, and its entry in the
// running object table. The page hub is a hub derived from it, and must
// behave the same in all of this: the cases that hold for every hub run on
// both classes.
#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wrl/client.h>

#include "CtrEvtBrdcstr.h"
#include "ResultCodes.h"
#include "events/Broadcaster.h"
#include "events/EBMoniker.h"
#include "events/EventBroadcaster.h"
#include "framework/Bstr.h"
#include "framework/Module.h"
#include "framework/Objects.h"
#include "support/ModuleRegistration.h"
#include "support/RecordingListener.h"
#include "support/TestModule.h"
#include "support/Text.h"

#include "PageHub.h"

using ctrevt::CBroadcaster;
using ctrevt::CEventBroadcaster;
using ctrevt::CreateEBMoniker;
using Microsoft::WRL::ComPtr;
using testsupport::Journal;
using testsupport::RecordingListener;
using Calls = std::vector<std::string>;
using testsupport::Text;

namespace {

std::string Owner(IBroadcast* broadcast) {
  ComPtr<IBroadcaster> broadcaster;
  if (FAILED(broadcast->QueryInterface(IID_PPV_ARGS(&broadcaster)))) return "<no IBroadcaster>";
  com::Bstr owner;
  broadcaster->get_Owner(owner.Receive());
  return testsupport::Narrow(owner.Get());
}

std::string EventName(IBroadcast* broadcast) {
  com::Bstr name;
  broadcast->get_EventName(name.Receive());
  return testsupport::Narrow(name.Get());
}

bool SameObject(IUnknown* a, IUnknown* b) {
  ComPtr<IUnknown> ia, ib;
  a->QueryInterface(IID_PPV_ARGS(&ia));
  b->QueryInterface(IID_PPV_ARGS(&ib));
  return ia && ia.Get() == ib.Get();  // this toolchain's ComPtr has no operator==
}

// A hub whose broadcasters are made by its own CreateBroadcaster.
class CountingHub : public CEventBroadcaster {
 public:
  HRESULT CreateBroadcaster(BSTR widgetID, BSTR EventName, IBroadcast** pBC) override {
    ++calls;
    if (FAILED(fail)) return fail;
    return CEventBroadcaster::CreateBroadcaster(widgetID, EventName, pBC);
  }
  int calls = 0;
  HRESULT fail = S_OK;
};

enum class HubClass { kEventBroadcaster, kPageHub };

class HubTest : public ::testing::Test {
 protected:
  virtual HubClass Class() const { return HubClass::kEventBroadcaster; }

  void SetUp() override {
    void** out = reinterpret_cast<void**>(hub.GetAddressOf());
    if (Class() == HubClass::kPageHub) {
      ASSERT_EQ(S_OK, com::CreateStandalone<ctrevt::page::CPageHub>(IID_IEventBroadcaster, out));
    } else {
      ASSERT_EQ(S_OK, com::CreateStandalone<CEventBroadcaster>(IID_IEventBroadcaster, out));
    }
  }
  void TearDown() override {
    hub.Reset();
    EXPECT_EQ(0, com::Module::LockCount());
    for (RecordingListener* listener : {&A, &B, &C}) {
      EXPECT_EQ(1, listener->RefCount()) << listener->Name();
    }
  }

  // A broadcast for the event, registered by widget.
  ComPtr<IBroadcast> Own(const wchar_t* widget, const wchar_t* event) {
    ComPtr<IBroadcast> broadcast;
    EXPECT_EQ(S_OK, hub->RegisterBroadcaster(Text(widget), Text(event), &broadcast));
    return broadcast;
  }

  Journal journal;
  RecordingListener A{"A", &journal};
  RecordingListener B{"B", &journal};
  RecordingListener C{"C", &journal};
  testsupport::ModuleRegistration registration;  // display names for the running object table
  ComPtr<IEventBroadcaster> hub;                 // goes before the listeners it calls
};

// The cases every hub passes, on each hub class.
class EveryHubTest : public HubTest, public ::testing::WithParamInterface<HubClass> {
 protected:
  HubClass Class() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Hubs, EveryHubTest,
                         ::testing::Values(HubClass::kEventBroadcaster, HubClass::kPageHub),
                         [](const ::testing::TestParamInfo<HubClass>& info) {
                           return info.param == HubClass::kPageHub ? "PageHub" : "EventBroadcaster";
                         });

TEST_P(EveryHubTest, NewHubKnowsNothingAndAnswersItsInterfaces) {
  EXPECT_EQ(ctrevt::E_NOT_REGISTERED, hub->UnregisterListener(Text(L"Save"), &A));
  ComPtr<IBroadcast> stranger;
  ASSERT_EQ(S_OK, com::CreateStandalone<CBroadcaster>(
                      IID_IBroadcast, reinterpret_cast<void**>(stranger.GetAddressOf())));
  EXPECT_EQ(ctrevt::E_NOT_REGISTERED, hub->UnregisterBroadcaster(Text(L"W1"), stranger.Get()));
  EXPECT_EQ(S_OK, hub->AboutToTerminate());
  EXPECT_TRUE(journal.calls.empty());

  ComPtr<IUnknown> identity;
  ComPtr<IDispatch> dispatch;
  ComPtr<IParseDisplayName> parser;
  ASSERT_EQ(S_OK, hub.As(&identity));
  ASSERT_EQ(S_OK, hub.As(&dispatch));
  ASSERT_EQ(S_OK, hub.As(&parser));
  EXPECT_EQ(static_cast<IUnknown*>(hub.Get()), identity.Get());
  EXPECT_EQ(static_cast<IDispatch*>(hub.Get()), dispatch.Get());
  void* out = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(E_NOINTERFACE, hub->QueryInterface(IID_IBroadcast, &out));
  EXPECT_EQ(nullptr, out);
}

TEST_P(EveryHubTest, RegisterBroadcasterOwnsAnEventOnce) {
  ComPtr<IBroadcast> save = Own(L"W1", L"Save");
  ASSERT_NE(nullptr, save.Get());
  EXPECT_EQ("Save", EventName(save.Get()));
  EXPECT_EQ("W1", Owner(save.Get()));
  for (const wchar_t* widget : {L"W1", L"W2"}) {
    IBroadcast* second = reinterpret_cast<IBroadcast*>(0x1234);
    EXPECT_EQ(ctrevt::E_ALREADY_REGISTERED,
              hub->RegisterBroadcaster(Text(widget), Text(L"Save"), &second));
    EXPECT_EQ(nullptr, second);
  }
  EXPECT_EQ("W1", Owner(save.Get()));
  EXPECT_EQ(E_POINTER, hub->RegisterBroadcaster(Text(L"W3"), Text(L"Other"), nullptr));
  EXPECT_EQ(ctrevt::E_NOT_REGISTERED, hub->UnregisterListener(Text(L"Other"), &A));  // nothing made
}

TEST_P(EveryHubTest, ListenerFirstThenClaimingTheOwnerlessEvent) {
  EXPECT_EQ(S_OK, hub->RegisterListener(Text(L"Save"), &A));
  EXPECT_EQ((Calls{"A.put_BroadcasterAvailable(0)"}), journal.calls);
  ComPtr<IBroadcast> save = Own(L"W1", L"Save");
  ASSERT_NE(nullptr, save.Get());
  EXPECT_EQ("W1", Owner(save.Get()));
  EXPECT_EQ(S_OK, hub->RegisterListener(Text(L"Save"), &B));
  EXPECT_EQ(S_OK, save->FireEvent(Text(L"payload")));
  // Delivery follows the listeners' pointer order.
  const bool aFirst = static_cast<IListener*>(&A) < static_cast<IListener*>(&B);
  EXPECT_EQ((Calls{"A.put_BroadcasterAvailable(0)", "B.put_BroadcasterAvailable(1)",
                   aFirst ? "A.EventFired(Save,payload)" : "B.EventFired(Save,payload)",
                   aFirst ? "B.EventFired(Save,payload)" : "A.EventFired(Save,payload)"}),
            journal.calls);
  // Owned now: nobody claims it again.
  ComPtr<IBroadcast> again;
  EXPECT_EQ(ctrevt::E_ALREADY_REGISTERED,
            hub->RegisterBroadcaster(Text(L"W2"), Text(L"Save"), &again));
}

TEST_P(EveryHubTest, EventNamesAreComparedCaseSensitivelyUpToTheirFirstNul) {
  struct Case {
    const char* what;
    Text first;
    Text second;
    bool oneEvent;
  } cases[] = {
      {"case differs", Text(L"Save"), Text(L"save"), false},
      {"null and empty", Text(nullptr), Text(L""), true},
      {"empty and null", Text(L""), Text(nullptr), true},
      {"embedded NUL", Text(L"Sa\0ve", 5), Text(L"Sa"), true},
      {"different names", Text(L"Open"), Text(L"Close"), false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ComPtr<IBroadcast> first, second;
    EXPECT_EQ(S_OK, hub->RegisterBroadcaster(Text(L"W1"), c.first, &first));
    EXPECT_EQ(c.oneEvent ? ctrevt::E_ALREADY_REGISTERED : S_OK,
              hub->RegisterBroadcaster(Text(L"W2"), c.second, &second));
    EXPECT_EQ(S_OK, hub->AboutToTerminate());
  }
}

// The locale comparison finds these spellings equal (Wine and Windows alike
// ignore the soft hyphen and match "ss" with the sharp s), so each pair is
// one event, whichever spelling was stored first.
TEST_P(EveryHubTest, SpellingsTheLocaleFindsEqualAreOneEvent) {
  struct Case {
    const char* what;
    const wchar_t* stored;
    const wchar_t* asked;
  } cases[] = {
      {"sharp s", L"Strasse", L"Stra\u00DFe"},
      {"soft hyphen", L"Save", L"Sa\u00ADve"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ComPtr<IBroadcast> owned = Own(L"W1", c.stored);
    ComPtr<IBroadcast> second;
    EXPECT_EQ(ctrevt::E_ALREADY_REGISTERED,
              hub->RegisterBroadcaster(Text(L"W2"), Text(c.asked), &second));
    ASSERT_EQ(S_OK, hub->RegisterListener(Text(c.asked), &A));
    journal.Clear();
    owned->FireEvent(Text(L"x"));
    EXPECT_EQ(1u, journal.calls.size());  // A listens to the owned event
    EXPECT_EQ(S_OK, hub->UnregisterListener(Text(c.stored), &A));
    ASSERT_EQ(S_OK, hub->RegisterListener(Text(c.stored), &A));
    EXPECT_EQ(S_OK, hub->UnregisterListener(Text(c.asked), &A));

    // Gone under one spelling, gone under the other.
    EXPECT_EQ(S_OK, hub->UnregisterBroadcaster(Text(L"W1"), owned.Get()));
    EXPECT_EQ(ctrevt::E_NOT_REGISTERED, hub->UnregisterListener(Text(c.asked), &A));
    EXPECT_EQ(ctrevt::E_NOT_REGISTERED, hub->UnregisterListener(Text(c.stored), &A));
    ComPtr<IBroadcast> fresh = Own(L"W3", c.asked);
    ASSERT_NE(nullptr, fresh.Get());
    EXPECT_FALSE(SameObject(owned.Get(), fresh.Get()));
    EXPECT_EQ(ctrevt::E_ALREADY_REGISTERED,
              hub->RegisterBroadcaster(Text(L"W4"), Text(c.stored), &second));
    EXPECT_EQ(S_OK, hub->AboutToTerminate());
  }
}

// Many events made and dropped: every name still finds its own broadcaster,
// and a dropped name none.
TEST_P(EveryHubTest, EachOfManyEventsKeepsItsOwnBroadcasterAsOthersComeAndGo) {
  constexpr int kEvents = 300;
  auto name = [](int i) { return L"Page.Event" + std::to_wstring(i); };
  std::vector<ComPtr<IBroadcast>> broadcasts;
  for (int i = 0; i < kEvents; ++i) broadcasts.push_back(Own(L"W1", name(i).c_str()));
  for (int i = 0; i < kEvents; i += 3) {
    ASSERT_EQ(S_OK, hub->UnregisterBroadcaster(Text(L"W1"), broadcasts[i].Get()));
  }
  for (int i = 0; i < kEvents; ++i) {
    SCOPED_TRACE(i);
    const std::wstring event = name(i);
    const bool dropped = i % 3 == 0;
    if (dropped) {
      EXPECT_EQ(ctrevt::E_NOT_REGISTERED, hub->UnregisterListener(Text(event.c_str()), &A));
    }
    // A dropped name makes a new broadcaster, which the old one does not reach.
    ASSERT_EQ(S_OK, hub->RegisterListener(Text(event.c_str()), &A));
    journal.Clear();
    broadcasts[i]->FireEvent(Text(L"x"));
    const Calls expected =
        dropped ? Calls{} : Calls{"A.EventFired(" + testsupport::Narrow(event.c_str()) + ",x)"};
    EXPECT_EQ(expected, journal.calls);
    ASSERT_EQ(S_OK, hub->UnregisterListener(Text(event.c_str()), &A));
  }
  EXPECT_EQ(S_OK, hub->AboutToTerminate());
  broadcasts.clear();
}

// A new event's first listener names many more events while it is being
// added: they grow the tables under the one being made, and every event,
// that one included, is found afterwards.
TEST_P(EveryHubTest, EventsNamedWhileANewEventsFirstListenerIsAddedAreAllFound) {
  std::vector<std::wstring> names;
  for (int i = 0; i < 40; ++i) names.push_back(L"Other" + std::to_wstring(i));
  bool named = false;
  A.onAvailable = [&](VARIANT_BOOL) {
    if (named) return;
    named = true;
    for (const std::wstring& name : names) hub->RegisterListener(Text(name.c_str()), &B);
  };
  ASSERT_EQ(S_OK, hub->RegisterListener(Text(L"First"), &A));
  A.onAvailable = nullptr;
  EXPECT_EQ(S_OK, hub->UnregisterListener(Text(L"First"), &A));
  for (const std::wstring& name : names) {
    EXPECT_EQ(S_OK, hub->UnregisterListener(Text(name.c_str()), &B))
        << testsupport::Narrow(name.c_str());
  }
  EXPECT_EQ(S_OK, hub->AboutToTerminate());
}

// Each new event's first listener names the next new event while it is
// being added, so that many new entries wait at once, each for its own
// callback to return, before any of them is in the table. All are found.
TEST_P(EveryHubTest, NewEventsNamedInsideOneAnothersFirstAddAreAllFound) {
  const int kDepth = 40;
  auto name = [](int i) { return L"Nested" + std::to_wstring(i); };
  int depth = 0;
  std::vector<HRESULT> results;
  B.onAvailable = [&](VARIANT_BOOL) {
    if (depth == kDepth) return;
    ++depth;
    results.push_back(hub->RegisterListener(Text(name(depth).c_str()), &B));
  };
  ASSERT_EQ(S_OK, hub->RegisterListener(Text(name(0).c_str()), &B));
  B.onAvailable = nullptr;
  EXPECT_EQ(std::vector<HRESULT>(kDepth, S_OK), results);
  for (int i = 0; i <= kDepth; ++i) {
    EXPECT_EQ(S_OK, hub->UnregisterListener(Text(name(i).c_str()), &B)) << i;
    EXPECT_EQ(ctrevt::E_NOT_REGISTERED, hub->UnregisterListener(Text(name(i).c_str()), &B)) << i;
  }
  EXPECT_EQ(S_OK, hub->AboutToTerminate());
}

TEST_P(EveryHubTest, UnregisterBroadcasterDropsTheEventButNotItsListeners) {
  ComPtr<IBroadcast> save = Own(L"W1", L"Save");
  ASSERT_EQ(S_OK, hub->RegisterListener(Text(L"Save"), &A));
  // Any widget identifier will do, even one that never registered.
  EXPECT_EQ(S_OK, hub->UnregisterBroadcaster(Text(L"Nobody"), save.Get()));
  EXPECT_EQ(ctrevt::E_NOT_REGISTERED, hub->UnregisterBroadcaster(Text(L"W1"), save.Get()));
  EXPECT_EQ(E_INVALIDARG, hub->UnregisterBroadcaster(Text(L"W1"), nullptr));
  EXPECT_EQ((Calls{"A.put_BroadcasterAvailable(1)"}), journal.calls);  // told nothing

  // A new registration of the name makes a separate broadcaster.
  ASSERT_EQ(S_OK, hub->RegisterListener(Text(L"Save"), &B));
  ComPtr<IBroadcast> fresh = Own(L"W2", L"Save");
  ASSERT_NE(nullptr, fresh.Get());
  EXPECT_FALSE(SameObject(save.Get(), fresh.Get()));
  journal.Clear();
  save->FireEvent(Text(L"old"));
  fresh->FireEvent(Text(L"new"));
  EXPECT_EQ((Calls{"A.EventFired(Save,old)", "B.EventFired(Save,new)"}), journal.calls);

  // The hub's termination no longer reaches the old broadcaster's listeners.
  journal.Clear();
  EXPECT_EQ(S_OK, hub->AboutToTerminate());
  EXPECT_EQ((Calls{"B.AboutToTerminate", "B.put_BroadcasterAvailable(0)"}), journal.calls);
  save.Reset();  // the old broadcaster goes, and lets A go
}

TEST_P(EveryHubTest, ListenerRegistrationResults) {
  ASSERT_EQ(S_OK, hub->RegisterListener(Text(L"Save"), &A));
  EXPECT_EQ(ctrevt::E_ALREADY_REGISTERED, hub->RegisterListener(Text(L"Save"), &A));
  EXPECT_EQ(ctrevt::E_NOT_REGISTERED, hub->UnregisterListener(Text(L"Save"), &B));
  EXPECT_EQ(ctrevt::E_NOT_REGISTERED, hub->UnregisterListener(Text(L"Open"), &A));
  EXPECT_EQ(E_INVALIDARG, hub->RegisterListener(Text(L"Save"), nullptr));
  EXPECT_EQ(E_INVALIDARG, hub->UnregisterListener(Text(L"Save"), nullptr));
  EXPECT_EQ(S_OK, hub->UnregisterListener(Text(L"Save"), &A));
  EXPECT_EQ((Calls{"A.put_BroadcasterAvailable(0)", "A.put_BroadcasterAvailable(0)"}),
            journal.calls);
  EXPECT_EQ(1, A.RefCount());

  // The event stays after its last listener: its owner still holds it.
  ComPtr<IBroadcast> open = Own(L"W1", L"Open");
  ASSERT_EQ(S_OK, hub->RegisterListener(Text(L"Open"), &B));
  ASSERT_EQ(S_OK, hub->UnregisterListener(Text(L"Open"), &B));
  ComPtr<IBroadcast> again;
  EXPECT_EQ(ctrevt::E_ALREADY_REGISTERED,
            hub->RegisterBroadcaster(Text(L"W2"), Text(L"Open"), &again));
  // The ownerless one is still there to claim.
  ComPtr<IBroadcast> save = Own(L"W2", L"Save");
  EXPECT_NE(nullptr, save.Get());
}

TEST_P(EveryHubTest, NewEventWhoseFirstListenerIsRefusedLeavesNothing) {
  testsupport::NotAListener notAListener;
  EXPECT_EQ(E_NOINTERFACE,
            hub->RegisterListener(Text(L"Save"), reinterpret_cast<IListener*>(&notAListener)));
  EXPECT_EQ(1, notAListener.RefCount());
  EXPECT_EQ(ctrevt::E_NOT_REGISTERED, hub->UnregisterListener(Text(L"Save"), &A));
  EXPECT_EQ(1, com::Module::LockCount());  // the hub alone: the broadcaster is gone
}

TEST_P(EveryHubTest, TerminationReleasesEventsInNameOrder) {
  ComPtr<IBroadcast> b = Own(L"W1", L"b");
  ASSERT_EQ(S_OK, hub->RegisterListener(Text(L"b"), &B));
  ASSERT_EQ(S_OK, hub->RegisterListener(Text(L"a"), &A));
  journal.Clear();
  EXPECT_EQ(S_OK, hub->AboutToTerminate());
  EXPECT_EQ((Calls{"A.AboutToTerminate", "A.put_BroadcasterAvailable(0)", "B.AboutToTerminate",
                   "B.put_BroadcasterAvailable(0)"}),
            journal.calls);
  EXPECT_EQ(1, A.RefCount());
  EXPECT_EQ(1, B.RefCount());
  // Empty, and usable again.
  EXPECT_EQ(ctrevt::E_NOT_REGISTERED, hub->UnregisterBroadcaster(Text(L"W1"), b.Get()));
  ComPtr<IBroadcast> b2 = Own(L"W2", L"b");
  EXPECT_FALSE(SameObject(b.Get(), b2.Get()));
  ASSERT_EQ(S_OK, hub->RegisterListener(Text(L"b"), &C));
}

TEST_P(EveryHubTest, ListenerUnregisteringItselfDuringTerminationIsToldOnce) {
  ASSERT_EQ(S_OK, hub->RegisterListener(Text(L"Save"), &A));
  HRESULT unregistered = E_UNEXPECTED;
  A.onAboutToTerminate = [&] { unregistered = hub->UnregisterListener(Text(L"Save"), &A); };
  journal.Clear();
  EXPECT_EQ(S_OK, hub->AboutToTerminate());
  EXPECT_EQ(S_OK, unregistered);
  EXPECT_EQ((Calls{"A.AboutToTerminate", "A.put_BroadcasterAvailable(0)"}), journal.calls);
}

TEST_P(EveryHubTest, ListenerUnregisteringTheEventBeingReleased) {
  ComPtr<IBroadcast> a = Own(L"W1", L"a");
  ASSERT_EQ(S_OK, hub->RegisterListener(Text(L"a"), &A));
  ASSERT_EQ(S_OK, hub->RegisterListener(Text(L"b"), &B));
  HRESULT unregistered = E_UNEXPECTED;
  A.onAboutToTerminate = [&] { unregistered = hub->UnregisterBroadcaster(Text(L"W1"), a.Get()); };
  journal.Clear();
  EXPECT_EQ(S_OK, hub->AboutToTerminate());
  EXPECT_EQ(S_OK, unregistered);
  EXPECT_EQ((Calls{"A.AboutToTerminate", "A.put_BroadcasterAvailable(0)", "B.AboutToTerminate",
                   "B.put_BroadcasterAvailable(0)"}),
            journal.calls);
  EXPECT_EQ(ctrevt::E_NOT_REGISTERED, hub->UnregisterBroadcaster(Text(L"W1"), a.Get()));
}

TEST_P(EveryHubTest, ListenerUnregisteringALaterEventSparesItsListeners) {
  ASSERT_EQ(S_OK, hub->RegisterListener(Text(L"a"), &A));
  ComPtr<IBroadcast> b = Own(L"W1", L"b");
  ASSERT_EQ(S_OK, hub->RegisterListener(Text(L"b"), &B));
  A.onAboutToTerminate = [&] { hub->UnregisterBroadcaster(Text(L"W1"), b.Get()); };
  journal.Clear();
  EXPECT_EQ(S_OK, hub->AboutToTerminate());
  // As after any UnregisterBroadcaster: b's listener stays with its broadcaster.
  EXPECT_EQ((Calls{"A.AboutToTerminate", "A.put_BroadcasterAvailable(0)"}), journal.calls);
  journal.Clear();
  b->FireEvent(Text(L"x"));
  EXPECT_EQ((Calls{"B.EventFired(b,x)"}), journal.calls);
  EXPECT_EQ(ctrevt::E_NOT_REGISTERED, hub->UnregisterListener(Text(L"b"), &B));
  b.Reset();
}

TEST_P(EveryHubTest, NestedTerminationWarnsEveryListenerOnce) {
  ASSERT_EQ(S_OK, hub->RegisterListener(Text(L"a"), &A));
  ASSERT_EQ(S_OK, hub->RegisterListener(Text(L"a"), &C));
  ASSERT_EQ(S_OK, hub->RegisterListener(Text(L"b"), &B));
  int nested = 0;
  A.onAboutToTerminate = [&] {
    if (nested++ == 0) {
      EXPECT_EQ(S_OK, hub->AboutToTerminate());
    }
  };
  B.onAboutToTerminate = [&] { EXPECT_EQ(S_OK, hub->AboutToTerminate()); };
  journal.Clear();
  EXPECT_EQ(S_OK, hub->AboutToTerminate());
  EXPECT_EQ(1, nested);
  // Each listener is warned and told "no broadcaster" once; the nested run
  // releases what the outer one has not reached, and A, whose warning started
  // it, is told last.
  const Calls expected = static_cast<IListener*>(&A) < static_cast<IListener*>(&C)
                             ? Calls{"A.AboutToTerminate",
                                     "C.AboutToTerminate",
                                     "C.put_BroadcasterAvailable(0)",
                                     "B.AboutToTerminate",
                                     "B.put_BroadcasterAvailable(0)",
                                     "A.put_BroadcasterAvailable(0)"}
                             : Calls{"C.AboutToTerminate",
                                     "C.put_BroadcasterAvailable(0)",
                                     "A.AboutToTerminate",
                                     "B.AboutToTerminate",
                                     "B.put_BroadcasterAvailable(0)",
                                     "A.put_BroadcasterAvailable(0)"};
  EXPECT_EQ(expected, journal.calls);
  EXPECT_EQ(ctrevt::E_NOT_REGISTERED, hub->UnregisterListener(Text(L"a"), &A));
}

TEST_P(EveryHubTest, ListenerDroppingTheLastReferenceDuringTermination) {
  ASSERT_EQ(S_OK, hub->RegisterListener(Text(L"a"), &A));
  ASSERT_EQ(S_OK, hub->RegisterListener(Text(L"b"), &B));
  IEventBroadcaster* raw = hub.Detach();
  A.onAboutToTerminate = [&] { raw->Release(); };
  journal.Clear();
  EXPECT_EQ(S_OK, raw->AboutToTerminate());
  // The walk ran to its end first; the destruction's own run found nothing left.
  EXPECT_EQ((Calls{"A.AboutToTerminate", "A.put_BroadcasterAvailable(0)", "B.AboutToTerminate",
                   "B.put_BroadcasterAvailable(0)"}),
            journal.calls);
  EXPECT_EQ(0, com::Module::LockCount());
}

TEST_P(EveryHubTest, ListenerDroppingTheLastReferenceWhileBeingAdded) {
  IEventBroadcaster* raw = hub.Detach();
  A.onAvailable = [&](VARIANT_BOOL) {
    A.onAvailable = nullptr;
    raw->Release();
  };
  EXPECT_EQ(S_OK, raw->RegisterListener(Text(L"Save"), &A));
  // The hub went once the call was done, and warned A as it went.
  EXPECT_EQ((Calls{"A.put_BroadcasterAvailable(0)", "A.AboutToTerminate",
                   "A.put_BroadcasterAvailable(0)"}),
            journal.calls);
  EXPECT_EQ(0, com::Module::LockCount());
}

TEST_P(EveryHubTest, ListenerNamingItsEventWhileBeingAddedEndsOnTheKeptBroadcaster) {
  ComPtr<IBroadcast> save;
  A.onAvailable = [&](VARIANT_BOOL) {
    A.onAvailable = nullptr;
    EXPECT_EQ(S_OK, hub->RegisterBroadcaster(Text(L"W1"), Text(L"Save"), &save));
  };
  EXPECT_EQ(S_OK, hub->RegisterListener(Text(L"Save"), &A));
  ASSERT_NE(nullptr, save.Get());
  save->FireEvent(Text(L"x"));
  EXPECT_EQ((Calls{"A.put_BroadcasterAvailable(0)", "A.put_BroadcasterAvailable(0)",
                   "A.put_BroadcasterAvailable(1)", "A.EventFired(Save,x)"}),
            journal.calls);
  EXPECT_EQ(S_OK, hub->UnregisterListener(Text(L"Save"), &A));
}

TEST_P(EveryHubTest, ReleasingTheLastReferenceWarnsEveryListenerOnce) {
  ComPtr<IBroadcast> b = Own(L"W1", L"b");
  ASSERT_EQ(S_OK, hub->RegisterListener(Text(L"b"), &B));
  ASSERT_EQ(S_OK, hub->RegisterListener(Text(L"a"), &A));
  IEventBroadcaster* raw = hub.Get();
  HRESULT unregistered = E_UNEXPECTED;
  // References taken and given back during destruction do not start another.
  A.onAboutToTerminate = [&] {
    raw->AddRef();
    ComPtr<IUnknown> identity;
    raw->QueryInterface(IID_PPV_ARGS(&identity));
    identity.Reset();
    raw->Release();
    unregistered = raw->UnregisterListener(Text(L"a"), &A);
  };
  journal.Clear();
  hub.Reset();
  EXPECT_EQ(S_OK, unregistered);
  EXPECT_EQ((Calls{"A.AboutToTerminate", "A.put_BroadcasterAvailable(0)", "B.AboutToTerminate",
                   "B.put_BroadcasterAvailable(0)"}),
            journal.calls);
  EXPECT_EQ(1, com::Module::LockCount());  // b's broadcaster, held by its widget
  b.Reset();
}

TEST_F(HubTest, DerivedHubMakesEveryBroadcaster) {
  ComPtr<IEventBroadcaster> derived;
  ASSERT_EQ(S_OK, com::CreateStandalone<CountingHub>(
                      IID_IEventBroadcaster, reinterpret_cast<void**>(derived.GetAddressOf())));
  auto* counting = static_cast<CountingHub*>(derived.Get());

  counting->fail = E_OUTOFMEMORY;
  ComPtr<IBroadcast> save;
  EXPECT_EQ(E_OUTOFMEMORY, derived->RegisterBroadcaster(Text(L"W1"), Text(L"Save"), &save));
  EXPECT_EQ(nullptr, save.Get());
  EXPECT_EQ(E_OUTOFMEMORY, derived->RegisterListener(Text(L"Save"), &A));
  EXPECT_EQ(2, counting->calls);
  EXPECT_EQ(ctrevt::E_NOT_REGISTERED, derived->UnregisterListener(Text(L"Save"), &A));
  EXPECT_TRUE(journal.calls.empty());

  counting->fail = S_OK;
  EXPECT_EQ(S_OK, derived->RegisterListener(Text(L"Save"), &A));
  EXPECT_EQ(S_OK, derived->RegisterBroadcaster(Text(L"W1"), Text(L"Save"), &save));  // a claim
  EXPECT_EQ(S_OK, derived->RegisterListener(Text(L"Save"), &B));
  ComPtr<IBroadcast> open;
  EXPECT_EQ(S_OK, derived->RegisterBroadcaster(Text(L"W1"), Text(L"Open"), &open));
  EXPECT_EQ(4, counting->calls);
  save.Reset();
  open.Reset();
  derived.Reset();
}

// A hub on its way out cannot be entered in the running object table again:
// the table's references could not stop the destruction, and it would keep
// a pointer to freed memory.
TEST_P(EveryHubTest, ListenerCannotRegisterADestroyedHubAgain) {
  ASSERT_TRUE(registration.Registered());
  ASSERT_EQ(S_OK, hub->RegisterListener(Text(L"a"), &A));
  IEventBroadcaster* raw = hub.Get();
  HRESULT initialized = S_OK;
  A.onAboutToTerminate = [&] { initialized = raw->Initialize(Text(L"PX")); };
  hub.Reset();
  EXPECT_EQ(E_UNEXPECTED, initialized);
  EXPECT_EQ(0, com::Module::LockCount());
  ComPtr<IMoniker> page;
  ASSERT_EQ(S_OK, CreateEBMoniker(Text(L"PX"), &page));
  ComPtr<IRunningObjectTable> table;
  ASSERT_EQ(S_OK, GetRunningObjectTable(0, &table));
  EXPECT_EQ(S_FALSE, table->IsRunning(page.Get()));
}

// The running object table holds a registered hub until AboutToTerminate.
TEST_P(EveryHubTest, InitializedHubStaysInTheRunningObjectTableUntilTerminated) {
  ASSERT_TRUE(registration.Registered());
  ASSERT_EQ(S_OK, hub->RegisterListener(Text(L"Save"), &A));
  ASSERT_EQ(S_OK, hub->Initialize(Text(L"P1")));
  ComPtr<IMoniker> page;
  ASSERT_EQ(S_OK, CreateEBMoniker(Text(L"P1"), &page));
  ComPtr<IBindCtx> bc;
  ASSERT_EQ(S_OK, CreateBindCtx(0, &bc));

  hub.Reset();
  EXPECT_LT(0, com::Module::LockCount());
  EXPECT_EQ((Calls{"A.put_BroadcasterAvailable(0)"}), journal.calls);  // not destroyed
  ASSERT_EQ(S_OK, page->BindToObject(bc.Get(), nullptr, IID_PPV_ARGS(&hub)));
  EXPECT_EQ(S_OK, hub->AboutToTerminate());
  EXPECT_EQ((Calls{"A.put_BroadcasterAvailable(0)", "A.AboutToTerminate",
                   "A.put_BroadcasterAvailable(0)"}),
            journal.calls);
  ComPtr<IUnknown> gone;
  EXPECT_EQ(MK_E_UNAVAILABLE, page->BindToObject(bc.Get(), nullptr, IID_PPV_ARGS(&gone)));

  // Usable again after termination.
  ASSERT_EQ(S_OK, hub->Initialize(Text(L"P1")));
  EXPECT_EQ(S_OK, page->BindToObject(bc.Get(), nullptr, IID_PPV_ARGS(&gone)));
  gone.Reset();
  EXPECT_EQ(S_OK, hub->AboutToTerminate());
}

// A second Initialize keeps the first registration revocable: both pages
// resolve until AboutToTerminate, and after it the module can unload.
TEST_P(EveryHubTest, EveryRegistrationIsRevoked) {
  ASSERT_TRUE(registration.Registered());
  ASSERT_EQ(S_OK, hub->Initialize(Text(L"P1")));
  ASSERT_EQ(S_OK, hub->Initialize(Text(L"P2")));
  ComPtr<IBindCtx> bc;
  ASSERT_EQ(S_OK, CreateBindCtx(0, &bc));
  for (const wchar_t* name : {L"P1", L"P2"}) {
    ComPtr<IMoniker> page;
    ASSERT_EQ(S_OK, CreateEBMoniker(Text(name), &page));
    ComPtr<IEventBroadcaster> bound;
    EXPECT_EQ(S_OK, page->BindToObject(bc.Get(), nullptr, IID_PPV_ARGS(&bound)));
    EXPECT_TRUE(bound && SameObject(bound.Get(), hub.Get()));
  }
  EXPECT_EQ(S_OK, hub->AboutToTerminate());
  for (const wchar_t* name : {L"P1", L"P2"}) {
    ComPtr<IMoniker> page;
    ASSERT_EQ(S_OK, CreateEBMoniker(Text(name), &page));
    ComPtr<IUnknown> bound;
    EXPECT_EQ(MK_E_UNAVAILABLE, page->BindToObject(bc.Get(), nullptr, IID_PPV_ARGS(&bound)));
  }
  EXPECT_EQ(S_OK, hub->AboutToTerminate());  // nothing left to revoke
}

}  // namespace

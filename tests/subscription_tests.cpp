// Subscriptions of a page, on the engine the page hub builds on: order,
// cancel, once, pause, scopes, presence both ways, termination, re-entry
// from every handler call, dead handlers, references, and every allocation
// of Subscribe and scopes failing. Handlers record every call, in order,
// with their arguments, and when they are let go of.
#include <windows.h>
#include <activscp.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wrl/client.h>

#include "CtrEvtBrdcstr.h"
#include "CtrEvtPage.h"
#include "ScopedSubscription.h"
#include "Subscription.h"
#include "SubscriptionEngine.h"
#include "SubscriptionHandler.h"
#include "SubscriptionObjects.h"
#include "SubscriptionScope.h"
#include "framework/Bstr.h"
#include "framework/Module.h"
#include "support/FakeDispatch.h"
#include "support/FailingAllocator.h"
#include "support/ModuleRegistration.h"
#include "support/RecordingListener.h"
#include "support/ScriptEngineHost.h"
#include "support/TestModule.h"

using ctrevt::EndReason;
using ctrevt::EndReasonText;
using ctrevt::HandlerCall;
using ctrevt::kIllegalMethodCall;
using ctrevt::kSubscribeOnce;
using ctrevt::kSubscribePresence;
using ctrevt::Subscription;
using ctrevt::SubscriptionEngine;
using ctrevt::SubscriptionHandler;
using ctrevt::SubscriptionScope;
using Microsoft::WRL::ComPtr;
using testsupport::Journal;
using testsupport::Narrow;
using testsupport::RecordingListener;

namespace {

using Calls = std::vector<std::string>;

// Passed to the allocation sweeps below together with a number of allocations that may succeed.
// With allowed = 0 the first counted allocation fails, with allowed = 1 the second, which is why
// the failure messages print allowed + 1.
constexpr auto kAllCounted = testsupport::FailingAllocations::Counted::kAll;
constexpr auto kOnce = testsupport::FailingAllocations::Repeat::kOnce;

// Makes a BSTR argument out of a literal. Used as a temporary it lives until the end of the full
// expression, so it lasts through the call it is passed to and no longer; a callee that keeps the
// name must copy it.
struct S {
  explicit S(const wchar_t* text) : bstr(com::Bstr::CopyOf(text)) {}
  operator BSTR() const { return bstr.Get(); }
  com::Bstr bstr;
};

// One reference, given up at the end of the scope.
template <class T>
struct Ref {
  Ref() = default;
  // Takes over a reference the caller already has and adds none, so passing a pointer that is
  // merely borrowed would release it once too often.
  explicit Ref(T* held) : p(held) {}
  ~Ref() { Reset(); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  // Leaves p null, so a second Reset, or the destructor after a Reset, releases nothing more.
  void Reset() {
    if (p) p->Release();
    p = nullptr;
  }
  // For out parameters. The reference held so far is given up before the address is handed out;
  // without that, filling the same Ref twice would leak the first object.
  T** Out() {
    Reset();
    return &p;
  }
  // No null check: tests compare p with null first where a call may have been refused.
  T* operator->() const { return p; }
  // Open to the tests, which compare it with null and pass it on as a borrowed scope pointer.
  T* p = nullptr;
};

// Declared ahead because the two classes need each other: the listener points back to its
// recorder, and the recorder holds the listener as a member. The listener's forwarding methods are
// therefore defined after Recorder.
class Recorder;

// A recorder's face as a C++ listener, which a fire calls directly.
class RecorderListener : public testsupport::Face<IListener> {
 public:
  // The owner is stored uncounted. That holds because the listener is a member of its owner and
  // cannot outlive it.
  explicit RecorderListener(Recorder* owner) : m_owner(owner) {}
  STDMETHODIMP EventFired(BSTR eventName, BSTR data) override;
  // Reading the property is not recorded, so a read would leave no trace in a test's journal.
  STDMETHODIMP get_BroadcasterAvailable(VARIANT_BOOL*) override { return E_NOTIMPL; }
  STDMETHODIMP put_BroadcasterAvailable(VARIANT_BOOL available) override;
  STDMETHODIMP AboutToTerminate() override;

 private:
  Recorder* m_owner;
};

// A handler that records its calls as "A.ev(Save,x)", "A.av(1)", "A.term"
// and its release as "A.released", and runs a test's code inside each. Of
// the listener kind, a fire calls it straight through its IListener.
class Recorder final : public SubscriptionHandler {
 public:
  // The alive flag, when given, is true from here until the destructor. It belongs to the caller
  // and has to outlive the recorder, as does the journal.
  Recorder(std::string name, Journal* journal, Kind kind, bool* alive)
      : m_name(std::move(name)),
        m_journal(journal),
        m_kind(kind),
        m_alive(alive),
        m_listener(this) {
    if (m_alive) *m_alive = true;
  }
  // Null for the other kinds, which sends their calls through the virtual methods below. The
  // const_cast is needed because this method is const while an IListener pointer is not.
  IListener* Listener() const override {
    return m_kind == Kind::kListener ? const_cast<RecorderListener*>(&m_listener) : nullptr;
  }
  // The release is an entry in the same journal as the calls, so a test can check not just that a
  // handler was let go of but between which two calls it happened.
  ~Recorder() override {
    m_journal->calls.push_back(m_name + ".released");
    if (m_alive) *m_alive = false;
  }
  Kind GetKind() const override { return m_kind; }
  // The entry is written before the test's code runs. What that code causes therefore follows it
  // in the journal: in the FireAgain case "B.ev(Save,1)" comes first, then "A.ev(Save,in)". The
  // result is read afterwards, so the code may still change it.
  HandlerCall EventFired(BSTR eventName, BSTR data) override {
    m_journal->calls.push_back(m_name + ".ev(" + Narrow(eventName) + "," + Narrow(data) + ")");
    if (onEvent) onEvent();
    return {true, result};
  }
  // A function has no presence method, so it answers with an empty HandlerCall, records nothing
  // and runs no hook.
  HandlerCall Available(VARIANT_BOOL available) override {
    if (m_kind == Kind::kFunction) return {};
    // The value is printed as the number that arrived. The "av(1)" in the tests thus also pins
    // that 1 is passed on, since VARIANT_TRUE would print as "av(-1)".
    m_journal->calls.push_back(m_name + ".av(" + std::to_string(available) + ")");
    if (onAvailable) onAvailable();
    return {true, result};
  }
  // Functions are not warned either: in the termination test F appears in the journal with its
  // release and no "F.term".
  HandlerCall AboutToTerminate() override {
    if (m_kind == Kind::kFunction) return {};
    m_journal->calls.push_back(m_name + ".term");
    if (onTerminate) onTerminate();
    return {true, result};
  }

  // Code a test runs inside the matching call, usually a lambda that refers to locals of the test.
  // The subscription must have ended, or must get no more calls, before those locals go.
  std::function<void()> onEvent, onAvailable, onTerminate;
  // What the handler answers to whichever call comes next. A test sets it to a failure code to
  // play a dead or a failing handler.
  HRESULT result = S_OK;

 private:
  std::string m_name;
  Journal* m_journal;
  Kind m_kind;
  bool* m_alive;
  RecorderListener m_listener;
};

// The COM method has room for the HRESULT alone, so the called part of the answer is dropped. Both
// routes end in the same Recorder method and leave the same journal entries, which lets one
// expectation serve for both delivery kinds.
STDMETHODIMP RecorderListener::EventFired(BSTR eventName, BSTR data) {
  return m_owner->EventFired(eventName, data).result;
}
STDMETHODIMP RecorderListener::put_BroadcasterAvailable(VARIANT_BOOL available) {
  return m_owner->Available(available).result;
}
STDMETHODIMP RecorderListener::AboutToTerminate() { return m_owner->AboutToTerminate().result; }

// A page: which events have a broadcaster, and its subscriptions.
class Page : public ctrevt::PresenceSource, public ::testing::Test {
 public:
  // Asked by the engine for the state now. An event that was never claimed counts as having no
  // broadcaster, the same as one that was left. A null name is replaced first, since a map key
  // cannot be built from null.
  bool BroadcasterAvailable(BSTR eventName) override {
    auto found = owned.find(eventName ? eventName : L"");
    return found != owned.end() && found->second;
  }
  // The map is changed before the engine is told. PresenceChanged carries the event's name and no
  // state, so the engine has to come back to BroadcasterAvailable for it and would find the old
  // state if the order were turned round.
  void Claim(const wchar_t* name) {
    owned[name] = true;
    engine.PresenceChanged(S(name));
  }
  // Keeps the entry and sets it to false, in the same order as Claim and for the same reason.
  void Leave(const wchar_t* name) {
    owned[name] = false;
    engine.PresenceChanged(S(name));
  }
  void Fire(const wchar_t* name, const wchar_t* data) { engine.Fire(S(name), S(data)); }

  // A recorder owned by the subscription; the pointer stays for the test.
  Recorder* Make(const std::string& name,
                 SubscriptionHandler::Kind kind = SubscriptionHandler::Kind::kObject) {
    // The flags live on the heap one by one, so the pointer a recorder keeps stays good when the
    // vector grows.
    alive.emplace_back(new bool(false));
    // A recorder that was made and not yet handed over is destroyed here, and its release lands in
    // the journal, so Make and Subscribe belong in pairs.
    pending.reset(new Recorder(name, &journal, kind, alive.back().get()));
    return pending.get();
  }
  // Hands the pending recorder to the engine, or to the scope when one is given. Ownership moves
  // away with the call, whether it succeeds or is refused, and the raw pointer is good just until
  // the handler is let go of.
  HRESULT Subscribe(const wchar_t* event, Recorder* recorder, long flags, Ref<Subscription>& out,
                    SubscriptionScope* scope = nullptr) {
    // Catches a test that passes a recorder from an earlier Make: what is subscribed below is
    // pending, not the argument.
    EXPECT_EQ(recorder, pending.get());
    if (scope) return scope->Subscribe(S(event), std::move(pending), flags, out.Out());
    return engine.Subscribe(S(event), std::move(pending), flags, out.Out());
  }
  // Recorder and subscription in one.
  Recorder* Add(const std::string& name, const wchar_t* event, long flags, Ref<Subscription>& out,
                SubscriptionScope* scope = nullptr) {
    // Uses the fixture's kind, so a test sets that member to run the same steps through handler
    // objects or through listeners.
    Recorder* recorder = Make(name, kind);
    EXPECT_EQ(S_OK, Subscribe(event, recorder, flags, out, scope));
    return recorder;
  }

  // Recorders write to these until the engine has let go of them.
  std::map<std::wstring, bool> owned;
  Journal journal;
  std::vector<std::unique_ptr<bool>> alive;
  // Declared after the map, the journal and the flags, so it is destroyed before them: handlers it
  // still holds write their release to the journal and their flag as they go. Moving it above
  // those members would make them write to destroyed objects.
  SubscriptionEngine engine{this};
  // Owns a recorder between Make and Subscribe; null after a Subscribe has taken it.
  std::unique_ptr<Recorder> pending;
  void CancelEachFromEach();
  // The kind of the recorders Add makes.
  SubscriptionHandler::Kind kind = SubscriptionHandler::Kind::kObject;
};

// Through handlers, and as C++ listeners that a fire calls directly.
const SubscriptionHandler::Kind kDeliveryKinds[] = {SubscriptionHandler::Kind::kObject,
                                                    SubscriptionHandler::Kind::kListener};

// The text stays empty while the subscription is active, so comparing it with "" checks that
// nothing has ended it.
std::string Reason(const Ref<Subscription>& s) { return Narrow(EndReasonText(s->Reason())); }

// ---- order, cancel, once, pause ------------------------------------------

TEST_F(Page, CalledInTheOrderMadeWithTheEventsName) {
  // C is subscribed first, then A, then B. The expected order follows that and neither the names
  // nor the order in which the handles are declared; the numbers grow the same way.
  Ref<Subscription> a, b, c;
  Add("C", L"Save", 0, c);
  Add("A", L"Save", 0, a);
  Add("B", L"Save", 0, b);
  Ref<Subscription> other;
  Add("X", L"Other", 0, other);
  Fire(L"Save", L"p1");
  EXPECT_EQ((Calls{"C.ev(Save,p1)", "A.ev(Save,p1)", "B.ev(Save,p1)"}), journal.calls);
  EXPECT_EQ(1ul, a->Delivered());
  EXPECT_EQ(0ul, other->Delivered());
  EXPECT_EQ(3u, engine.ActiveCount(S(L"Save")));
  EXPECT_LT(c->Number(), a->Number());
  EXPECT_EQ(L"Save", std::wstring(a->EventName()));
}

TEST_F(Page, CancelEndsItLetsGoOfTheHandlerAndAnswersSFalseAfter) {
  Ref<Subscription> a, b;
  Add("A", L"Save", 0, a);
  Add("B", L"Save", 0, b);
  EXPECT_EQ(S_OK, a->Cancel());
  // The release is there as soon as Cancel returns, because no call to A is running. A cancel from
  // inside A's own call has to wait for that call, which the re-entry tests below cover.
  EXPECT_EQ((Calls{"A.released"}), journal.calls);
  EXPECT_FALSE(a->Active());
  EXPECT_EQ("cancelled", Reason(a));
  EXPECT_EQ(S_FALSE, a->Cancel());
  EXPECT_EQ("cancelled", Reason(a));
  journal.Clear();
  Fire(L"Save", L"x");
  EXPECT_EQ((Calls{"B.ev(Save,x)"}), journal.calls);
  EXPECT_EQ(1u, engine.ActiveCount(S(L"Save")));
  EXPECT_EQ("", Reason(b));
}

TEST_F(Page, ReleasingTheHandleEndsNothing) {
  Ref<Subscription> a;
  Add("A", L"Save", 0, a);
  // Gives up the test's reference alone. The engine keeps the subscription and its handler, so the
  // event still arrives; ending it takes Cancel, a scope's cancel or termination.
  a.Reset();
  Fire(L"Save", L"x");
  EXPECT_EQ((Calls{"A.ev(Save,x)"}), journal.calls);
  EXPECT_EQ(1u, engine.ActiveCount());
}

// The subscription is ended before its handler is called, not after. That order is what keeps a
// fire from inside the call from reaching the handler a second time.
TEST_F(Page, OnceIsInactiveInsideItsOneCall) {
  Ref<Subscription> once, always;
  Recorder* r = Add("O", L"Save", kSubscribeOnce, once);
  Add("B", L"Save", 0, always);
  // Starts out as the wrong answer, so a hook that never ran fails the check below.
  bool activeInside = true;
  std::string reasonInside;
  r->onEvent = [&] {
    activeInside = once->Active();
    reasonInside = Reason(once);
  };
  Fire(L"Save", L"1");
  Fire(L"Save", L"2");
  EXPECT_FALSE(activeInside);
  EXPECT_EQ("once", reasonInside);
  // O is let go of between its own call and B's: the handler goes once its call has returned, not
  // at the end of the whole fire.
  EXPECT_EQ((Calls{"O.ev(Save,1)", "O.released", "B.ev(Save,1)", "B.ev(Save,2)"}), journal.calls);
  EXPECT_EQ(1ul, once->Delivered());
  EXPECT_EQ(S_FALSE, once->Cancel());
}

TEST_F(Page, OnceWithPresenceIsEndedByItsEventNotByPresence) {
  Ref<Subscription> once;
  Add("O", L"Save", kSubscribeOnce | kSubscribePresence, once);
  Claim(L"Save");
  EXPECT_TRUE(once->Active());
  Fire(L"Save", L"1");
  // The two presence calls do not use up the single delivery: O hears 0 while subscribing and 1 on
  // the claim, and the event is what ends it.
  EXPECT_EQ((Calls{"O.av(0)", "O.av(1)", "O.ev(Save,1)", "O.released"}), journal.calls);
  EXPECT_EQ("once", Reason(once));
}

TEST_F(Page, PausedKeepsItsPlaceGetsNothingAndOnResumeHearsTheChangedStateOnce) {
  Ref<Subscription> a, b, c;
  Add("A", L"Save", kSubscribePresence, a);
  Add("B", L"Save", 0, b);
  Add("C", L"Save", kSubscribePresence, c);
  journal.Clear();
  // A was told 0 while subscribing and is paused now, so that is the state it last heard.
  a->SetEnabled(false);
  Fire(L"Save", L"1");
  Claim(L"Save");
  Leave(L"Save");
  // Three changes go by while A is paused, 1, 0 and 1 again. They are not queued: on resume A
  // hears one call with the final state, since 1 differs from the 0 it was told last.
  Claim(L"Save");
  EXPECT_EQ((Calls{"B.ev(Save,1)", "C.ev(Save,1)", "C.av(1)", "C.av(0)", "C.av(1)"}),
            journal.calls);
  journal.Clear();
  a->SetEnabled(true);  // told 0 last; 1 now
  // Resuming what is not paused does nothing; the single "A.av(1)" below would otherwise be two.
  a->SetEnabled(true);
  EXPECT_EQ((Calls{"A.av(1)"}), journal.calls);
  journal.Clear();
  // C last heard 1. It misses the 0 and the 1 that follow, and since the state is 1 again on
  // resume there is nothing to tell it.
  c->SetEnabled(false);
  Leave(L"Save");
  Claim(L"Save");
  c->SetEnabled(true);  // back where it was told last: nothing
  Fire(L"Save", L"2");
  EXPECT_EQ((Calls{"A.av(0)", "A.av(1)", "A.ev(Save,2)", "B.ev(Save,2)", "C.ev(Save,2)"}),
            journal.calls);
  EXPECT_EQ(5ul, a->Delivered());  // av(0), av(1), av(0), av(1), ev
}

// ---- scopes ---------------------------------------------------------------

TEST_F(Page, ScopeCancelEndsItsOwnAndRefusesMore) {
  Ref<SubscriptionScope> scope;
  ASSERT_EQ(S_OK, engine.CreateScope(scope.Out()));
  Ref<Subscription> a, b, c, outside;
  Add("A", L"Save", 0, a, scope.p);
  Add("O", L"Save", 0, outside);
  Add("B", L"Other", 0, b, scope.p);
  Add("C", L"Save", 0, c, scope.p);
  EXPECT_EQ(3u, scope->Count());
  // A subscription cancelled by itself leaves its scope at once, so the count drops from 3 to 2.
  // It keeps the reason it ended with: the later scope cancel does not turn "cancelled" into
  // "scope".
  EXPECT_EQ(S_OK, c->Cancel());
  EXPECT_EQ(2u, scope->Count());
  journal.Clear();
  EXPECT_EQ(S_OK, scope->Cancel());
  // The scope's members go in the order they were made, across events: A on Save, then B on Other.
  // O is on Save too but outside the scope, and stays.
  EXPECT_EQ((Calls{"A.released", "B.released"}), journal.calls);
  EXPECT_EQ(0u, scope->Count());
  EXPECT_EQ("scope", Reason(a));
  EXPECT_EQ("scope", Reason(b));
  EXPECT_EQ("cancelled", Reason(c));
  EXPECT_EQ("", Reason(outside));
  EXPECT_EQ(S_FALSE, scope->Cancel());

  Recorder* late = Make("L");
  Ref<Subscription> refused;
  EXPECT_EQ(kIllegalMethodCall, Subscribe(L"Save", late, 0, refused, scope.p));
  EXPECT_EQ(nullptr, refused.p);
  // The one left is O. The refused subscription added nothing.
  EXPECT_EQ(1u, engine.ActiveCount());
}

TEST_F(Page, ReleasingAScopeLeavesItsSubscriptions) {
  Ref<Subscription> a;
  {
    Ref<SubscriptionScope> scope;
    ASSERT_EQ(S_OK, engine.CreateScope(scope.Out()));
    Add("A", L"Save", 0, a, scope.p);
  }
  // The scope's last reference outside the engine has gone at the brace above. Releasing a scope
  // is not cancelling it, so A still hears the event.
  Fire(L"Save", L"x");
  EXPECT_EQ((Calls{"A.ev(Save,x)"}), journal.calls);
  EXPECT_EQ(S_OK, a->Cancel());
}

TEST_F(Page, AScopeOutlivesItsPage) {
  Ref<SubscriptionScope> scope;
  Ref<Subscription> a;
  {
    // An engine of its own, with the fixture as its presence source, so that it can be destroyed
    // while the scope and the subscription are still held.
    SubscriptionEngine page(this);
    ASSERT_EQ(S_OK, page.CreateScope(scope.Out()));
    Recorder* r = Make("A");
    ASSERT_EQ(S_OK, scope->Subscribe(S(L"Save"), std::move(pending), 0, a.Out()));
    (void)r;
  }
  // The engine's end lets go of the handler and marks the subscription "terminated". The two
  // handles held here stay usable and must answer without going back to the engine that is gone.
  EXPECT_EQ((Calls{"A.released"}), journal.calls);
  EXPECT_EQ("terminated", Reason(a));
  EXPECT_EQ(0u, scope->Count());
  Make("B");
  Ref<Subscription> b;
  EXPECT_EQ(kIllegalMethodCall, scope->Subscribe(S(L"Save"), std::move(pending), 0, b.Out()));
  // The end of the engine did not count as a cancel of the scope, so the first Cancel still
  // answers S_OK although there is nothing left to end.
  EXPECT_EQ(S_OK, scope->Cancel());
}

// ---- presence in every order ----------------------------------------------

// Steps: 's' a presence subscription arrives (named by the next letter of
// "ABC"), 'c' a broadcaster claims the event, 'u' it unregisters, 'x' the
// last subscription made is cancelled.
struct PresenceCase {
  const char* name;
  // One letter a step, run from left to right by the test below.
  const char* steps;
  Calls expected;
};

// A subscriber hears the present state when it subscribes and after that just the changes. In
// "csu" the claim comes first, so A starts with 1 and hears 0 on the leave; in "cusc" the first
// owner has come and gone unheard, so A starts with 0 and then hears 1.
const PresenceCase kPresenceCases[] = {
    {"SubscriberFirst", "scu", {"A.av(0)", "A.av(1)", "A.av(0)"}},
    {"BroadcasterFirst", "csu", {"A.av(1)", "A.av(0)"}},
    {"UnregisterThenAnotherClaims",
     "scucu",
     {"A.av(0)", "A.av(1)", "A.av(0)", "A.av(1)", "A.av(0)"}},
    {"ArrivesBetweenOwners", "cusc", {"A.av(0)", "A.av(1)"}},
    {"TwoSubscribersAroundAClaim", "scs", {"A.av(0)", "A.av(1)", "B.av(1)"}},
    {"CancelledHearsNoMore", "scxuc", {"A.av(0)", "A.av(1)"}},
    {"RepeatedChangeToTheSameStateTellsNothing", "sccuu", {"A.av(0)", "A.av(1)", "A.av(0)"}},
};

// Page is a test fixture in its own right, so the tests with parameters hold a page as a local
// instead of deriving from it.
class PresenceOrders : public ::testing::TestWithParam<PresenceCase> {};

TEST_P(PresenceOrders, StrictlyAlternatingFromTheStateAtSubscribe) {
  // TestBody is pure virtual in a gtest fixture. Giving it an empty body is what allows a page to
  // be made as a plain object.
  struct Run : Page {
    void TestBody() override {}
  } page;
  // Ref can be neither copied nor moved, so the vector holds pointers to them. It is declared
  // after the page and so lets go of the handles before the page ends.
  std::vector<std::unique_ptr<Ref<Subscription>>> subscriptions;
  char next = 'A';
  for (const char* step = GetParam().steps; *step; ++step) {
    switch (*step) {
      case 's':
        subscriptions.emplace_back(new Ref<Subscription>());
        page.Add(std::string(1, next++), L"Save", kSubscribePresence, *subscriptions.back());
        break;
      case 'c': page.Claim(L"Save"); break;
      case 'u': page.Leave(L"Save"); break;
      case 'x': EXPECT_EQ(S_OK, (*subscriptions.back())->Cancel()); break;
    }
  }
  // Releases are filtered out, since the cases spell out presence calls alone; in "scxuc" the
  // cancel would otherwise add "A.released".
  Calls heard;
  for (const std::string& call : page.journal.calls) {
    if (call.find(".released") == std::string::npos) heard.push_back(call);
  }
  EXPECT_EQ(GetParam().expected, heard);
}

INSTANTIATE_TEST_SUITE_P(Orders, PresenceOrders, ::testing::ValuesIn(kPresenceCases),
                         [](const ::testing::TestParamInfo<PresenceCase>& info) {
                           return std::string(info.param.name);
                         });

// A nested change runs to its end before the outer walk gets to B. The walk must then use the
// state as it is at that moment, 0, and not the 1 it set out with. B was told 0 last, so it is not
// called at all, rather than being called with a stale 1.
TEST_F(Page, PresenceChangeInsideAPresenceCallLeavesEveryoneOnTheStateNow) {
  Ref<Subscription> a, b;
  Recorder* ra = Add("A", L"Save", kSubscribePresence, a);
  Add("B", L"Save", kSubscribePresence, b);
  journal.Clear();
  ra->onAvailable = [&] {
    if (owned[L"Save"]) {
      ra->onAvailable = nullptr;
      Leave(L"Save");
    }
  };
  Claim(L"Save");
  // A hears 1 and makes it 0 at once: B, not yet told 1, stays on 0.
  EXPECT_EQ((Calls{"A.av(1)", "A.av(0)"}), journal.calls);
  EXPECT_EQ(0, b->LastTold());
}

// ---- termination ------------------------------------------------------------

TEST_F(Page, TerminationWarnsHandlerObjectsThenTakesBackTheOneAndEndsEverything) {
  Ref<Subscription> a, b, f, p, q;
  Add("A", L"Save", kSubscribePresence, a);
  Add("B", L"Save", 0, b);
  Recorder* fn = Make("F", SubscriptionHandler::Kind::kFunction);
  ASSERT_EQ(S_OK, Subscribe(L"Save", fn, 0, f));
  Add("P", L"Save", kSubscribePresence, p);
  Add("Q", L"Apply", kSubscribePresence, q);  // told 0 only: no second 0
  Claim(L"Save");
  // P has heard 1 on the claim and is paused afterwards. Termination respects the pause: P gets
  // neither the warning nor the closing 0, just its release.
  p->SetEnabled(false);
  journal.Clear();
  engine.Terminate();
  // A heard 1, so it is warned, told 0 and released. B has no presence and skips the 0. F is a
  // function and is just released. Q was made last but goes first, being on another event: the
  // walk runs event by event, finishing one handler before the next.
  EXPECT_EQ((Calls{"Q.term", "Q.released", "A.term", "A.av(0)", "A.released", "B.term",
                   "B.released", "F.released", "P.released"}),
            journal.calls);
  for (Ref<Subscription>* s : {&a, &b, &f, &p, &q}) EXPECT_EQ("terminated", Reason(*s));
  EXPECT_EQ(0u, engine.ActiveCount());
  // The page can be used again.
  Ref<Subscription> again;
  Add("N", L"Save", 0, again);
  Fire(L"Save", L"x");
  // The last entry is compared, since the journal still holds the termination above it.
  EXPECT_EQ("N.ev(Save,x)", journal.calls.back());
}

// A handler that subscribes again from its termination call must not keep the page alive.
// Subscribe answers S_OK with a handle that has already ended, so a caller that needs a live
// subscription has to look at Active as well as at the result.
TEST_F(Page, SubscribingDuringTerminationGivesAnEndedSubscription) {
  Ref<Subscription> a, late;
  Recorder* r = Add("A", L"Save", 0, a);
  r->onTerminate = [&] {
    Make("L");
    EXPECT_EQ(S_OK, engine.Subscribe(S(L"Save"), std::move(pending), 0, late.Out()));
  };
  engine.Terminate();
  ASSERT_NE(nullptr, late.p);
  EXPECT_EQ("terminated", Reason(late));
  EXPECT_EQ(0u, engine.ActiveCount());
  // L goes while A's call is still running and A after it has returned, hence the order.
  EXPECT_EQ((Calls{"A.term", "L.released", "A.released"}), journal.calls);
}

// ---- re-entry from inside a delivery ------------------------------------------

// A delivery to A, B, C, D (B and C in a scope); inside B's call one thing
// is done. Then a second fire shows what is left.
struct ReentryCase {
  const char* name;
  // Gets the page, the handles in the order A, B, C, D as indexes 0 to 3, and the scope that holds
  // B and C. It is run inside B's first call.
  std::function<void(Page&, std::vector<Ref<Subscription>*>&, SubscriptionScope*)> inside;
  // The whole journal of the first fire, including the entries caused by what was done inside it.
  Calls first;
  // The journal of the second fire, which shows who is still subscribed and not paused.
  Calls second;
};

// A page that can be made as a local object, for the tests that take parameters.
class ReentryPage : public Page {
 public:
  void TestBody() override {}
};

// In the journals a handler ended while its own call runs is released when that call returns, and
// another one at once. So CancelSelf shows "B.released" after B's call and before C's, while
// CancelAhead shows "C.released" with no call to C. ScopeCancel shows both: C goes first although
// B was made before it.
std::vector<ReentryCase> ReentryCases() {
  using Subs = std::vector<Ref<Subscription>*>;
  // A fire serves those subscribed when it began and not paused since. D, paused and resumed
  // within B's call, misses this fire and hears the next; N, subscribed within it, starts with the
  // next. FireAgain's inner fire runs through A to D before the outer one goes on to C. After
  // Terminate the outer fire calls nobody else, and B, still inside its event, is released last.
  return {
      {"CancelSelf",
       [](Page&, Subs& s, SubscriptionScope*) { (*s[1])->Cancel(); },
       {"A.ev(Save,1)", "B.ev(Save,1)", "B.released", "C.ev(Save,1)", "D.ev(Save,1)"},
       {"A.ev(Save,2)", "C.ev(Save,2)", "D.ev(Save,2)"}},
      {"CancelAhead",
       [](Page&, Subs& s, SubscriptionScope*) { (*s[2])->Cancel(); },
       {"A.ev(Save,1)", "B.ev(Save,1)", "C.released", "D.ev(Save,1)"},
       {"A.ev(Save,2)", "B.ev(Save,2)", "D.ev(Save,2)"}},
      {"CancelBehind",
       [](Page&, Subs& s, SubscriptionScope*) { (*s[0])->Cancel(); },
       {"A.ev(Save,1)", "B.ev(Save,1)", "A.released", "C.ev(Save,1)", "D.ev(Save,1)"},
       {"B.ev(Save,2)", "C.ev(Save,2)", "D.ev(Save,2)"}},
      {"PauseAheadAndResumeInTheSameCall",
       [](Page&, Subs& s, SubscriptionScope*) {
         (*s[3])->SetEnabled(false);
         (*s[3])->SetEnabled(true);
       },
       {"A.ev(Save,1)", "B.ev(Save,1)", "C.ev(Save,1)"},
       {"A.ev(Save,2)", "B.ev(Save,2)", "C.ev(Save,2)", "D.ev(Save,2)"}},
      {"PauseSelf",
       [](Page&, Subs& s, SubscriptionScope*) { (*s[1])->SetEnabled(false); },
       {"A.ev(Save,1)", "B.ev(Save,1)", "C.ev(Save,1)", "D.ev(Save,1)"},
       {"A.ev(Save,2)", "C.ev(Save,2)", "D.ev(Save,2)"}},
      {"Subscribe",
       [](Page& page, Subs& s, SubscriptionScope*) {
         // Static so that the pointer put into the list below outlives this lambda. Run resets it
         // through that list, so it is empty again when the case runs for the second kind.
         static Ref<Subscription> made;
         page.Add("N", L"Save", 0, made);
         // Adds N to the handles that Run cancels and resets at its end.
         s.push_back(&made);
       },
       {"A.ev(Save,1)", "B.ev(Save,1)", "C.ev(Save,1)", "D.ev(Save,1)"},
       {"A.ev(Save,2)", "B.ev(Save,2)", "C.ev(Save,2)", "D.ev(Save,2)", "N.ev(Save,2)"}},
      {"ScopeCancel",
       [](Page&, Subs&, SubscriptionScope* scope) { scope->Cancel(); },
       {"A.ev(Save,1)", "B.ev(Save,1)", "C.released", "B.released", "D.ev(Save,1)"},
       {"A.ev(Save,2)", "D.ev(Save,2)"}},
      {"FireAgain",
       [](Page& page, Subs&, SubscriptionScope*) { page.Fire(L"Save", L"in"); },
       {"A.ev(Save,1)", "B.ev(Save,1)", "A.ev(Save,in)", "B.ev(Save,in)", "C.ev(Save,in)",
        "D.ev(Save,in)", "C.ev(Save,1)", "D.ev(Save,1)"},
       {"A.ev(Save,2)", "B.ev(Save,2)", "C.ev(Save,2)", "D.ev(Save,2)"}},
      {"Terminate",
       [](Page& page, Subs&, SubscriptionScope*) { page.engine.Terminate(); },
       {"A.ev(Save,1)", "B.ev(Save,1)", "A.term", "A.released", "B.term", "C.term", "C.released",
        "D.term", "D.released", "B.released"},
       {}},
  };
}

class Reentry : public ::testing::TestWithParam<ReentryCase> {
 protected:
  void Run(SubscriptionHandler::Kind kind);
};

TEST_P(Reentry, FromInsideTheSecondCall) {
  // One set of expectations for both ways of delivery: being called directly must change neither
  // the order nor the moment of release.
  for (SubscriptionHandler::Kind kind : kDeliveryKinds) {
    Run(kind);
  }
}

void Reentry::Run(SubscriptionHandler::Kind kind) {
  // First of the locals, so the handles and the scope below are released before the page and its
  // engine go.
  ReentryPage page;
  // Has to be set before the first Add, which reads it.
  page.kind = kind;
  Ref<SubscriptionScope> scope;
  ASSERT_EQ(S_OK, page.engine.CreateScope(scope.Out()));
  Ref<Subscription> a, b, c, d;
  std::vector<Ref<Subscription>*> subs = {&a, &b, &c, &d};
  page.Add("A", L"Save", 0, a);
  Recorder* rb = page.Add("B", L"Save", 0, b, scope.p);
  page.Add("C", L"Save", 0, c, scope.p);
  page.Add("D", L"Save", 0, d);
  bool once = false;
  rb->onEvent = [&] {
    // B is called again by the second fire and by the fire inside the FireAgain case. Without this
    // guard that case would fire from within itself without end.
    if (once) return;
    once = true;
    GetParam().inside(page, subs, scope.p);
  };
  page.Fire(L"Save", L"1");
  // The journal is compared with the whole list, so a call too many fails as surely as one
  // missing.
  const ReentryCase& expected = GetParam();
  EXPECT_EQ(expected.first, page.journal.calls) << "kind " << static_cast<int>(kind);
  page.journal.Clear();
  page.Fire(L"Save", L"2");
  EXPECT_EQ(expected.second, page.journal.calls) << "kind " << static_cast<int>(kind);
  // Ends what the case left running while the locals that B's hook refers to still exist. Handles
  // that have already ended just answer S_FALSE.
  for (Ref<Subscription>* s : subs) (*s)->Cancel();
  for (Ref<Subscription>* s : subs) s->Reset();
}

INSTANTIATE_TEST_SUITE_P(Inside, Reentry, ::testing::ValuesIn(ReentryCases()),
                         [](const ::testing::TestParamInfo<ReentryCase>& info) {
                           return std::string(info.param.name);
                         });

// Every position: the one called cancels each of the others in turn.
TEST_F(Page, CancelOfAnyOtherFromAnyPositionIsNeverCalledAfter) {
  for (SubscriptionHandler::Kind each : kDeliveryKinds) {
    kind = each;
    CancelEachFromEach();
  }
}

void Page::CancelEachFromEach() {
  // Sixteen rounds, including the four in which a handler cancels itself. With caller 0 and target
  // 2 the journal reads A.ev, C.released, B.ev, D.ev; with caller 2 and target 0 it is A.ev, B.ev,
  // C.ev, A.released, D.ev.
  for (int caller = 0; caller < 4; ++caller) {
    for (int target = 0; target < 4; ++target) {
      // The clean-up of the round before has left releases of the same names in the journal.
      journal.Clear();
      Ref<Subscription> s[4];
      Recorder* r[4];
      for (int i = 0; i < 4; ++i)
        r[i] = Add(std::string(1, static_cast<char>('A' + i)), L"Save", 0, s[i]);
      // Refers to this round's handles and target, which is why all four are cancelled before the
      // round ends.
      r[caller]->onEvent = [&] { s[target]->Cancel(); };
      Fire(L"Save", L"x");
      const std::string released = std::string(1, static_cast<char>('A' + target)) + ".released";
      bool afterRelease = false;
      for (const std::string& call : journal.calls) {
        if (call == released) afterRelease = true;
        // The first letter of an entry is the recorder's name, so this finds an entry of the
        // target's that follows its release. The release itself is let through.
        if (afterRelease && call[0] == released[0] && call != released) {
          ADD_FAILURE() << caller << " cancels " << target << ": " << call << " after its end";
        }
      }
      EXPECT_TRUE(afterRelease);
      // The rounds share one engine and one event, so a survivor would be called in the next
      // round's fire, with a hook whose locals are gone.
      for (auto& one : s) one->Cancel();
    }
  }
}

// Whatever ends a subscription inside a call to its handler, the handler is
// let go of only when that call has returned: for an event, a presence
// change and the termination warning, through a handler and directly.
TEST_F(Page, AHandlerEndedInsideItsOwnCallOutlivesTheCall) {
  for (SubscriptionHandler::Kind each : kDeliveryKinds) {
    // 0 ends the handler inside an event, 1 inside a presence change, 2 inside the termination
    // warning.
    for (int call = 0; call < 3; ++call) {
      kind = each;
      journal.Clear();
      Ref<Subscription> s;
      // The presence call made by Subscribe itself comes before the hook is set, so the hook meets
      // the change to 1 and not this first 0.
      Recorder* r = Add("A", L"Save", kSubscribePresence, s);
      // Starts as true, so the check also fails if the hook was never reached.
      bool releasedInside = true;
      auto cancelInside = [&] {
        s->Cancel();
        // Right after the cancel the last entry should still be the call that is running. A
        // release here would mean the handler was destroyed with its own method on the stack.
        releasedInside = journal.calls.back() == "A.released";
      };
      (call == 0 ? r->onEvent : call == 1 ? r->onAvailable : r->onTerminate) = cancelInside;
      if (call == 0) Fire(L"Save", L"x");
      if (call == 1) Claim(L"Save");
      if (call == 2) engine.Terminate();
      EXPECT_FALSE(releasedInside) << "kind " << static_cast<int>(each) << ", call " << call;
      EXPECT_EQ("A.released", journal.calls.back());
      // Holds for the termination round too: the cancel came first, and termination does not
      // overwrite a reason that is already set.
      EXPECT_EQ("cancelled", Reason(s));
      // Forgets the claim of round 1. If it stayed, the next kind's subscription would hear 1
      // while subscribing, Claim would be no change, and the hook for presence would not run.
      owned.clear();
    }
  }
}

TEST_F(Page, OnceFiredAgainFromInsideItsCallIsNotCalledTwice) {
  Ref<Subscription> once;
  Recorder* r = Add("O", L"Save", kSubscribeOnce, once);
  r->onEvent = [&] { Fire(L"Save", L"inner"); };
  Fire(L"Save", L"outer");
  // The outer fire has ended the subscription before calling O, so the inner fire finds nobody to
  // call.
  EXPECT_EQ((Calls{"O.ev(Save,outer)", "O.released"}), journal.calls);
}

// ---- dead handlers --------------------------------------------------------

struct DeadCase {
  HRESULT result;
  // Whether the answer ends the subscription as "gone". Otherwise it stays, and the answer is at
  // most counted as a failure.
  bool gone;
};

// The line runs between a handler that can no longer be reached and one that was reached and
// failed. S_FALSE is there as an odd success, which must be neither.
const DeadCase kDeadCases[] = {
    {static_cast<HRESULT>(0x80010108L), true},  // RPC_E_DISCONNECTED
    {static_cast<HRESULT>(0x80010007L), true},  // RPC_E_SERVER_DIED
    {static_cast<HRESULT>(0x80010012L), true},  // RPC_E_SERVER_DIED_DNE
    {static_cast<HRESULT>(0x800706BAL), true},  // RPC_S_SERVER_UNAVAILABLE
    {static_cast<HRESULT>(0x800401FDL), true},  // CO_E_OBJNOTCONNECTED
    {static_cast<HRESULT>(0x8000FFFFL), true},  // E_UNEXPECTED: a closed script engine
    {E_FAIL, false},
    {E_INVALIDARG, false},
    {static_cast<HRESULT>(0x80020101L), false},  // SCRIPT_E_REPORTED: the script threw
    {static_cast<HRESULT>(0x80020009L), false},  // DISP_E_EXCEPTION
    {static_cast<HRESULT>(0x800A01B6L), false},  // a script's "no such method"
    {static_cast<HRESULT>(0x800706BEL), false},  // RPC_S_CALL_FAILED: the call, not the server
    {S_FALSE, false},
};

class DeadHandlers : public ::testing::TestWithParam<DeadCase> {};

TEST_P(DeadHandlers, EndGoneOrStay) {
  ReentryPage page;
  Ref<Subscription> a, b;
  Recorder* ra = page.Add("A", L"Save", 0, a);
  page.Add("B", L"Save", 0, b);
  ra->result = GetParam().result;
  page.Fire(L"Save", L"1");
  page.Fire(L"Save", L"2");
  // Checks the classification by itself, next to its effect through the engine, so a mismatch
  // shows which of the two moved.
  EXPECT_EQ(GetParam().gone, ctrevt::IsGone(GetParam().result, SubscriptionHandler::Kind::kObject));
  if (GetParam().gone) {
    EXPECT_EQ((Calls{"A.ev(Save,1)", "A.released", "B.ev(Save,1)", "B.ev(Save,2)"}),
              page.journal.calls);
    EXPECT_EQ("gone", Reason(a));
    EXPECT_EQ(1ul, a->Delivered());
    // The call that finds the handler dead counts as delivered and as failed. The second fire adds
    // to neither, since the subscription has ended by then.
    EXPECT_EQ(1ul, a->Failed());
  } else {
    EXPECT_EQ((Calls{"A.ev(Save,1)", "B.ev(Save,1)", "A.ev(Save,2)", "B.ev(Save,2)"}),
              page.journal.calls);
    EXPECT_TRUE(a->Active());
    EXPECT_EQ(2ul, a->Delivered());
    // S_FALSE passes FAILED as a success, so its two deliveries leave the failure count at 0.
    EXPECT_EQ(FAILED(GetParam().result) ? 2ul : 0ul, a->Failed());
  }
}

INSTANTIATE_TEST_SUITE_P(Codes, DeadHandlers, ::testing::ValuesIn(kDeadCases),
                         [](const ::testing::TestParamInfo<DeadCase>& info) {
                           // A letter and eight hex digits take 10 characters with the terminator.
                           // gtest allows just letters, digits and underscores in these names, and
                           // a signed decimal would bring in a minus.
                           char text[16];
                           snprintf(text, sizeof text, "x%08lX",
                                    static_cast<unsigned long>(info.param.result));
                           return std::string(text);
                         });

// E_UNEXPECTED is a closed script engine's answer; a C++ listener that
// gives it has only failed.
TEST_F(Page, UnexpectedFromAListenerIsAFailureAndDisconnectedIsGone) {
  Journal listeners;
  RecordingListener failing("L1", &listeners), disconnected("L2", &listeners);
  failing.eventFiredResult = E_UNEXPECTED;
  disconnected.eventFiredResult = static_cast<HRESULT>(0x80010108L);
  Ref<Subscription> s1, s2;
  for (auto* pair : {&s1, &s2}) {
    std::unique_ptr<SubscriptionHandler> handler;
    ASSERT_EQ(S_OK, ctrevt::MakeListenerHandler(pair == &s1 ? &failing : &disconnected, handler));
    ASSERT_EQ(S_OK, engine.Subscribe(S(L"Save"), std::move(handler), 0, pair->Out()));
  }
  Fire(L"Save", L"1");
  Fire(L"Save", L"2");
  // L2 is missing from the second fire, as its first answer ended it, while L1 is called again
  // although it failed both times.
  EXPECT_EQ((Calls{"L1.EventFired(Save,1)", "L2.EventFired(Save,1)", "L1.EventFired(Save,2)"}),
            listeners.calls);
  EXPECT_TRUE(s1->Active());
  EXPECT_EQ(2ul, s1->Failed());
  EXPECT_EQ("gone", Reason(s2));
  // Back to the test's own reference: the engine let go of the listener as soon as it was found
  // gone.
  EXPECT_EQ(1, disconnected.RefCount());
  engine.Terminate();  // before the listeners go
  EXPECT_EQ(1, failing.RefCount());
}

TEST_F(Page, DeadInItsPresenceCallInsideSubscribeEndsAtOnce) {
  Recorder* r = Make("A");
  // Set before subscribing, because the first presence call is made inside Subscribe.
  r->result = static_cast<HRESULT>(0x80010108L);
  Ref<Subscription> a;
  ASSERT_EQ(S_OK, Subscribe(L"Save", r, kSubscribePresence, a));
  // Subscribe has still answered S_OK and filled the handle, so a caller can be given a
  // subscription that is already over.
  EXPECT_EQ("gone", Reason(a));
  EXPECT_EQ((Calls{"A.av(0)", "A.released"}), journal.calls);
  EXPECT_EQ(0u, engine.ActiveCount());
}

// A listener in another apartment, subscribed through its proxy, that is
// disconnected (CoDisconnectObject, as a server does when it shuts its
// objects down) and whose apartment then ends: the next fire ends the
// subscription "gone" and calls it no more. Wine 8 answers both with
// 0x800706B5 (RPC_S_UNKNOWN_IF) where Windows gives RPC_E_DISCONNECTED; the
// module counts that code as gone too, since no later call through such a
// proxy can succeed on either (the code table checks each code by itself).
TEST_F(Page, ADisconnectedListenerInAnotherApartmentIsGone) {
  // Without the registration COM finds no proxy for IListener and the marshalling between the two
  // threads would fail.
  testsupport::ModuleRegistration registration;  // IListener's marshalling
  ASSERT_TRUE(registration.Registered());
  Journal remoteCalls;
  RecordingListener remote("R", &remoteCalls);
  IStream* stream = nullptr;
  // Manual-reset events, so a signal set before the other thread starts to wait is not lost. They
  // are used in this order: marshalled, unmarshalled, disconnected, done.
  HANDLE marshalled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE unmarshalled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE disconnected = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HRESULT marshalResult = E_FAIL;
  std::thread worker([&] {
    // Makes the worker a single-threaded apartment of its own.
    CoInitialize(nullptr);
    // Marshalled on the worker's thread, which makes the listener belong to the worker's apartment
    // although the object is a local of this test. The main thread therefore gets a proxy.
    marshalResult = CoMarshalInterThreadInterfaceInStream(IID_IListener, &remote, &stream);
    SetEvent(marshalled);
    DWORD index = 0;
    // This wait keeps serving COM calls into the apartment. A plain WaitForSingleObject would
    // leave the main thread's unmarshalling waiting for an answer while this thread waits for the
    // event.
    CoWaitForMultipleHandles(0, INFINITE, 1, &unmarshalled, &index);  // serves the unmarshal
    CoDisconnectObject(&remote, 0);
    SetEvent(disconnected);
    // Keeps the disconnected object's apartment alive until both fires and the first direct call
    // have been answered.
    CoWaitForMultipleHandles(0, INFINITE, 1, &done, &index);
    CoUninitialize();  // the apartment ends
  });
  // Also what makes it right to read marshalResult and stream here: the worker has written both
  // before it sets the event.
  WaitForSingleObject(marshalled, INFINITE);
  ASSERT_EQ(S_OK, marshalResult);
  ComPtr<IListener> proxy;
  // Uses up the stream, which must not be released again.
  const HRESULT unmarshalResult = CoGetInterfaceAndReleaseStream(stream, IID_PPV_ARGS(&proxy));
  SetEvent(unmarshalled);
  std::unique_ptr<SubscriptionHandler> handler;
  ASSERT_EQ(S_OK, unmarshalResult);
  ASSERT_EQ(S_OK, ctrevt::MakeListenerHandler(proxy.Get(), handler));
  Ref<Subscription> s, other;
  ASSERT_EQ(S_OK, engine.Subscribe(S(L"Save"), std::move(handler), 0, s.Out()));
  Add("B", L"Save", 0, other);
  // The fires must come after the disconnect, or the first would reach the listener.
  WaitForSingleObject(disconnected, INFINITE);
  Fire(L"Save", L"1");
  Fire(L"Save", L"2");
  // Asks the proxy directly, since the subscription has ended and the engine no longer calls it.
  // This is the answer that IsGone has to recognise below.
  const HRESULT disconnectedAnswer = proxy->EventFired(S(L"Save"), S(L"3"));
  SetEvent(done);
  worker.join();
  // Asked after the join, when the worker's apartment has ended, to print what the proxy answers
  // then.
  const HRESULT endedAnswer = proxy->EventFired(S(L"Save"), S(L"4"));
  std::printf(
      "a disconnected listener's proxy answers 0x%08lX; after its apartment ended, "
      "0x%08lX\n",
      static_cast<unsigned long>(disconnectedAnswer), static_cast<unsigned long>(endedAnswer));
  for (HANDLE event : {marshalled, unmarshalled, disconnected, done}) CloseHandle(event);
  EXPECT_EQ("gone", Reason(s));
  // One attempt, which failed. The second fire went to B alone.
  EXPECT_EQ(1ul, s->Delivered());
  EXPECT_EQ(1ul, s->Failed());
  EXPECT_EQ((Calls{"B.ev(Save,1)", "B.ev(Save,2)"}), journal.calls);
  EXPECT_TRUE(remoteCalls.calls.empty());
  EXPECT_TRUE(ctrevt::IsGone(disconnectedAnswer, SubscriptionHandler::Kind::kListener));
}

// ---- C++ listeners: references ----------------------------------------------

TEST_F(Page, ListenerHandlersAreHeldOnceAndLetGoAfterTheCallThatEndsThem) {
  Journal listeners;
  RecordingListener one("L1", &listeners), two("L2", &listeners);
  std::unique_ptr<SubscriptionHandler> h1, h2;
  ASSERT_EQ(S_OK, ctrevt::MakeListenerHandler(&one, h1));
  ASSERT_EQ(S_OK, ctrevt::MakeListenerHandler(&two, h2));
  Ref<Subscription> s1, s2;
  ASSERT_EQ(S_OK, engine.Subscribe(S(L"Save"), std::move(h1), kSubscribePresence, s1.Out()));
  ASSERT_EQ(S_OK, engine.Subscribe(S(L"Save"), std::move(h2), 0, s2.Out()));
  // The test's own reference and the handler's, one each.
  EXPECT_EQ(2, one.RefCount());
  LONG inside = 0;
  one.onEventFired = [&] {
    s1->Cancel();
    // Read after the cancel but within the call. The count has to be 2 still, since dropping the
    // reference here could destroy a listener that is running.
    inside = one.RefCount();
  };
  Claim(L"Save");
  Fire(L"Save", L"x");
  EXPECT_EQ(2, inside) << "let go of while its call ran";
  EXPECT_EQ(1, one.RefCount());
  EXPECT_EQ((Calls{"L1.put_BroadcasterAvailable(0)", "L1.put_BroadcasterAvailable(1)",
                   "L1.EventFired(Save,x)", "L2.EventFired(Save,x)"}),
            listeners.calls);
  engine.Terminate();
  EXPECT_EQ("L2.AboutToTerminate", listeners.calls.back());
  EXPECT_EQ(1, two.RefCount());
  // The fake counts both kinds of call, so this shows that the references were balanced and not
  // just that the total came out right.
  EXPECT_EQ(two.AddRefCalls(), two.ReleaseCalls());
}

// ---- bad input ----------------------------------------------------------------

TEST_F(Page, FlagsOutsideOnceAndPresenceAndPresenceForAFunctionAreRefused) {
  // The values allowed are 0 to 3, once being 1 and presence 2. 3 | 4 has both good bits and one
  // unknown, and -1 has all bits set; the unknown bit is enough to refuse them.
  for (long flags : {4L, 8L, -1L, 0x10000L, 3L | 4L}) {
    Make("A");
    Ref<Subscription> s;
    // The handler is moved in before the flags are looked at, so a refusal has to let go of it.
    // The loop at the end expects nothing but releases in the journal.
    EXPECT_EQ(E_INVALIDARG, engine.Subscribe(S(L"Save"), std::move(pending), flags, s.Out()))
        << flags;
    EXPECT_EQ(nullptr, s.p);
  }
  Make("F", SubscriptionHandler::Kind::kFunction);
  Ref<Subscription> s;
  EXPECT_EQ(E_INVALIDARG,
            engine.Subscribe(S(L"Save"), std::move(pending), kSubscribePresence, s.Out()));
  EXPECT_EQ(E_INVALIDARG, engine.Subscribe(S(L"Save"), nullptr, 0, s.Out()));
  EXPECT_EQ(E_POINTER, engine.Subscribe(S(L"Save"), std::move(pending), 0, nullptr));
  EXPECT_EQ(0u, engine.ActiveCount());
  // Nobody was called; every refused handler was let go of.
  for (const std::string& call : journal.calls) EXPECT_NE(std::string::npos, call.find("released"));
}

TEST(SubscriptionHandlers, OddVariantsAreRefused) {
  testsupport::NotAListener object;
  IDispatch* nullDispatch = nullptr;
  // In order: empty, null, a null string, a number, a null object, and a reference to a null
  // object.
  VARIANT values[6];
  for (VARIANT& v : values) VariantInit(&v);
  V_VT(&values[1]) = VT_NULL;
  V_VT(&values[2]) = VT_BSTR;
  V_BSTR(&values[2]) = nullptr;
  V_VT(&values[3]) = VT_I4;
  V_I4(&values[3]) = 7;
  V_VT(&values[4]) = VT_DISPATCH;
  V_DISPATCH(&values[4]) = nullptr;
  // The null is one step further away here, so checking the variant's own pointer is not enough.
  V_VT(&values[5]) = VT_DISPATCH | VT_BYREF;
  V_DISPATCHREF(&values[5]) = &nullDispatch;
  for (const VARIANT& v : values) {
    std::unique_ptr<SubscriptionHandler> handler;
    EXPECT_EQ(E_INVALIDARG, ctrevt::MakeHandler(v, handler)) << V_VT(&v);
    EXPECT_EQ(nullptr, handler);
  }
  // An object with none of the names is a function, reached by reference too.
  IDispatch* held = &object;
  VARIANT ref;
  V_VT(&ref) = VT_DISPATCH | VT_BYREF;
  V_DISPATCHREF(&ref) = &held;
  std::unique_ptr<SubscriptionHandler> handler;
  ASSERT_EQ(S_OK, ctrevt::MakeHandler(ref, handler));
  EXPECT_EQ(SubscriptionHandler::Kind::kFunction, handler->GetKind());
  // The test's reference and the handler's; the variant points at the object without holding it.
  EXPECT_EQ(2, object.RefCount());
  handler.reset();
  EXPECT_EQ(1, object.RefCount());
  // An IListener is a listener, whichever interface it comes through.
  Journal journal;
  RecordingListener listener("L", &journal);
  VARIANT asDispatch;
  V_VT(&asDispatch) = VT_UNKNOWN;
  // The pointer is put in without a reference, so the variant must not be cleared. The same object
  // is reached through another of its interfaces, which a check by interface pointer alone would
  // miss.
  V_UNKNOWN(&asDispatch) = listener.SecondDispatch();
  ASSERT_EQ(S_OK, ctrevt::MakeHandler(asDispatch, handler));
  EXPECT_EQ(SubscriptionHandler::Kind::kListener, handler->GetKind());
  handler.reset();
  EXPECT_EQ(1, listener.RefCount());
}

// ---- allocation failure -------------------------------------------------------

// Each allocation of a Subscribe fails in turn, on a new event and on one
// whose list must grow, alone and through a scope: the failure is
// E_OUTOFMEMORY, nobody was called, nothing was added.
TEST_F(Page, EveryAllocationOfSubscribeFailsCleanly) {
  // Gives the two events different states, so the first presence call of a successful Subscribe
  // tells them apart: 1 for Full, 0 for New.
  Claim(L"Full");
  Ref<Subscription> filler[4];
  for (auto& f : filler) Add("F", L"Full", 0, f);  // the next needs a bigger list
  Ref<SubscriptionScope> scope;
  ASSERT_EQ(S_OK, engine.CreateScope(scope.Out()));
  for (const wchar_t* event : {L"New", L"Full"}) {
    // The cast gives both elements of the list the same type, which a bare nullptr would not.
    for (SubscriptionScope* through : {static_cast<SubscriptionScope*>(nullptr), scope.p}) {
      int failures = 0;
      // Has no upper limit. It lets one more allocation through each time and stops when Subscribe
      // succeeds, so it adjusts itself when Subscribe comes to need more or fewer allocations.
      for (long allowed = 0;; ++allowed) {
        journal.Clear();
        Recorder* r = Make("A");
        const std::size_t before = engine.ActiveCount();
        const std::size_t inScope = scope->Count();
        Ref<Subscription> s;
        HRESULT hr = E_FAIL;
        bool ranOut = false;
        {
          // Confined to the inner block, so that the recorder, the counts before and the checks
          // after allocate normally.
          testsupport::FailingAllocations failing(allowed, kAllCounted, kOnce);
          hr = Subscribe(event, r, kSubscribePresence, s, through);
          // Read while the object still exists, and needed to tell a failure that was brought
          // about from a real one.
          ranOut = failing.Failures() > 0;
        }
        if (hr == S_OK) {
          EXPECT_EQ(std::string("A.av(") + (std::wstring(event) == L"Full" ? "1)" : "0)"),
                    journal.calls.at(0));
          // Takes the subscription out again, so the next event or route starts from the same
          // page.
          EXPECT_EQ(S_OK, s->Cancel());
          break;
        }
        // Stops the loop as well: an error that does not come from memory would otherwise repeat
        // without end.
        ASSERT_TRUE(ranOut) << "failed without a failing allocation: " << hr;
        ++failures;
        EXPECT_EQ(E_OUTOFMEMORY, hr);
        EXPECT_EQ(nullptr, s.p);
        // The recorder has been moved into the failed call, so its release is due. A presence call
        // here would mean the handler was called before the subscription was certain.
        EXPECT_EQ((Calls{"A.released"}), journal.calls) << "allocation " << allowed + 1;
        EXPECT_EQ(before, engine.ActiveCount());
        EXPECT_EQ(inScope, scope->Count());
      }
      // Guards the sweep itself: with no failures at all the failing allocator would not have been
      // in effect.
      EXPECT_GE(failures, 1);
    }
  }
  journal.Clear();
  Fire(L"Full", L"x");
  // The four fillers are still there after the failed attempts to grow their list, and none was
  // lost or doubled.
  EXPECT_EQ((Calls{"F.ev(Full,x)", "F.ev(Full,x)", "F.ev(Full,x)", "F.ev(Full,x)"}), journal.calls);
  EXPECT_EQ(0u, engine.ActiveCount(S(L"New")));
}

TEST_F(Page, CreateScopeFailsCleanlyAndCancelFireAndPauseAllocateNothing) {
  Ref<SubscriptionScope> scope;
  {
    testsupport::FailingAllocations failing(0, kAllCounted, kOnce);
    EXPECT_EQ(E_OUTOFMEMORY, engine.CreateScope(scope.Out()));
  }
  EXPECT_EQ(nullptr, scope.p);
  ASSERT_EQ(S_OK, engine.CreateScope(scope.Out()));
  Ref<Subscription> s[6];
  for (int i = 0; i < 6; ++i) {
    // Every second subscription goes into the scope, so that both ways of cancelling meet live
    // subscriptions.
    Recorder* r = Add("A", L"Save", kSubscribePresence, s[i], i % 2 ? scope.p : nullptr);
    r->onEvent = [&, i] {
      // Pauses one that is still ahead in the same fire, which brings a change during the walk
      // into the measured part.
      if (i == 2) s[4]->SetEnabled(false);
    };
  }
  // Room for the entries to come, so the journal's own growth is not counted against the engine.
  journal.calls.reserve(256);
  // Creates the map entry now, so that Claim below overwrites a value and does not insert one.
  owned[L"Save"] = false;
  const long before = testsupport::AllocationsMade();
  Fire(L"Save", L"x");
  Claim(L"Save");
  s[4]->SetEnabled(true);
  EXPECT_EQ(S_OK, s[0]->Cancel());
  EXPECT_EQ(S_OK, scope->Cancel());
  engine.Terminate();
  // Cancel and termination can thus not fail for lack of memory, which leaves them usable for
  // cleaning up after an allocation has failed.
  EXPECT_EQ(before, testsupport::AllocationsMade())
      << "allocated in a walk, a cancel or a termination";
}

// ---- script handlers, from both engines hosted here ---------------------------

// A script engine with no named items; its globals are the handlers.
class Script {
 public:
  // Keeps the first failure, from starting the engine or from running the code. Tests check Result
  // before they ask for a global.
  Script(const wchar_t* language, const wchar_t* code) : m_host(language) {
    m_result = m_host.Result();
    if (SUCCEEDED(m_result)) m_result = m_host.Run(code);
  }
  HRESULT Result() const { return m_result; }
  int Errors() const { return static_cast<int>(m_host.Errors().size()); }
  // The global's value; the caller clears it.
  VARIANT Global(const wchar_t* name) { return m_host.GlobalValue(name); }
  std::string Text(const wchar_t* name) { return Narrow(m_host.GlobalText(name).c_str()); }
  // The script's end: its engine lets go of everything it made.
  void Close() { m_host.Close(); }

 private:
  testsupport::ScriptEngineHost m_host;
  // A failure until the constructor has set it.
  HRESULT m_result = E_FAIL;
};

// The handlers write to one global string, so the test reads back both the arguments and the order
// across handlers.
const wchar_t kJScriptHandlers[] =
    LR"(
var heard = "";
var fn = function (name, data) { heard += "f:" + name + "=" + data + "|"; };
var obj = {
  EventFired: function (name, data) { heard += "o:" + name + "=" + data + "|"; },
  BroadcasterAvailable: function (available) { heard += "av:" + available + "|"; },
  AboutToTerminate: function () { heard += "term|"; }
};
var thrower = function (name, data) { throw new Error("handler failed"); };
)";

// The same three handlers as for JScript, writing the same text, so that one expectation serves
// both languages. VBScript has no function values; a class with a default method takes their
// place, since calling the object runs that method.
const wchar_t kVBScriptHandlers[] =
    LR"(
Dim heard
heard = ""
Class HandlerClass
  Public Sub EventFired(name, data)
    heard = heard & "o:" & name & "=" & data & "|"
  End Sub
  Public Sub BroadcasterAvailable(available)
    heard = heard & "av:" & available & "|"
  End Sub
  Public Sub AboutToTerminate()
    heard = heard & "term|"
  End Sub
End Class
Class FunctionClass
  Public Default Sub Run(name, data)
    heard = heard & "f:" & name & "=" & data & "|"
  End Sub
End Class
Class ThrowerClass
  Public Default Sub Run(name, data)
    Err.Raise 5
  End Sub
End Class
Dim obj, fn, thrower
Set obj = New HandlerClass
Set fn = New FunctionClass
Set thrower = New ThrowerClass
)";

struct ScriptCase {
  const char* name;
  const wchar_t* language;
  const wchar_t* code;
};

const ScriptCase kScriptCases[] = {
    {"JScript", L"JScript", kJScriptHandlers},
    {"VBScript", L"VBScript", kVBScriptHandlers},
};

class ScriptHandlers : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(ScriptHandlers, FunctionsAndObjectsHearTheirCallsAndDieWithTheirEngine) {
  ReentryPage page;
  Script script(GetParam().language, GetParam().code);
  ASSERT_EQ(S_OK, script.Result());
  std::unique_ptr<SubscriptionHandler> fn, obj, thrower, presenceFn;
  VARIANT v = script.Global(L"fn");
  ASSERT_EQ(S_OK, ctrevt::MakeHandler(v, fn));
  // A second handler from the same value, because the refused subscription further down uses one
  // up.
  ASSERT_EQ(S_OK, ctrevt::MakeHandler(v, presenceFn));
  VariantClear(&v);
  v = script.Global(L"obj");
  ASSERT_EQ(S_OK, ctrevt::MakeHandler(v, obj));
  VariantClear(&v);
  v = script.Global(L"thrower");
  ASSERT_EQ(S_OK, ctrevt::MakeHandler(v, thrower));
  VariantClear(&v);
  EXPECT_EQ(SubscriptionHandler::Kind::kFunction, fn->GetKind());
  EXPECT_EQ(SubscriptionHandler::Kind::kObject, obj->GetKind());
  Ref<Subscription> sf, so, st, refused;
  // A function has nothing that could take a presence call, so the flag is refused and not
  // ignored.
  EXPECT_EQ(E_INVALIDARG, page.engine.Subscribe(S(L"Save"), std::move(presenceFn),
                                                kSubscribePresence, refused.Out()));
  ASSERT_EQ(S_OK, page.engine.Subscribe(S(L"Save"), std::move(fn), 0, sf.Out()));
  ASSERT_EQ(S_OK, page.engine.Subscribe(S(L"Save"), std::move(obj), kSubscribePresence, so.Out()));
  ASSERT_EQ(S_OK, page.engine.Subscribe(S(L"Save"), std::move(thrower), 0, st.Out()));
  page.Claim(L"Save");
  page.Fire(L"Save", L"x");
  // av:0 comes from subscribing and av:1 from the claim; then fn and obj hear the event in the
  // order they were subscribed. The thrower writes nothing.
  EXPECT_EQ("av:0|av:1|f:Save=x|o:Save=x|", script.Text(L"heard"));
  // A handler that fails for its own reasons stays.
  EXPECT_TRUE(st->Active());
  EXPECT_EQ(1ul, st->Failed());
  // The engine closes while its handlers are subscribed: the next fire
  // ends each of them "gone", and nothing calls them again.
  script.Close();
  page.Fire(L"Save", L"after");
  for (Ref<Subscription>* s : {&sf, &so, &st}) {
    EXPECT_EQ("gone", Reason(*s)) << (*s)->Number();
  }
  // The event before the close, and the attempt after it that found the engine closed.
  EXPECT_EQ(2ul, sf->Delivered());
  EXPECT_EQ(1ul, sf->Failed());
  page.Fire(L"Save", L"again");
  // The third fire has not touched the count, so nothing was called again.
  EXPECT_EQ(2ul, sf->Delivered());
  EXPECT_EQ(0u, page.engine.ActiveCount());
}

// What a closed engine answers, measured: each callable left behind by a
// script whose engine has closed.
TEST_P(ScriptHandlers, AClosedEngineAnswersACodeThatMeansGone) {
  Script script(GetParam().language, GetParam().code);
  ASSERT_EQ(S_OK, script.Result());
  std::unique_ptr<SubscriptionHandler> fn, obj;
  VARIANT v = script.Global(L"fn");
  ASSERT_EQ(S_OK, ctrevt::MakeHandler(v, fn));
  VariantClear(&v);
  v = script.Global(L"obj");
  ASSERT_EQ(S_OK, ctrevt::MakeHandler(v, obj));
  VariantClear(&v);
  script.Close();
  // The handlers are called directly and not through a subscription, so the three kinds of call
  // can be looked at one by one.
  const HandlerCall calls[] = {fn->EventFired(S(L"Save"), S(L"x")),
                               obj->EventFired(S(L"Save"), S(L"x")), obj->Available(1),
                               obj->AboutToTerminate()};
  for (const HandlerCall& call : calls) {
    std::printf("%s closed engine: called %d, 0x%08lX\n", GetParam().name, call.called,
                static_cast<unsigned long>(call.result));
    EXPECT_TRUE(call.called);
    // Asked for a script kind on purpose: E_UNEXPECTED means gone there, while from a C++ listener
    // it counts as a mere failure.
    EXPECT_TRUE(ctrevt::IsGone(call.result, SubscriptionHandler::Kind::kFunction));
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ScriptHandlers, ::testing::ValuesIn(kScriptCases),
                         [](const ::testing::TestParamInfo<ScriptCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- watchers ---------------------------------------------------------------------

// What a page's watchers are told: each subscription made, and each end
// with its reason, after the subscription's own state says so.
class ObservingPage : public Page, public ctrevt::SubscriptionObserver {
 public:
  void TestBody() override {}
  // Written into the same journal as the handlers' calls, so the test can check the order between
  // the two.
  void Subscribed(const Subscription& s) override {
    journal.calls.push_back("+" + std::to_string(s.Number()) + ":" + Narrow(s.EventName()));
  }
  void Ended(const Subscription& s) override {
    // The end must be visible on the subscription before the watcher hears of it, so a watcher can
    // read the reason from the object it is given.
    EXPECT_FALSE(s.Active());
    journal.calls.push_back("-" + std::to_string(s.Number()) + ":" +
                            Narrow(EndReasonText(s.Reason())));
  }
};

TEST(SubscriptionWatchers, SeeEverySubscriptionComeAndGoWithItsReason) {
  ObservingPage page;
  // The page watches its own engine.
  page.engine.SetObserver(&page);
  Ref<SubscriptionScope> scope;
  ASSERT_EQ(S_OK, page.engine.CreateScope(scope.Out()));
  Ref<Subscription> once, inScope, dead, cancelled, left;
  page.Add("O", L"Save", kSubscribeOnce, once);
  page.Add("S", L"Save", kSubscribePresence, inScope, scope.p);
  page.Add("D", L"Save", 0, dead)->result = static_cast<HRESULT>(0x800706BAL);
  page.Add("C", L"Other", 0, cancelled);
  page.Add("L", L"Other", 0, left);
  page.Fire(L"Save", L"x");
  cancelled->Cancel();
  scope->Cancel();
  page.engine.Terminate();
  // Numbers run across events, from 1 to 5. A watcher hears of S before S's first presence call.
  // The once subscription ends before its call, so "-1:once" stands ahead of "O.ev"; a dead one
  // ends after its call, so "-3:gone" follows "D.ev". Each end is told before the handler's
  // release.
  EXPECT_EQ((Calls{"+1:Save",      "+2:Save",    "S.av(0)",      "+3:Save",       "+4:Other",
                   "+5:Other",     "-1:once",    "O.ev(Save,x)", "O.released",    "S.ev(Save,x)",
                   "D.ev(Save,x)", "-3:gone",    "D.released",   "-4:cancelled",  "C.released",
                   "-2:scope",     "S.released", "L.term",       "-5:terminated", "L.released"}),
            page.journal.calls);
}

// ---- the COM face ---------------------------------------------------------------

using ComSubscription = ctrevt::CSubscriptionObject<LIBID_ZVCtrEvtPageLib>;
using ComScope = ctrevt::CSubscriptionScopeObject<LIBID_ZVCtrEvtPageLib>;

// Subscribes the way a script's call arrives, with a VARIANT for the handler and an ISubscription
// to return. SubscribeThroughCom makes the handler, and the lambda supplies the engine and the
// event it goes to.
HRESULT PageSubscribe(SubscriptionEngine& engine, const wchar_t* event, VARIANT handler, long flags,
                      ISubscription** out) {
  // A named local, because the lambda below uses the string while the helper runs.
  S name(event);
  return ctrevt::SubscribeThroughCom<LIBID_ZVCtrEvtPageLib>(
      handler, flags, out,
      [&](std::unique_ptr<SubscriptionHandler> made, long f, Subscription** subscription) {
        return engine.Subscribe(name, std::move(made), f, subscription);
      });
}

// Borrows the object without adding a reference, so the result must not be cleared with
// VariantClear.
VARIANT AsVariant(IDispatch* object) {
  VARIANT v;
  V_VT(&v) = VT_DISPATCH;
  V_DISPATCH(&v) = object;
  return v;
}

// Takes ownership of the string and frees it. A null becomes "<null>", so a test that expects an
// empty text fails if a getter returns null instead.
std::wstring Take(BSTR text) {
  std::wstring copy = text ? std::wstring(text, SysStringLen(text)) : L"<null>";
  SysFreeString(text);
  return copy;
}

TEST_F(Page, TheHandleAnswersWhatTheSubscriptionIs) {
  Journal listeners;
  RecordingListener listener("L", &listeners);
  {
    ComPtr<ISubscription> s;
    ASSERT_EQ(S_OK, PageSubscribe(engine, L"Save", AsVariant(listener.AsDispatch()),
                                  kSubscribePresence, &s));
    // Neither VARIANT_TRUE nor VARIANT_FALSE, so a getter that answers S_OK without writing is
    // noticed.
    VARIANT_BOOL flag = 7;
    EXPECT_EQ(S_OK, s->get_Active(&flag));
    EXPECT_EQ(VARIANT_TRUE, flag);
    // Paused before the claim, so the 1 is not heard until the subscription is resumed below.
    EXPECT_EQ(S_OK, s->put_Enabled(VARIANT_FALSE));
    EXPECT_EQ(S_OK, s->get_Enabled(&flag));
    EXPECT_EQ(VARIANT_FALSE, flag);
    Claim(L"Save");
    EXPECT_EQ(S_OK, s->put_Enabled(VARIANT_TRUE));
    Fire(L"Save", L"x");
    long count = -1;
    EXPECT_EQ(S_OK, s->get_Delivered(&count));
    EXPECT_EQ(3, count);  // 0, then 1 on resume, then the event
    EXPECT_EQ(S_OK, s->get_Failed(&count));
    EXPECT_EQ(0, count);
    BSTR text = nullptr;
    EXPECT_EQ(S_OK, s->get_EventName(&text));
    EXPECT_EQ(L"Save", Take(text));
    EXPECT_EQ(S_OK, s->get_EndReason(&text));
    EXPECT_EQ(L"", Take(text));
    EXPECT_EQ(S_OK, s->Cancel());
    EXPECT_EQ(S_FALSE, s->Cancel());
    EXPECT_EQ(S_OK, s->get_EndReason(&text));
    EXPECT_EQ(L"cancelled", Take(text));
    EXPECT_EQ(S_OK, s->get_Active(&flag));
    EXPECT_EQ(VARIANT_FALSE, flag);
    for (HRESULT hr :
         {s->get_Active(nullptr), s->get_Enabled(nullptr), s->get_EventName(nullptr),
          s->get_Delivered(nullptr), s->get_Failed(nullptr), s->get_EndReason(nullptr)}) {
      EXPECT_EQ(E_POINTER, hr);
    }
    // The handle is still held here, yet the listener is back to the test's reference: an ended
    // subscription does not keep its handler.
    EXPECT_EQ(1, listener.RefCount());
  }
  EXPECT_EQ((Calls{"L.put_BroadcasterAvailable(0)", "L.put_BroadcasterAvailable(1)",
                   "L.EventFired(Save,x)"}),
            listeners.calls);
  // Checked after the block, when the handle is gone and must have given back its lock on the
  // module.
  EXPECT_EQ(0, com::Module::LockCount());
}

TEST_F(Page, ScopesThroughComEndTheirOwnAndRefuseMore) {
  Journal listeners;
  RecordingListener one("L1", &listeners), two("L2", &listeners);
  {
    ComPtr<ISubscriptionScope> scope;
    ASSERT_EQ(S_OK, ComScope::Create(engine, nullptr, &scope));
    ComPtr<ISubscription> s1, s2;
    ASSERT_EQ(S_OK, scope->Subscribe(S(L"Save"), AsVariant(one.AsDispatch()), 0, &s1));
    ASSERT_EQ(S_OK, scope->Subscribe(S(L"Save"), AsVariant(two.AsDispatch()), 0, &s2));
    long count = 0;
    EXPECT_EQ(S_OK, scope->get_Count(&count));
    EXPECT_EQ(2, count);
    s1.Reset();  // releasing a handle ends nothing
    EXPECT_EQ(S_OK, scope->Cancel());
    EXPECT_EQ(S_FALSE, scope->Cancel());
    EXPECT_EQ(S_OK, scope->get_Count(&count));
    EXPECT_EQ(0, count);
    BSTR reason = nullptr;
    EXPECT_EQ(S_OK, s2->get_EndReason(&reason));
    EXPECT_EQ(L"scope", Take(reason));
    // Not null to begin with, so the check below shows that a refusal clears the out parameter. A
    // COM caller may otherwise release what was there before.
    ISubscription* refused = reinterpret_cast<ISubscription*>(1);
    EXPECT_EQ(kIllegalMethodCall,
              scope->Subscribe(S(L"Save"), AsVariant(one.AsDispatch()), 0, &refused));
    EXPECT_EQ(nullptr, refused);
    EXPECT_EQ(E_POINTER, scope->get_Count(nullptr));
    EXPECT_EQ(E_POINTER, scope->Subscribe(S(L"Save"), AsVariant(one.AsDispatch()), 0, nullptr));
  }
  // Counted after the block, which covers the refused and the pointerless Subscribe as well:
  // neither has kept the listener.
  EXPECT_EQ(1, one.RefCount());
  EXPECT_EQ(1, two.RefCount());
  EXPECT_TRUE(listeners.calls.empty());
  EXPECT_EQ(0, com::Module::LockCount());
}

TEST_F(Page, BadHandlersAndFlagsThroughComAreRefused) {
  Journal listeners;
  RecordingListener listener("L", &listeners);
  VARIANT empty, text;
  VariantInit(&empty);
  V_VT(&text) = VT_BSTR;
  V_BSTR(&text) = S(L"handler");
  struct Case {
    VARIANT handler;
    long flags;
  } cases[] = {{empty, 0},
               {text, 0},
               {AsVariant(nullptr), 0},
               {AsVariant(listener.AsDispatch()), 4},
               {AsVariant(listener.AsDispatch()), -1}};
  for (const Case& c : cases) {
    // Filled with a value that is no object, to show that a refusal writes null over it.
    ISubscription* s = reinterpret_cast<ISubscription*>(1);
    EXPECT_EQ(E_INVALIDARG, PageSubscribe(engine, L"Save", c.handler, c.flags, &s));
    EXPECT_EQ(nullptr, s);
  }
  // Two of the cases have a good listener and bad flags, so a handler may have been made by the
  // time they are refused; it must not leave a reference behind.
  EXPECT_EQ(1, listener.RefCount());
  EXPECT_TRUE(listeners.calls.empty());
  EXPECT_EQ(0u, engine.ActiveCount());
  EXPECT_EQ(0, com::Module::LockCount());
}

// A listener whose calls allocate nothing, so that only the module's own
// allocations fail.
class CountingListener : public testsupport::CountedByTest<IListener> {
 public:
  // The three calls share one counter, as the tests need to know just whether and how often the
  // listener was called.
  int calls = 0;
  STDMETHODIMP EventFired(BSTR, BSTR) override {
    ++calls;
    return S_OK;
  }
  STDMETHODIMP get_BroadcasterAvailable(VARIANT_BOOL*) override { return E_NOTIMPL; }
  STDMETHODIMP put_BroadcasterAvailable(VARIANT_BOOL) override {
    ++calls;
    return S_OK;
  }
  STDMETHODIMP AboutToTerminate() override {
    ++calls;
    return S_OK;
  }
};

// Every allocation of Subscribe through COM, and of a scope, fails in turn.
TEST_F(Page, EveryAllocationThroughComFailsCleanly) {
  CountingListener listener;
  int failures = 0;
  for (long allowed = 0;; ++allowed) {
    listener.calls = 0;
    ComPtr<ISubscriptionScope> scope;
    ComPtr<ISubscription> s;
    HRESULT hr = E_FAIL;
    bool ranOut = false;
    {
      testsupport::FailingAllocations failing(allowed, kAllCounted, kOnce);
      hr = ComScope::Create(engine, nullptr, &scope);
      // Creating the scope and subscribing run under the same allowance, so one sweep covers the
      // allocations of both in turn.
      if (hr == S_OK) {
        hr = scope->Subscribe(S(L"Save"), AsVariant(&listener), kSubscribePresence, &s);
      }
      ranOut = failing.Failures() > 0;
    }
    if (hr == S_OK) {
      // The one presence call made by Subscribe.
      EXPECT_EQ(1, listener.calls);
      // Ends the subscription, so that the reference count and the lock count after the loop can
      // be back at their resting values.
      EXPECT_EQ(S_OK, scope->Cancel());
      break;
    }
    ASSERT_TRUE(ranOut) << "failed without a failing allocation: " << hr;
    ++failures;
    EXPECT_EQ(E_OUTOFMEMORY, hr);
    EXPECT_EQ(nullptr, s.Get());
    EXPECT_EQ(0, listener.calls) << "allocation " << allowed + 1;
    EXPECT_EQ(0u, engine.ActiveCount());
    // The scope may exist when Subscribe was the part that failed. It is dropped first, so that
    // the listener's count shows what the failure itself left behind.
    scope.Reset();
    EXPECT_EQ(1, listener.RefCount()) << "allocation " << allowed + 1;
  }
  // A floor, so that the sweep cannot pass while reaching hardly any of the allocations.
  EXPECT_GE(failures, 4);
  EXPECT_EQ(1, listener.RefCount());
  EXPECT_EQ(0, com::Module::LockCount());
}

// The interfaces' dispatch identifiers and the flags' values, as the type
// library made from the interface text gives them.
TEST(SubscriptionTypeLibrary, DispatchIdentifiersAndFlagValues) {
  ComPtr<ITypeLib> library;
  // REGKIND_NONE reads the library without registering it, so the test leaves the machine's
  // registry as it was.
  ASSERT_EQ(S_OK, LoadTypeLibEx(SUBSCRIPTION_TYPELIB, REGKIND_NONE, &library));
  // Clients that bind by identifier have these numbers compiled in. Renumbering a member breaks
  // them without any error at build time, so a change here has to be a deliberate one.
  struct Member {
    const IID* iid;
    const wchar_t* name;
    DISPID id;
  } members[] = {
      {&IID_ISubscription, L"Cancel", 1},      {&IID_ISubscription, L"Active", 2},
      {&IID_ISubscription, L"Enabled", 3},     {&IID_ISubscription, L"EventName", 4},
      {&IID_ISubscription, L"Delivered", 5},   {&IID_ISubscription, L"Failed", 6},
      {&IID_ISubscription, L"EndReason", 7},   {&IID_ISubscriptionScope, L"Subscribe", 1},
      {&IID_ISubscriptionScope, L"Cancel", 2}, {&IID_ISubscriptionScope, L"Count", 3},
      {&IID_IPageHub, L"Subscribe", 40},       {&IID_IPageHub, L"CreateScope", 41},
  };
  for (const Member& m : members) {
    ComPtr<ITypeInfo> info;
    ASSERT_EQ(S_OK, library->GetTypeInfoOfGuid(*m.iid, &info));
    LPOLESTR names[] = {const_cast<LPOLESTR>(m.name)};
    // Starts as the value for an unknown name, so a failed lookup cannot match an identifier by
    // chance.
    DISPID id = DISPID_UNKNOWN;
    EXPECT_EQ(S_OK, info->GetIDsOfNames(names, 1, &id)) << Narrow(m.name);
    EXPECT_EQ(m.id, id) << Narrow(m.name);
  }
  ComPtr<ITypeInfo> flags;
  const GUID kFlagsEnum = {
      0x42C1E9F5, 0xB679, 0x450F, {0xB3, 0xD3, 0xA8, 0x08, 0x18, 0x6B, 0x95, 0xB6}};
  ASSERT_EQ(S_OK, library->GetTypeInfoOfGuid(kFlagsEnum, &flags));
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(S_OK, flags->GetTypeAttr(&attr));
  EXPECT_EQ(TKIND_ENUM, attr->typekind);
  std::map<std::string, long> values;
  for (UINT i = 0; i < attr->cVars; ++i) {
    VARDESC* var = nullptr;
    ASSERT_EQ(S_OK, flags->GetVarDesc(i, &var));
    BSTR name = nullptr;
    UINT got = 0;
    flags->GetNames(var->memid, &name, 1, &got);
    // lpvarValue is the part of the description that applies to constants, as an enum's members
    // are. It belongs to the description and is read before that is released.
    values[Narrow(name)] = V_I4(var->lpvarValue);
    SysFreeString(name);
    flags->ReleaseVarDesc(var);
  }
  flags->ReleaseTypeAttr(attr);
  // The whole map is compared, so a flag that is added shows up here as well as one that is
  // changed.
  EXPECT_EQ((std::map<std::string, long>{{"SubscribeOnce", 1}, {"SubscribePresence", 2}}), values);
}

// ---- the RAII holder ------------------------------------------------------------

struct FakeHandle {
  // Stands in for a subscription handle and counts what the holder does. It never deletes itself,
  // so the counts can be read after the holder has gone.
  int cancels = 0;
  // Starts with the one reference that the holder is given.
  int refs = 1;
  HRESULT Cancel() {
    ++cancels;
    return S_OK;
  }
  ULONG AddRef() { return static_cast<ULONG>(++refs); }
  ULONG Release() { return static_cast<ULONG>(--refs); }
};

TEST(ScopedSubscription, CancelsOnceWhenItGoesAndMovesOwnership) {
  FakeHandle handle;
  {
    ctrevt::ScopedSubscription<FakeHandle> first(&handle);
    // The holder takes over the reference it is given and adds none.
    EXPECT_EQ(1, handle.refs);
    ctrevt::ScopedSubscription<FakeHandle> second(std::move(first));
    EXPECT_EQ(nullptr, first.Get());
    // Moving must leave the first holder empty; if it kept the pointer, both would cancel and
    // release at the end of the block.
    EXPECT_EQ(0, handle.cancels);
  }
  // Two holders have gone, but there was one cancel and one release, both from the second.
  EXPECT_EQ(1, handle.cancels);
  EXPECT_EQ(0, handle.refs);
  FakeHandle kept;
  {
    ctrevt::ScopedSubscription<FakeHandle> holder(&kept);
    // Hands the handle back uncancelled and with its reference, which is the caller's to release
    // from then on.
    EXPECT_EQ(&kept, holder.Detach());
  }
  EXPECT_EQ(0, kept.cancels);
  EXPECT_EQ(1, kept.refs);
}

}  // namespace

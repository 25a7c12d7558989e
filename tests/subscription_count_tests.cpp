// What a subscription's counts say while fires run into each other: every
// handler call counted (Delivered, Failed) when read from any call, inside
// nested fires, across cancels, pauses, resumes, failures, dead handlers
// and subscriptions made mid-walk; fires of names nobody subscribed to,
// which the engine remembers until a subscription makes the name known; and
// the name each subscription answers, which it may share with its event.
#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CtrEvtBrdcstr.h"
#include "Subscription.h"
#include "SubscriptionEngine.h"
#include "SubscriptionHandler.h"
#include "framework/Bstr.h"
#include "support/FakeDispatch.h"
#include "support/FailingAllocator.h"

using ctrevt::HandlerCall;
using ctrevt::Subscription;
using ctrevt::SubscriptionEngine;
using ctrevt::SubscriptionHandler;

namespace {

// Owns the BSTR it hands out. The conversion passes the pointer without giving up ownership, so it
// is good only while the S lives. A temporary such as S(L"x") lasts to the end of the full
// expression, which covers the call it is an argument of.
struct S {
  explicit S(const wchar_t* text) : bstr(com::Bstr::CopyOf(text)) {}
  S(const wchar_t* text, UINT length) : bstr(SysAllocStringLen(text, length)) {}
  operator BSTR() const { return bstr.Get(); }
  com::Bstr bstr;
};

// What the test knows of one subscription, outliving its handler.
struct Tally {
  Subscription* subscription = nullptr;  // one reference
  unsigned long started = 0;
  unsigned long completed = 0;
  unsigned long failed = 0;
  unsigned long bornAfterFire = 0;  // the last fire begun before it was made
  HRESULT answer = S_OK;
  // Run by the handler between its counting of started and completed, so whatever it reads or does
  // happens in the middle of a call.
  std::function<void(Tally&)> inside;
};

class CountingHandler;

// The handler's face as a C++ listener, which a fire calls directly.
class CountingListener : public testsupport::Face<IListener> {
 public:
  // The owner holds this object as a member, so the raw pointer back to it cannot outlast it.
  explicit CountingListener(CountingHandler* owner) : m_owner(owner) {}
  STDMETHODIMP EventFired(BSTR eventName, BSTR data) override;
  STDMETHODIMP get_BroadcasterAvailable(VARIANT_BOOL*) override { return E_NOTIMPL; }
  STDMETHODIMP put_BroadcasterAvailable(VARIANT_BOOL) override { return E_NOTIMPL; }
  STDMETHODIMP AboutToTerminate() override { return S_OK; }

 private:
  CountingHandler* m_owner;
};

class CountingHandler final : public SubscriptionHandler {
 public:
  CountingHandler(Tally* tally, Kind kind) : m_tally(tally), m_kind(kind), m_listener(this) {}
  Kind GetKind() const override { return m_kind; }
  // The kind picks the road a fire takes. With kListener the fire gets the C++ face, whose
  // EventFired forwards to the one below; with kObject there is no face and the handler's own
  // EventFired is the way in. Both end in the same counting, so the tests can expect the same
  // numbers of either. The const_cast is needed because a const method hands out an interface with
  // non-const methods.
  IListener* Listener() const override {
    return m_kind == Kind::kListener ? const_cast<CountingListener*>(&m_listener) : nullptr;
  }
  // The call is counted as completed after inside has run, so a count read from within does not
  // include the call still going on. The answer is read after inside too, so a change made there
  // already applies to this call. As m_tally is used after inside returns, the handler must stay
  // alive to the end of its call, even when its subscription is cancelled in it.
  HandlerCall EventFired(BSTR, BSTR) override {
    ++m_tally->started;
    if (m_tally->inside) m_tally->inside(*m_tally);
    ++m_tally->completed;
    const HRESULT answer = m_tally->answer;
    if (FAILED(answer)) ++m_tally->failed;
    return {true, answer};
  }
  HandlerCall Available(VARIANT_BOOL) override { return {}; }
  HandlerCall AboutToTerminate() override { return {}; }

 private:
  Tally* m_tally;
  Kind m_kind;
  CountingListener m_listener;
};

STDMETHODIMP CountingListener::EventFired(BSTR eventName, BSTR data) {
  return m_owner->EventFired(eventName, data).result;
}

// The literal is too large for a signed 32-bit long and so is unsigned. The cast makes it a
// negative HRESULT, which FAILED recognises, so a call that answers it is counted as failed.
constexpr HRESULT kDisconnected = static_cast<HRESULT>(0x80010108L);

// A page's subscriptions to one event whose handlers, in every call, do
// what a small generator picks: cancel, pause or resume anyone, fire again,
// subscribe more, start failing or die; and check every count each time.
class Mayhem {
 public:
  explicit Mayhem(std::uint32_t seed) : m_seed(seed) {}
  // Terminate has to run here, while the tallies exist. Members are destroyed in reverse order, so
  // m_tallies goes before m_engine, and handlers point into the tallies. After that each test
  // reference is given back.
  ~Mayhem() {
    m_engine.Terminate();
    for (auto& tally : m_tallies) tally->subscription->Release();
  }

  // Each step does one thing: tops up by one subscription when fewer than six are active,
  // otherwise acts from outside any fire one time in three, or else fires. The loop stops at the
  // first failure, so the trace shows the step where the counts first went wrong and not what
  // followed from it.
  void Run(int steps) {
    for (int i = 0; i < 6; ++i) Subscribe();
    for (int step = 0; step < steps && !::testing::Test::HasFailure(); ++step) {
      if (m_engine.ActiveCount() < 6) {
        Subscribe();
      } else if (Next(3) == 0) {
        Act(nullptr);
      } else {
        // The allowance is set for the outer fire and shared by all calls beneath it, so one step
        // makes at most four fires: the outer one and three nested.
        m_nestedLeft = 3;
        Fire();
      }
      CheckCounts("after a step");
    }
  }

 private:
  // A linear congruential generator that relies on unsigned wraparound. The same seed gives the
  // same run, so a failure can be repeated. The low bits of such a generator repeat quickly, hence
  // the shift before the remainder. The result lies in 0 to bound - 1, and bound must not be zero.
  std::uint32_t Next(std::uint32_t bound) {
    m_seed = m_seed * 1664525u + 1013904223u;
    return (m_seed >> 8) % bound;
  }
  // Needs at least one tally, which Run sees to by subscribing first. Ended subscriptions stay in
  // the list, so acts also fall on those already cancelled.
  Tally& Anyone() { return *m_tallies[Next(static_cast<std::uint32_t>(m_tallies.size()))]; }

  void Subscribe() {
    m_tallies.emplace_back(new Tally);
    Tally* tally = m_tallies.back().get();
    // Notes the newest fire begun, which may be a nested one. A subscription made during fire 5
    // gets 5 here, and Inside demands a larger walk number: a call from walk 5 fails the test, one
    // from walk 6 passes.
    tally->bornAfterFire = m_firesBegun;
    tally->inside = [this](Tally& self) { Inside(self); };
    const auto kind =
        Next(2) ? SubscriptionHandler::Kind::kListener : SubscriptionHandler::Kind::kObject;
    ASSERT_EQ(S_OK, m_engine.Subscribe(m_name, std::make_unique<CountingHandler>(tally, kind), 0,
                                       &tally->subscription));
  }

  // The stack of walks mirrors the nesting of fires: the entry is pushed before the engine starts
  // calling and popped once it returns, so the back is the fire making the current call.
  void Fire() {
    m_walks.push_back({++m_firesBegun, 0});
    m_engine.Fire(m_name, m_data);
    m_walks.pop_back();
  }

  void Inside(Tally& self) {
    const Subscription& s = *self.subscription;
    ASSERT_FALSE(m_walks.empty());
    // The reference is used only before Act. A nested fire pushes onto m_walks, which may move its
    // elements and leave this reference dangling.
    Walk& walk = m_walks.back();
    EXPECT_TRUE(s.Active()) << "called after its end, subscription " << s.Number();
    EXPECT_TRUE(s.Enabled()) << "called while paused, subscription " << s.Number();
    EXPECT_GT(walk.number, self.bornAfterFire) << "made during the fire that called it";
    // Subscription numbers must rise within one walk. The last number is kept per walk because a
    // nested fire starts again from the first subscription while the outer one stands still.
    EXPECT_GT(s.Number(), walk.lastNumber) << "out of the order made";
    walk.lastNumber = s.Number();
    CheckCounts("inside a call");
    Act(&self);
    CheckCounts("inside a call, after its act");
  }

  // Outside a call self is null and the draw is 0 to 4; cases 5 to 8 are left to handlers, as they
  // use self or the nested allowance. A new act that touches self must stay above 4, and both
  // bounds must follow the number of cases.
  void Act(Tally* self) {
    switch (Next(self ? 9 : 5)) {
      case 0: Anyone().subscription->Cancel(); break;
      case 1: Anyone().subscription->SetEnabled(false); break;
      case 2: Anyone().subscription->SetEnabled(true); break;
      case 3:
        // The two limits keep a run small: no more than 12 active at once, and 400 made in all,
        // counting the ended ones that CheckCounts still goes through.
        if (m_engine.ActiveCount() < 12 && m_tallies.size() < 400) Subscribe();
        break;
      case 4: break;
      case 5:
      case 6:
        if (m_walks.size() < 4 && m_nestedLeft > 0) {
          --m_nestedLeft;
          Fire();
        }
        break;
      case 7: self->answer = Next(2) ? E_FAIL : S_OK; break;
      case 8:
        // Drawn once in four times after a one in nine choice, so about one inner act in 36 makes
        // the handler answer as disconnected.
        if (Next(4) == 0) self->answer = kDisconnected;
        break;
    }
  }

  // Compares every subscription ever made, ended ones included. With the third of three handlers
  // running in a first fire, the expected counts are 1, 1 and 0, so the engine's figures must
  // already include the finished calls of a walk that is still under way.
  void CheckCounts(const char* where) {
    for (auto& tally : m_tallies) {
      const Subscription& s = *tally->subscription;
      EXPECT_EQ(tally->completed, s.Delivered()) << where << ": subscription " << s.Number();
      EXPECT_EQ(tally->failed, s.Failed()) << where << ": subscription " << s.Number();
    }
  }

  struct Walk {
    unsigned long number;
    unsigned long lastNumber;
  };

  std::uint32_t m_seed;
  SubscriptionEngine m_engine;
  S m_name{L"Save"};
  S m_data{L"x"};
  std::vector<std::unique_ptr<Tally>> m_tallies;
  std::vector<Walk> m_walks;
  unsigned long m_firesBegun = 0;
  int m_nestedLeft = 0;  // fires from inside calls, per outer fire
};

TEST(SubscriptionCounts, EveryCallIsCountedWhereverItIsReadFrom) {
  for (std::uint32_t seed : {1u, 7u, 42u, 1234u, 99991u, 31337u}) {
    SCOPED_TRACE(seed);
    // The temporary is destroyed at the end of this statement, so each seed starts with a fresh
    // engine. HasFailure looks at the whole test, so after a failing seed the later ones take no
    // steps.
    Mayhem(seed).Run(300);
  }
}

// One subscription of each kind, read from inside the calls of a walk that
// a middle one interrupts with the thing named.
struct ReadCase {
  const char* name;
  std::function<void(std::vector<Tally*>&, SubscriptionEngine&)> inMiddle;
};

TEST(SubscriptionCounts, ReadInsideAWalkCountsOnlyFinishedCalls) {
  const S name(L"Save"), data(L"x");
  const ReadCase cases[] = {
      {"nothing", [](std::vector<Tally*>&, SubscriptionEngine&) {}},
      {"pause self",
       [](std::vector<Tally*>& t, SubscriptionEngine&) { t[1]->subscription->SetEnabled(false); }},
      {"cancel self",
       [](std::vector<Tally*>& t, SubscriptionEngine&) { t[1]->subscription->Cancel(); }},
      {"pause the next",
       [](std::vector<Tally*>& t, SubscriptionEngine&) { t[2]->subscription->SetEnabled(false); }},
      {"fire again",
       [&](std::vector<Tally*>&, SubscriptionEngine& engine) { engine.Fire(name, data); }},
  };
  for (const ReadCase& c : cases) {
    for (auto kind : {SubscriptionHandler::Kind::kListener, SubscriptionHandler::Kind::kObject}) {
      SCOPED_TRACE(c.name);
      SubscriptionEngine engine;
      std::vector<std::unique_ptr<Tally>> owned;
      std::vector<Tally*> t;
      for (int i = 0; i < 3; ++i) {
        owned.emplace_back(new Tally);
        t.push_back(owned.back().get());
        ASSERT_EQ(S_OK, engine.Subscribe(name, std::make_unique<CountingHandler>(t[i], kind), 0,
                                         &t[i]->subscription));
      }
      bool once = false;
      auto check = [&](Tally&) {
        for (Tally* each : t) EXPECT_EQ(each->completed, each->subscription->Delivered());
      };
      t[0]->inside = t[2]->inside = check;
      // The flag is set before the interruption, since "fire again" comes back into this handler
      // and would otherwise nest without end. In that case the counts read right after the inner
      // fire are 2, 1 and 1: the first was called by both fires, the second has its outer call
      // unfinished, and the third has been reached by the inner fire alone.
      t[1]->inside = [&](Tally& self) {
        check(self);
        if (once) return;
        once = true;
        c.inMiddle(t, engine);
        check(self);
      };
      engine.Fire(name, data);
      check(*t[0]);
      engine.Fire(name, data);
      check(*t[0]);
      // Guards against counts that agree merely because nothing was called. No case pauses or
      // cancels the first subscription, so both fires must reach it.
      EXPECT_GT(t[0]->completed, 1ul);
      engine.Terminate();
      for (Tally* each : t) each->subscription->Release();
    }
  }
}

// A list that outgrows its room inside a direct call: the walk goes on in
// the list as it is now, so what ended or paused meanwhile is not called.
TEST(SubscriptionCounts, AListGrownInsideADirectCallIsWalkedAsItIsNow) {
  for (int grown : {1, 5}) {
    SCOPED_TRACE(grown);
    const S name(L"Save"), data(L"x");
    SubscriptionEngine engine;
    std::vector<std::unique_ptr<Tally>> owned;
    auto add = [&] {
      owned.emplace_back(new Tally);
      Tally* tally = owned.back().get();
      EXPECT_EQ(S_OK, engine.Subscribe(name,
                                       std::make_unique<CountingHandler>(
                                           tally, SubscriptionHandler::Kind::kListener),
                                       0, &tally->subscription));
      tally->inside = [&engine](Tally& self) {
        EXPECT_TRUE(self.subscription->Active()) << "subscription " << self.subscription->Number();
        EXPECT_TRUE(self.subscription->Enabled()) << "subscription " << self.subscription->Number();
      };
    };
    for (int i = 0; i < 4; ++i) add();
    bool once = false;
    // Replaces the first handler's plain check. It acts during the first fire alone; if it added
    // again in the second, owned.back() would be a subscription too new to be called and the last
    // expectation would fail.
    owned[0]->inside = [&](Tally&) {
      if (once) return;
      once = true;
      for (int i = 0; i < grown; ++i) add();
      owned[2]->subscription->SetEnabled(false);
      owned[3]->subscription->Cancel();
    };
    engine.Fire(name, data);
    // After the first handler's changes the second is the only one left to call: the third is
    // paused, the fourth cancelled, and those added during the walk must wait for the next fire.
    EXPECT_EQ(1ul, owned[1]->completed);
    EXPECT_EQ(0ul, owned[2]->completed);
    EXPECT_EQ(0ul, owned[3]->completed);
    for (size_t i = 4; i < owned.size(); ++i) EXPECT_EQ(0ul, owned[i]->completed);
    engine.Fire(name, data);
    for (auto& tally : owned) EXPECT_EQ(tally->completed, tally->subscription->Delivered());
    EXPECT_EQ(2ul, owned[1]->completed);
    EXPECT_EQ(1ul, owned.back()->completed);
    engine.Terminate();
    for (auto& tally : owned) tally->subscription->Release();
  }
}

// Names fired before anybody subscribed to them, then subscribed to.
struct AbsentCase {
  const char* name;
  std::vector<std::wstring> firedFirst;
  std::wstring subscribed;
  std::wstring fired;
};

TEST(SubscriptionCounts, ANameFiredUnheardIsHeardOnceSubscribed) {
  const std::wstring longName(70, L'n');
  const AbsentCase cases[] = {
      {"the same name", {L"Open"}, L"Open", L"Open"},
      {"a longer name than is remembered", {longName}, longName, longName},
      {"more unheard names than are remembered",
       {L"N0", L"N1", L"N2", L"N3", L"N4", L"N5", L"N6", L"N7", L"N8", L"N9", L"N10", L"N11"},
       L"N3",
       L"N3"},
      {"another event's name first", {L"Close", L"Close"}, L"Open", L"Open"},
      // The user locale's order finds these two the same event.
      {"a spelling the locale finds equal", {L"Strasse"}, L"Stra\u00dfe", L"Strasse"},
  };
  for (const AbsentCase& c : cases) {
    SCOPED_TRACE(c.name);
    SubscriptionEngine engine;
    const S data(L"x");
    // Nobody is subscribed yet, so these fires give the engine names to remember as unheard.
    // Subscribing must undo that for every spelling equal to the new name: "Strasse" is fired
    // here, the sharp-s spelling is subscribed, and "Strasse" fired again has to arrive.
    for (const std::wstring& name : c.firedFirst) engine.Fire(S(name.c_str()), data);
    Tally tally;
    ASSERT_EQ(S_OK, engine.Subscribe(S(c.subscribed.c_str()),
                                     std::make_unique<CountingHandler>(
                                         &tally, SubscriptionHandler::Kind::kListener),
                                     0, &tally.subscription));
    engine.Fire(S(c.fired.c_str()), data);
    engine.Fire(S(c.fired.c_str()), data);
    EXPECT_EQ(2ul, tally.completed);
    EXPECT_EQ(2ul, tally.subscription->Delivered());
    // Its event gone again, the name is unheard once more, and heard anew.
    tally.subscription->Cancel();
    tally.subscription->Release();
    // Falls between the two subscriptions, so it reaches nobody and may be remembered as unheard
    // again. The new subscription must then count 1, from the fire after it.
    engine.Fire(S(c.fired.c_str()), data);
    Tally again;
    ASSERT_EQ(S_OK, engine.Subscribe(S(c.subscribed.c_str()),
                                     std::make_unique<CountingHandler>(
                                         &again, SubscriptionHandler::Kind::kObject),
                                     0, &again.subscription));
    engine.Fire(S(c.fired.c_str()), data);
    EXPECT_EQ(1ul, again.completed);
    engine.Terminate();
    again.subscription->Release();
  }
}

TEST(SubscriptionCounts, FiresOfUnheardNamesAllocateNothing) {
  SubscriptionEngine engine;
  Tally tally;
  const S heard(L"Save"), data(L"x");
  ASSERT_EQ(S_OK, engine.Subscribe(heard,
                                   std::make_unique<CountingHandler>(
                                       &tally, SubscriptionHandler::Kind::kListener),
                                   0, &tally.subscription));
  const std::wstring longName(70, L'n');
  // The names are built before the allocation count is taken, so their own strings do not show in
  // it. The repeated name and the 70-character one put both a known unheard name and an overlong
  // one through the loop.
  std::vector<S> names;
  for (const wchar_t* name : {L"Open", L"Close", L"Open", longName.c_str()})
    names.emplace_back(name);
  const long before = testsupport::AllocationsMade();
  // The first round is measured too, so even the first meeting with an unheard name may not
  // allocate, nor may the fire that is heard.
  for (int round = 0; round < 3; ++round) {
    for (const S& name : names) engine.Fire(name, data);
    engine.Fire(heard, data);
  }
  EXPECT_EQ(before, testsupport::AllocationsMade());
  EXPECT_EQ(3ul, tally.subscription->Delivered());
  engine.Terminate();
  tally.subscription->Release();
}

// Each answers its own spelling, whoever made the event's channel and
// whether that channel is still there.
TEST(SubscriptionCounts, EachAnswersTheNameAsItSpelledItAfterItsEventIsGone) {
  SubscriptionEngine engine;
  const wchar_t* const spellings[] = {L"Strasse", L"Strasse", L"Stra\u00dfe", L"Strasse"};
  std::vector<std::unique_ptr<Tally>> tallies;
  for (const wchar_t* spelling : spellings) {
    tallies.emplace_back(new Tally);
    Tally& tally = *tallies.back();
    ASSERT_EQ(S_OK, engine.Subscribe(S(spelling),
                                     std::make_unique<CountingHandler>(
                                         &tally, SubscriptionHandler::Kind::kListener),
                                     0, &tally.subscription));
  }
  EXPECT_EQ(4u, engine.ActiveCount(S(L"Strasse")));
  // One fire in the other spelling must reach all four, as they share one event, yet each goes on
  // answering the spelling it was made with.
  engine.Fire(S(L"Stra\u00dfe"), S(L"x"));
  for (size_t i = 0; i < tallies.size(); ++i) {
    EXPECT_EQ(1ul, tallies[i]->completed);
    EXPECT_EQ(std::wstring(spellings[i]), tallies[i]->subscription->EventName());
  }
  // The first goes, then all: the names stay with their subscriptions.
  tallies[0]->subscription->Cancel();
  tallies[0]->subscription->Release();
  // Safe to drop the tally only after the cancel and release above. The rest move down by one,
  // which is why the loop below compares with spellings[i + 1].
  tallies.erase(tallies.begin());
  for (auto& tally : tallies) tally->subscription->Cancel();
  EXPECT_EQ(0u, engine.ActiveCount());
  for (size_t i = 0; i < tallies.size(); ++i) {
    // The name is read before Release, since it belongs to the subscription and may go with the
    // last reference.
    EXPECT_EQ(std::wstring(spellings[i + 1]), tallies[i]->subscription->EventName());
    tallies[i]->subscription->Release();
  }
  // A null name is an empty one, spelled as null.
  Tally unnamed;
  ASSERT_EQ(S_OK, engine.Subscribe(S(L""),
                                   std::make_unique<CountingHandler>(
                                       &unnamed, SubscriptionHandler::Kind::kObject),
                                   0, &unnamed.subscription));
  Tally null;
  ASSERT_EQ(S_OK, engine.Subscribe(
                      nullptr,
                      std::make_unique<CountingHandler>(&null, SubscriptionHandler::Kind::kObject),
                      0, &null.subscription));
  engine.Fire(nullptr, S(L"x"));
  EXPECT_EQ(1ul, unnamed.completed);
  EXPECT_EQ(1ul, null.completed);
  EXPECT_NE(nullptr, unnamed.subscription->EventName());
  // Compared as a pointer, because building a std::wstring from null is not allowed. The null fire
  // reached both subscriptions, but the two must still be told apart by the name they answer.
  EXPECT_EQ(nullptr, null.subscription->EventName());
  engine.Terminate();
  unnamed.subscription->Release();
  null.subscription->Release();
}

}  // namespace

// Listeners that live by their reference count and whose last reference goes
// while the hub is still working with them. A dead listener's memory is
// poisoned and its vtable a trap, so any call the hub makes without holding a
// reference of its own is recorded. DllCanUnloadNow() == S_OK after each test
// is the leak detector.
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wrl/client.h>

#include "CtrEvtBrdcstr.h"
#include "support/DyingListener.h"
#include "support/TestModule.h"
#include "support/Text.h"

using Microsoft::WRL::ComPtr;
using testsupport::DyingListener;
using testsupport::Journal;
using testsupport::Module;
using testsupport::Text;
using Calls = std::vector<std::string>;

namespace {

class ListenerLifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, Module().Handle());
    ASSERT_EQ(S_OK, Module().CreateInstance(CLSID_EventBroadcaster, nullptr, IID_PPV_ARGS(&hub)));
    trappedBefore = DyingListener::CallsAfterDeath().size();
  }
  void TearDown() override {
    hub.Reset();
    EXPECT_EQ(Calls(), CallsAfterDeathInThisTest()) << "a listener was used after its last Release";
    EXPECT_EQ(S_OK, Module().CanUnloadNow());
  }
  Calls CallsAfterDeathInThisTest() const {
    const Calls& all = DyingListener::CallsAfterDeath();
    return Calls(all.begin() + static_cast<std::ptrdiff_t>(trappedBefore), all.end());
  }

  ComPtr<IEventBroadcaster> hub;
  Journal journal;
  size_t trappedBefore = 0;
};

// While a listener is told of its new event, a callback names the event and
// the listener's owner lets go: the listener moves from the hub's spare
// broadcaster to the one the table keeps, and the spare's release is not its
// last.
TEST_F(ListenerLifetime, OwnerLetsGoWhileTheNewEventIsNamedDuringRegistration) {
  DyingListener* listener = DyingListener::Create("L", &journal);
  ComPtr<IBroadcast> claimed;
  listener->onAvailable = [&](VARIANT_BOOL) {
    if (claimed) return;
    ASSERT_EQ(S_OK, hub->RegisterBroadcaster(Text(L"w"), Text(L"Save"), &claimed));
    listener->Release();  // the owner's reference; the spare broadcaster still holds one
  };
  EXPECT_EQ(S_OK, hub->RegisterListener(Text(L"Save"), listener));
  ASSERT_TRUE(claimed);
  EXPECT_EQ(S_OK, claimed->FireEvent(Text(L"payload")));
  EXPECT_EQ(S_OK, hub->AboutToTerminate());
  claimed.Reset();
  // Told by the spare broadcaster, told again as it leaves it, then told by
  // the broadcaster the table keeps.
  EXPECT_EQ((Calls{"L.put_BroadcasterAvailable(0)", "L.put_BroadcasterAvailable(0)",
                   "L.put_BroadcasterAvailable(1)", "L.EventFired(Save,payload)",
                   "L.AboutToTerminate", "L.put_BroadcasterAvailable(0)", "L.died"}),
            journal.calls);
}

// A listener held by the hub alone unregisters itself while it hears an event.
TEST_F(ListenerLifetime, ListenerHeldByTheHubAloneUnregistersItselfWhileHearing) {
  DyingListener* listener = DyingListener::Create("L", &journal);
  ComPtr<IBroadcast> broadcast;
  ASSERT_EQ(S_OK, hub->RegisterBroadcaster(Text(L"w"), Text(L"Save"), &broadcast));
  ASSERT_EQ(S_OK, hub->RegisterListener(Text(L"Save"), listener));
  listener->Release();
  listener->onEventFired = [&] {
    EXPECT_EQ(S_OK, hub->UnregisterListener(Text(L"Save"), listener));
    journal.calls.push_back("unregistered");
  };
  EXPECT_EQ(S_OK, broadcast->FireEvent(Text(L"once")));
  EXPECT_EQ(S_OK, broadcast->FireEvent(Text(L"twice")));
  // It outlives its own call.
  EXPECT_EQ((Calls{"L.put_BroadcasterAvailable(1)", "L.EventFired(Save,once)",
                   "L.put_BroadcasterAvailable(0)", "unregistered", "L.died"}),
            journal.calls);
  broadcast.Reset();
}

// A listener held by the hub alone unregisters itself while it is warned.
TEST_F(ListenerLifetime, ListenerHeldByTheHubAloneUnregistersItselfWhileWarned) {
  DyingListener* listener = DyingListener::Create("L", &journal);
  ASSERT_EQ(S_OK, hub->RegisterListener(Text(L"Save"), listener));
  listener->Release();
  listener->onAboutToTerminate = [&] {
    EXPECT_EQ(S_OK, hub->UnregisterListener(Text(L"Save"), listener));
    journal.calls.push_back("unregistered");
  };
  EXPECT_EQ(S_OK, hub->AboutToTerminate());
  EXPECT_EQ((Calls{"L.put_BroadcasterAvailable(0)", "L.AboutToTerminate",
                   "L.put_BroadcasterAvailable(0)", "unregistered", "L.died"}),
            journal.calls);
}

// A listener held by the hub alone terminates the page while it is warned.
TEST_F(ListenerLifetime, ListenerHeldByTheHubAloneTerminatesThePageAgainWhileWarned) {
  DyingListener* listener = DyingListener::Create("L", &journal);
  ASSERT_EQ(S_OK, hub->RegisterListener(Text(L"Save"), listener));
  listener->Release();
  listener->onAboutToTerminate = [&] {
    EXPECT_EQ(S_OK, hub->AboutToTerminate());
    journal.calls.push_back("terminated again");
  };
  EXPECT_EQ(S_OK, hub->AboutToTerminate());
  EXPECT_EQ((Calls{"L.put_BroadcasterAvailable(0)", "L.AboutToTerminate", "terminated again",
                   "L.put_BroadcasterAvailable(0)", "L.died"}),
            journal.calls);
}

}  // namespace

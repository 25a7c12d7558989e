// The broadcaster of one event: listeners, availability, delivery order,
// release, destruction, and listeners that call back into it.
#include <windows.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <wrl/client.h>

#include "CtrEvtBrdcstr.h"
#include "ResultCodes.h"
#include "events/Broadcaster.h"
#include "framework/Bstr.h"
#include "framework/Module.h"
#include "framework/Objects.h"
#include "support/Bitness.h"
#include "support/RecordingListener.h"
#include "support/TestModule.h"
#include "support/Text.h"

using ctrevt::CBroadcaster;
using Microsoft::WRL::ComPtr;
using testsupport::Journal;
using testsupport::NotAListener;
using testsupport::RecordingListener;
using Calls = std::vector<std::string>;
using testsupport::Text;

namespace {

// Listeners named A, B, C, ... built side by side in one block, so that
// their addresses, and so their keys, ascend with their names. With
// highMemory the block lies above 2 GB, where pointers read as negative.
class ListenerSet {
 public:
  // Object i is built in place at index i with placement new, because an array new would offer no
  // say over where the block lies. The names start at A for an ordinary set and at P for a high
  // one, so two sets can write to one journal and still be told apart: high[1] logs as Q.
  ListenerSet(Journal* journal, int count, bool highMemory = false) : m_count(count) {
    const SIZE_T size = sizeof(RecordingListener) * count;
    // A null base lets the system choose the address. MEM_TOP_DOWN asks for the highest free one,
    // which is a request and no promise of memory above 2 GB, so a test has to check Negative()
    // before it relies on the sign.
    m_block = VirtualAlloc(
        nullptr, size, MEM_COMMIT | MEM_RESERVE | (highMemory ? MEM_TOP_DOWN : 0), PAGE_READWRITE);
    for (int i = 0; i < count; ++i) {
      new (At(i)) RecordingListener(std::string(1, static_cast<char>((highMemory ? 'P' : 'A') + i)),
                                    journal);
    }
  }
  // Objects made by placement new need explicit destructor calls, and these must come before the
  // memory goes. MEM_RELEASE takes the base address of the allocation and a size of 0; another
  // size makes the call fail.
  ~ListenerSet() {
    for (int i = 0; i < m_count; ++i) At(i)->~RecordingListener();
    VirtualFree(m_block, 0, MEM_RELEASE);
  }
  RecordingListener& operator[](int i) { return *At(i); }
  // Tests the top bit of the block's address by reading it as a signed number of pointer size. In
  // a 32-bit process 0x80000000 and above come out negative, while 0x7FFF0000 stays positive.
  bool Negative() const { return reinterpret_cast<LONG_PTR>(m_block) < 0; }

 private:
  RecordingListener* At(int i) { return static_cast<RecordingListener*>(m_block) + i; }
  int m_count;
  void* m_block;
};

// One listener placed at a chosen address, so that its key is known.
class PlacedListener {
 public:
  // VirtualAlloc rounds a requested base down to a multiple of 64 KB, so pass such a multiple to
  // get exactly that address. If the range is already taken the result is null, no listener is
  // built, and the caller has to look at Address() before using Get().
  PlacedListener(std::uintptr_t address, const char* name, Journal* journal)
      : m_block(VirtualAlloc(reinterpret_cast<void*>(address), sizeof(RecordingListener),
                             MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)) {
    if (m_block) new (m_block) RecordingListener(name, journal);
  }
  ~PlacedListener() {
    // With no block no listener was constructed, so there is nothing to destroy or free.
    if (!m_block) return;
    Get().~RecordingListener();
    VirtualFree(m_block, 0, MEM_RELEASE);
  }
  // A copy would hold the same block, and both destructors would then destroy the listener and
  // free the memory.
  PlacedListener(const PlacedListener&) = delete;
  PlacedListener& operator=(const PlacedListener&) = delete;

  void* Address() const { return m_block; }
  // Valid only when Address() is not null.
  RecordingListener& Get() { return *static_cast<RecordingListener*>(m_block); }

 private:
  void* m_block;
};

// Gives each test one broadcaster, reached through its administrative and its firing interface,
// and listeners that write their calls to a shared journal. The teardown doubles as a leak check
// for every test built on it, so a test may leave listeners registered but must not leave extra
// references behind.
class BroadcasterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(S_OK, com::CreateStandalone<CBroadcaster>(IID_PPV_ARGS(&admin)));
    ASSERT_EQ(S_OK, admin.As(&firing));
  }

  // Both pointers go first, since the broadcaster releases the listeners left in its table only
  // when its own last reference is dropped. After that each listener should be back to the one
  // reference the test holds, and a lock count of 0 shows that no broadcaster is still alive.
  // Resetting a pointer the test has already emptied does nothing.
  void TearDown() override {
    firing.Reset();
    admin.Reset();
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(1, listeners[i].RefCount()) << listeners[i].Name();
    }
    EXPECT_EQ(0, com::Module::LockCount());
  }

  HRESULT Add(RecordingListener& listener) { return admin->AddListener(listener.AsDispatch()); }
  HRESULT Remove(RecordingListener& listener) {
    return admin->RemoveListener(listener.AsDispatch());
  }
  // The temporary Text lives until the end of the full expression, so its string stays valid
  // throughout the call, including any calls the listeners make back into the broadcaster.
  HRESULT Fire(const wchar_t* data) { return firing->FireEvent(Text(data).Get()); }
  // ASSERT_EQ returns from the enclosing function, so a failure here leaves this helper but not
  // the test that called it. The same holds for Owner.
  void Name(const wchar_t* name) { ASSERT_EQ(S_OK, admin->put_EventName(Text(name).Get())); }
  void Owner(const wchar_t* owner) { ASSERT_EQ(S_OK, admin->put_Owner(Text(owner).Get())); }

  // The order of these members matters. The journal is built before the listeners that receive its
  // address, and the listeners before the references into them. Destruction runs backwards, so the
  // interface pointers go first and the journal last.
  Journal journal;
  ListenerSet listeners{&journal, 4};
  RecordingListener& A = listeners[0];
  RecordingListener& B = listeners[1];
  RecordingListener& C = listeners[2];
  ComPtr<IBroadcaster> admin;
  ComPtr<IBroadcast> firing;
};

// With no owner and no name set, the getters succeed and hand out null strings, not empty ones.
// Firing and releasing with an empty table are successes too.
TEST_F(BroadcasterTest, NewBroadcasterIsEmpty) {
  com::Bstr owner, name;
  EXPECT_EQ(S_OK, admin->get_Owner(owner.Receive()));
  EXPECT_EQ(S_OK, firing->get_EventName(name.Receive()));
  EXPECT_EQ(nullptr, owner.Get());
  EXPECT_EQ(nullptr, name.Get());
  EXPECT_EQ(S_OK, Fire(L"x"));
  EXPECT_EQ(S_OK, admin->ReleaseListeners());
  EXPECT_TRUE(journal.calls.empty());
}

TEST_F(BroadcasterTest, GettersRefuseNullOutPointer) {
  EXPECT_EQ(E_POINTER, admin->get_Owner(nullptr));
  EXPECT_EQ(E_POINTER, firing->get_EventName(nullptr));
}

// COM identity demands that a query for IUnknown give the same pointer whichever interface is
// asked. The name set through one interface and read through the other shows that they also share
// state.
TEST_F(BroadcasterTest, OneObjectBehindBothInterfaces) {
  ComPtr<IUnknown> fromAdmin, fromFiring;
  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(S_OK, admin.As(&fromAdmin));
  ASSERT_EQ(S_OK, firing.As(&fromFiring));
  ASSERT_EQ(S_OK, admin.As(&dispatch));
  EXPECT_EQ(fromAdmin.Get(), fromFiring.Get());
  // A late-bound caller reaches the firing side.
  EXPECT_EQ(static_cast<IDispatch*>(firing.Get()), dispatch.Get());

  Name(L"Save");
  com::Bstr name;
  ASSERT_EQ(S_OK, firing->get_EventName(name.Receive()));
  EXPECT_STREQ(L"Save", name.Get());
}

TEST_F(BroadcasterTest, ErrorInfoIsClaimedForTheAdministrativeSideOnly) {
  ComPtr<ISupportErrorInfo> errorInfo;
  ASSERT_EQ(S_OK, admin.As(&errorInfo));
  EXPECT_EQ(S_OK, errorInfo->InterfaceSupportsErrorInfo(IID_IBroadcaster));
  // S_FALSE is a success code, so a check with SUCCEEDED would take this "no" for a "yes"; the
  // exact value has to be compared.
  EXPECT_EQ(S_FALSE, errorInfo->InterfaceSupportsErrorInfo(IID_IBroadcast));
  EXPECT_EQ(S_FALSE, errorInfo->InterfaceSupportsErrorInfo(IID_IDispatch));
}

// One history of owner settings and the availability a new listener should then be told. setOwner
// separates an owner that was never set from one explicitly set to null, as the owner field is
// null in both cases.
struct AvailabilityCase {
  const char* label;
  bool setOwner;
  const wchar_t* owner;  // null: a null BSTR
  int expected;
  // An owner set and replaced before: only the owner held now counts.
  const wchar_t* earlier = nullptr;
};

class AvailabilityTest : public BroadcasterTest,
                         public ::testing::WithParamInterface<AvailabilityCase> {};

// The earlier owner, if there is one, is set first and then replaced. For WidgetThenEmpty the
// owner becomes W1, then an empty string, and the listener added afterwards is told 0. The journal
// must hold that single call.
TEST_P(AvailabilityTest, NewListenerLearnsWhetherAnOwnerIsPresent) {
  const AvailabilityCase& c = GetParam();
  if (c.earlier) Owner(c.earlier);
  if (c.setOwner) {
    ASSERT_EQ(S_OK, admin->put_Owner(c.owner ? Text(c.owner).Get() : nullptr));
  }
  EXPECT_EQ(S_OK, Add(A));
  EXPECT_EQ(Calls{"A.put_BroadcasterAvailable(" + std::to_string(c.expected) + ")"}, journal.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Owners, AvailabilityTest,
    ::testing::Values(AvailabilityCase{"NeverSet", false, nullptr, 0},
                      AvailabilityCase{"Null", true, nullptr, 0},
                      AvailabilityCase{"Empty", true, L"", 0},
                      // 1, not VARIANT_TRUE (-1)
                      AvailabilityCase{"Widget", true, L"W1", 1},
                      AvailabilityCase{"WidgetThenEmpty", true, L"", 0, L"W1"},
                      AvailabilityCase{"WidgetThenNull", true, nullptr, 0, L"W1"},
                      AvailabilityCase{"EmptyThenWidget", true, L"W2", 1, L""}),
    [](const auto& info) { return std::string(info.param.label); });

// Both dispatch pointers of A lead to the same entry, so the table must identify a listener by
// something other than the dispatch pointer passed in. A refused add neither keeps a reference nor
// calls the listener: the count stays at 2 and availability is reported once.
TEST_F(BroadcasterTest, ListenerIsKeptOnceWhicheverDispatchAddsIt) {
  EXPECT_EQ(S_OK, admin->AddListener(A.AsDispatch()));
  EXPECT_EQ(ctrevt::E_ALREADY_REGISTERED, admin->AddListener(A.AsDispatch()));
  EXPECT_EQ(ctrevt::E_ALREADY_REGISTERED, admin->AddListener(A.SecondDispatch()));
  EXPECT_EQ(2, A.RefCount());  // the test's and the table's
  Name(L"Save");
  EXPECT_EQ(S_OK, Fire(L"p"));
  // The extra parentheses keep the preprocessor from splitting the argument at the comma inside
  // the braces. Lists with a single string do without them.
  EXPECT_EQ((Calls{"A.put_BroadcasterAvailable(0)", "A.EventFired(Save,p)"}), journal.calls);
}

TEST_F(BroadcasterTest, AddRefusesWhatIsNoListener) {
  NotAListener other;
  EXPECT_EQ(E_INVALIDARG, admin->AddListener(nullptr));
  EXPECT_EQ(E_NOINTERFACE, admin->AddListener(&other));
  // Still 1, so the refused add gave back whatever reference it took while asking for the listener
  // interface.
  EXPECT_EQ(1, other.RefCount());
  EXPECT_EQ(S_OK, Fire(L"x"));
  EXPECT_TRUE(journal.calls.empty());
}

// Null is treated differently here than when adding: removing it reports "not registered", while
// AddListener answers E_INVALIDARG. The journal is cleared after B joins because joining itself
// logs an availability call.
TEST_F(BroadcasterTest, RemovingWhatIsNotThereCallsNobody) {
  NotAListener other;
  ASSERT_EQ(S_OK, Add(B));
  journal.Clear();
  EXPECT_EQ(ctrevt::E_NOT_REGISTERED, Remove(A));
  EXPECT_EQ(ctrevt::E_NOT_REGISTERED, admin->RemoveListener(nullptr));
  EXPECT_EQ(ctrevt::E_NOT_REGISTERED, admin->RemoveListener(&other));
  EXPECT_EQ(1, other.RefCount());
  EXPECT_TRUE(journal.calls.empty());
}

TEST_F(BroadcasterTest, RemovalTellsTheListenerBeforeLettingGo) {
  ASSERT_EQ(S_OK, Add(A));
  ASSERT_EQ(S_OK, Add(B));
  LONG countDuringCall = 0;
  // Set after the adds, so that it records the count during the removal call and not during the
  // call A receives on joining.
  A.onAvailable = [&](VARIANT_BOOL) { countDuringCall = A.RefCount(); };
  EXPECT_EQ(S_OK, Remove(A));
  // More than the test's own and the caller's: the table still holds it.
  EXPECT_GE(countDuringCall, 3);
  EXPECT_EQ(1, A.RefCount());
  journal.Clear();
  Name(L"E");
  EXPECT_EQ(S_OK, Fire(L"x"));
  EXPECT_EQ(Calls{"B.EventFired(E,x)"}, journal.calls);
}

TEST_F(BroadcasterTest, DeliveryFollowsAscendingSignedKeys) {
  if (testsupport::kIs64Bit) {
    GTEST_SKIP() << "does not apply to a 64-bit process: its user-mode pointers are never negative";
  }
  ListenerSet high(&journal, 2, /*highMemory=*/true);
  if (!high.Negative()) GTEST_SKIP() << "no memory above 2 GB for this process";
  // Added in mixed order; the listeners above 2 GB have negative keys.
  ASSERT_EQ(S_OK, Add(B));
  // The order of adding is B, Q, A, P and the expected delivery is P, Q, A, B, so neither
  // insertion order nor an unsigned comparison of addresses would pass. Unsigned, the high block
  // would come last.
  ASSERT_EQ(S_OK, admin->AddListener(high[1].AsDispatch()));
  ASSERT_EQ(S_OK, Add(A));
  ASSERT_EQ(S_OK, admin->AddListener(high[0].AsDispatch()));
  journal.Clear();
  Name(L"E");
  EXPECT_EQ(S_OK, Fire(L"d"));
  EXPECT_EQ(
      (Calls{"P.EventFired(E,d)", "Q.EventFired(E,d)", "A.EventFired(E,d)", "B.EventFired(E,d)"}),
      journal.calls);
  // The local listener set is destroyed at the end of the test body, before TearDown runs. The
  // broadcaster must therefore let go of it here, or it would later release listeners whose memory
  // is gone.
  firing.Reset();
  admin.Reset();
  EXPECT_EQ(1, high[0].RefCount());
  EXPECT_EQ(1, high[1].RefCount());
}

// A key is the whole pointer: cut to 32 bits, these two would be one entry.
TEST_F(BroadcasterTest, ListenersWhoseAddressesAgreeInTheLow32BitsAreTwoEntries) {
  if (!testsupport::kIs64Bit) {
    GTEST_SKIP() << "does not apply to a 32-bit process: its pointers have only 32 bits";
  }
  // Written as 64-bit numbers, so the 32-bit build (which skips) compiles
  // them without a narrowing conversion.
  const uintptr_t upperAddress = static_cast<uintptr_t>(0x312340000ULL);
  // Both addresses end in 0x12340000 and differ only above bit 31, with 3 against 2. Both are
  // multiples of 64 KB, so VirtualAlloc does not round them.
  const uintptr_t lowerAddress = static_cast<uintptr_t>(0x212340000ULL);
  PlacedListener upper(upperAddress, "U", &journal);
  PlacedListener lower(lowerAddress, "L", &journal);
  // These checks also guard the Get() calls below, which need a block that was really allocated at
  // the requested place.
  ASSERT_EQ(reinterpret_cast<void*>(upperAddress), upper.Address());
  ASSERT_EQ(reinterpret_cast<void*>(lowerAddress), lower.Address());
  ASSERT_EQ(S_OK, admin->AddListener(upper.Get().AsDispatch()));
  ASSERT_EQ(S_OK, admin->AddListener(lower.Get().AsDispatch()));
  EXPECT_EQ(ctrevt::E_ALREADY_REGISTERED, admin->AddListener(upper.Get().AsDispatch()));
  EXPECT_EQ(ctrevt::E_ALREADY_REGISTERED, admin->AddListener(lower.Get().AsDispatch()));
  journal.Clear();
  Name(L"E");
  EXPECT_EQ(S_OK, Fire(L"d"));
  // The upper one was added first, yet the lower one hears first: the order comes from the keys.
  EXPECT_EQ((Calls{"L.EventFired(E,d)", "U.EventFired(E,d)"}), journal.calls);

  // Removing one leaves the other in place.
  ASSERT_EQ(S_OK, admin->RemoveListener(lower.Get().AsDispatch()));
  EXPECT_EQ(1, lower.Get().RefCount());
  journal.Clear();
  EXPECT_EQ(S_OK, Fire(L"e"));
  EXPECT_EQ(Calls{"U.EventFired(E,e)"}, journal.calls);
  // As with any listener local to the test body, the broadcaster must be gone before upper is
  // destroyed.
  firing.Reset();
  admin.Reset();
  EXPECT_EQ(1, upper.Get().RefCount());
}

// The failure of A neither keeps B from being called nor becomes the result of FireEvent, which is
// still S_OK.
TEST_F(BroadcasterTest, FailingListenerDoesNotStopDelivery) {
  ASSERT_EQ(S_OK, Add(A));
  ASSERT_EQ(S_OK, Add(B));
  A.eventFiredResult = E_FAIL;
  journal.Clear();
  Name(L"E");
  EXPECT_EQ(S_OK, Fire(L"x"));
  EXPECT_EQ((Calls{"A.EventFired(E,x)", "B.EventFired(E,x)"}), journal.calls);
}

TEST_F(BroadcasterTest, StoredNamesEndAtTheFirstNul) {
  // A BSTR carries its own length, so this one really has five characters with the NUL in third
  // place. Two of them survive being stored, and both the getter and the listeners see the
  // shortened name.
  com::Bstr withNul(SysAllocStringLen(L"Sa\0ve", 5));
  ASSERT_EQ(S_OK, admin->put_EventName(withNul.Get()));
  com::Bstr name;
  ASSERT_EQ(S_OK, firing->get_EventName(name.Receive()));
  EXPECT_EQ(2u, name.Length());
  EXPECT_STREQ(L"Sa", name.Get());
  ASSERT_EQ(S_OK, Add(A));
  journal.Clear();
  EXPECT_EQ(S_OK, Fire(L"x"));
  EXPECT_EQ(Calls{"A.EventFired(Sa,x)"}, journal.calls);
}

// A null BSTR often counts as an empty string in COM, but the getter must hand back what was set:
// null stays null, and an empty string comes back as a real BSTR of length 0.
TEST_F(BroadcasterTest, NullAndEmptyNamesStayApart) {
  ASSERT_EQ(S_OK, admin->put_EventName(nullptr));
  com::Bstr name;
  ASSERT_EQ(S_OK, firing->get_EventName(name.Receive()));
  EXPECT_EQ(nullptr, name.Get());
  Name(L"");
  ASSERT_EQ(S_OK, firing->get_EventName(name.Receive()));
  ASSERT_NE(nullptr, name.Get());
  EXPECT_EQ(0u, name.Length());
}

TEST_F(BroadcasterTest, SettingTheHeldStringAgainKeepsIt) {
  Owner(L"W1");
  com::Bstr owner;
  ASSERT_EQ(S_OK, admin->get_Owner(owner.Receive()));
  ASSERT_EQ(S_OK, admin->put_Owner(owner.Get()));  // a copy, not the held string
  com::Bstr again;
  ASSERT_EQ(S_OK, admin->get_Owner(again.Receive()));
  EXPECT_STREQ(L"W1", again.Get());
}

// Setting an owner calls nobody. A was told 0 on joining and hears nothing when W1 arrives; B
// joins later and is told 1.
TEST_F(BroadcasterTest, OwnerChangeReachesOnlyLaterListeners) {
  ASSERT_EQ(S_OK, Add(A));
  Owner(L"W1");
  ASSERT_EQ(S_OK, Add(B));
  EXPECT_EQ((Calls{"A.put_BroadcasterAvailable(0)", "B.put_BroadcasterAvailable(1)"}),
            journal.calls);
}

// B is added first but A is warned first, as the release follows key order. Each listener gets
// both of its calls before the next one's turn, and is told 0 although the owner is still set.
TEST_F(BroadcasterTest, ReleaseWarnsEachListenerThenLetsGo) {
  Name(L"Save");
  Owner(L"W1");
  ASSERT_EQ(S_OK, Add(B));
  ASSERT_EQ(S_OK, Add(A));
  journal.Clear();
  EXPECT_EQ(S_OK, admin->ReleaseListeners());
  EXPECT_EQ((Calls{"A.AboutToTerminate", "A.put_BroadcasterAvailable(0)", "B.AboutToTerminate",
                   "B.put_BroadcasterAvailable(0)"}),
            journal.calls);
  EXPECT_EQ(1, A.RefCount());
  EXPECT_EQ(1, B.RefCount());

  // Name and owner stay, and the broadcaster takes listeners again.
  com::Bstr name, owner;
  ASSERT_EQ(S_OK, firing->get_EventName(name.Receive()));
  ASSERT_EQ(S_OK, admin->get_Owner(owner.Receive()));
  EXPECT_STREQ(L"Save", name.Get());
  EXPECT_STREQ(L"W1", owner.Get());
  journal.Clear();
  // The owner W1 outlived the release, so A is told 1 when it joins again.
  EXPECT_EQ(S_OK, Add(A));
  EXPECT_EQ(S_OK, Fire(L"x"));
  EXPECT_EQ((Calls{"A.put_BroadcasterAvailable(1)", "A.EventFired(Save,x)"}), journal.calls);
}

// Unlike ReleaseListeners, destruction gives no warning and no availability call; it just drops
// the table's references. The first Reset leaves the object alive through the other interface, and
// the second one ends it.
TEST_F(BroadcasterTest, DestructionLetsGoWithoutCallingListeners) {
  ASSERT_EQ(S_OK, Add(A));
  ASSERT_EQ(S_OK, Add(B));
  journal.Clear();
  EXPECT_EQ(1, com::Module::LockCount());
  firing.Reset();
  admin.Reset();
  EXPECT_TRUE(journal.calls.empty());
  EXPECT_EQ(1, A.RefCount());
  EXPECT_EQ(1, B.RefCount());
  EXPECT_EQ(0, com::Module::LockCount());
}

// Listeners that call back into the broadcaster.

TEST_F(BroadcasterTest, SelfRemovalDuringReleaseIsToldOnce) {
  ASSERT_EQ(S_OK, Add(A));
  ASSERT_EQ(S_OK, Add(B));
  // The removal inside the warning sends the availability call itself. When control returns to the
  // release, A is no longer in the table, so it must not be told a second time, and the walk has
  // to go on to B.
  A.onAboutToTerminate = [&] { EXPECT_EQ(S_OK, Remove(A)); };
  journal.Clear();
  EXPECT_EQ(S_OK, admin->ReleaseListeners());
  EXPECT_EQ((Calls{"A.AboutToTerminate", "A.put_BroadcasterAvailable(0)", "B.AboutToTerminate",
                   "B.put_BroadcasterAvailable(0)"}),
            journal.calls);
}

// The entry is in the table before the listener hears of it, so the
// listener can take itself out from inside that very call.
TEST_F(BroadcasterTest, ListenerRemovingItselfWhileBeingAddedEndsOutside) {
  // An owner is needed so that the call on joining carries 1. The handler acts on that value
  // alone, as its own removal calls it again with 0.
  ASSERT_EQ(S_OK, admin->put_Owner(Text(L"W1").Get()));
  HRESULT removal = E_UNEXPECTED;
  A.onAvailable = [&](VARIANT_BOOL value) {
    if (value == 1) removal = Remove(A);
  };
  // The add still reports success, although A has already left by the time it returns.
  EXPECT_EQ(S_OK, Add(A));
  EXPECT_EQ(S_OK, removal);
  A.onAvailable = nullptr;
  EXPECT_EQ((Calls{"A.put_BroadcasterAvailable(1)", "A.put_BroadcasterAvailable(0)"}),
            journal.calls);
  EXPECT_EQ(1, A.RefCount());
  journal.Clear();
  EXPECT_EQ(S_OK, Fire(L"after"));
  EXPECT_EQ(ctrevt::E_NOT_REGISTERED, Remove(A));
  EXPECT_TRUE(journal.calls.empty());
}

TEST_F(BroadcasterTest, NestedReleaseWarnsEachListenerOnce) {
  ASSERT_EQ(S_OK, Add(A));
  ASSERT_EQ(S_OK, Add(B));
  // The inner release must pass over A, whose warning is still running. Warning it again would
  // enter this handler again, and so on without end. The inner call deals with B, and A is told 0
  // after that.
  A.onAboutToTerminate = [&] { EXPECT_EQ(S_OK, admin->ReleaseListeners()); };
  journal.Clear();
  EXPECT_EQ(S_OK, admin->ReleaseListeners());
  EXPECT_EQ((Calls{"A.AboutToTerminate", "B.AboutToTerminate", "B.put_BroadcasterAvailable(0)",
                   "A.put_BroadcasterAvailable(0)"}),
            journal.calls);
}

TEST_F(BroadcasterTest, ListenerAddedDuringReleaseIsReleasedToo) {
  ASSERT_EQ(S_OK, Add(A));
  // B joins while A is being warned and is told 0 at once, since no owner is set. The release then
  // reaches B as well, so B is told 0 twice: on joining and on leaving.
  A.onAboutToTerminate = [&] { EXPECT_EQ(S_OK, Add(B)); };
  journal.Clear();
  EXPECT_EQ(S_OK, admin->ReleaseListeners());
  EXPECT_EQ(
      (Calls{"A.AboutToTerminate", "B.put_BroadcasterAvailable(0)", "A.put_BroadcasterAvailable(0)",
             "B.AboutToTerminate", "B.put_BroadcasterAvailable(0)"}),
      journal.calls);
}

struct LeavingCase {
  const char* label;
  bool byRelease;  // told by ReleaseListeners, else by RemoveListener
};

class SelfRemovalWhileLeavingTest : public BroadcasterTest,
                                    public ::testing::WithParamInterface<LeavingCase> {};

// The listener answers "no broadcaster" by removing itself: it is told once.
TEST_P(SelfRemovalWhileLeavingTest, IsToldOnce) {
  ASSERT_EQ(S_OK, Add(A));
  // Installed after the add, so it answers only the call made on leaving. The nested removal must
  // succeed without calling A again, otherwise the two would call each other without end.
  A.onAvailable = [&](VARIANT_BOOL) { EXPECT_EQ(S_OK, Remove(A)); };
  journal.Clear();
  if (GetParam().byRelease) {
    EXPECT_EQ(S_OK, admin->ReleaseListeners());
    EXPECT_EQ((Calls{"A.AboutToTerminate", "A.put_BroadcasterAvailable(0)"}), journal.calls);
  } else {
    EXPECT_EQ(S_OK, Remove(A));
    EXPECT_EQ(Calls{"A.put_BroadcasterAvailable(0)"}, journal.calls);
  }
  A.onAvailable = nullptr;
  EXPECT_EQ(ctrevt::E_NOT_REGISTERED, Remove(A));
}

INSTANTIATE_TEST_SUITE_P(Leaving, SelfRemovalWhileLeavingTest,
                         ::testing::Values(LeavingCase{"Remove", false},
                                           LeavingCase{"Release", true}),
                         [](const auto& info) { return std::string(info.param.label); });

// Starts each test with A, B and C registered under the event name E and an empty journal, so that
// the journal shows the deliveries and what the handlers cause. The handlers call back into the
// broadcaster while it is walking its table.
class FireReentryTest : public BroadcasterTest {
 protected:
  void SetUp() override {
    // The base must run first, as Name and Add use the broadcaster it creates.
    BroadcasterTest::SetUp();
    Name(L"E");
    for (RecordingListener* listener : {&A, &B, &C}) ASSERT_EQ(S_OK, Add(*listener));
    journal.Clear();
  }
};

TEST_F(FireReentryTest, ListenerRemovingItselfOutlivesItsCallAndOthersStillHear) {
  LONG countAfterRemoval = 0;
  // B is taken out while the walk stands on it. Its availability call falls inside its own event
  // call, and the walk still has to find C next.
  B.onEventFired = [&] {
    EXPECT_EQ(S_OK, Remove(B));
    countAfterRemoval = B.RefCount();
  };
  EXPECT_EQ(S_OK, Fire(L"1"));
  EXPECT_EQ(2, countAfterRemoval);  // the table lets go only when the call returns
  EXPECT_EQ(1, B.RefCount());
  B.onEventFired = nullptr;
  EXPECT_EQ(S_OK, Fire(L"2"));
  EXPECT_EQ((Calls{"A.EventFired(E,1)", "B.EventFired(E,1)", "B.put_BroadcasterAvailable(0)",
                   "C.EventFired(E,1)", "A.EventFired(E,2)", "C.EventFired(E,2)"}),
            journal.calls);
}

// The reference must last until the outermost call of the listener returns,
// not just the innermost one that saw the removal.
TEST_F(FireReentryTest, ListenerRemovedInsideNestedDeliveryOutlivesTheOuterCall) {
  int depth = 0;
  LONG countAfterInner = 0;
  // The first call of B fires the inner event and the second one, inside it, removes B. The inner
  // delivery then goes on to C and returns, while the outer call of B is still running and needs
  // its reference.
  B.onEventFired = [&] {
    if (depth++ == 0) {
      EXPECT_EQ(S_OK, Fire(L"inner"));
      countAfterInner = B.RefCount();
    } else {
      EXPECT_EQ(S_OK, Remove(B));
    }
  };
  EXPECT_EQ(S_OK, Fire(L"outer"));
  EXPECT_EQ(2, countAfterInner);  // the test's and the outer call's
  EXPECT_EQ(1, B.RefCount());
  EXPECT_EQ((Calls{"A.EventFired(E,outer)", "B.EventFired(E,outer)", "A.EventFired(E,inner)",
                   "B.EventFired(E,inner)", "B.put_BroadcasterAvailable(0)",
                   "C.EventFired(E,inner)", "C.EventFired(E,outer)"}),
            journal.calls);
}

// B learns from the removal that it is out, and gets no event although the delivery began while it
// was registered. The walk goes by the table as it stands, not by a copy made at the start.
TEST_F(FireReentryTest, ListenerRemovedAheadIsSkipped) {
  A.onEventFired = [&] { EXPECT_EQ(S_OK, Remove(B)); };
  EXPECT_EQ(S_OK, Fire(L"1"));
  EXPECT_EQ((Calls{"A.EventFired(E,1)", "B.put_BroadcasterAvailable(0)", "C.EventFired(E,1)"}),
            journal.calls);
}

TEST_F(FireReentryTest, ListenerAddedAheadIsReachedAndBehindIsNot) {
  RecordingListener& D = listeners[3];  // the greatest key of the set
  // A leaves first so that B can add it again at a place the walk has already passed.
  EXPECT_EQ(S_OK, Remove(A));
  journal.Clear();
  B.onEventFired = [&] {
    EXPECT_EQ(S_OK, Add(A));  // behind the walk
    EXPECT_EQ(S_OK, Add(D));  // ahead of it
  };
  EXPECT_EQ(S_OK, Fire(L"1"));
  EXPECT_EQ((Calls{"B.EventFired(E,1)", "A.put_BroadcasterAvailable(0)",
                   "D.put_BroadcasterAvailable(0)", "C.EventFired(E,1)", "D.EventFired(E,1)"}),
            journal.calls);
  admin->ReleaseListeners();
}

TEST_F(FireReentryTest, ReleaseFromInsideDeliveryEndsIt) {
  // C is warned and told 0 but never hears the event, because the table is empty when the walk
  // resumes. B is warned while its own event call is still running.
  B.onEventFired = [&] { EXPECT_EQ(S_OK, admin->ReleaseListeners()); };
  EXPECT_EQ(S_OK, Fire(L"1"));
  EXPECT_EQ(
      (Calls{"A.EventFired(E,1)", "B.EventFired(E,1)", "A.AboutToTerminate",
             "A.put_BroadcasterAvailable(0)", "B.AboutToTerminate", "B.put_BroadcasterAvailable(0)",
             "C.AboutToTerminate", "C.put_BroadcasterAvailable(0)"}),
      journal.calls);
}

TEST_F(FireReentryTest, NestedFireDeliversToAllThenTheOuterGoesOn) {
  bool fired = false;
  B.onEventFired = [&] {
    // B hears the inner event as well; without this guard it would fire again each time and never
    // stop.
    if (fired) return;
    fired = true;
    EXPECT_EQ(S_OK, Fire(L"inner"));
  };
  EXPECT_EQ(S_OK, Fire(L"outer"));
  EXPECT_EQ((Calls{"A.EventFired(E,outer)", "B.EventFired(E,outer)", "A.EventFired(E,inner)",
                   "B.EventFired(E,inner)", "C.EventFired(E,inner)", "C.EventFired(E,outer)"}),
            journal.calls);
}

TEST_F(FireReentryTest, ListenerThatLeavesAndComesBackIsKeptOnce) {
  // The entry is removed and added again within a single call of B. Once the delivery is over the
  // count must be 2, for the test and the table: the reference kept for the old entry has been
  // dropped and the new one remains.
  B.onEventFired = [&] {
    EXPECT_EQ(S_OK, Remove(B));
    EXPECT_EQ(S_OK, Add(B));
  };
  EXPECT_EQ(S_OK, Fire(L"1"));
  B.onEventFired = nullptr;
  EXPECT_EQ(ctrevt::E_ALREADY_REGISTERED, Add(B));
  EXPECT_EQ(2, B.RefCount());
  journal.Clear();
  EXPECT_EQ(S_OK, Fire(L"2"));
  EXPECT_EQ((Calls{"A.EventFired(E,2)", "B.EventFired(E,2)", "C.EventFired(E,2)"}), journal.calls);
}

// Allocates strings of the size of a freed one, so that a freed name's
// memory is handed out again and overwritten, as the string cache does.
void ReuseFreedStrings(const wchar_t* text) {
  // The strings are held until the function returns, so the 16 allocations take 16 different
  // blocks. Freed one by one, they could keep getting the same block and miss the one that
  // matters. The callers pass four letters, as long as the names being replaced.
  std::vector<com::Bstr> junk;
  for (int i = 0; i < 16; ++i) junk.push_back(com::Bstr::CopyOf(text));
}

// A listener that renames the event still holds the name it was lent; the
// rest of the delivery and the next one carry the new name.
TEST_F(FireReentryTest, RenamingKeepsTheLentNameUntilTheCallReturns) {
  Name(L"Save");
  std::string seenAfterRename;
  // Had the rename freed the old name, the strings allocated next could overwrite it and B would
  // read Junk. C is called after the rename and gets Kill, so the name is looked up for each
  // listener and not once per delivery.
  B.onEventFired = [&] {
    EXPECT_EQ(S_OK, admin->put_EventName(Text(L"Kill").Get()));
    ReuseFreedStrings(L"Junk");
    seenAfterRename = testsupport::Narrow(B.lentEventName);
  };
  EXPECT_EQ(S_OK, Fire(L"1"));
  EXPECT_EQ("Save", seenAfterRename);
  B.onEventFired = nullptr;
  EXPECT_EQ(S_OK, Fire(L"2"));
  EXPECT_EQ((Calls{"A.EventFired(Save,1)", "B.EventFired(Save,1)", "C.EventFired(Kill,1)",
                   "A.EventFired(Kill,2)", "B.EventFired(Kill,2)", "C.EventFired(Kill,2)"}),
            journal.calls);
}

// A name lent to an outer call outlives a rename made in a nested delivery,
// and names retired one after another are each kept by the call they were
// lent to.
TEST_F(FireReentryTest, RenamingInsideNestedDeliveryKeepsEveryLentName) {
  Name(L"Save");
  int depth = 0;
  std::string outerSeen, innerSeen;
  // The first call of A fires the inner event and the second returns at once. When the inner
  // delivery is over, the name lent to the first call has been replaced twice and must still read
  // Save.
  A.onEventFired = [&] {
    if (depth++ > 0) return;
    EXPECT_EQ(S_OK, Fire(L"inner"));
    ReuseFreedStrings(L"Junk");
    outerSeen = testsupport::Narrow(A.lentEventName);
  };
  B.onEventFired = [&] {
    // A filled innerSeen means the renaming is done, so the later call of B from the outer
    // delivery changes nothing.
    if (!innerSeen.empty()) return;
    EXPECT_EQ(S_OK, admin->put_EventName(Text(L"Kill").Get()));
    // Kill is replaced before any listener is called with it, so it does not appear in the
    // journal; C in the inner delivery already gets Gone.
    EXPECT_EQ(S_OK, admin->put_EventName(Text(L"Gone").Get()));
    ReuseFreedStrings(L"Junk");
    innerSeen = testsupport::Narrow(B.lentEventName);
  };
  EXPECT_EQ(S_OK, Fire(L"outer"));
  EXPECT_EQ("Save", outerSeen);
  EXPECT_EQ("Save", innerSeen);
  EXPECT_EQ(
      (Calls{"A.EventFired(Save,outer)", "A.EventFired(Save,inner)", "B.EventFired(Save,inner)",
             "C.EventFired(Gone,inner)", "B.EventFired(Gone,outer)", "C.EventFired(Gone,outer)"}),
      journal.calls);
}

TEST_F(FireReentryTest, LastReferenceDroppedInsideDeliveryWaitsForTheEnd) {
  // Detach hands the reference to raw without releasing it, and resetting admin then leaves it as
  // the last one. The Release made by A thus drops the count to zero while FireEvent is running.
  IBroadcast* raw = firing.Detach();
  admin.Reset();
  A.onEventFired = [&] { raw->Release(); };
  EXPECT_EQ(S_OK, raw->FireEvent(Text(L"1").Get()));
  EXPECT_EQ((Calls{"A.EventFired(E,1)", "B.EventFired(E,1)", "C.EventFired(E,1)"}), journal.calls);
  // The broadcaster is gone as soon as FireEvent has returned, with no further call needed.
  EXPECT_EQ(0, com::Module::LockCount());
}

// Wherever the last reference goes during a delivery, the broadcaster stays
// whole (it keeps the module locked) until the outermost delivery ends, and
// every listener still hears it: in a nested delivery, and after a removal
// that made the walk find its place again.
TEST_F(FireReentryTest, LastReferenceDroppedAnywhereInsideDeliveryWaitsForTheOutermostEnd) {
  struct Case {
    const char* where;
    Calls calls;
  };
  const Case cases[] = {
      {"nested",
       {"A.EventFired(E,1)", "A.EventFired(E,1)", "B.EventFired(E,1)", "C.EventFired(E,1)",
        "B.EventFired(E,1)", "C.EventFired(E,1)"}},
      {"after a removal",
       {"A.EventFired(E,1)", "B.EventFired(E,1)", "B.put_BroadcasterAvailable(0)",
        "C.EventFired(E,1)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    ComPtr<IBroadcaster> own;
    ASSERT_EQ(S_OK, com::CreateStandalone<CBroadcaster>(IID_PPV_ARGS(&own)));
    ASSERT_EQ(S_OK, own->put_EventName(Text(L"E").Get()));
    for (RecordingListener* listener : {&A, &B, &C})
      ASSERT_EQ(S_OK, own->AddListener(listener->AsDispatch()));
    ComPtr<IBroadcast> fire;
    ASSERT_EQ(S_OK, own.As(&fire));
    // Leaves a single reference, which passes to raw below. The broadcaster made by the fixture
    // stays alive beside this one and has the same listeners.
    own.Reset();
    IBroadcast* raw = fire.Detach();
    // Taken while both broadcasters live, so it is one higher than the count expected at the end.
    const LONG locked = com::Module::LockCount();
    std::vector<LONG> locksInC;
    const bool nested = std::string(c.where) == "nested";
    bool fired = false;
    A.onEventFired = [&] {
      if (!nested || fired) return;
      fired = true;
      // raw is still set here: B gives it up, and B comes after A in key order.
      raw->FireEvent(Text(L"1").Get());
    };
    B.onEventFired = [&] {
      if (nested && !fired) return;
      if (!nested) {
        // This pointer goes out of scope before the Release below, so that Release really drops
        // the last reference.
        ComPtr<IBroadcaster> admin;
        ASSERT_EQ(S_OK, raw->QueryInterface(IID_PPV_ARGS(&admin)));
        EXPECT_EQ(S_OK, admin->RemoveListener(B.AsDispatch()));
      }
      // raw is set to null before the Release, so when the outer delivery reaches B in the nested
      // case it does not release a second time.
      if (raw) std::exchange(raw, nullptr)->Release();
    };
    C.onEventFired = [&] { locksInC.push_back(com::Module::LockCount()); };
    journal.Clear();
    IBroadcast* const firing = raw;
    EXPECT_EQ(S_OK, firing->FireEvent(Text(L"1").Get()));
    EXPECT_EQ(c.calls, journal.calls);
    // C runs after the last reference is gone, twice in the nested case and once in the other. An
    // unchanged lock count means the broadcaster still exists at that point.
    for (LONG locks : locksInC) EXPECT_EQ(locked, locks);
    EXPECT_EQ(locked - 1, com::Module::LockCount());
    // The handlers refer to variables of this loop pass, so they must not outlive it.
    for (RecordingListener* listener : {&A, &B, &C}) listener->onEventFired = nullptr;
  }
}

}  // namespace

// The broadcaster's listener table: a B+tree checked against std::map over
// random work, the references it holds, walks that go on while it changes,
// running out of memory, and a broadcaster delivering across many leaves.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wrl/client.h>

#include "CtrEvtBrdcstr.h"
#include "ResultCodes.h"
#include "events/Broadcaster.h"
#include "events/ListenerTable.h"
#include "framework/Bstr.h"
#include "framework/Module.h"
#include "framework/Objects.h"
#include "support/FailingAllocator.h"
#include "support/RecordingListener.h"
#include "support/TestModule.h"
#include "support/Text.h"

using ctrevt::CBroadcaster;
using ctrevt::ListenerTable;
using Microsoft::WRL::ComPtr;
using testsupport::Journal;
using testsupport::RecordingListener;
using Key = ListenerTable::Key;
using Calls = std::vector<std::string>;
using testsupport::Text;

namespace {

// The table makes its nodes with the non-throwing new, which this program
// can make fail, to show that a failed insertion changes nothing. This fails
// every non-throwing allocation after the first `allowed`.
class AllocationLimit : public testsupport::FailingAllocations {
 public:
  explicit AllocationLimit(long allowed)
      : FailingAllocations(allowed, Counted::kNonThrowingOnly, Repeat::kEveryLater) {}
};

struct ModelEntry {
  RecordingListener* listener;
  std::uint8_t flags;
};
using Model = std::map<Key, ModelEntry>;

// Listeners that the table's entries refer to. Many keys share one listener,
// so its count tells how many entries refer to it.
class ListenerPool {
 public:
  explicit ListenerPool(int count) {
    for (int i = 0; i < count; ++i) {
      m_listeners.push_back(
          std::make_unique<RecordingListener>("L" + std::to_string(i), &m_journal));
    }
  }
  RecordingListener* For(Key key) {
    return m_listeners[static_cast<std::uint32_t>(key) * 2654435761u % m_listeners.size()].get();
  }

  // Each listener holds its own reference plus one per entry that names it.
  void ExpectBalanced(const Model& model) {
    std::map<RecordingListener*, LONG> expected;
    for (auto& listener : m_listeners) expected[listener.get()] = 1;
    for (const auto& entry : model) ++expected[entry.second.listener];
    for (auto& listener : m_listeners) {
      ASSERT_EQ(expected[listener.get()], listener->RefCount()) << listener->Name();
    }
    // The table only counts references; it never calls a listener.
    ASSERT_TRUE(m_journal.calls.empty());
  }

 private:
  Journal m_journal;
  std::vector<std::unique_ptr<RecordingListener>> m_listeners;
};

// The table's entries in walk order against the model's, flags included.
void ExpectSameEntries(const ListenerTable& table, const Model& model) {
  ASSERT_EQ(model.size(), table.Size());
  auto expected = model.begin();
  for (auto at = table.Begin(); at; at.Next(), ++expected) {
    ASSERT_NE(model.end(), expected) << "the walk goes on past the last entry";
    ASSERT_EQ(expected->first, at.GetKey());
    ASSERT_EQ(static_cast<IListener*>(expected->second.listener), at.GetListener());
    ASSERT_EQ(expected->second.flags, at.Flags());
  }
  ASSERT_EQ(model.end(), expected) << "the walk stops early";
}

void ExpectSound(const ListenerTable& table) {
  const std::string fault = table.Check();
  ASSERT_TRUE(fault.empty()) << fault;
}

struct Shape {
  const char* label;
  unsigned leafCapacity;
  unsigned innerCapacity;
  int peak;         // entries at the top of the growth phase
  unsigned height;  // levels the growth phase must reach at least
};

class ListenerTableShapeTest : public ::testing::TestWithParam<Shape> {};

// Grows the table well past several levels, churns it, shrinks it to empty
// so that nodes merge and the root gives way, all with random keys of both
// signs; after every step the table answers as std::map does.
TEST_P(ListenerTableShapeTest, AgreesWithStdMap) {
  const Shape& shape = GetParam();
  std::mt19937 random(12345 + shape.leafCapacity * 7 + shape.innerCapacity);
  // Keys from a range about twice the peak, so that lookups both hit and miss.
  std::uniform_int_distribution<Key> anyKey(-shape.peak, shape.peak);
  ListenerPool pool(61);
  {
    ListenerTable table(shape.leafCapacity, shape.innerCapacity);
    Model model;
    unsigned tallest = 0;
    int step = 0;

    auto checkNow = [&] {
      ExpectSound(table);
      ExpectSameEntries(table, model);
      pool.ExpectBalanced(model);
    };

    // insertPercent: the share of inserts among changes in a phase.
    auto phase = [&](int steps, int insertPercent, std::size_t stopAt, bool growing) {
      for (int i = 0; i < steps; ++i, ++step) {
        if (growing ? model.size() >= stopAt : model.size() <= stopAt) return;
        const Key key = anyKey(random);
        const int what = static_cast<int>(random() % 100);
        if (what < 60) {
          const bool insert = static_cast<int>(random() % 100) < insertPercent;
          if (insert) {
            RecordingListener* listener = pool.For(key);
            const std::uint64_t version = table.Version();
            const auto result = table.Insert(key, listener);
            const bool made = model.emplace(key, ModelEntry{listener, 0}).second;
            ASSERT_EQ(made ? ListenerTable::InsertResult::kInserted
                           : ListenerTable::InsertResult::kPresent,
                      result);
            ASSERT_EQ(made, table.Version() != version);
          } else {
            // Erase the entry at or after a random key, so that erasures hit.
            auto target = model.lower_bound(key);
            if (target == model.end()) target = model.begin();
            if (target == model.end()) continue;
            auto at = table.Find(target->first);
            ASSERT_TRUE(at);
            const LONG before = target->second.listener->RefCount();
            ComPtr<IListener> reference = table.Erase(at);
            ASSERT_EQ(static_cast<IListener*>(target->second.listener), reference.Get());
            ASSERT_EQ(before, target->second.listener->RefCount())
                << "the reference is handed over";
            reference.Reset();
            ASSERT_EQ(before - 1, target->second.listener->RefCount());
            model.erase(target);
          }
        } else if (what < 80) {
          auto at = table.Find(key);
          auto expected = model.find(key);
          ASSERT_EQ(expected != model.end(), static_cast<bool>(at)) << key;
          if (at) {
            ASSERT_EQ(key, at.GetKey());
            ASSERT_EQ(static_cast<IListener*>(expected->second.listener), at.GetListener());
            ASSERT_EQ(expected->second.flags, at.Flags());
            // Flags must travel with their entry through splits and merges.
            const std::uint8_t flags = static_cast<std::uint8_t>(random() % 4);
            at.Flags() = flags;
            expected->second.flags = flags;
          }
        } else {
          auto at = table.UpperBound(key);
          auto expected = model.upper_bound(key);
          ASSERT_EQ(expected != model.end(), static_cast<bool>(at)) << key;
          if (at) {
            ASSERT_EQ(expected->first, at.GetKey());
          }
        }
        tallest = std::max(tallest, table.Height());
        if (step % 211 == 0) checkNow();
        if (HasFatalFailure()) return;
      }
    };

    phase(40 * shape.peak, 90, static_cast<std::size_t>(shape.peak), true);
    checkNow();
    EXPECT_GE(tallest, shape.height) << "the growth did not reach the levels it should";
    phase(4 * shape.peak, 50, 0, false);
    checkNow();
    phase(60 * shape.peak, 10, 0, false);
    checkNow();
    EXPECT_EQ(0u, table.Size());
    EXPECT_EQ(0u, table.Height());
    // Used again after emptying.
    phase(2 * shape.peak, 90, 200, true);
    checkNow();
  }
  // Destruction gives every reference back.
  pool.ExpectBalanced(Model());
}

INSTANTIATE_TEST_SUITE_P(Shapes, ListenerTableShapeTest,
                         ::testing::Values(Shape{"Narrowest", 3, 3, 3000, 6},
                                           Shape{"NarrowLeavesWideInner", 4, 9, 3000, 4},
                                           Shape{"WideLeavesNarrowInner", 16, 3, 4000, 4},
                                           Shape{"Default", ListenerTable::kLeafCapacity,
                                                 ListenerTable::kInnerCapacity, 30000, 3}),
                         [](const auto& info) { return std::string(info.param.label); });

// A walk that finds its place again by key whenever the table moved goes on
// exactly as std::map's upper_bound from the key it last visited.
TEST(ListenerTableTest, WalkSurvivesChangesOnEveryStep) {
  std::mt19937 random(777);
  std::uniform_int_distribution<Key> anyKey(-5000, 5000);
  ListenerPool pool(17);
  ListenerTable table(4, 3);
  Model model;
  auto insert = [&](Key key) {
    if (model.emplace(key, ModelEntry{pool.For(key), 0}).second) {
      ASSERT_EQ(ListenerTable::InsertResult::kInserted, table.Insert(key, pool.For(key)));
    }
  };
  for (int i = 0; i < 3000; ++i) insert(anyKey(random));

  for (int walk = 0; walk < 20; ++walk) {
    int visited = 0;
    for (auto at = table.Begin(); at; ++visited) {
      const Key key = at.GetKey();
      ASSERT_TRUE(model.count(key)) << "the walk reached an entry that is gone";
      const std::uint64_t version = table.Version();
      // Changes "during the call": none, a few, or many, ahead and behind,
      // including the entry being visited.
      const int changes = static_cast<int>(random() % 4 == 0 ? random() % 40 : 0);
      for (int c = 0; c < changes; ++c) {
        const Key other = random() % 8 == 0 ? key : anyKey(random);
        if (random() % 2) {
          insert(other);
        } else if (auto found = table.Find(other)) {
          table.Erase(found);
          model.erase(other);
        }
      }
      if (table.Version() == version) {
        at.Next();
      } else {
        at = table.UpperBound(key);
      }
      auto expected = model.upper_bound(key);
      ASSERT_EQ(expected != model.end(), static_cast<bool>(at));
      if (at) {
        ASSERT_EQ(expected->first, at.GetKey());
      }
    }
    EXPECT_GT(visited, 0);
    ExpectSound(table);
    ExpectSameEntries(table, model);
  }
  table.Clear();
  model.clear();
  pool.ExpectBalanced(model);
}

TEST(ListenerTableTest, EmptyTableAndPresentKeys) {
  Journal journal;
  RecordingListener listener("A", &journal);
  ListenerTable table;
  EXPECT_FALSE(table.Begin());
  EXPECT_FALSE(table.Find(0));
  EXPECT_FALSE(table.UpperBound(-1));
  EXPECT_TRUE(table.Check().empty());

  ASSERT_EQ(ListenerTable::InsertResult::kInserted, table.Insert(5, &listener));
  EXPECT_EQ(2, listener.RefCount());
  const std::uint64_t version = table.Version();
  // A present key takes no second reference and changes nothing.
  EXPECT_EQ(ListenerTable::InsertResult::kPresent, table.Insert(5, &listener));
  EXPECT_EQ(2, listener.RefCount());
  EXPECT_EQ(version, table.Version());
  EXPECT_FALSE(table.UpperBound(5));
  EXPECT_EQ(5, table.UpperBound(4).GetKey());

  table.Clear();
  EXPECT_EQ(1, listener.RefCount());
  EXPECT_NE(version, table.Version());
  EXPECT_EQ(0u, table.Height());
  EXPECT_TRUE(journal.calls.empty());
}

// Keys that only ever grow (listeners made one after another) append to the
// last leaf; its splits leave the leaves behind two thirds full, not half,
// and every other split still shares evenly.
TEST(ListenerTableTest, AscendingFillLeavesFullerLeaves) {
  Journal journal;
  RecordingListener listener("A", &journal);
  constexpr unsigned kCapacity = 12;  // a third of it is the minimum, 4
  constexpr Key kEntries = 12 * 40;
  ListenerTable ascending(kCapacity, kCapacity);
  ListenerTable descending(kCapacity, kCapacity);
  for (Key key = 0; key < kEntries; ++key) {
    ASSERT_EQ(ListenerTable::InsertResult::kInserted, ascending.Insert(key, &listener));
    ASSERT_EQ("", ascending.Check()) << key;  // the new last leaf holds its minimum
    ASSERT_EQ(ListenerTable::InsertResult::kInserted, descending.Insert(-key, &listener));
  }
  EXPECT_EQ("", ascending.Check());
  EXPECT_EQ("", descending.Check());
  // Splits at 13 entries: 9 stay behind when appending, 6 or 7 otherwise.
  EXPECT_LE(ascending.LeafCount(), static_cast<std::size_t>(kEntries / 9 + 1));
  EXPECT_GE(descending.LeafCount(), static_cast<std::size_t>(kEntries / 7));
  ascending.Clear();
  descending.Clear();
  EXPECT_EQ(1, listener.RefCount());
}

// Signed order: negative keys (pointers above 2 GB) come first.
TEST(ListenerTableTest, KeysAreOrderedAsSignedNumbers) {
  Journal journal;
  RecordingListener listener("A", &journal);
  ListenerTable table(3, 3);
  const Key keys[] = {INTPTR_MAX, 7, -1, INTPTR_MIN, 0, -7, 1};
  for (Key key : keys)
    ASSERT_EQ(ListenerTable::InsertResult::kInserted, table.Insert(key, &listener));
  std::vector<Key> walked;
  for (auto at = table.Begin(); at; at.Next()) walked.push_back(at.GetKey());
  EXPECT_EQ((std::vector<Key>{INTPTR_MIN, -7, -1, 0, 1, 7, INTPTR_MAX}), walked);
  table.Clear();
  EXPECT_EQ(1, listener.RefCount());
}

// Insertions that need one node or a cascade of them fail whole when memory
// runs out at any of the allocations: the table is exactly as it was.
TEST(ListenerTableTest, InsertionWithoutMemoryChangesNothing) {
  std::mt19937 random(99);
  std::uniform_int_distribution<Key> anyKey(-100000, 100000);
  ListenerPool pool(13);
  ListenerTable table(3, 3);
  Model model;
  int failedAtDepth[4] = {};
  for (int i = 0; i < 1500; ++i) {
    const Key key = anyKey(random);
    if (model.count(key)) continue;
    RecordingListener* listener = pool.For(key);
    // Fail at the first allocation, then the second, ... until it fits.
    for (long allowed = 0;; ++allowed) {
      const std::uint64_t version = table.Version();
      ListenerTable::InsertResult result;
      {
        AllocationLimit limit(allowed);
        result = table.Insert(key, listener);
      }
      if (result == ListenerTable::InsertResult::kInserted) break;
      ASSERT_EQ(ListenerTable::InsertResult::kOutOfMemory, result);
      ++failedAtDepth[std::min(allowed, 3L)];
      ASSERT_EQ(version, table.Version());
      ASSERT_FALSE(table.Find(key));
      ExpectSound(table);
      ExpectSameEntries(table, model);
      pool.ExpectBalanced(model);
      if (HasFatalFailure()) return;
    }
    model.emplace(key, ModelEntry{listener, 0});
  }
  ExpectSound(table);
  ExpectSameEntries(table, model);
  // The run met leaf splits, splits of inner nodes, and cascades above them.
  EXPECT_GT(failedAtDepth[0], 0);
  EXPECT_GT(failedAtDepth[1], 0);
  EXPECT_GT(failedAtDepth[2], 0);
}

// Walks, lookups and erasures, merges included, allocate nothing.
TEST(ListenerTableTest, LookupsWalksAndInPlaceChangesAllocateNothing) {
  Journal journal;
  RecordingListener listener("A", &journal);
  ListenerTable table;
  for (Key key = 0; key < 10000; ++key) table.Insert(key * 3, &listener);
  const long made = testsupport::NonThrowingAllocationsMade();
  for (auto at = table.Begin(); at; at.Next()) {
  }
  table.Find(300);
  table.UpperBound(301);
  for (Key key = 0; key < 9000; ++key) table.Erase(table.Find(key * 3));
  EXPECT_EQ(made, testsupport::NonThrowingAllocationsMade());
  table.Clear();
  EXPECT_EQ(1, listener.RefCount());
}

// The broadcaster on top of the table.

class BroadcasterOnTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(S_OK, com::CreateStandalone<CBroadcaster>(IID_PPV_ARGS(&admin)));
    ASSERT_EQ(S_OK, admin.As(&firing));
    ASSERT_EQ(S_OK, admin->put_EventName(Text(L"E").Get()));
  }
  void TearDown() override {
    firing.Reset();
    admin.Reset();
    EXPECT_EQ(0, com::Module::LockCount());
  }
  ComPtr<IBroadcaster> admin;
  ComPtr<IBroadcast> firing;
};

TEST_F(BroadcasterOnTableTest, AddWithoutMemoryFailsAndCallsNobody) {
  Journal journal;
  RecordingListener listener("A", &journal);
  {
    AllocationLimit limit(0);
    EXPECT_EQ(E_OUTOFMEMORY, admin->AddListener(listener.AsDispatch()));
  }
  EXPECT_TRUE(journal.calls.empty());
  EXPECT_EQ(1, listener.RefCount());
  EXPECT_EQ(S_OK, admin->AddListener(listener.AsDispatch()));
  EXPECT_EQ(S_OK, admin->RemoveListener(listener.AsDispatch()));
  EXPECT_EQ(1, listener.RefCount());
}

// Hundreds of listeners over many leaves; during delivery calls random
// listeners leave or join, the one being called included. Each call must go
// to the next key after the one just called, as the table stands then.
TEST_F(BroadcasterOnTableTest, DeliveryAcrossLeavesFollowsTheTableAsItChanges) {
  constexpr int kCount = 400;
  Journal journal;
  // One block, so that indices ascend with addresses and so with keys.
  void* block = VirtualAlloc(nullptr, sizeof(RecordingListener) * kCount, MEM_COMMIT | MEM_RESERVE,
                             PAGE_READWRITE);
  ASSERT_NE(nullptr, block);
  RecordingListener* listeners = static_cast<RecordingListener*>(block);
  for (int i = 0; i < kCount; ++i)
    new (&listeners[i]) RecordingListener(std::to_string(1000 + i), &journal);

  std::mt19937 random(4242);
  std::set<int> present;
  for (int i = 0; i < kCount; ++i) {
    if (random() % 3) {
      ASSERT_EQ(S_OK, admin->AddListener(listeners[i].AsDispatch()));
      present.insert(i);
    }
  }
  auto nextAfter = [&](int i) {
    auto next = present.upper_bound(i);
    return next == present.end() ? -1 : *next;
  };

  Calls expected;
  int expectedNext = -1;
  for (int i = 0; i < kCount; ++i) {
    RecordingListener& self = listeners[i];
    self.onEventFired = [&, i] {
      EXPECT_EQ(expectedNext, i);
      expected.push_back(self.Name() + ".EventFired(E,x)");
      for (int c = random() % 3 ? 0 : static_cast<int>(random() % 6); c > 0; --c) {
        const int other = random() % 5 == 0 ? i : static_cast<int>(random() % kCount);
        const bool leaves = present.count(other) != 0;
        if (leaves) {
          EXPECT_EQ(S_OK, admin->RemoveListener(listeners[other].AsDispatch()));
          present.erase(other);
          // The callee is kept alive by its call, not by the table.
          if (other == i) {
            EXPECT_EQ(2, self.RefCount());
          }
        } else {
          EXPECT_EQ(S_OK, admin->AddListener(listeners[other].AsDispatch()));
          present.insert(other);
        }
        expected.push_back(listeners[other].Name() + ".put_BroadcasterAvailable(0)");
      }
      expectedNext = nextAfter(i);
    };
  }

  for (int round = 0; round < 6; ++round) {
    journal.Clear();
    expected.clear();
    ASSERT_FALSE(present.empty());
    expectedNext = *present.begin();
    ASSERT_EQ(S_OK, firing->FireEvent(Text(L"x").Get()));
    EXPECT_EQ(-1, expectedNext) << "the delivery stopped early";
    EXPECT_EQ(expected, journal.calls);
    for (int i = 0; i < kCount; ++i) {
      ASSERT_EQ(present.count(i) ? 2 : 1, listeners[i].RefCount()) << listeners[i].Name();
    }
  }

  for (int i = 0; i < kCount; ++i) listeners[i].onEventFired = nullptr;
  firing.Reset();
  admin.Reset();
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(1, listeners[i].RefCount()) << listeners[i].Name();
    listeners[i].~RecordingListener();
  }
  VirtualFree(block, 0, MEM_RELEASE);
}

}  // namespace

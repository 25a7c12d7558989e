// The broadcaster's listener table: a B+tree checked against std::map over
// random work, the references it holds, walks that go on while it changes,
// running out of memory, and a broadcaster delivering across many leaves.
#include <windows.h>

#include <algorithm>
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
#include "support/ListenerTableInspector.h"
#include "framework/Bstr.h"
#include "framework/ComPtr.h"
#include "framework/Module.h"
#include "framework/Objects.h"
#include "support/FailingAllocator.h"
#include "support/RecordingListener.h"
#include "support/TestModule.h"
#include "support/Text.h"

using ctrevt::CBroadcaster;
using ctrevt::ListenerTable;
using ctrevt::ListenerTableInspector;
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
};
using Model = std::map<Key, ModelEntry>;

// Listeners side by side in one block, so that their keys (their addresses)
// ascend with their index; each is named prefix + (firstNumber + index).
class ListenerBlock {
 public:
  ListenerBlock(int count, Journal* journal, const std::string& prefix, int firstNumber)
      : m_count(count) {
    m_block = static_cast<RecordingListener*>(VirtualAlloc(
        nullptr, sizeof(RecordingListener) * count, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (!m_block) return;
    for (int i = 0; i < count; ++i) {
      new (&m_block[i]) RecordingListener(prefix + std::to_string(firstNumber + i), journal);
    }
  }
  ~ListenerBlock() {
    if (!m_block) return;
    for (int i = 0; i < m_count; ++i) m_block[i].~RecordingListener();
    VirtualFree(m_block, 0, MEM_RELEASE);
  }
  ListenerBlock(const ListenerBlock&) = delete;
  ListenerBlock& operator=(const ListenerBlock&) = delete;

  RecordingListener* Listeners() const { return m_block; }

 private:
  RecordingListener* m_block;
  int m_count;
};

// Listeners that the table's entries refer to, one per index from -range to
// range, in one block. Each one's count tells whether an entry holds it.
class ListenerPool {
 public:
  explicit ListenerPool(int range)
      : m_range(range), m_count(2 * range + 1), m_listeners(m_count, &m_journal, "L", -range) {
    m_block = m_listeners.Listeners();
  }
  ListenerPool(const ListenerPool&) = delete;
  ListenerPool& operator=(const ListenerPool&) = delete;

  RecordingListener* For(int index) { return &m_block[index + m_range]; }
  Key KeyFor(int index) { return ListenerTable::KeyOf(For(index)); }

  // Each listener holds its own reference plus one while an entry names it.
  void ExpectBalanced(const Model& model) {
    for (int i = 0; i < m_count; ++i) {
      const LONG expected = 1 + static_cast<LONG>(model.count(ListenerTable::KeyOf(&m_block[i])));
      ASSERT_EQ(expected, m_block[i].RefCount()) << m_block[i].Name();
    }
    // The table only counts references; it never calls a listener.
    ASSERT_TRUE(m_journal.calls.empty());
  }

 private:
  Journal m_journal;
  int m_range;
  int m_count;
  ListenerBlock m_listeners;
  RecordingListener* m_block;
};

// As the broadcaster does: the reference goes to the table only when it
// takes the entry.
ListenerTable::InsertResult InsertCounted(ListenerTable& table, IListener* listener) {
  listener->AddRef();
  const auto result = table.Insert(listener);
  if (result != ListenerTable::InsertResult::kInserted) listener->Release();
  return result;
}

// The table's entries in walk order against the model's.
void ExpectSameEntries(const ListenerTable& table, const Model& model) {
  ASSERT_EQ(model.size(), table.Size());
  auto expected = model.begin();
  for (auto at = table.Begin(); at; at.Next(), ++expected) {
    ASSERT_NE(model.end(), expected) << "the walk goes on past the last entry";
    ASSERT_EQ(expected->first, at.GetKey());
    ASSERT_EQ(static_cast<IListener*>(expected->second.listener), at.GetListener());
  }
  ASSERT_EQ(model.end(), expected) << "the walk stops early";
}

void ExpectSound(const ListenerTable& table) {
  const std::string fault = ListenerTableInspector::Check(table);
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
  std::uniform_int_distribution<int> anyIndex(-shape.peak, shape.peak);
  ListenerPool pool(shape.peak);
  {
    ListenerTable table(shape.leafCapacity, shape.innerCapacity);
    Model model;
    unsigned tallest = 0;
    std::size_t mostBuckets = 0;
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
        const int index = anyIndex(random);
        const Key key = pool.KeyFor(index);
        const int what = static_cast<int>(random() % 100);
        if (what < 60) {
          const bool insert = static_cast<int>(random() % 100) < insertPercent;
          if (insert) {
            RecordingListener* listener = pool.For(index);
            const std::uint64_t version = table.Version();
            const auto result = InsertCounted(table, listener);
            const bool made = model.emplace(key, ModelEntry{listener}).second;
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
            ComPtr<IListener> reference = com::Adopt(table.Erase(at));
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
          }
        } else {
          // Also between two listeners' keys, where no entry can stand.
          const Key probe = key + static_cast<Key>(random() % 2);
          auto at = table.UpperBound(probe);
          auto expected = model.upper_bound(probe);
          ASSERT_EQ(expected != model.end(), static_cast<bool>(at)) << key;
          if (at) {
            ASSERT_EQ(expected->first, at.GetKey());
          }
        }
        tallest = std::max(tallest, ListenerTableInspector::Height(table));
        mostBuckets = std::max(mostBuckets, ListenerTableInspector::Buckets(table));
        if (step % 211 == 0) checkNow();
        if (HasFatalFailure()) return;
      }
    };

    phase(40 * shape.peak, 90, static_cast<std::size_t>(shape.peak), true);
    checkNow();
    EXPECT_GE(tallest, shape.height) << "the growth did not reach the levels it should";
    EXPECT_GT(mostBuckets, 0u) << "lookups never started at the directory";
    phase(4 * shape.peak, 50, 0, false);
    checkNow();
    phase(60 * shape.peak, 10, 0, false);
    checkNow();
    EXPECT_EQ(0u, table.Size());
    EXPECT_EQ(0u, ListenerTableInspector::Height(table));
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
  std::uniform_int_distribution<int> anyIndex(-5000, 5000);
  ListenerPool pool(5000);
  ListenerTable table(4, 3);
  Model model;
  auto insert = [&](Key key) {
    auto* listener = reinterpret_cast<RecordingListener*>(key);
    if (model.emplace(key, ModelEntry{listener}).second) {
      ASSERT_EQ(ListenerTable::InsertResult::kInserted, InsertCounted(table, listener));
    }
  };
  auto anyKey = [&](std::mt19937& r) { return pool.KeyFor(anyIndex(r)); };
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
          com::Adopt(table.Erase(found));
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
  EXPECT_TRUE(ListenerTableInspector::Check(table).empty());

  const Key key = ListenerTable::KeyOf(&listener);
  ASSERT_EQ(ListenerTable::InsertResult::kInserted, InsertCounted(table, &listener));
  EXPECT_EQ(2, listener.RefCount());
  const std::uint64_t version = table.Version();
  // A present key takes no second reference and changes nothing.
  EXPECT_EQ(ListenerTable::InsertResult::kPresent, InsertCounted(table, &listener));
  EXPECT_EQ(2, listener.RefCount());
  EXPECT_EQ(version, table.Version());
  EXPECT_FALSE(table.UpperBound(key));
  EXPECT_EQ(key, table.UpperBound(key - 1).GetKey());

  table.Clear();
  EXPECT_EQ(1, listener.RefCount());
  EXPECT_NE(version, table.Version());
  EXPECT_EQ(0u, ListenerTableInspector::Height(table));
  EXPECT_TRUE(journal.calls.empty());
}

// Keys that only ever grow (listeners made one after another) append to the
// last leaf; its splits leave the leaves behind full. Elsewhere a full leaf
// passes entries to a sibling with room before it splits, so a fill in
// descending or random order leaves leaves well over two thirds full, where
// splitting alone leaves them at about 7 of 12 (descending: every split
// shares evenly and the left half is never filled again).
TEST(ListenerTableTest, FillsLeaveFullLeaves) {
  constexpr unsigned kCapacity = 12;  // a third of it is the minimum, 4
  constexpr int kEntries = 12 * 40;
  ListenerPool pool(kEntries);
  {
    ListenerTable ascending(kCapacity, kCapacity);
    ListenerTable descending(kCapacity, kCapacity);
    ListenerTable shuffled(kCapacity, kCapacity);
    std::vector<int> order(kEntries);
    for (int i = 0; i < kEntries; ++i) order[i] = -i - 1;
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
    for (int key = 0; key < kEntries; ++key) {
      ASSERT_EQ(ListenerTable::InsertResult::kInserted, InsertCounted(ascending, pool.For(key)));
      ASSERT_EQ("", ListenerTableInspector::Check(ascending))
          << key;  // the new last leaf holds its minimum
      ASSERT_EQ(ListenerTable::InsertResult::kInserted, InsertCounted(descending, pool.For(-key)));
      ASSERT_EQ("", ListenerTableInspector::Check(descending)) << key;
      ASSERT_EQ(ListenerTable::InsertResult::kInserted,
                InsertCounted(shuffled, pool.For(order[key])));
      ASSERT_EQ("", ListenerTableInspector::Check(shuffled)) << key;
    }
    // Splits at 13 entries: 9 stay behind when appending.
    EXPECT_LE(ListenerTableInspector::LeafCount(ascending),
              static_cast<std::size_t>(kEntries / 9 + 1));
    EXPECT_LE(ListenerTableInspector::LeafCount(descending),
              static_cast<std::size_t>(kEntries / 9 + 1));
    EXPECT_LE(ListenerTableInspector::LeafCount(shuffled),
              static_cast<std::size_t>(kEntries / 9 + 1));
  }
  pool.ExpectBalanced(Model());
}

// Signed order: negative keys (pointers above 2 GB) come first.
TEST(ListenerTableTest, KeysAreOrderedAsSignedNumbers) {
  // Pointer values only: the table calls no listener but to release it, and
  // these entries are taken out before it could.
  ListenerTable table(3, 3);
  const Key keys[] = {INTPTR_MAX, 7, -1, INTPTR_MIN, 2, -7, 1};
  for (Key key : keys) {
    ASSERT_EQ(ListenerTable::InsertResult::kInserted,
              table.Insert(reinterpret_cast<IListener*>(key)));
  }
  std::vector<Key> walked;
  for (auto at = table.Begin(); at; at.Next()) walked.push_back(at.GetKey());
  EXPECT_EQ((std::vector<Key>{INTPTR_MIN, -7, -1, 1, 2, 7, INTPTR_MAX}), walked);
  for (Key key : keys) {
    EXPECT_EQ(reinterpret_cast<IListener*>(key), table.Erase(table.Find(key)));
  }
  EXPECT_TRUE(table.Empty());
}

// Insertions that need one node or a cascade of them fail whole when memory
// runs out at any of the allocations: the table is exactly as it was.
TEST(ListenerTableTest, InsertionWithoutMemoryChangesNothing) {
  std::mt19937 random(99);
  std::uniform_int_distribution<int> anyIndex(-20000, 20000);
  ListenerPool pool(20000);
  ListenerTable table(3, 3);
  Model model;
  int failedAtDepth[4] = {};
  for (int i = 0; i < 1500; ++i) {
    const int index = anyIndex(random);
    const Key key = pool.KeyFor(index);
    if (model.count(key)) continue;
    RecordingListener* listener = pool.For(index);
    // Fail at the first allocation, then the second, ... until it fits.
    for (long allowed = 0;; ++allowed) {
      const std::uint64_t version = table.Version();
      ListenerTable::InsertResult result;
      {
        AllocationLimit limit(allowed);
        result = InsertCounted(table, listener);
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
    model.emplace(key, ModelEntry{listener});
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
  // Pointer values only, all taken out again before the table could release them.
  auto fake = [](Key key) { return reinterpret_cast<IListener*>((key + 1) * 8); };
  ListenerTable table;
  for (Key key = 0; key < 10000; ++key) table.Insert(fake(key * 3));
  const long made = testsupport::NonThrowingAllocationsMade();
  for (auto at = table.Begin(); at; at.Next()) {
  }
  table.Find(ListenerTable::KeyOf(fake(300)));
  table.UpperBound(ListenerTable::KeyOf(fake(301)));
  for (Key key = 0; key < 9000; ++key) {
    EXPECT_EQ(fake(key * 3), table.Erase(table.Find(ListenerTable::KeyOf(fake(key * 3)))));
  }
  EXPECT_EQ(made, testsupport::NonThrowingAllocationsMade());
  while (!table.Empty()) static_cast<void>(table.Erase(table.Begin()));
}

// A table past kArenaFrom leaves keeps them in one block in key order
// (which the structural check verifies, with the block's accounting): while
// it grows in any order, at most an eighth of its leaves stand elsewhere; it
// shrinks to nothing and frees the block; without memory for the block it
// stays as it was, and lays the block out at a later split.
TEST(ListenerTableTest, LargeTablesKeepTheirLeavesInKeyOrderInOneBlock) {
  constexpr int kEntries = 12000;
  ListenerPool pool(kEntries);
  struct Fill {
    const char* label;
    bool ascending;
    bool shuffled;
  };
  for (const Fill& fill : {Fill{"ascending", true, false}, Fill{"descending", false, false},
                           Fill{"random", false, true}}) {
    SCOPED_TRACE(fill.label);
    std::vector<int> order(kEntries);
    for (int i = 0; i < kEntries; ++i) order[i] = fill.ascending ? i : -i;
    if (fill.shuffled) std::shuffle(order.begin(), order.end(), std::mt19937(31));
    ListenerTable table;
    std::size_t laidOut = 0;
    for (int i = 0; i < kEntries; ++i) {
      ASSERT_EQ(ListenerTable::InsertResult::kInserted, InsertCounted(table, pool.For(order[i])));
      const std::size_t leaves = ListenerTableInspector::LeafCount(table);
      const std::size_t elsewhere = leaves - ListenerTableInspector::ArenaLeaves(table);
      if (leaves >= ListenerTable::kArenaFrom) {
        ASSERT_LT(elsewhere * ListenerTable::kArenaSlack, leaves) << i;
      } else {
        ASSERT_EQ(leaves, elsewhere) << i;
      }
      laidOut = std::max(laidOut, ListenerTableInspector::ArenaLeaves(table));
      if (i % 500 == 0) ExpectSound(table);
    }
    ExpectSound(table);
    EXPECT_GE(laidOut, ListenerTable::kArenaFrom);
    // Merges leave slots of the block empty; its last leaf takes it along.
    std::shuffle(order.begin(), order.end(), std::mt19937(32));
    for (int i = 0; i < kEntries; ++i) {
      auto at = table.Find(pool.KeyFor(order[i]));
      ASSERT_TRUE(at);
      com::Adopt(table.Erase(at));
      if (i % 500 == 0) ExpectSound(table);
    }
    ExpectSound(table);
    EXPECT_EQ(0u, ListenerTableInspector::ArenaLeaves(table));
    pool.ExpectBalanced(Model());
  }

  // Each insertion gets just the memory its nodes need, never the block's.
  ListenerTable table;
  Model model;
  for (int i = 0; i < kEntries; ++i) {
    for (long allowed = 0;; ++allowed) {
      AllocationLimit limit(allowed);
      const auto result = InsertCounted(table, pool.For(i));
      if (result == ListenerTable::InsertResult::kInserted) break;
      ASSERT_EQ(ListenerTable::InsertResult::kOutOfMemory, result);
    }
    model.emplace(pool.KeyFor(i), ModelEntry{pool.For(i)});
  }
  ExpectSound(table);
  ExpectSameEntries(table, model);
  EXPECT_EQ(0u, ListenerTableInspector::ArenaLeaves(table));
  EXPECT_EQ(0u, ListenerTableInspector::Buckets(table)) << "lookups descend the tree";
  const std::size_t before = ListenerTableInspector::LeafCount(table);
  for (int i = 1; ListenerTableInspector::LeafCount(table) == before; ++i) {
    ASSERT_LT(i, kEntries);
    ASSERT_EQ(ListenerTable::InsertResult::kInserted, InsertCounted(table, pool.For(-i)));
    model.emplace(pool.KeyFor(-i), ModelEntry{pool.For(-i)});
  }
  EXPECT_EQ(ListenerTableInspector::LeafCount(table), ListenerTableInspector::ArenaLeaves(table));
  EXPECT_LT(0u, ListenerTableInspector::Buckets(table));
  ExpectSound(table);
  ExpectSameEntries(table, model);
  table.Clear();
  pool.ExpectBalanced(Model());
}

// The directory spans the keys the table held when it was filled; keys
// beyond it, below and above, are looked up through the tree, and once
// an eighth of the entries came in from beyond it spans them too, though
// it need not grow. Merges hand their buckets on, and an empty table keeps
// none.
TEST(ListenerTableTest, DirectoryFollowsKeysBeyondItsSpan) {
  constexpr int kRange = 4000;
  ListenerPool pool(kRange);
  {
    ListenerTable table(4, 4);
    Model model;
    std::vector<bool> inserted(2 * kRange + 1);
    auto insert = [&](int index) {
      ASSERT_EQ(ListenerTable::InsertResult::kInserted, InsertCounted(table, pool.For(index)));
      ASSERT_TRUE(table.Find(pool.KeyFor(index))) << index;
      model.emplace(pool.KeyFor(index), ModelEntry{pool.For(index)});
      inserted[index + kRange] = true;
    };
    std::mt19937 random(77);
    std::vector<int> middle;
    for (int i = -kRange / 4; i <= kRange / 4; ++i) middle.push_back(i);
    std::shuffle(middle.begin(), middle.end(), random);
    // Up to a table whose directory has just grown, so that it has room.
    std::size_t buckets = 0;
    for (int index : middle) {
      insert(index);
      if (HasFatalFailure()) return;
      const std::size_t now = ListenerTableInspector::Buckets(table);
      if (buckets && now > buckets && table.Size() >= 200) break;
      buckets = now;
    }
    buckets = ListenerTableInspector::Buckets(table);
    ASSERT_LT(0u, buckets);
    ExpectSound(table);
    EXPECT_TRUE(ListenerTableInspector::InDirectory(table, pool.KeyFor(0)));
    EXPECT_FALSE(ListenerTableInspector::InDirectory(table, pool.KeyFor(-kRange)));
    EXPECT_FALSE(ListenerTableInspector::InDirectory(table, pool.KeyFor(kRange)));
    const std::size_t before = table.Size();
    for (int i = 0; !ListenerTableInspector::InDirectory(table, pool.KeyFor(kRange)); ++i) {
      ASSERT_LT(static_cast<std::size_t>(i), before / 4) << "the directory kept its span";
      insert(i % 2 ? kRange - i / 2 : -kRange + i / 2);
      if (HasFatalFailure()) return;
    }
    EXPECT_EQ(buckets, ListenerTableInspector::Buckets(table));
    EXPECT_TRUE(ListenerTableInspector::InDirectory(table, pool.KeyFor(-kRange)));
    ExpectSound(table);
    // The rest, anywhere.
    std::vector<int> all;
    for (int i = -kRange; i <= kRange; ++i) all.push_back(i);
    std::shuffle(all.begin(), all.end(), random);
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (!inserted[all[i] + kRange]) insert(all[i]);
      if (i % 97 == 0) ExpectSound(table);
      if (HasFatalFailure()) return;
    }
    ExpectSound(table);
    ExpectSameEntries(table, model);
    std::shuffle(all.begin(), all.end(), random);
    for (std::size_t i = 0; i < all.size(); ++i) {
      auto at = table.Find(pool.KeyFor(all[i]));
      ASSERT_TRUE(at) << all[i];
      com::Adopt(table.Erase(at));
      model.erase(pool.KeyFor(all[i]));
      if (i % 97 == 0) ExpectSound(table);
      if (HasFatalFailure()) return;
    }
    ExpectSound(table);
    EXPECT_EQ(0u, ListenerTableInspector::Buckets(table));
  }
  pool.ExpectBalanced(Model());
}

// Keys over the whole signed range, or bunched at its top or bottom: the
// buckets never wrap past the top, keys below the directory never land in
// it, and every lookup agrees with the tree. Spans that would reach past
// the top get no directory.
TEST(ListenerTableTest, DirectoryAtTheEndsOfTheKeySpace) {
  constexpr int kKeys = 120;
  struct Spread {
    const char* label;
    Key first;
    std::uintptr_t step;
    bool directory;
  };
  for (const Spread& spread : {Spread{"whole range", INTPTR_MIN, UINTPTR_MAX / kKeys, false},
                               Spread{"at the top", INTPTR_MAX - 8 * kKeys, 8, false},
                               Spread{"at the bottom", INTPTR_MIN, 8, true}}) {
    SCOPED_TRACE(spread.label);
    std::vector<Key> keys;
    for (int i = 0; i <= kKeys; ++i) {
      keys.push_back(static_cast<Key>(static_cast<std::uintptr_t>(spread.first) + i * spread.step));
    }
    std::shuffle(keys.begin(), keys.end(), std::mt19937(3));
    // Pointer values only, all taken out before the table could release them.
    ListenerTable table(3, 3);
    std::size_t mostBuckets = 0;
    for (Key key : keys) {
      ASSERT_EQ(ListenerTable::InsertResult::kInserted,
                table.Insert(reinterpret_cast<IListener*>(key)));
      ExpectSound(table);
      mostBuckets = std::max(mostBuckets, ListenerTableInspector::Buckets(table));
    }
    EXPECT_EQ(spread.directory, mostBuckets > 0);
    for (Key key : keys) {
      ASSERT_TRUE(table.Find(key)) << key;
      EXPECT_EQ(key, table.Find(key).GetKey());
    }
    for (Key key : keys) {
      EXPECT_EQ(reinterpret_cast<IListener*>(key), table.Erase(table.Find(key)));
      ExpectSound(table);
    }
    EXPECT_TRUE(table.Empty());
  }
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
  // A test's listeners and what they hear, let go of after the broadcaster
  // that holds them, whatever way the test ends.
  Journal journal;
  std::unique_ptr<ListenerBlock> block;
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
  // One block, so that indices ascend with addresses and so with keys.
  block = std::make_unique<ListenerBlock>(kCount, &journal, "", 1000);
  RecordingListener* listeners = block->Listeners();
  ASSERT_NE(nullptr, listeners);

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
  }
}

// A callee that adds thousands of listeners and removes hundreds makes the
// table lay its leaves out anew under the delivery (it is past kArenaFrom
// leaves): the delivery goes on from the next key after the callee's as the
// table stands, to each listener once, in key order.
TEST_F(BroadcasterOnTableTest, DeliveryGoesOnInOrderWhileTheLeavesMove) {
  constexpr int kCount = 12000;
  constexpr int kCallee = 6001;
  // One block, so that indices ascend with addresses and so with keys.
  block = std::make_unique<ListenerBlock>(kCount, &journal, "", 100000);
  RecordingListener* listeners = block->Listeners();
  ASSERT_NE(nullptr, listeners);
  std::vector<int> order;
  for (int i = 0; i < kCount; ++i) {
    if (i % 3 != 0) order.push_back(i);
  }
  std::shuffle(order.begin(), order.end(), std::mt19937(8));
  std::set<int> present;
  for (int i : order) {
    ASSERT_EQ(S_OK, admin->AddListener(listeners[i].AsDispatch()));
    present.insert(i);
  }
  listeners[kCallee].onEventFired = [&] {
    // The missing third, from both ends towards the middle: leaves split
    // behind and ahead.
    constexpr int kMissing = kCount / 3;
    for (int k = 0; k < kMissing; ++k) {
      const int added = 3 * (k % 2 ? kMissing - 1 - k / 2 : k / 2);
      if (present.insert(added).second) {
        EXPECT_EQ(S_OK, admin->AddListener(listeners[added].AsDispatch()));
      }
    }
    for (int i = 1; i < kCount; i += 17) {
      if (i != kCallee && present.erase(i)) {
        EXPECT_EQ(S_OK, admin->RemoveListener(listeners[i].AsDispatch()));
      }
    }
  };
  ASSERT_EQ(S_OK, firing->FireEvent(Text(L"x").Get()));
  listeners[kCallee].onEventFired = nullptr;

  Calls fired;
  for (const std::string& call : journal.calls) {
    if (call.find(".EventFired(") != std::string::npos) fired.push_back(call);
  }
  Calls expected;
  for (int i : order) {
    if (i <= kCallee) expected.push_back(listeners[i].Name() + ".EventFired(E,x)");
  }
  std::sort(expected.begin(), expected.end());  // the names ascend with the keys
  for (auto next = present.upper_bound(kCallee); next != present.end(); ++next) {
    expected.push_back(listeners[*next].Name() + ".EventFired(E,x)");
  }
  EXPECT_EQ(expected, fired);

  firing.Reset();
  admin.Reset();
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(1, listeners[i].RefCount()) << listeners[i].Name();
  }
}

}  // namespace

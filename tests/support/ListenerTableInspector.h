// The listener table's structure as the tests see it: its height, its
// leaves, and a check of every structural rule.
#pragma once
#include <cstddef>
#include <string>

#include "events/ListenerTable.h"

namespace ctrevt {

struct ListenerTableInspector {
  using Key = ListenerTable::Key;
  using Node = ListenerTable::Node;
  using Leaf = ListenerTable::Leaf;
  using Inner = ListenerTable::Inner;

  // Levels from root to leaves; 0 when empty.
  static unsigned Height(const ListenerTable& table);
  static std::size_t LeafCount(const ListenerTable& table);
  // Empty when every rule holds, else the first broken rule.
  static std::string Check(const ListenerTable& table);
  // Leaves that lie in the arena, the block that keeps leaves in key order.
  static std::size_t ArenaLeaves(const ListenerTable& table) { return table.m_arenaLive; }
  // Buckets of the directory in use; 0 when lookups descend the tree.
  static std::size_t Buckets(const ListenerTable& table) { return table.m_buckets; }
  // Whether a lookup of key starts at the directory.
  static bool InDirectory(const ListenerTable& table, Key key) {
    return table.BucketFor(key) < table.m_buckets;
  }

 private:
  static std::string CheckNode(const ListenerTable& table, const Node* node, const Inner* parent,
                               unsigned depth, unsigned height, const Key* low, const Key* high,
                               const Leaf*& expectedLeaf, std::size_t& entries);
  static std::string CheckArena(const ListenerTable& table);
  static std::string CheckDirectory(const ListenerTable& table);
};

}  // namespace ctrevt

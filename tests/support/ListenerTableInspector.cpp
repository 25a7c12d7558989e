/*
 * Checks a listener table, a tree whose leaves are also chained, against its own structural rules
 * and reports the first one broken as text. Check runs the passes in order: the recursive walk
 * over the nodes, then the arena's accounting, then the directory. The walk carries key bounds
 * down from the separators and follows the leaf chain alongside, so tree and chain are compared in
 * one pass. Nothing in the table is changed.
 */
#include "support/ListenerTableInspector.h"

#include <cstdint>

namespace ctrevt {

// Follows the first child only, which gives the height of the whole tree just when all leaves lie
// equally deep; CheckNode compares every leaf's depth with this number.
unsigned ListenerTableInspector::Height(const ListenerTable& table) {
  unsigned height = 0;
  for (const Node* node = table.m_root; node;
       node = node->leaf ? nullptr : static_cast<const Inner*>(node)->children[0]) {
    ++height;
  }
  return height;
}

// Counts along the chain, not through the tree, so the result matches the tree's leaves only when
// the chain is intact.
std::size_t ListenerTableInspector::LeafCount(const ListenerTable& table) {
  std::size_t leaves = 0;
  for (const Leaf* leaf = table.m_first; leaf; leaf = leaf->next) ++leaves;
  return leaves;
}

std::string ListenerTableInspector::Check(const ListenerTable& table) {
  if (!table.m_root) {
    if (table.m_first || table.m_size) return "an empty tree with a first leaf or a size";
    return std::string();
  }
  if (table.m_root->parent) return "the root has a parent";
  if (!table.m_root->leaf && table.m_root->count < 2)
    return "an inner root with fewer than two children";
  // Starts at the head of the chain; CheckNode moves it on by one at each leaf it visits, so it
  // must be null once the last leaf is done.
  const Leaf* expectedLeaf = table.m_first;
  std::size_t entries = 0;
  // The root is depth 1 because Height counts levels from 1, and its null bounds mean that no
  // separator limits it on either side.
  std::string fault = CheckNode(table, table.m_root, nullptr, 1, Height(table), nullptr, nullptr,
                                expectedLeaf, entries);
  if (!fault.empty()) return fault;
  if (expectedLeaf) return "the leaf chain goes on past the last leaf";
  if (entries != table.m_size) return "the size differs from the number of entries";
  // Runs after the walk has shown that the chain visits each leaf once and ends, which
  // CheckArena's own loop over the chain relies on.
  fault = CheckArena(table);
  if (!fault.empty()) return fault;
  return CheckDirectory(table);
}

// Each bucket names the leaf that the tree finds for the bucket's first key.
std::string ListenerTableInspector::CheckDirectory(const ListenerTable& table) {
  if (table.m_buckets > table.m_directorySize) return "more buckets in use than made";
  if (table.m_directorySize && !table.m_directory) return "a directory size without a directory";
  // The lowest possible key stands for those below the directory and must map to an index past the
  // buckets in use. When the directory starts at INTPTR_MIN there is no lower key to try.
  if (table.m_buckets && table.m_directoryLow > INTPTR_MIN &&
      table.BucketFor(INTPTR_MIN) < table.m_buckets)
    return "a key below the directory lands in a bucket";
  for (std::size_t bucket = 0; bucket < table.m_buckets; ++bucket) {
    // Computed unsigned so that running past the top wraps instead of being signed overflow. With
    // a low key of 0x1000 and a shift of 8, bucket 3 starts at 0x1300.
    const Key first =
        static_cast<Key>(static_cast<std::uintptr_t>(table.m_directoryLow) +
                         (static_cast<std::uintptr_t>(bucket) << table.m_directoryShift));
    // A wrapped sum shows up as a key smaller than the directory's low end.
    if (first < table.m_directoryLow) return "a bucket's first key wraps past the top";
    if (table.BucketFor(first) != bucket) return "a bucket's first key lands elsewhere";
    if (table.m_directory[bucket] != table.Descend(first))
      return "a bucket names another leaf than the tree's";
  }
  return std::string();
}

// The leaf count and the arena's accounting, and the arena's leaves in key
// order in memory.
std::string ListenerTableInspector::CheckArena(const ListenerTable& table) {
  std::size_t leaves = 0;
  std::size_t inArena = 0;
  const Leaf* lastInArena = nullptr;
  for (const Leaf* leaf = table.m_first; leaf; leaf = leaf->next) {
    ++leaves;
    // A leaf outside the arena counts toward the total only; it may sit between arena leaves in
    // the chain without disturbing their order.
    if (!table.InArena(leaf)) continue;
    ++inArena;
    // A leaf in the arena must start a whole number of leaf sizes from its beginning.
    if ((reinterpret_cast<std::uintptr_t>(leaf) - reinterpret_cast<std::uintptr_t>(table.m_arena)) %
            sizeof(Leaf) !=
        0)
      return "a leaf between the arena's slots";
    if (lastInArena && !(lastInArena < leaf)) return "arena leaves out of key order in memory";
    lastInArena = leaf;
  }
  if (leaves != table.m_leaves) return "the leaf count differs from the leaves";
  if (inArena != table.m_arenaLive) return "the arena's live count differs from its leaves";
  if (table.m_arenaLive > table.m_arenaSlots) return "more live arena leaves than slots";
  if (!table.m_arena && table.m_arenaSlots) return "arena slots without an arena";
  if (table.m_arena && !table.m_arenaLive) return "an arena kept with no leaf in it";
  return std::string();
}

// Walks the subtree in order; expectedLeaf follows the leaf chain alongside.
std::string ListenerTableInspector::CheckNode(const ListenerTable& table, const Node* node,
                                              const Inner* parent, unsigned depth, unsigned height,
                                              const Key* low, const Key* high,
                                              const Leaf*& expectedLeaf, std::size_t& entries) {
  // Each call checks the link back to the node it came from, so the recursion covers every parent
  // link in the tree.
  if (node->parent != parent) return "a wrong parent link";
  const bool isRoot = node == table.m_root;
  if (node->leaf) {
    const Leaf* leaf = static_cast<const Leaf*>(node);
    if (depth != height) return "leaves at different depths";
    if (leaf != expectedLeaf) return "the leaf chain skips or repeats a leaf";
    expectedLeaf = leaf->next;
    // Comes before the loop so that a bad count never indexes past the listeners. Even a root leaf
    // may not be empty, since an empty table has no root.
    if (leaf->count > table.m_leafCapacity || leaf->count == 0) return "a leaf count out of range";
    if (!isRoot && leaf->count < table.MinLeaf()) return "a leaf below its minimum";
    for (unsigned i = 0; i < leaf->count; ++i) {
      if (!leaf->listeners[i]) return "an entry without a listener";
      const Key key = ListenerTable::KeyOf(leaf->listeners[i]);
      // The comparison is strict, so a duplicate key is reported as well as a descending one.
      if (i > 0 && !(ListenerTable::KeyOf(leaf->listeners[i - 1]) < key))
        return "leaf keys out of order";
      // The low bound is inclusive and the high bound exclusive: a key equal to a separator
      // belongs to the child on its right.
      if (low && key < *low) return "a key below its separator";
      if (high && !(key < *high)) return "a key at or above its separator";
    }
    // The rightmost leaf has no separator after it and must hold kNoKeyAbove instead.
    if (leaf->high != (high ? *high : ListenerTable::kNoKeyAbove))
      return "a leaf's high differs from the separator after it";
    entries += leaf->count;
    return std::string();
  }
  const Inner* inner = static_cast<const Inner*>(node);
  if (inner->count > table.m_innerCapacity) return "an inner count out of range";
  // The root is exempt here; Check has already required at least two children of an inner root.
  if (!isRoot && inner->count < table.MinInner()) return "an inner node below its minimum";
  // A node has one separator fewer than children: with 3 children, only keys 0 and 1 are looked
  // at.
  for (unsigned i = 0; i + 1 < inner->count; ++i) {
    if (i > 0 && !(inner->keys[i - 1] < inner->keys[i])) return "separators out of order";
    if (low && inner->keys[i] < *low) return "a separator below its bound";
    if (high && !(inner->keys[i] < *high)) return "a separator at or above its bound";
  }
  for (unsigned i = 0; i < inner->count; ++i) {
    // Separators 10 and 20 give three children the ranges below 10, 10 up to but not including 20,
    // and 20 upward; the outermost two take over this node's own bounds.
    const Key* childLow = i > 0 ? &inner->keys[i - 1] : low;
    const Key* childHigh = i + 1 < inner->count ? &inner->keys[i] : high;
    // Children are visited left to right because expectedLeaf and entries are shared by reference
    // across the whole walk.
    std::string fault = CheckNode(table, inner->children[i], inner, depth + 1, height, childLow,
                                  childHigh, expectedLeaf, entries);
    if (!fault.empty()) return fault;
  }
  return std::string();
}

}  // namespace ctrevt

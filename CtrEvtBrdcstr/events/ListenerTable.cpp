#include "events/ListenerTable.h"

#include <algorithm>
#include <new>

namespace ctrevt {

// Rules the tree keeps between calls:
// - Every leaf is at the same depth; a leaf holds its keys ascending, and
//   keys[i] of an inner node is greater than every key below children[i]
//   and no greater than any key below children[i + 1].
// - Nodes other than the root hold at least a third of their capacity (an
//   inner node at least two children), so the height stays logarithmic. A
//   third rather than a half leaves room between a split and a merge, so
//   adding and removing at one place does not split and merge by turns.
// - A leaf's keys are its listeners' pointer values: nothing else is kept
//   per entry. Flags an owner needs per entry live with the owner.
// - An inner root has at least two children; an empty table has no nodes.
// - m_first is the leftmost leaf and the leaves are linked in key order.
// - m_leaves counts the tree's leaves; m_arenaLive of them stand in the
//   arena's m_arenaSlots, the others were made one by one since it was laid
//   out. An arena slot that is no leaf of the tree holds no references.
// - A leaf's high is the separator between it and the next leaf (kNoKeyAbove
//   for the last), wherever in the tree that separator stands.
// - m_directory[b], for every b below m_buckets, is the leaf that holds the
//   key m_directoryLow + (b << m_directoryShift); every key below
//   m_directoryLow falls outside the buckets.

ListenerTable::Leaf::~Leaf() {
  for (unsigned i = 0; i < count; ++i) listeners[i]->Release();
}

ListenerTable::ListenerTable(unsigned leafCapacity, unsigned innerCapacity)
    : m_leafCapacity(std::min(std::max(leafCapacity, kMinCapacity), kLeafCapacity)),
      m_innerCapacity(std::min(std::max(innerCapacity, kMinCapacity), kInnerCapacity)) {}

ListenerTable::~ListenerTable() { Clear(); }

unsigned ListenerTable::MinLeaf() const { return std::max(1u, m_leafCapacity / 3); }

unsigned ListenerTable::MinInner() const { return std::max(2u, m_innerCapacity / 3); }

namespace {

// Asks for a whole node at once. A binary search over a wide node that is
// not in the cache would otherwise wait for each of its lines in turn.
void Prefetch(const void* node, std::size_t size) {
  const char* bytes = static_cast<const char*>(node);
  for (std::size_t offset = 0; offset < size; offset += 64) __builtin_prefetch(bytes + offset);
}

// Binary searches without branches on the keys: a branch on a compare of
// pointer values is a coin toss that the processor loses half the time,
// which costs more than the rest of a lookup in a table in the cache. The
// step is a conditional move.
template <class KeyAt>
unsigned FirstNotBefore(unsigned count, KeyAt keyAt,
                        bool (*before)(ListenerTable::Key, ListenerTable::Key),
                        ListenerTable::Key key) {
  if (count == 0) return 0;
  unsigned base = 0;
  while (count > 1) {
    const unsigned half = count / 2;
    base = before(keyAt(base + half), key) ? base + half : base;
    count -= half;
  }
  return base + (before(keyAt(base), key) ? 1 : 0);
}

// Shifts of a few dozen pointers, in place: the C runtime's memmove, which
// std::copy becomes, costs a call into the runtime's DLL and its own set-up,
// more than the move. The loops must not be turned back into that call.
__attribute__((optimize("no-tree-loop-distribute-patterns"))) void ShiftUp(IListener** first,
                                                                           IListener** last) {
  for (IListener** at = last; at != first; --at) *at = at[-1];
}

__attribute__((optimize("no-tree-loop-distribute-patterns"))) void ShiftDown(IListener** first,
                                                                             IListener** last) {
  for (IListener** at = first; at + 1 < last; ++at) *at = at[1];
}

bool Less(ListenerTable::Key a, ListenerTable::Key b) { return a < b; }
bool NotGreater(ListenerTable::Key a, ListenerTable::Key b) { return a <= b; }

}  // namespace

// The directory names the leaf of the bucket's first key; the key's own leaf
// is that one or, where a leaf ends inside the bucket, a later one.
ListenerTable::Leaf* ListenerTable::FindLeaf(Key key) const {
  const std::size_t bucket = BucketFor(key);
  if (bucket >= m_buckets) return Descend(key);
  Leaf* leaf = m_directory[bucket];
  if (m_size >= kLargeTable) {
    // The key's leaf is this one or, where one ends inside the bucket, one
    // up to the next bucket's: both are asked for at once.
    Prefetch(leaf, sizeof(Leaf));
    if (bucket + 1 < m_buckets && m_directory[bucket + 1] != leaf)
      Prefetch(m_directory[bucket + 1], sizeof(Leaf));
  }
  while (key >= leaf->high && leaf->next) leaf = leaf->next;
  return leaf;
}

ListenerTable::Leaf* ListenerTable::Descend(Key key) const {
  Node* node = m_root;
  while (!node->leaf) {
    const Inner* inner = static_cast<const Inner*>(node);
    const Key* keys = inner->keys;
    node = inner->children[FirstNotBefore(
        inner->count - 1, [keys](unsigned i) { return keys[i]; }, NotGreater, key)];
    // As much as the larger kind: which kind the child is waits on its first line.
    if (m_size >= kLargeTable) Prefetch(node, std::max(sizeof(Leaf), sizeof(Inner)));
  }
  return static_cast<Leaf*>(node);
}

// The first entry of the leaf whose key is not less (LowerIndex) or is
// greater (UpperIndex) than key.
unsigned ListenerTable::LowerIndex(const Leaf* leaf, Key key) {
  return FirstNotBefore(
      leaf->count, [leaf](unsigned i) { return KeyOf(leaf->listeners[i]); }, Less, key);
}

unsigned ListenerTable::UpperIndex(const Leaf* leaf, Key key) {
  return FirstNotBefore(
      leaf->count, [leaf](unsigned i) { return KeyOf(leaf->listeners[i]); }, NotGreater, key);
}

ListenerTable::Position ListenerTable::Find(Key key) const {
  if (!m_root) return Position();
  Leaf* leaf = FindLeaf(key);
  const unsigned index = LowerIndex(leaf, key);
  return index < leaf->count && KeyOf(leaf->listeners[index]) == key ? Position(leaf, index)
                                                                     : Position();
}

ListenerTable::Position ListenerTable::UpperBound(Key key) const {
  if (!m_root) return Position();
  Leaf* leaf = FindLeaf(key);
  const unsigned index = UpperIndex(leaf, key);
  // Past this leaf's last entry: everything in the next leaf is greater.
  if (index == leaf->count) return Position(leaf->next, 0);
  return Position(leaf, index);
}

unsigned ListenerTable::ChildIndex(const Inner* parent, const Node* child) {
  unsigned index = 0;
  while (parent->children[index] != child) ++index;
  return index;
}

// Puts child at children[index] with separator just before it (index >= 1).
void ListenerTable::InsertChild(Inner* parent, unsigned index, Key separator, Node* child) {
  std::copy_backward(parent->children + index, parent->children + parent->count,
                     parent->children + parent->count + 1);
  std::copy_backward(parent->keys + index - 1, parent->keys + parent->count - 1,
                     parent->keys + parent->count);
  parent->children[index] = child;
  parent->keys[index - 1] = separator;
  child->parent = parent;
  ++parent->count;
}

// Drops children[index] and the separator just before it (index >= 1).
void ListenerTable::RemoveChild(Inner* parent, unsigned index) {
  std::copy(parent->children + index + 1, parent->children + parent->count,
            parent->children + index);
  std::copy(parent->keys + index, parent->keys + parent->count - 1, parent->keys + index - 1);
  --parent->count;
}

// Deals entries in key order out between two leaves, the first kept to left.
void ListenerTable::ShareEntries(IListener* const* listeners, unsigned total, unsigned kept,
                                 Leaf* left, Leaf* right) {
  std::copy(listeners, listeners + kept, left->listeners);
  std::copy(listeners + kept, listeners + total, right->listeners);
  left->count = kept;
  right->count = total - kept;
}

// The leaf's entries with listener put in at index; returns how many.
unsigned ListenerTable::Gather(const Leaf* leaf, unsigned index, IListener* listener,
                               IListener** out) {
  std::copy(leaf->listeners, leaf->listeners + index, out);
  out[index] = listener;
  std::copy(leaf->listeners + index, leaf->listeners + leaf->count, out + index + 1);
  return leaf->count + 1;
}

// A full leaf passes entries to a sibling under the same parent that has
// room, rather than split: a table filled in random order then keeps its
// leaves about five sixths full instead of two thirds.
bool ListenerTable::ShareWithSibling(Leaf* leaf, unsigned index, IListener* listener) {
  Inner* parent = leaf->parent;
  if (!parent) return false;
  const unsigned at = ChildIndex(parent, leaf);
  IListener* all[2 * kLeafCapacity];
  if (at > 0) {
    Leaf* left = static_cast<Leaf*>(parent->children[at - 1]);
    if (left->count < m_leafCapacity) {
      std::copy(left->listeners, left->listeners + left->count, all);
      const unsigned total = left->count + Gather(leaf, index, listener, all + left->count);
      ShareEntries(all, total, (total + 1) / 2, left, leaf);
      MoveBoundary(left, leaf, parent->keys[at - 1], KeyOf(leaf->listeners[0]));
      parent->keys[at - 1] = KeyOf(leaf->listeners[0]);
      return true;
    }
  }
  if (at + 1 < parent->count) {
    Leaf* right = static_cast<Leaf*>(parent->children[at + 1]);
    if (right->count < m_leafCapacity) {
      const unsigned mine = Gather(leaf, index, listener, all);
      std::copy(right->listeners, right->listeners + right->count, all + mine);
      const unsigned total = mine + right->count;
      ShareEntries(all, total, total / 2, leaf, right);
      MoveBoundary(leaf, right, parent->keys[at], KeyOf(right->listeners[0]));
      parent->keys[at] = KeyOf(right->listeners[0]);
      return true;
    }
  }
  return false;
}

// The separator between two neighbouring leaves moves: the buckets whose
// first keys it passed change leaves.
void ListenerTable::MoveBoundary(Leaf* left, Leaf* right, Key before, Key now) {
  left->high = now;
  if (now > before) {
    Claim(left, before, now);
  } else {
    Claim(right, now, before);
  }
}

// Shares a full leaf plus the new entry between leaf and the empty right.
void ListenerTable::SplitLeaf(Leaf* leaf, Leaf* right, unsigned index, IListener* listener) const {
  IListener* listeners[kLeafCapacity + 1];
  const unsigned total = Gather(leaf, index, listener, listeners);
  // A table filled in ascending order only ever appends to its last leaf:
  // that split leaves the new leaf its minimum, so the leaves behind stay
  // full rather than half.
  const bool appending = index == leaf->count && !leaf->next;
  ShareEntries(listeners, total, appending ? total - MinLeaf() : total / 2, leaf, right);
  right->next = leaf->next;
  leaf->next = right;
  right->high = leaf->high;
  leaf->high = KeyOf(right->listeners[0]);
}

// Deals children in key order (keys[i] divides children[i] from
// children[i + 1]) out between two inner nodes, the first half to left;
// returns the separator that now stands between them.
ListenerTable::Key ListenerTable::ShareChildren(Node* const* children, const Key* keys,
                                                unsigned total, Inner* left, Inner* right) {
  const unsigned kept = total / 2;
  std::copy(children, children + kept, left->children);
  std::copy(keys, keys + kept - 1, left->keys);
  left->count = kept;
  std::copy(children + kept, children + total, right->children);
  std::copy(keys + kept, keys + total - 1, right->keys);
  right->count = total - kept;
  for (unsigned i = 0; i < left->count; ++i) left->children[i]->parent = left;
  for (unsigned i = 0; i < right->count; ++i) right->children[i]->parent = right;
  return keys[kept - 1];
}

// Shares a full inner node plus the new child between left and the empty
// right; returns the separator that goes up between them.
ListenerTable::Key ListenerTable::SplitInner(Inner* left, Inner* right, unsigned index,
                                             Key separator, Node* child) const {
  Node* children[kInnerCapacity + 1];
  Key keys[kInnerCapacity];
  const unsigned total = left->count + 1;
  std::copy(left->children, left->children + index, children);
  children[index] = child;
  std::copy(left->children + index, left->children + left->count, children + index + 1);
  std::copy(left->keys, left->keys + index - 1, keys);
  keys[index - 1] = separator;
  std::copy(left->keys + index - 1, left->keys + left->count - 1, keys + index);

  return ShareChildren(children, keys, total, left, right);
}

ListenerTable::InsertResult ListenerTable::Insert(IListener* listener) {
  const Key key = KeyOf(listener);
  if (m_buckets && BucketFor(key) >= m_buckets) ++m_outside;
  if (!m_root) {
    Leaf* leaf = new (std::nothrow) Leaf;
    if (!leaf) return InsertResult::kOutOfMemory;
    m_root = m_first = leaf;
    m_leaves = 1;
  }
  Leaf* leaf = FindLeaf(key);
  const unsigned index = LowerIndex(leaf, key);
  if (index < leaf->count && KeyOf(leaf->listeners[index]) == key) return InsertResult::kPresent;

  if (leaf->count < m_leafCapacity) {
    ShiftUp(leaf->listeners + index, leaf->listeners + leaf->count);
    leaf->listeners[index] = listener;
    ++leaf->count;
  } else if (!ShareWithSibling(leaf, index, listener)) {
    // Every node the splits need is made before anything moves, so running
    // out of memory leaves the tree as it was.
    unsigned inners = 0;
    const Inner* full = leaf->parent;
    while (full && full->count == m_innerCapacity) {
      ++inners;
      full = full->parent;
    }
    if (!full) ++inners;  // the root splits too: a new root above it
    Leaf* right = new (std::nothrow) Leaf;
    Inner* spare[kMaxHeight] = {};
    bool made = right != nullptr;
    for (unsigned i = 0; made && i < inners; ++i)
      made = (spare[i] = new (std::nothrow) Inner) != nullptr;
    if (!made) {
      delete right;
      for (Inner* node : spare) delete node;
      return InsertResult::kOutOfMemory;
    }

    SplitLeaf(leaf, right, index, listener);
    Key separator = KeyOf(right->listeners[0]);
    Claim(right, separator, right->high);
    Node* child = leaf;
    Node* sibling = right;
    for (unsigned used = 0;;) {
      Inner* parent = child->parent;
      if (!parent) {
        Inner* root = spare[used];
        root->children[0] = child;
        root->children[1] = sibling;
        root->keys[0] = separator;
        root->count = 2;
        child->parent = sibling->parent = root;
        m_root = root;
        break;
      }
      const unsigned at = ChildIndex(parent, child) + 1;
      if (parent->count < m_innerCapacity) {
        InsertChild(parent, at, separator, sibling);
        break;
      }
      Inner* split = spare[used++];
      split->parent = parent->parent;
      separator = SplitInner(parent, split, at, separator, sibling);
      child = parent;
      sibling = split;
    }
    ++m_leaves;
    UpdateDirectory(LayOutLeaves());
  }
  ++m_size;
  ++m_version;
  return InsertResult::kInserted;
}

IListener* ListenerTable::Erase(Position at) {
  Leaf* leaf = at.m_leaf;
  const unsigned index = at.m_index;
  IListener* reference = leaf->listeners[index];
  ShiftDown(leaf->listeners + index, leaf->listeners + leaf->count);
  --leaf->count;
  --m_size;
  ++m_version;
  if (leaf == m_root) {
    if (leaf->count == 0) {
      m_root = m_first = nullptr;
      DropDirectory();
      FreeLeaf(leaf);
    }
  } else if (leaf->count < MinLeaf()) {
    RebalanceLeaf(leaf);
  }
  return reference;
}

// A leaf below its minimum joins a sibling, or takes entries from it when
// both together would not fit in one leaf.
void ListenerTable::RebalanceLeaf(Leaf* leaf) {
  Inner* parent = leaf->parent;
  const unsigned at = ChildIndex(parent, leaf);
  const unsigned rightIndex = at > 0 ? at : 1;
  Leaf* left = static_cast<Leaf*>(parent->children[rightIndex - 1]);
  Leaf* right = static_cast<Leaf*>(parent->children[rightIndex]);
  const unsigned total = left->count + right->count;

  if (total <= m_leafCapacity) {
    std::copy(right->listeners, right->listeners + right->count, left->listeners + left->count);
    left->count = total;
    left->next = right->next;
    Claim(left, parent->keys[rightIndex - 1], right->high);
    left->high = right->high;
    right->count = 0;  // its references moved to left
    FreeLeaf(right);
    RemoveChild(parent, rightIndex);
    RebalanceInner(parent);
    return;
  }

  IListener* listeners[2 * kLeafCapacity];
  std::copy(left->listeners, left->listeners + left->count, listeners);
  std::copy(right->listeners, right->listeners + right->count, listeners + left->count);
  ShareEntries(listeners, total, total / 2, left, right);
  MoveBoundary(left, right, parent->keys[rightIndex - 1], KeyOf(right->listeners[0]));
  parent->keys[rightIndex - 1] = KeyOf(right->listeners[0]);
}

// The same for inner nodes, after a merge below took a child from node; the
// separator between the two siblings comes down into the joined sequence.
// An inner root left with one child gives way to that child.
void ListenerTable::RebalanceInner(Inner* node) {
  while (node != m_root && node->count < MinInner()) {
    Inner* parent = node->parent;
    const unsigned at = ChildIndex(parent, node);
    const unsigned rightIndex = at > 0 ? at : 1;
    Inner* left = static_cast<Inner*>(parent->children[rightIndex - 1]);
    Inner* right = static_cast<Inner*>(parent->children[rightIndex]);
    const unsigned total = left->count + right->count;

    Node* children[2 * kInnerCapacity];
    Key keys[2 * kInnerCapacity];
    std::copy(left->children, left->children + left->count, children);
    std::copy(right->children, right->children + right->count, children + left->count);
    std::copy(left->keys, left->keys + left->count - 1, keys);
    keys[left->count - 1] = parent->keys[rightIndex - 1];
    std::copy(right->keys, right->keys + right->count - 1, keys + left->count);

    if (total <= m_innerCapacity) {
      const unsigned from = left->count;
      std::copy(children, children + total, left->children);
      std::copy(keys, keys + total - 1, left->keys);
      left->count = total;
      for (unsigned i = from; i < total; ++i) left->children[i]->parent = left;
      right->count = 0;
      delete right;
      RemoveChild(parent, rightIndex);
      node = parent;
      continue;
    }

    parent->keys[rightIndex - 1] = ShareChildren(children, keys, total, left, right);
    return;
  }
  if (node == m_root && node->count == 1) {
    m_root = node->children[0];
    m_root->parent = nullptr;
    delete node;
  }
}

bool ListenerTable::InArena(const Leaf* leaf) const { return IsIn(leaf, m_arena, m_arenaSlots); }

bool ListenerTable::IsIn(const Leaf* leaf, const Leaf* arena, std::size_t slots) {
  const auto at = reinterpret_cast<std::uintptr_t>(leaf);
  const auto begin = reinterpret_cast<std::uintptr_t>(arena);
  return at >= begin && at - begin < slots * sizeof(Leaf);
}

// A leaf that leaves the tree; an arena with no leaf left goes with its last.
void ListenerTable::FreeLeaf(Leaf* leaf) {
  --m_leaves;
  if (!InArena(leaf)) {
    delete leaf;
    return;
  }
  leaf->~Leaf();
  if (--m_arenaLive == 0) {
    ::operator delete(m_arena);
    m_arena = nullptr;
    m_arenaSlots = 0;
  }
}

// Moves every leaf, in key order, into one new block once an eighth of
// them stand elsewhere: leaves made by splits lie all over the heap, so a
// walk over a large table would wait for memory at every leaf, while in key
// order it reads one block front to back, which the processor sees coming.
// Copying the table now and then costs a few pointers per insertion. Without
// the memory for the block, the leaves stay where they are.
bool ListenerTable::LayOutLeaves() {
  if (m_leaves < kArenaFrom) return false;
  const std::size_t elsewhere = (m_leaves - m_arenaLive) + (m_arenaSlots - m_arenaLive);
  if (elsewhere * kArenaSlack < m_leaves) return false;
  void* block = ::operator new(m_leaves * sizeof(Leaf), std::nothrow);
  if (!block) return false;
  Leaf* arena = static_cast<Leaf*>(block);
  Inner* parent = nullptr;
  unsigned child = 0;
  Leaf* previous = nullptr;
  std::size_t slot = 0;
  for (Leaf* old = m_first; old; ++slot) {
    Leaf* leaf = new (&arena[slot]) Leaf;
    leaf->parent = old->parent;
    leaf->count = old->count;
    leaf->high = old->high;
    std::copy(old->listeners, old->listeners + old->count, leaf->listeners);
    // A parent's children are consecutive leaves of the chain, in order.
    if (old->parent != parent) {
      parent = old->parent;
      child = 0;
    }
    parent->children[child++] = leaf;
    if (previous) previous->next = leaf;
    previous = leaf;
    Leaf* following = old->next;
    old->count = 0;  // its references moved
    if (InArena(old)) {
      old->~Leaf();
    } else {
      delete old;
    }
    old = following;
  }
  ::operator delete(m_arena);
  m_arena = arena;
  m_arenaSlots = m_arenaLive = m_leaves;
  m_first = arena;
  return true;
}

// The bucket of a key at or above m_directoryLow; keys below it wrap to
// far beyond the buckets (FillDirectory sees to that).
std::size_t ListenerTable::BucketFor(Key key) const {
  const std::uintptr_t offset =
      static_cast<std::uintptr_t>(key) - static_cast<std::uintptr_t>(m_directoryLow);
  return static_cast<std::size_t>(offset >> m_directoryShift);
}

// The first bucket whose first key is not below key, or m_buckets.
std::size_t ListenerTable::BucketAtOrAfter(Key key) const {
  if (key <= m_directoryLow) return 0;
  const std::uintptr_t offset =
      static_cast<std::uintptr_t>(key) - static_cast<std::uintptr_t>(m_directoryLow);
  const std::uintptr_t below = (std::uintptr_t{1} << m_directoryShift) - 1;
  const std::uintptr_t bucket = (offset >> m_directoryShift) + ((offset & below) != 0);
  return static_cast<std::size_t>(std::min<std::uintptr_t>(bucket, m_buckets));
}

// The keys from from up to (not including) to are now leaf's.
void ListenerTable::Claim(Leaf* leaf, Key from, Key to) {
  if (!m_buckets) return;
  const std::size_t end = BucketAtOrAfter(to);
  for (std::size_t bucket = BucketAtOrAfter(from); bucket < end; ++bucket) {
    m_directory[bucket] = leaf;
  }
}

// After a split: the directory grows with the leaves, spans the keys again
// once many fall outside it, and follows leaves that were laid out anew.
// Without the memory for a new one the old one is filled again, or the
// lookups descend the tree.
void ListenerTable::UpdateDirectory(bool leavesMoved) {
  std::size_t wanted = 0;
  if (m_leaves >= kDirectoryFrom) {
    wanted = kBucketsPerLeaf;
    while (wanted < kBucketsPerLeaf * m_leaves) wanted *= 2;
  }
  const bool resize = wanted > m_directorySize || wanted * 4 < m_directorySize;
  if (!resize && !leavesMoved && m_outside * 8 <= m_size) return;
  if (resize) {
    if (!wanted) return DropDirectory();
    if (auto directory =
            static_cast<Leaf**>(::operator new(wanted * sizeof(Leaf*), std::nothrow))) {
      DropDirectory();
      m_directory = directory;
      m_directorySize = wanted;
    }
  }
  if (m_directory) FillDirectory();
}

// Spreads the buckets over the keys from the first to the last. Keys below
// the first must land beyond the buckets and every bucket's first key below
// kNoKeyAbove: a span too close to the top of the key space gets none.
void ListenerTable::FillDirectory() {
  m_buckets = 0;
  m_outside = 0;
  const Leaf* last = m_first;
  while (last->next) last = last->next;
  const auto low = static_cast<std::uintptr_t>(KeyOf(m_first->listeners[0]));
  const auto span = static_cast<std::uintptr_t>(KeyOf(last->listeners[last->count - 1])) - low;
  unsigned shift = 0;
  while ((span >> shift) >= m_directorySize) ++shift;
  unsigned reachBits = shift;
  while ((std::size_t{1} << (reachBits - shift)) < m_directorySize) ++reachBits;
  constexpr unsigned kBits = 8 * sizeof(std::uintptr_t);
  if (reachBits >= kBits) return;
  const std::uintptr_t reach = std::uintptr_t{1} << reachBits;
  const std::uintptr_t image = low ^ (std::uintptr_t{1} << (kBits - 1));  // ordered as unsigned
  if (image > ~std::uintptr_t{0} - reach) return;
  m_directoryLow = static_cast<Key>(low);
  m_directoryShift = shift;
  m_buckets = m_directorySize;
  Key from = INTPTR_MIN;
  for (Leaf* leaf = m_first; leaf; leaf = leaf->next) {
    Claim(leaf, from, leaf->high);
    from = leaf->high;
  }
}

void ListenerTable::DropDirectory() {
  ::operator delete(m_directory);
  m_directory = nullptr;
  m_directorySize = m_buckets = 0;
  m_outside = 0;
}

void ListenerTable::DeleteTree(Node* node, const Leaf* arena, std::size_t slots) {
  if (node->leaf) {
    Leaf* leaf = static_cast<Leaf*>(node);
    if (IsIn(leaf, arena, slots)) {
      leaf->~Leaf();
    } else {
      delete leaf;
    }
    return;
  }
  Inner* inner = static_cast<Inner*>(node);
  for (unsigned i = 0; i < inner->count; ++i) DeleteTree(inner->children[i], arena, slots);
  delete inner;
}

void ListenerTable::Clear() {
  DropDirectory();
  Node* root = m_root;
  Leaf* arena = m_arena;
  const std::size_t slots = m_arenaSlots;
  m_root = m_first = nullptr;
  m_arena = nullptr;
  m_size = m_leaves = m_arenaSlots = m_arenaLive = 0;
  ++m_version;
  if (root) DeleteTree(root, arena, slots);
  ::operator delete(arena);
}

}  // namespace ctrevt

// An ordered set of counted IListener references, keyed by the pointer's own
// value read as a signed number: a B+tree whose wide leaves hold nothing but
// the pointers, side by side in key order, and are linked left to right. A
// walk steps through each leaf's array instead of chasing one node per entry,
// and lookups touch a few nodes even in huge tables. A full leaf first passes
// entries to a sibling with room, so leaves stay about five sixths full. A
// large table keeps its leaves in key order in one block, so that a walk
// reads memory front to back. Beside the tree, a directory indexed by the
// key's high bits names the leaf of each stretch of keys, so that a lookup
// in a large table waits for one node rather than one per level.
#pragma once
#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "CtrEvtBrdcstr.h"

namespace ctrevt {

class ListenerTable {
  struct Node;
  struct Leaf;
  struct Inner;

 public:
  using Key = std::intptr_t;

  static constexpr unsigned kLeafCapacity = 64;
  static constexpr unsigned kInnerCapacity = 64;
  static constexpr unsigned kMinCapacity = 3;
  static constexpr unsigned kRunsAhead = 4;
  // From this size on a table outgrows the nearer caches.
  static constexpr std::size_t kLargeTable = 16384;
  // From this many leaves on they are kept in key order in one block (the
  // arena), laid out again when an eighth of them stand elsewhere.
  static constexpr std::size_t kArenaFrom = 128;
  static constexpr std::size_t kArenaSlack = 8;
  // From this many leaves on lookups start at the directory, which has at
  // least kBucketsPerLeaf entries per leaf (a power of two).
  static constexpr std::size_t kDirectoryFrom = 8;
  static constexpr std::size_t kBucketsPerLeaf = 2;

  enum class InsertResult { kInserted, kPresent, kOutOfMemory };

  // One entry of the table, or the end. It stands until the table next
  // changes (Version moves); after that only a new lookup may be used.
  class Position {
   public:
    Position() = default;
    explicit operator bool() const { return m_leaf != nullptr; }
    Key GetKey() const;
    IListener* GetListener() const;  // lent: the table keeps its reference
    void Next();                     // to the entry with the next greater key, or the end

    // The entries from here to the end of this node, in key order, so that a
    // walk can step through them as an array; then the first of the next node.
    IListener* const* RunStart() const;
    unsigned RunLength() const;
    void NextRun();
    // Asks for the nodes a walk reaches next, the next one and the one
    // kRunsAhead after this, so that they arrive while this one's entries are
    // being visited: nodes of a table that grew in random order lie anywhere.
    void PrefetchNextRuns();

   private:
    friend class ListenerTable;
    Position(Leaf* leaf, unsigned index) : m_leaf(leaf), m_index(index) {}
    Leaf* m_leaf = nullptr;
    unsigned m_index = 0;
    unsigned m_childHint = 0;  // where m_leaf probably stands among its parent's children
  };

  ListenerTable() : ListenerTable(kLeafCapacity, kInnerCapacity) {}
  // Narrower nodes (down to kMinCapacity), so tests reach deep trees with
  // few entries.
  ListenerTable(unsigned leafCapacity, unsigned innerCapacity);
  ~ListenerTable();
  ListenerTable(const ListenerTable&) = delete;
  ListenerTable& operator=(const ListenerTable&) = delete;

  std::size_t Size() const { return m_size; }
  bool Empty() const { return m_size == 0; }
  // Moves with every insertion and erasure, so a walk that finds it where it
  // was knows that its position still stands.
  std::uint64_t Version() const { return m_version; }

  Position Begin() const { return Position(m_first, 0); }
  Position Find(Key key) const;
  Position UpperBound(Key key) const;  // the first entry with a greater key

  static Key KeyOf(const IListener* listener) { return reinterpret_cast<Key>(listener); }

  // Adds listener (not null) unless it is present already. On kInserted the
  // table owns one reference that the caller gave it: the table itself
  // never calls a listener but to Release it. When memory runs out the
  // table is left as it was.
  InsertResult Insert(IListener* listener);
  // Removes the entry and hands its reference to the caller.
  [[nodiscard]] IListener* Erase(Position at);
  // Releases every reference; the table is empty before the first Release,
  // so a listener that calls back meanwhile finds it so.
  void Clear();

 private:
  // The tests' view of the structure.
  friend struct ListenerTableInspector;

  // Bounds the path from root to leaf: nodes have at least two children.
  static constexpr unsigned kMaxHeight = 8 * sizeof(std::size_t) + 1;

  struct Node {
    Inner* parent = nullptr;
    unsigned count = 0;  // entries of a leaf, children of an inner node
    bool leaf;
    explicit Node(bool isLeaf) : leaf(isLeaf) {}
  };
  // The pointers are the keys: nothing is stored twice.
  static constexpr Key kNoKeyAbove = INTPTR_MAX;
  struct Leaf : Node {
    Leaf* next = nullptr;
    Key high = kNoKeyAbove;  // the separator after this leaf, so a lookup can see whether it went
                             // far enough
    IListener* listeners[kLeafCapacity];  // ascending keys, one reference each, owned
    Leaf() : Node(true) {}
    ~Leaf();
  };
  // keys[i] divides children[i] (smaller keys) from children[i + 1].
  struct Inner : Node {
    Key keys[kInnerCapacity - 1];
    Node* children[kInnerCapacity];
    Inner() : Node(false) {}
  };

  unsigned MinLeaf() const;
  unsigned MinInner() const;
  Leaf* FindLeaf(Key key) const;
  Leaf* Descend(Key key) const;
  static unsigned ChildIndex(const Inner* parent, const Node* child);
  static void InsertChild(Inner* parent, unsigned index, Key separator, Node* child);
  static void RemoveChild(Inner* parent, unsigned index);
  static unsigned LowerIndex(const Leaf* leaf, Key key);
  static unsigned UpperIndex(const Leaf* leaf, Key key);
  static unsigned Gather(const Leaf* leaf, unsigned index, IListener* listener, IListener** out);
  bool ShareWithSibling(Leaf* leaf, unsigned index, IListener* listener);
  void MoveBoundary(Leaf* left, Leaf* right, Key before, Key now);
  void SplitLeaf(Leaf* leaf, Leaf* right, unsigned index, IListener* listener) const;
  static void ShareEntries(IListener* const* listeners, unsigned total, unsigned kept, Leaf* left,
                           Leaf* right);
  static Key ShareChildren(Node* const* children, const Key* keys, unsigned total, Inner* left,
                           Inner* right);
  Key SplitInner(Inner* left, Inner* right, unsigned index, Key separator, Node* child) const;
  void RebalanceLeaf(Leaf* leaf);
  void RebalanceInner(Inner* node);
  bool InArena(const Leaf* leaf) const;
  static bool IsIn(const Leaf* leaf, const Leaf* arena, std::size_t slots);
  void FreeLeaf(Leaf* leaf);
  bool LayOutLeaves();
  std::size_t BucketFor(Key key) const;
  std::size_t BucketAtOrAfter(Key key) const;
  void Claim(Leaf* leaf, Key from, Key to);
  void UpdateDirectory(bool leavesMoved);
  void FillDirectory();
  void DropDirectory();
  static void DeleteTree(Node* node, const Leaf* arena, std::size_t slots);
  // What a delivery reads comes first.
  Node* m_root = nullptr;
  Leaf* m_first = nullptr;  // the leftmost leaf, where walks start
  std::size_t m_size = 0;
  std::uint64_t m_version = 0;
  unsigned m_leafCapacity;
  unsigned m_innerCapacity;
  Leaf* m_arena = nullptr;  // one block of leaves in key order, or none
  std::size_t m_arenaSlots = 0;
  std::size_t m_arenaLive = 0;  // arena slots that are leaves of the tree
  std::size_t m_leaves = 0;
  // directory[b] is the leaf that holds the key low + (b << shift), for b
  // below buckets; lookups of other keys descend the tree.
  Leaf** m_directory = nullptr;
  std::size_t m_directorySize = 0;  // entries made; m_buckets of them in use, or none
  std::size_t m_buckets = 0;
  Key m_directoryLow = 0;
  unsigned m_directoryShift = 0;
  std::size_t m_outside = 0;  // insertions beyond the directory since it was filled
};

inline ListenerTable::Key ListenerTable::Position::GetKey() const {
  return KeyOf(m_leaf->listeners[m_index]);
}

inline IListener* ListenerTable::Position::GetListener() const {
  return m_leaf->listeners[m_index];
}

inline IListener* const* ListenerTable::Position::RunStart() const {
  return m_leaf->listeners + m_index;
}

inline unsigned ListenerTable::Position::RunLength() const { return m_leaf->count - m_index; }

inline void ListenerTable::Position::NextRun() {
  m_leaf = m_leaf->next;
  m_index = 0;
}

namespace detail {

// The header, the link and the listeners: all that a walk reads of a node.
template <class Leaf>
void PrefetchWalked(const Leaf* leaf) {
  const char* begin = reinterpret_cast<const char*>(leaf);
  const char* end = reinterpret_cast<const char*>(leaf->listeners + ListenerTable::kLeafCapacity);
  for (const char* line = begin; line < end; line += 64) __builtin_prefetch(line);
  __builtin_prefetch(end - 1);
}

}  // namespace detail

inline void ListenerTable::Position::PrefetchNextRuns() {
  if (const Leaf* next = m_leaf->next) detail::PrefetchWalked(next);
  // The parent lists the nodes further ahead without a chase through them.
  const Inner* parent = m_leaf->parent;
  if (!parent) return;
  unsigned at = m_childHint;
  if (at >= parent->count || parent->children[at] != m_leaf) {
    at = 0;
    while (parent->children[at] != m_leaf) ++at;
  }
  m_childHint = at + 1;
  if (at + kRunsAhead < parent->count) {
    detail::PrefetchWalked(static_cast<const Leaf*>(parent->children[at + kRunsAhead]));
  }
}

inline void ListenerTable::Position::Next() {
  if (++m_index == m_leaf->count) {
    m_leaf = m_leaf->next;
    m_index = 0;
  }
}

}  // namespace ctrevt

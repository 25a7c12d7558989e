// An ordered table from signed keys to counted IListener references: a B+tree
// whose wide leaves hold their entries side by side in key order and are
// linked left to right. A walk steps through each leaf's array instead of
// chasing one node per entry, and lookups touch a few nodes even in huge
// tables.
#pragma once
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <wrl/client.h>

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

  enum class InsertResult { kInserted, kPresent, kOutOfMemory };

  // One entry of the table, or the end. It stands until the table next
  // changes (Version moves); after that only a new lookup may be used.
  class Position {
   public:
    Position() = default;
    explicit operator bool() const { return m_leaf != nullptr; }
    Key GetKey() const;
    IListener* GetListener() const;  // lent: the table keeps its reference
    // A few bits the owner keeps per entry; a new entry starts with none.
    std::uint8_t& Flags() const;
    void Next();  // to the entry with the next greater key, or the end

   private:
    friend class ListenerTable;
    Position(Leaf* leaf, unsigned index) : m_leaf(leaf), m_index(index) {}
    Leaf* m_leaf = nullptr;
    unsigned m_index = 0;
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

  Position Begin() const;
  Position Find(Key key) const;
  Position UpperBound(Key key) const;  // the first entry with a greater key

  // Adds key with a reference of its own to listener (not null), unless key
  // is present already. When memory runs out the table is left as it was.
  InsertResult Insert(Key key, IListener* listener);
  // Removes the entry and hands its reference to the caller.
  Microsoft::WRL::ComPtr<IListener> Erase(Position at);
  // Releases every reference; the table is empty before the first Release,
  // so a listener that calls back meanwhile finds it so.
  void Clear();

  // For tests: levels from root to leaves (0 when empty), and a check of
  // every structural rule, which gives an empty string when all hold.
  unsigned Height() const;
  std::string Check() const;

 private:
  // Bounds the path from root to leaf: nodes have at least two children.
  static constexpr unsigned kMaxHeight = 8 * sizeof(std::size_t) + 1;

  struct Node {
    Inner* parent = nullptr;
    unsigned count = 0;  // entries of a leaf, children of an inner node
    bool leaf;
    explicit Node(bool isLeaf) : leaf(isLeaf) {}
  };
  // The listeners come first: a walk reads them and the link, never the keys.
  struct Leaf : Node {
    Leaf* next = nullptr;
    IListener* listeners[kLeafCapacity];  // one reference each, owned
    Key keys[kLeafCapacity];
    std::uint8_t flags[kLeafCapacity];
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
  static unsigned ChildIndex(const Inner* parent, const Node* child);
  static void InsertChild(Inner* parent, unsigned index, Key separator, Node* child);
  static void RemoveChild(Inner* parent, unsigned index);
  void SplitLeaf(Leaf* leaf, Leaf* right, unsigned index, Key key, IListener* listener) const;
  static void ShareEntries(const Key* keys, IListener* const* listeners, const std::uint8_t* flags,
                           unsigned total, Leaf* left, Leaf* right);
  static Key ShareChildren(Node* const* children, const Key* keys, unsigned total, Inner* left,
                           Inner* right);
  Key SplitInner(Inner* left, Inner* right, unsigned index, Key separator, Node* child) const;
  void RebalanceLeaf(Leaf* leaf);
  void RebalanceInner(Inner* node);
  static void DeleteTree(Node* node);
  std::string CheckNode(const Node* node, const Inner* parent, unsigned depth, unsigned height,
                        const Key* low, const Key* high, const Leaf*& expectedLeaf,
                        std::size_t& entries) const;

  Node* m_root = nullptr;
  Leaf* m_first = nullptr;  // the leftmost leaf, where walks start
  std::size_t m_size = 0;
  std::uint64_t m_version = 0;
  unsigned m_leafCapacity;
  unsigned m_innerCapacity;
};

inline ListenerTable::Key ListenerTable::Position::GetKey() const { return m_leaf->keys[m_index]; }

inline IListener* ListenerTable::Position::GetListener() const {
  return m_leaf->listeners[m_index];
}

inline std::uint8_t& ListenerTable::Position::Flags() const { return m_leaf->flags[m_index]; }

inline void ListenerTable::Position::Next() {
  if (++m_index == m_leaf->count) {
    m_leaf = m_leaf->next;
    m_index = 0;
  }
}

}  // namespace ctrevt

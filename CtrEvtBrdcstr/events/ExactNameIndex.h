// Finds an entry of a name-ordered table by the exact code units of its
// name, in constant time. The table's own order compares names the way the
// user's locale does, which is slow; a name equal code unit for code unit is
// certainly the same name under that order, so a hit here is the entry the
// ordered lookup would find, and only a miss needs it.
//
// Open addressing with linear probing; removal shifts the probe run back, so
// no tombstones build up. Entry is anything copyable that NameOf turns into
// the stored name (a BSTR: null counts as empty).
#pragma once
#include <windows.h>
#include <oleauto.h>

#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <memory>
#include <new>

namespace ctrevt {

// FNV-1a over the code units.
inline std::uint32_t HashCodeUnits(const wchar_t* text, std::size_t length) {
  std::uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < length; ++i) {
    hash ^= static_cast<std::uint16_t>(text[i]);
    hash *= 16777619u;
  }
  return hash;
}

// A name as the index sees it: its code units up to the first NUL, as a
// stored copy made with SysAllocString holds them.
struct ExactName {
  const wchar_t* text;
  std::size_t length;
  explicit ExactName(const wchar_t* name) : text(name ? name : L""), length(std::wcslen(text)) {}
  bool operator==(const ExactName& other) const {
    return length == other.length && std::wmemcmp(text, other.text, length) == 0;
  }
};

template <class Entry, BSTR (*NameOf)(const Entry&),
          std::uint32_t (*Hash)(const wchar_t*, std::size_t) = &HashCodeUnits>
class ExactNameIndex {
 public:
  ExactNameIndex() = default;
  ExactNameIndex(const ExactNameIndex&) = delete;
  ExactNameIndex& operator=(const ExactNameIndex&) = delete;

  // Makes room for count entries, so that Inserts up to that many entries
  // cannot fail; false when memory runs out (the index is then as it was).
  // The slots are at least twice count, so probe runs stay short. Room
  // reserved ahead of a callback that reserves and inserts entries of its
  // own is still there after it only if the callback's count includes it:
  // the hub counts its reserved entries in every Reserve.
  bool Reserve(std::size_t count) {
    if (2 * count <= m_capacity) return true;
    std::size_t capacity = m_capacity ? m_capacity : kMinCapacity;
    while (2 * count > capacity) capacity *= 2;
    std::unique_ptr<Slot[]> slots(new (std::nothrow) Slot[capacity]);
    if (!slots) return false;
    std::unique_ptr<Slot[]> old = std::move(m_slots);
    const std::size_t oldCapacity = m_capacity;
    m_slots = std::move(slots);
    m_capacity = capacity;
    for (std::size_t i = 0; i < oldCapacity; ++i) {
      if (old[i].used) Place(old[i]);
    }
    return true;
  }

  // Adds entry, whose name no entry in the index has. Room must be reserved:
  // a Reserve count that takes in this entry and every one already there.
  void Insert(const Entry& entry) {
    const ExactName name(NameOf(entry));
    Place(Slot{entry, Hash(name.text, name.length), true});
    ++m_size;
  }

  // The entry with exactly this name, if there is one.
  bool Find(const ExactName& name, Entry& found) const {
    if (!m_size) return false;
    const std::uint32_t hash = Hash(name.text, name.length);
    for (std::size_t i = hash & Mask(); m_slots[i].used; i = (i + 1) & Mask()) {
      if (m_slots[i].hash == hash && ExactName(NameOf(m_slots[i].entry)) == name) {
        found = m_slots[i].entry;
        return true;
      }
    }
    return false;
  }

  // Removes the entry with entry's name, if there is one.
  void Erase(const Entry& entry) {
    if (!m_size) return;
    const ExactName name(NameOf(entry));
    const std::uint32_t hash = Hash(name.text, name.length);
    std::size_t hole = hash & Mask();
    for (;; hole = (hole + 1) & Mask()) {
      if (!m_slots[hole].used) return;
      if (m_slots[hole].hash == hash && ExactName(NameOf(m_slots[hole].entry)) == name) break;
    }
    // Moves back every later slot of the run whose home lies at or before
    // the hole (cyclically), so that each stays reachable from its home.
    for (std::size_t next = (hole + 1) & Mask(); m_slots[next].used; next = (next + 1) & Mask()) {
      const std::size_t home = m_slots[next].hash & Mask();
      if (((next - home) & Mask()) >= ((next - hole) & Mask())) {
        m_slots[hole] = m_slots[next];
        hole = next;
      }
    }
    m_slots[hole] = Slot();
    --m_size;
  }

 private:
  static constexpr std::size_t kMinCapacity = 16;

  struct Slot {
    Entry entry{};
    std::uint32_t hash = 0;
    bool used = false;
  };

  std::size_t Mask() const { return m_capacity - 1; }

  void Place(const Slot& slot) {
    std::size_t i = slot.hash & Mask();
    while (m_slots[i].used) i = (i + 1) & Mask();
    m_slots[i] = slot;
  }

  std::unique_ptr<Slot[]> m_slots;
  std::size_t m_capacity = 0;  // a power of two, at least twice every count reserved
  std::size_t m_size = 0;
};

}  // namespace ctrevt

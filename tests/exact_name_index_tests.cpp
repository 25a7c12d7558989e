// The exact-name index beside the hub's locale-ordered table: it finds a
// name only when spelled code unit for code unit as stored, and stays right
// through growth and removals, also when every name lands in one bucket.
#include <windows.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "events/ExactNameIndex.h"
#include "framework/Bstr.h"

namespace {

BSTR NameOf(const BSTR& entry) { return entry; }
std::uint32_t OneBucket(const wchar_t*, std::size_t) { return 7; }
std::uint32_t ThreeBuckets(const wchar_t*, std::size_t length) {
  return static_cast<std::uint32_t>(length % 3);
}

template <std::uint32_t (*Hash)(const wchar_t*, std::size_t)>
using IndexHashedBy = ctrevt::ExactNameIndex<BSTR, &NameOf, Hash>;
using Index = IndexHashedBy<&ctrevt::HashCodeUnits>;

// The stored key for a name: its copy, as the hub stores it.
com::Bstr Key(const wchar_t* text) { return com::Bstr::CopyOf(text); }

template <class AnyIndex>
bool Finds(const AnyIndex& index, const wchar_t* name, BSTR expected) {
  BSTR found = nullptr;
  return index.Find(ctrevt::ExactName(name), found) && found == expected;
}

// How many of names the index finds: its size, when names holds every name
// it may hold.
template <class AnyIndex>
std::size_t FoundAmong(const AnyIndex& index, const std::set<std::wstring>& names) {
  std::size_t found = 0;
  for (const std::wstring& name : names) {
    BSTR entry = nullptr;
    if (index.Find(ctrevt::ExactName(name.c_str()), entry)) ++found;
  }
  return found;
}

TEST(ExactNameIndexTest, FindsOnlyTheExactSpelling) {
  Index index;
  com::Bstr save = Key(L"Save");
  com::Bstr strasse = Key(L"Strasse");
  ASSERT_TRUE(index.Reserve(2));
  index.Insert(save.Get());
  index.Insert(strasse.Get());

  EXPECT_TRUE(Finds(index, L"Save", save.Get()));
  com::Bstr asked(SysAllocString(L"Save"));  // another string, same code units
  EXPECT_TRUE(Finds(index, asked.Get(), save.Get()));
  com::Bstr withNul(SysAllocStringLen(L"Save\0more", 9));  // the name ends at its NUL
  EXPECT_TRUE(Finds(index, withNul.Get(), save.Get()));

  BSTR found = nullptr;
  // Spellings the locale may find equal are not the index's business.
  for (const wchar_t* other : {L"save", L"Sav", L"Saves", L"Stra\u00DFe", L"Sa\u00ADve", L""}) {
    EXPECT_FALSE(index.Find(ctrevt::ExactName(other), found)) << testing::PrintToString(other);
  }
  EXPECT_FALSE(index.Find(ctrevt::ExactName(nullptr), found));
}

TEST(ExactNameIndexTest, NullAndEmptyAreOneName) {
  Index index;
  ASSERT_TRUE(index.Reserve(1));
  BSTR null = nullptr;
  index.Insert(null);
  com::Bstr empty = Key(L"");
  BSTR found = empty.Get();
  EXPECT_TRUE(index.Find(ctrevt::ExactName(empty.Get()), found));
  EXPECT_EQ(nullptr, found);
  index.Erase(empty.Get());
  EXPECT_EQ(0u, FoundAmong(index, {L""}));
}

// Random insertions and removals against a std::map, with a good hasher and
// with hashers that put many or all names in one probe run, so that every
// shift of a removal is exercised.
template <class AnyIndex>
class ExactNameIndexChurnTest : public ::testing::Test {};
using Hashings = ::testing::Types<Index, IndexHashedBy<&ThreeBuckets>, IndexHashedBy<&OneBucket>>;
TYPED_TEST_SUITE(ExactNameIndexChurnTest, Hashings);

TYPED_TEST(ExactNameIndexChurnTest, AgreesWithAMapThroughGrowthAndRemovals) {
  TypeParam index;
  std::map<std::wstring, com::Bstr> reference;
  std::mt19937 random(7);
  std::vector<std::wstring> names;
  for (int i = 0; i < 120; ++i) names.push_back(L"Event" + std::to_wstring(i * 37 % 101));
  names.push_back(L"");

  for (int step = 0; step < 3000; ++step) {
    const std::wstring& name = names[random() % names.size()];
    auto present = reference.find(name);
    if (present == reference.end()) {
      ASSERT_TRUE(index.Reserve(reference.size() + 1));
      com::Bstr key = Key(name.c_str());
      index.Insert(key.Get());
      reference.emplace(name, std::move(key));
    } else {
      index.Erase(present->second.Get());
      reference.erase(present);
    }
    ASSERT_EQ(reference.size(), FoundAmong(index, {names.begin(), names.end()})) << "step " << step;
    if (step % 50 != 0) continue;
    for (const std::wstring& probe : names) {
      auto expected = reference.find(probe);
      BSTR found = nullptr;
      const bool hit = index.Find(ctrevt::ExactName(probe.c_str()), found);
      ASSERT_EQ(expected != reference.end(), hit) << "step " << step;
      if (hit) {
        ASSERT_EQ(expected->second.Get(), found) << "step " << step;
      }
    }
  }
}

TEST(ExactNameIndexTest, RemovingANameThatIsNotThereChangesNothing) {
  IndexHashedBy<&OneBucket> index;
  com::Bstr a = Key(L"A"), b = Key(L"B"), c = Key(L"C");
  index.Erase(a.Get());  // empty
  ASSERT_TRUE(index.Reserve(2));
  index.Insert(a.Get());
  index.Insert(b.Get());
  index.Erase(c.Get());  // same bucket, not present
  EXPECT_EQ(2u, FoundAmong(index, {L"A", L"B", L"C"}));
  EXPECT_TRUE(Finds(index, L"A", a.Get()));
  EXPECT_TRUE(Finds(index, L"B", b.Get()));
}

}  // namespace

// The dispatch name cache: a single name spelled as the type information
// spells it is answered without asking the type information, and every answer
// is the one ITypeInfo::GetIDsOfNames gives. The type information's methods
// are watched through their vtable slots, shared by every type description
// the runtime hands out.
#include <windows.h>
#include <oleauto.h>

#include <cwctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wrl/client.h>

#include "CtrEvtBrdcstr.h"
#include "support/DualInterfaces.h"
#include "support/ModuleRegistration.h"
#include "support/TestModule.h"
#include "support/TypeWalk.h"

using Microsoft::WRL::ComPtr;
using testsupport::DualCase;
using testsupport::kDualInterfaces;
using testsupport::Module;

namespace {

// ITypeInfo's slots after IUnknown's three.
constexpr int kGetIDsOfNamesSlot = 10;
constexpr int kGetDocumentationSlot = 12;

// One slot of an object's vtable pointed at another function for a scope.
class SlotPatch {
 public:
  SlotPatch(IUnknown* object, int slot, void* replacement)
      : m_slot(*reinterpret_cast<void***>(object) + slot) {
    DWORD protection = 0;
    if (!VirtualProtect(m_slot, sizeof(void*), PAGE_EXECUTE_READWRITE, &protection)) return;
    m_original = *m_slot;
    *m_slot = replacement;
    VirtualProtect(m_slot, sizeof(void*), protection, &protection);
  }
  ~SlotPatch() {
    if (!m_original) return;
    DWORD protection = 0;
    VirtualProtect(m_slot, sizeof(void*), PAGE_EXECUTE_READWRITE, &protection);
    *m_slot = m_original;
    VirtualProtect(m_slot, sizeof(void*), protection, &protection);
  }
  SlotPatch(const SlotPatch&) = delete;
  SlotPatch& operator=(const SlotPatch&) = delete;
  void* Original() const { return m_original; }

 private:
  void** m_slot;
  void* m_original = nullptr;
};

using GetIDsOfNamesFn = HRESULT(STDMETHODCALLTYPE*)(ITypeInfo*, LPOLESTR*, UINT, MEMBERID*);
using GetDocumentationFn = HRESULT(STDMETHODCALLTYPE*)(ITypeInfo*, MEMBERID, BSTR*, BSTR*, DWORD*,
                                                       BSTR*);

GetIDsOfNamesFn g_getIDsOfNames = nullptr;
int g_typeInfoLookups = 0;
HRESULT STDMETHODCALLTYPE CountedGetIDsOfNames(ITypeInfo* self, LPOLESTR* names, UINT count,
                                               MEMBERID* ids) {
  ++g_typeInfoLookups;
  return g_getIDsOfNames(self, names, count, ids);
}

GetDocumentationFn g_getDocumentation = nullptr;
MEMBERID g_undocumented = DISPID_UNKNOWN;
HRESULT STDMETHODCALLTYPE FailingGetDocumentation(ITypeInfo* self, MEMBERID id, BSTR* name,
                                                  BSTR* doc, DWORD* context, BSTR* helpFile) {
  if (id == g_undocumented) return TYPE_E_ELEMENTNOTFOUND;
  return g_getDocumentation(self, id, name, doc, context, helpFile);
}

struct Answer {
  HRESULT hr;
  DISPID id;
  bool operator==(const Answer& other) const { return hr == other.hr && id == other.id; }
};

std::ostream& operator<<(std::ostream& out, const Answer& answer) {
  return out << "{0x" << std::hex << static_cast<unsigned long>(answer.hr) << std::dec << ", "
             << answer.id << "}";
}

Answer AskObject(IDispatch* object, const std::wstring& name) {
  LPOLESTR names[] = {const_cast<LPOLESTR>(name.c_str())};
  Answer answer{E_UNEXPECTED, 12345};
  answer.hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &answer.id);
  return answer;
}

Answer AskTypeInfo(ITypeInfo* info, const std::wstring& name) {
  LPOLESTR names[] = {const_cast<LPOLESTR>(name.c_str())};
  Answer answer{E_UNEXPECTED, 12345};
  answer.hr = info->GetIDsOfNames(names, 1, &answer.id);
  return answer;
}

std::wstring Mapped(const std::wstring& text, wint_t (*map)(wint_t)) {
  std::wstring out;
  for (wchar_t c : text) out += static_cast<wchar_t>(map(c));
  return out;
}

// The name as declared, in lower and upper case, with its case swapped,
// cut short and made longer.
std::vector<std::wstring> Spellings(const std::wstring& name) {
  std::wstring swapped;
  for (wchar_t c : name) {
    swapped += static_cast<wchar_t>(std::iswupper(c) ? std::towlower(c) : std::towupper(c));
  }
  return {name,    Mapped(name, std::towlower),     Mapped(name, std::towupper),
          swapped, name.substr(0, name.size() - 1), name + L"x"};
}

ComPtr<ITypeInfo> TypeInfoOf(IDispatch* object) {
  ComPtr<ITypeInfo> info;
  EXPECT_EQ(S_OK, object->GetTypeInfo(0, LOCALE_USER_DEFAULT, &info));
  return info;
}

class NameCache : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(registration.Registered()); }
  void TearDown() override { EXPECT_EQ(S_OK, Module().CanUnloadNow()); }
  testsupport::ModuleRegistration registration;
};

TEST_F(NameCache, AnswersAsTheTypeInformationDoesAndKnownSpellingsAnswerFromTheCache) {
  for (const DualCase& dual : kDualInterfaces) {
    SCOPED_TRACE(dual.name);
    ComPtr<IDispatch> object;
    ASSERT_EQ(S_OK, Module().CreateInstance(*dual.clsid, nullptr, *dual.iid, &object));
    ComPtr<ITypeInfo> info = TypeInfoOf(object.Get());
    ASSERT_TRUE(info);
    const std::vector<testsupport::TypeMember> members = testsupport::Members(info.Get());
    ASSERT_FALSE(members.empty());

    std::vector<std::wstring> names{L""};
    for (const testsupport::TypeMember& member : members) {
      for (const std::wstring& spelling : Spellings(member.name)) names.push_back(spelling);
    }
    std::vector<Answer> expected;
    for (const std::wstring& name : names) expected.push_back(AskTypeInfo(info.Get(), name));

    SlotPatch patch(info.Get(), kGetIDsOfNamesSlot, reinterpret_cast<void*>(&CountedGetIDsOfNames));
    ASSERT_NE(nullptr, patch.Original());
    g_getIDsOfNames = reinterpret_cast<GetIDsOfNamesFn>(patch.Original());
    g_typeInfoLookups = 0;
    AskTypeInfo(info.Get(), L"x");
    ASSERT_GT(g_typeInfoLookups, 0) << "the patch is not on GetIDsOfNames";

    for (int round = 0; round < 3; ++round) {
      for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "round " << round << ", name '"
                                        << std::string(names[i].begin(), names[i].end()) << "'");
        g_typeInfoLookups = 0;
        EXPECT_EQ(expected[i], AskObject(object.Get(), names[i]));
        bool declared = false;
        for (const testsupport::TypeMember& member : members) declared |= member.name == names[i];
        if (declared) {
          EXPECT_EQ(0, g_typeInfoLookups) << "a declared spelling reached the type information";
          EXPECT_EQ(S_OK, expected[i].hr);
        }
      }
    }
  }
}

// A member whose description cannot be read when the cache is built has no
// name in the cache: it matches nothing, not even the empty name, and the
// type information still answers for it. A copy of the module under another
// file name has caches of its own, built here for the first time.
TEST_F(NameCache, AMemberWithoutADescriptionIsLeftToTheTypeInformation) {
  const std::wstring copyPath = testsupport::ProgramDirectory() + L"CtrEvtBrdcstr.namecache.dll";
  ASSERT_TRUE(CopyFileW(testsupport::ModulePath().c_str(), copyPath.c_str(), FALSE));
  struct Remove {
    std::wstring path;
    ~Remove() { DeleteFileW(path.c_str()); }
  } remove{copyPath};
  ComPtr<ITypeLib> library;
  ASSERT_EQ(S_OK, LoadRegTypeLib(LIBID_ZVCtrEvtBrdcstrLib, 1, 0, 0, &library));

  for (const DualCase& dual : kDualInterfaces) {
    SCOPED_TRACE(dual.name);
    ComPtr<ITypeInfo> info;
    ASSERT_EQ(S_OK, library->GetTypeInfoOfGuid(*dual.iid, &info));
    const std::vector<testsupport::TypeMember> members = testsupport::Members(info.Get());
    ASSERT_FALSE(members.empty());
    const Answer emptyName = AskTypeInfo(info.Get(), L"");
    EXPECT_EQ(DISP_E_UNKNOWNNAME, emptyName.hr);

    // The cache lives as long as the copy: one load for each member.
    for (const testsupport::TypeMember& undocumented : members) {
      SCOPED_TRACE(std::string(undocumented.name.begin(), undocumented.name.end()));
      testsupport::LoadedModule copy(copyPath);
      ASSERT_NE(nullptr, copy.Handle());
      ComPtr<IDispatch> object;
      ASSERT_EQ(S_OK, copy.CreateInstance(*dual.clsid, nullptr, *dual.iid, &object));
      {
        SlotPatch patch(info.Get(), kGetDocumentationSlot,
                        reinterpret_cast<void*>(&FailingGetDocumentation));
        ASSERT_NE(nullptr, patch.Original());
        g_getDocumentation = reinterpret_cast<GetDocumentationFn>(patch.Original());
        g_undocumented = undocumented.id;
        // The first lookup builds the cache.
        EXPECT_EQ(emptyName, AskObject(object.Get(), L""));
      }
      EXPECT_EQ(emptyName, AskObject(object.Get(), L""));
      EXPECT_EQ((Answer{S_OK, undocumented.id}), AskObject(object.Get(), undocumented.name));
      object.Reset();
      EXPECT_EQ(S_OK, copy.CanUnloadNow());
    }
  }
}

}  // namespace

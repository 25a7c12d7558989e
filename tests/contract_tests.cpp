// The published contract as the built module carries it: the embedded type
// library, the export and import tables, and the resources. Clients are
// compiled against these, so every value is checked exactly.
#include <windows.h>
#include <oleauto.h>

#include <algorithm>
#include <cctype>
#include <cwchar>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <wrl/client.h>

#include "CtrEvtBrdcstr.h"
#include "support/Bitness.h"
#include "support/TestModule.h"
#include "support/TypeWalk.h"

using Microsoft::WRL::ComPtr;

namespace {

// {00020430-0000-0000-C000-000000000046}: OLE Automation (stdole2.tlb).
const GUID kStdOleLibrary = {
    0x00020430, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// Spelled out here instead of coming from a CLSID_ name. The Broadcast row of kTypes compares the
// library's coclass with it.
const GUID kBroadcastCoclass = {
    0x91E5D0B8, 0x3C72, 0x4A19, {0x86, 0xF4, 0xE0, 0x7B, 0x2A, 0x5C, 0x93, 0xD1}};

// Owns one BSTR that an out parameter fills. Out() hands over the raw slot without freeing what it
// holds, so use a holder for one call only. Copying is deleted because two holders would free the
// same string.
class BstrHolder {
 public:
  BstrHolder() = default;
  ~BstrHolder() { SysFreeString(m_value); }
  BstrHolder(const BstrHolder&) = delete;
  BstrHolder& operator=(const BstrHolder&) = delete;
  BSTR* Out() { return &m_value; }
  // Copies by the stored length, so embedded nulls survive. A null BSTR becomes "<null>" rather
  // than an empty string, which keeps a missing help text apart from an empty one in a failed
  // comparison.
  std::wstring Text() const {
    return m_value ? std::wstring(m_value, SysStringLen(m_value)) : L"<null>";
  }

 private:
  BSTR m_value = nullptr;
};

// Cuts each wide character down to one char, so it suits ASCII text only. The tests use it for
// trace messages and never for a compared value.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// Loads the library anew for every test, since googletest builds one fixture object per test. A
// failed ASSERT in SetUp skips the test body, so the tests can use m_library without a null check.
class EmbeddedTypeLibrary : public ::testing::Test {
 public:
  void SetUp() override {
    // REGKIND_NONE and the full path: reading the contract must not register it.
    ASSERT_HRESULT_SUCCEEDED(
        LoadTypeLibEx(testsupport::ModulePath().c_str(), REGKIND_NONE, &m_library));
  }

  ComPtr<ITypeLib> m_library;
};

TEST_F(EmbeddedTypeLibrary, LibraryAttributes) {
  TLIBATTR* attributes = nullptr;
  ASSERT_HRESULT_SUCCEEDED(m_library->GetLibAttr(&attributes));
  EXPECT_TRUE(IsEqualGUID(attributes->guid, LIBID_ZVCtrEvtBrdcstrLib));
  EXPECT_EQ(attributes->wMajorVerNum, 1);
  EXPECT_EQ(attributes->wMinorVerNum, 0);
  EXPECT_EQ(attributes->lcid, 0u);
  // The system kind differs between 32-bit and 64-bit builds, so the expected value comes from the
  // bitness support header.
  EXPECT_EQ(attributes->syskind, testsupport::kSysKind);
  m_library->ReleaseTLibAttr(attributes);

  BstrHolder name, help;
  // Index -1 asks for the documentation of the library itself; indexes from 0 up name its types.
  ASSERT_HRESULT_SUCCEEDED(
      m_library->GetDocumentation(-1, name.Out(), help.Out(), nullptr, nullptr));
  EXPECT_EQ(name.Text(), L"ZVCtrEvtBrdcstrLib");
  EXPECT_EQ(help.Text(), L"ZVCtrEvtBrdcstr 18.0 Type Library");
  EXPECT_EQ(m_library->GetTypeInfoCount(), 8u);
}

// One row per type description, in type-information order.
struct TypeCase {
  const wchar_t* name;
  TYPEKIND kind;  // as the library lists it; dual interfaces list their dispatch half
  const GUID* guid;
  const wchar_t* help;
  // Null for interfaces, where CheckType never reads it.
  const wchar_t* defaultInterface;  // coclasses
  // Zero for coclasses, which return from CheckType before it is read.
  int ownMethods;                   // interfaces: vtable entries after IDispatch's seven
};

// A row's position is the type's index in the library, and kMembers refers to these rows by number
// (1, 3, 4 and 5). Inserting or moving a row means renumbering the typeIndex values there.
const TypeCase kTypes[] = {
    {L"Broadcaster", TKIND_COCLASS, &CLSID_Broadcaster, L"Broadcaster Class", L"IBroadcaster", 0},
    {L"IBroadcaster", TKIND_DISPATCH, &IID_IBroadcaster, L"IBroadcaster Interface", nullptr, 6},
    {L"EventBroadcaster", TKIND_COCLASS, &CLSID_EventBroadcaster, L"EventBroadcaster Class",
     L"IEventBroadcaster", 0},
    {L"IEventBroadcaster", TKIND_DISPATCH, &IID_IEventBroadcaster, L"IEventBroadcaster Interface",
     nullptr, 6},
    {L"IBroadcast", TKIND_DISPATCH, &IID_IBroadcast, L"IBroadcast Interface", nullptr, 2},
    {L"IListener", TKIND_DISPATCH, &IID_IListener, L"IListener Interface", nullptr, 4},
    {L"Broadcast", TKIND_COCLASS, &kBroadcastCoclass, L"Broadcast Class", L"IBroadcast", 0},
    {L"Listener", TKIND_COCLASS, &CLSID_Listener, L"Listener Class", L"IListener", 0},
};

// ASSERTs end one row, not the table.
void CheckType(ITypeLib* library, UINT index, const TypeCase& expected);

TEST_F(EmbeddedTypeLibrary, TypeDescriptionsInOrder) {
  // Must be an ASSERT: with fewer types in the library, the loop would ask for indexes that do not
  // exist.
  ASSERT_EQ(m_library->GetTypeInfoCount(), std::size(kTypes));
  for (UINT index = 0; index < std::size(kTypes); ++index) {
    SCOPED_TRACE(testing::Message() << "type " << index << " " << Narrow(kTypes[index].name));
    CheckType(m_library.Get(), index, kTypes[index]);
  }
}

// Checks what all types share first, then splits: a coclass is done after its default interface,
// while an interface goes on to its vtable half and from there to its base. The two halves are
// separate type descriptions with one IID, so each needs its own attribute check.
void CheckType(ITypeLib* library, UINT index, const TypeCase& expected) {
  BstrHolder name, help;
  ASSERT_HRESULT_SUCCEEDED(
      library->GetDocumentation(index, name.Out(), help.Out(), nullptr, nullptr));
  EXPECT_EQ(name.Text(), expected.name);
  EXPECT_EQ(help.Text(), expected.help);

  TYPEKIND kind;
  ASSERT_HRESULT_SUCCEEDED(library->GetTypeInfoType(index, &kind));
  EXPECT_EQ(kind, expected.kind);

  ComPtr<ITypeInfo> info;
  ASSERT_HRESULT_SUCCEEDED(library->GetTypeInfo(index, &info));
  TYPEATTR* attributes = nullptr;
  ASSERT_HRESULT_SUCCEEDED(info->GetTypeAttr(&attributes));
  EXPECT_TRUE(IsEqualGUID(attributes->guid, *expected.guid));
  // Copied out because ReleaseTypeAttr gives the structure back, while the flags are still needed
  // in both branches below.
  const WORD flags = attributes->wTypeFlags;
  const WORD implementedTypes = attributes->cImplTypes;
  info->ReleaseTypeAttr(attributes);
  // With exactly one implemented type, index 0 below is the whole list. For a coclass this also
  // rules out extra source or secondary interfaces.
  ASSERT_EQ(implementedTypes, 1);

  ComPtr<ITypeInfo> implemented = testsupport::ImplementedType(info.Get(), 0);
  ASSERT_TRUE(implemented);
  const std::wstring implementedName = testsupport::NameOf(implemented.Get());

  if (expected.kind == TKIND_COCLASS) {
    // Compares the whole flag word, so an added flag such as hidden or licensed fails as well as a
    // missing one.
    EXPECT_EQ(flags, TYPEFLAG_FCANCREATE);
    EXPECT_EQ(implementedName, expected.defaultInterface);
    INT implFlags = 0;
    // The default flag sits on the link between coclass and interface, not on either type, so it
    // has to be asked for by the implemented type's index.
    ASSERT_HRESULT_SUCCEEDED(info->GetImplTypeFlags(0, &implFlags));
    EXPECT_EQ(implFlags, IMPLTYPEFLAG_FDEFAULT);
    return;
  }

  // A dual interface: listed as its dispatch half, derived from IDispatch.
  EXPECT_EQ(flags & (TYPEFLAG_FDUAL | TYPEFLAG_FDISPATCHABLE),
            TYPEFLAG_FDUAL | TYPEFLAG_FDISPATCHABLE);
  EXPECT_EQ(implementedName, L"IDispatch");

  // Slots, calling convention and HRESULT results show only in the vtable half. The dispatch half
  // describes members as a late-bound caller sees them.
  ComPtr<ITypeInfo> vtable = testsupport::VtableHalf(info.Get());
  ASSERT_TRUE(vtable);
  ASSERT_HRESULT_SUCCEEDED(vtable->GetTypeAttr(&attributes));
  EXPECT_EQ(attributes->typekind, TKIND_INTERFACE);
  EXPECT_TRUE(IsEqualGUID(attributes->guid, *expected.guid));
  EXPECT_EQ(attributes->wTypeFlags,
            TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE);
  EXPECT_EQ(attributes->cFuncs, expected.ownMethods);
  // The seven are IUnknown's three methods plus IDispatch's four. IListener adds four, so with
  // 8-byte slots its table is (7 + 4) * 8 = 88 bytes, and with 4-byte slots 44.
  EXPECT_EQ(attributes->cbSizeVft, (7 + expected.ownMethods) * testsupport::kSlotSize);
  EXPECT_EQ(attributes->cImplTypes, 1);
  vtable->ReleaseTypeAttr(attributes);

  // The base comes from the imported stdole2.tlb, not from a copy.
  ComPtr<ITypeInfo> base = testsupport::ImplementedType(vtable.Get(), 0);
  ASSERT_TRUE(base);
  EXPECT_EQ(testsupport::NameOf(base.Get()), L"IDispatch");
  ComPtr<ITypeLib> baseLibrary;
  UINT baseIndex = 0;
  // The name IDispatch alone would not show where the base is defined. Going from the base to its
  // containing library and comparing that GUID does.
  ASSERT_HRESULT_SUCCEEDED(base->GetContainingTypeLib(&baseLibrary, &baseIndex));
  TLIBATTR* baseAttributes = nullptr;
  ASSERT_HRESULT_SUCCEEDED(baseLibrary->GetLibAttr(&baseAttributes));
  EXPECT_TRUE(IsEqualGUID(baseAttributes->guid, kStdOleLibrary));
  baseLibrary->ReleaseTLibAttr(baseAttributes);
}

struct ParamCase {
  const wchar_t* name;  // null: the unnamed value of a "put"
  // Spelled the way testsupport::TypeName renders a type, with one asterisk for each level of
  // pointer.
  const wchar_t* type;
  USHORT flags;
};

constexpr USHORT kIn = PARAMFLAG_FIN;
// Marks the parameter that a late-bound caller receives as the call's result instead of passing it
// as an argument.
constexpr USHORT kOutRetval = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;

// One vtable entry of one interface. CheckMember reads it from both halves of the interface, so a
// row covers early-bound and late-bound callers alike.
struct MemberCase {
  // Serves both as the index in the type library and as the row of kTypes that supplies the name
  // for the trace.
  UINT typeIndex;
  // Counted from the start of the full vtable, so an interface's first own method is slot 7.
  int slot;
  MEMBERID dispid;
  INVOKEKIND kind;
  const wchar_t* name;
  const wchar_t* help;
  std::vector<ParamCase> params;
};

const INVOKEKIND kMethod = INVOKE_FUNC;
const INVOKEKIND kGet = INVOKE_PROPERTYGET;
const INVOKEKIND kPut = INVOKE_PROPERTYPUT;

// Slots rise by one per row within an interface, but DISPIDs do not: a get and put pair shares
// one. Owner takes slots 10 and 11 with DISPID 4, which leaves ReleaseListeners at slot 12 with
// DISPID 5. The 18 rows match the sum of ownMethods in kTypes, 6 + 6 + 2 + 4, so a new method
// needs a change in both tables.
const MemberCase kMembers[] = {
    // IBroadcaster
    {1, 7, 1, kMethod, L"AddListener", L"method AddListener", {{L"pListener", L"IDispatch*", kIn}}},
    {1,
     8,
     2,
     kMethod,
     L"RemoveListener",
     L"method RemoveListener",
     {{L"pListener", L"IDispatch*", kIn}}},
    {1, 9, 3, kPut, L"EventName", L"property EventName", {{nullptr, L"BSTR", kIn}}},
    {1, 10, 4, kGet, L"Owner", L"property Owner", {{L"newVal", L"BSTR*", kOutRetval}}},
    {1, 11, 4, kPut, L"Owner", L"property Owner", {{nullptr, L"BSTR", kIn}}},
    {1, 12, 5, kMethod, L"ReleaseListeners", L"method ReleaseListeners", {}},
    // IEventBroadcaster
    {3,
     7,
     1,
     kMethod,
     L"RegisterBroadcaster",
     L"method RegisterBroadcaster",
     {{L"widgetID", L"BSTR", kIn},
      {L"EventName", L"BSTR", kIn},
      {L"pBC", L"IBroadcast**", kOutRetval}}},
    {3,
     8,
     2,
     kMethod,
     L"RegisterListener",
     L"method RegisterListener",
     {{L"EventName", L"BSTR", kIn}, {L"pLS", L"IListener*", kIn}}},
    {3,
     9,
     3,
     kMethod,
     L"UnregisterBroadcaster",
     L"method UnregisterBroadcaster",
     {{L"widetID", L"BSTR", kIn}, {L"pBC", L"IBroadcast*", kIn}}},
    {3,
     10,
     4,
     kMethod,
     L"UnregisterListener",
     L"method UnregisterListener",
     {{L"EventName", L"BSTR", kIn}, {L"pLS", L"IListener*", kIn}}},
    {3, 11, 5, kMethod, L"Initialize", L"method Initialize", {{L"pageID", L"BSTR", kIn}}},
    {3, 12, 6, kMethod, L"AboutToTerminate", L"method AboutToTerminate", {}},
    // IBroadcast
    {4, 7, 1, kMethod, L"FireEvent", L"method FireEvent", {{L"data", L"BSTR", kIn}}},
    {4, 8, 2, kGet, L"EventName", L"property EventName", {{L"pVal", L"BSTR*", kOutRetval}}},
    // IListener
    {5,
     7,
     1,
     kMethod,
     L"EventFired",
     L"method EventFired",
     {{L"EventName", L"BSTR", kIn}, {L"data", L"BSTR", kIn}}},
    {5,
     8,
     2,
     kGet,
     L"BroadcasterAvailable",
     L"property BroadcasterAvailable",
     {{L"pVal", L"VARIANT_BOOL*", kOutRetval}}},
    {5,
     9,
     2,
     kPut,
     L"BroadcasterAvailable",
     L"property BroadcasterAvailable",
     {{nullptr, L"VARIANT_BOOL", kIn}}},
    {5, 10, 3, kMethod, L"AboutToTerminate", L"method AboutToTerminate", {}},
};

void CheckMember(ITypeLib* library, const MemberCase& expected);

TEST_F(EmbeddedTypeLibrary, EveryMember) {
  for (const MemberCase& expected : kMembers) {
    // CheckMember reports the same source lines for every row, so the trace is what tells which
    // member failed.
    SCOPED_TRACE(testing::Message() << Narrow(kTypes[expected.typeIndex].name) << " slot "
                                    << expected.slot << " " << Narrow(expected.name));
    CheckMember(m_library.Get(), expected);
  }
}

// Finds the member three ways: by slot in the vtable half, by DISPID for its names and help, and
// by DISPID plus kind in the dispatch half. An ASSERT leaves only this member's check, and the
// loop in EveryMember goes on with the next row.
void CheckMember(ITypeLib* library, const MemberCase& expected) {
  ComPtr<ITypeInfo> dispatchHalf;
  ASSERT_HRESULT_SUCCEEDED(library->GetTypeInfo(expected.typeIndex, &dispatchHalf));
  ComPtr<ITypeInfo> vtable = testsupport::VtableHalf(dispatchHalf.Get());
  ASSERT_TRUE(vtable);

  // The vtable half lists the interface's own methods in slot order.
  FUNCDESC* function = nullptr;
  // Function indexes start at the interface's own methods, so slot 9 is index 2.
  ASSERT_HRESULT_SUCCEEDED(vtable->GetFuncDesc(static_cast<UINT>(expected.slot - 7), &function));
  // oVft is a byte offset: slot 9 lies at 72 with 8-byte slots. The division turns it back into
  // the slot number, which keeps the table free of bitness.
  EXPECT_EQ(function->oVft / testsupport::kSlotSize, expected.slot);
  EXPECT_EQ(function->memid, expected.dispid);
  EXPECT_EQ(function->invkind, expected.kind);
  EXPECT_EQ(function->funckind, FUNC_PUREVIRTUAL);
  EXPECT_EQ(function->callconv, CC_STDCALL);
  // Every method returns HRESULT here, property gets included. Their value travels through the
  // [out, retval] parameter, which is why the table lists one for each get.
  EXPECT_EQ(testsupport::TypeName(vtable.Get(), function->elemdescFunc.tdesc), L"HRESULT");
  // Stops on a mismatch because the loop below indexes the descriptor's parameters by the expected
  // count.
  ASSERT_EQ(static_cast<size_t>(function->cParams), expected.params.size());
  for (size_t i = 0; i < expected.params.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "parameter " << i);
    const ELEMDESC& param = function->lprgelemdescParam[i];
    EXPECT_EQ(testsupport::TypeName(vtable.Get(), param.tdesc), expected.params[i].type);
    // Exact equality, so an extra optional or default-value flag is a failure too.
    EXPECT_EQ(param.paramdesc.wParamFlags, expected.params[i].flags);
  }
  // The parameters above are references into this descriptor, so it can go back only after the
  // loop.
  vtable->ReleaseFuncDesc(function);

  BstrHolder name, help;
  ASSERT_HRESULT_SUCCEEDED(
      vtable->GetDocumentation(expected.dispid, name.Out(), help.Out(), nullptr, nullptr));
  EXPECT_EQ(name.Text(), expected.name);
  EXPECT_EQ(help.Text(), expected.help);

  // Names are looked up by DISPID, which a "put" shares with its "get";
  // the value of a "put" has no name of its own.
  if (expected.kind != kPut) {
    // GetNames returns the member's name first and then the parameters in order. For
    // RegisterBroadcaster that makes four names: the method, widgetID, EventName and pBC.
    std::vector<std::wstring> expectedNames{expected.name};
    for (const ParamCase& param : expected.params) expectedNames.push_back(param.name);
    // Eight entries leave room beyond the longest row, which needs four. The strings belong to the
    // caller, so the loop below frees each one after copying it.
    BSTR names[8] = {};
    UINT count = 0;
    ASSERT_HRESULT_SUCCEEDED(vtable->GetNames(expected.dispid, names, 8, &count));
    std::vector<std::wstring> actualNames;
    for (UINT i = 0; i < count; ++i) {
      actualNames.emplace_back(names[i] ? names[i] : L"<null>");
      SysFreeString(names[i]);
    }
    EXPECT_EQ(actualNames, expectedNames);
  }

  // The dispatch half: the same DISPID and kind for late-bound callers,
  // and named arguments (the [in] ones) resolve to their positions.
  bool found = false;
  TYPEATTR* attributes = nullptr;
  ASSERT_HRESULT_SUCCEEDED(dispatchHalf->GetTypeAttr(&attributes));
  // Searches instead of computing an index, because no order is assumed for the dispatch half. The
  // kind has to match along with the DISPID, or the get of a property would pass for its put. The
  // attributes stay held until after the loop, whose bound reads cFuncs.
  for (UINT i = 0; i < attributes->cFuncs && !found; ++i) {
    FUNCDESC* candidate = nullptr;
    if (FAILED(dispatchHalf->GetFuncDesc(i, &candidate))) continue;
    found = candidate->memid == expected.dispid && candidate->invkind == expected.kind &&
            candidate->funckind == FUNC_DISPATCH;
    dispatchHalf->ReleaseFuncDesc(candidate);
  }
  dispatchHalf->ReleaseTypeAttr(attributes);
  EXPECT_TRUE(found) << "no dispatch member with this DISPID and kind";

  if (expected.kind != kPut) {
    // The retval parameter is left out since a late-bound caller cannot pass it by name. For
    // RegisterBroadcaster the lookup is the method name, widgetID and EventName.
    std::vector<std::wstring> lookup{expected.name};
    for (const ParamCase& param : expected.params)
      if (param.flags == kIn) lookup.push_back(param.name);
    std::vector<LPOLESTR> names;
    // GetIDsOfNames takes non-const pointers, so these point into the strings of lookup. That
    // vector must not change until the call is done.
    for (std::wstring& text : lookup) names.push_back(&text[0]);
    // The filler equals no expected value, as DISPIDs in the table are positive and positions
    // start at 0. An entry the call leaves unwritten therefore fails the comparison below.
    std::vector<MEMBERID> ids(names.size(), -7);
    ASSERT_HRESULT_SUCCEEDED(
        dispatchHalf->GetIDsOfNames(names.data(), static_cast<UINT>(names.size()), ids.data()));
    EXPECT_EQ(ids[0], expected.dispid);
    // A parameter's ID is its zero-based position, one less than its place in the lookup: widgetID
    // gives 0 and EventName gives 1. This holds because the [in] parameters come before the retval
    // one in every row.
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], static_cast<MEMBERID>(i - 1));
  }
}

// ---- The image: headers, exports, imports, resources ----

const BYTE* ImageBase() { return reinterpret_cast<const BYTE*>(testsupport::Module().Handle()); }

// A loaded module's handle is the address where its image is mapped, so offsets from the headers
// can be added to it directly. Returns null when either signature is wrong. The DOS signature is
// checked first because e_lfanew means nothing without it.
const IMAGE_NT_HEADERS* NtHeaders() {
  const BYTE* base = ImageBase();
  auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
  auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  return nt->Signature == IMAGE_NT_SIGNATURE ? nt : nullptr;
}

TEST(ModuleImage, IsADllOfTheProgramsBitness) {
  ASSERT_NE(ImageBase(), nullptr);
  const IMAGE_NT_HEADERS* nt = NtHeaders();
  ASSERT_NE(nt, nullptr);
  EXPECT_EQ(nt->FileHeader.Machine, testsupport::kImageMachine);
  EXPECT_EQ(nt->OptionalHeader.Magic, testsupport::kOptionalHeaderMagic);
  EXPECT_TRUE(nt->FileHeader.Characteristics & IMAGE_FILE_DLL);
}

// Walks the export directory by hand because GetProcAddress can confirm a known name but cannot
// show that there are no others.
TEST(ModuleImage, ExportsExactlyTheFourEntryPointsByNameAndOrdinal) {
  const IMAGE_NT_HEADERS* nt = NtHeaders();
  ASSERT_NE(nt, nullptr);
  const IMAGE_DATA_DIRECTORY& directory =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  ASSERT_NE(directory.VirtualAddress, 0u);
  const BYTE* base = ImageBase();
  auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + directory.VirtualAddress);
  EXPECT_EQ(exports->Base, 1u);
  ASSERT_EQ(exports->NumberOfFunctions, 4u);
  ASSERT_EQ(exports->NumberOfNames, 4u);

  // Three arrays work together: names[i] pairs with ordinals[i], and ordinals[i], not i, is the
  // index into functions. The public ordinal adds Base, so with Base 1 an entry of 2 is ordinal 3,
  // the place of DllRegisterServer.
  auto* functions = reinterpret_cast<const DWORD*>(base + exports->AddressOfFunctions);
  auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  auto* ordinals = reinterpret_cast<const WORD*>(base + exports->AddressOfNameOrdinals);
  std::vector<std::pair<std::string, DWORD>> actual;
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
    const std::string name = reinterpret_cast<const char*>(base + names[i]);
    const DWORD ordinal = exports->Base + ordinals[i];
    actual.emplace_back(name, ordinal);
    // A real function of this image, not a forwarder, reachable by name and ordinal.
    const DWORD rva = functions[ordinals[i]];
    // A forwarded export has an address inside the export directory, where it points to the text
    // "module.function" instead of code.
    EXPECT_FALSE(rva >= directory.VirtualAddress && rva < directory.VirtualAddress + directory.Size)
        << name;
    HMODULE module = testsupport::Module().Handle();
    EXPECT_EQ(reinterpret_cast<const void*>(GetProcAddress(module, name.c_str())),
              reinterpret_cast<const void*>(base + rva))
        << name;
    EXPECT_EQ(reinterpret_cast<const void*>(GetProcAddress(module, MAKEINTRESOURCEA(ordinal))),
              reinterpret_cast<const void*>(base + rva))
        << name;
  }
  // The name table is ordered by name, so sorting by ordinal keeps the comparison independent of
  // that order.
  std::sort(actual.begin(), actual.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  const std::vector<std::pair<std::string, DWORD>> expected = {{"DllCanUnloadNow", 1},
                                                               {"DllGetClassObject", 2},
                                                               {"DllRegisterServer", 3},
                                                               {"DllUnregisterServer", 4}};
  EXPECT_EQ(actual, expected);
}

// Every import must be in the allowed set, while only KERNEL32 and OLEAUT32 have to be present.
// Linking a compiler runtime DLL outside the set fails here, before it can become something
// clients must install.
TEST(ModuleImage, ImportsOnlySystemLibraries) {
  const IMAGE_NT_HEADERS* nt = NtHeaders();
  ASSERT_NE(nt, nullptr);
  const BYTE* base = ImageBase();
  const IMAGE_DATA_DIRECTORY& directory =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  ASSERT_NE(directory.VirtualAddress, 0u);
  const std::set<std::string> allowed = {"KERNEL32.DLL", "MSVCRT.DLL", "OLE32.DLL", "OLEAUT32.DLL",
                                         "ADVAPI32.DLL"};
  std::set<std::string> imported;
  // The descriptor array carries no count; an entry with a zero name ends it.
  for (auto* entry =
           reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
       entry->Name != 0; ++entry) {
    std::string name = reinterpret_cast<const char*>(base + entry->Name);
    // Import names keep whatever case the linker wrote, so they are folded to match the set. The
    // unsigned char parameter matters because toupper is undefined for negative values.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    EXPECT_TRUE(allowed.count(name)) << "imports " << name;
    imported.insert(name);
  }
  EXPECT_TRUE(imported.count("KERNEL32.DLL"));
  EXPECT_TRUE(imported.count("OLEAUT32.DLL"));
  // No runtime libraries loaded behind the loader's back either.
  const IMAGE_DATA_DIRECTORY& delayed =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT];
  EXPECT_EQ(delayed.VirtualAddress, 0u);
}

// Returns the raw bytes of a resource, zeros included, as a string of the resource's size. A
// missing or empty resource gives an empty string, which callers treat as a failure. The type may
// be a name or an integer made with MAKEINTRESOURCEW. Nothing is freed, since resource memory
// belongs to the loaded module.
std::string ResourceText(const wchar_t* type, UINT id) {
  HMODULE module = testsupport::Module().Handle();
  HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(id), type);
  if (!resource) return {};
  HGLOBAL loaded = LoadResource(module, resource);
  const DWORD size = SizeofResource(module, resource);
  if (!loaded || size == 0) return {};
  return std::string(static_cast<const char*>(LockResource(loaded)), size);
}

TEST(ModuleImage, CarriesTypeLibraryAndRegistryScripts) {
  const std::pair<const wchar_t*, UINT> resources[] = {
      {L"TYPELIB", 1}, {L"REGISTRY", 102}, {L"REGISTRY", 104}, {L"REGISTRY", 106}};
  for (const auto& [type, id] : resources) {
    SCOPED_TRACE(testing::Message() << Narrow(type) << " " << id);
    EXPECT_FALSE(ResourceText(type, id).empty());
  }
  // widl's format, the one LoadTypeLib reads from a resource.
  EXPECT_EQ(ResourceText(L"TYPELIB", 1).substr(0, 4), "MSFT");
}

TEST(ModuleImage, StringTable) {
  const std::pair<UINT, std::wstring> strings[] = {{100, L"CtrEvtBrdcstr"},
                                                   {101, L"EventBroadcaster Class"},
                                                   {103, L"Broadcaster Class"},
                                                   {105, L"Listener Class"}};
  for (const auto& [id, text] : strings) {
    SCOPED_TRACE(testing::Message() << "string " << id);
    wchar_t buffer[128] = {};
    // Returns 0 for a missing string, which then compares as empty and fails against the expected
    // text.
    const int length = LoadStringW(testsupport::Module().Handle(), id, buffer, 128);
    EXPECT_EQ(std::wstring(buffer, length > 0 ? length : 0), text);
  }
}

TEST(ModuleImage, ManifestAsksForTheInvokersLevel) {
  const std::string manifest = ResourceText(MAKEINTRESOURCEW(24) /* RT_MANIFEST */,
                                            2 /* ISOLATIONAWARE_MANIFEST_RESOURCE_ID */);
  ASSERT_FALSE(manifest.empty());
  // A plain text search, not an XML parse, so the quoting and spacing of the attribute in the
  // manifest matter.
  EXPECT_NE(manifest.find("requestedExecutionLevel"), std::string::npos);
  EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
}

// Reads the version resource through the module's path, not its handle. Each VerQueryValueW result
// points into block, which must stay alive and unchanged until the last check.
TEST(ModuleImage, VersionBlock) {
  const std::wstring path = testsupport::ModulePath();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<BYTE> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixedSize = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedSize));
  ASSERT_GE(fixedSize, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));

  // The block lists language and code page pairs, and the first one selects the string table to
  // read.
  struct Translation {
    WORD language;
    WORD codePage;
  }* translations = nullptr;
  UINT translationSize = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                             reinterpret_cast<void**>(&translations), &translationSize));
  ASSERT_GE(translationSize, sizeof(Translation));
  wchar_t query[64];
  // The table's key is both numbers as four hex digits each: language 0x0409 with code page 0x04B0
  // gives \StringFileInfo\040904b0\InternalName.
  swprintf(query, 64, L"\\StringFileInfo\\%04x%04x\\InternalName", translations->language,
           translations->codePage);
  wchar_t* internalName = nullptr;
  UINT nameLength = 0;
  ASSERT_TRUE(
      VerQueryValueW(block.data(), query, reinterpret_cast<void**>(&internalName), &nameLength));
  EXPECT_STREQ(internalName, L"CtrEvtBrdcstr");
}

}  // namespace

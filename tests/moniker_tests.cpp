// The page moniker: display names, parsing, comparison, binding through the
// running object table, and the operations it does not offer.
#include <windows.h>
#include <objbase.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wrl/client.h>

#include "CtrEvtBrdcstr.h"
#include "events/EBMoniker.h"
#include "events/EventBroadcaster.h"
#include "framework/Bstr.h"
#include "framework/ComPtr.h"
#include "framework/Module.h"
#include "framework/Objects.h"
#include "support/DebugOutput.h"
#include "support/ModuleRegistration.h"
#include "support/RecordingListener.h"
#include "support/TestModule.h"

using ctrevt::CEBMoniker;
using ctrevt::CEventBroadcaster;
using ctrevt::CreateEBMoniker;
using Microsoft::WRL::ComPtr;
using testsupport::kHubProgId;

#ifndef DBG_PRINTEXCEPTION_C
#define DBG_PRINTEXCEPTION_C 0x40010006L
#endif

namespace {

// The part of a display name before the page: an at sign, the hub's ProgID and a backslash. It is
// 38 characters long, which is why the whole name for page P1 comes to 40 in the checks below.
const std::wstring kPrefix = std::wstring(L"@") + kHubProgId + L"\\";

// Builds a page moniker directly from this program's copy of the code, not through the DLL. The
// page string is a local that ends with this function, so the returned moniker cannot depend on
// it. A null name is allowed and stands for an empty page.
ComPtr<IMoniker> MakeMoniker(const wchar_t* name) {
  com::Bstr page = com::Bstr::CopyOf(name);
  ComPtr<IMoniker> moniker;
  EXPECT_EQ(S_OK, CreateEBMoniker(page.Get(), &moniker));
  return moniker;
}

// An unchecked downcast, valid only for monikers made by CreateEBMoniker in this program. The
// comparison data tests need it because the moniker refuses a query for IROTData.
CEBMoniker* AsOwn(IMoniker* moniker) { return static_cast<CEBMoniker*>(moniker); }

// The page name a moniker carries, as its display name shows it after the
// prefix (code unit for code unit).
std::wstring PageName(IMoniker* moniker) {
  // Failures come back as marker texts and not as an assertion, so a comparison in the caller
  // prints what went wrong. The name is copied into a string before the task memory is freed, and
  // the prefix is cut off by its length.
  LPOLESTR text = nullptr;
  if (FAILED(moniker->GetDisplayName(nullptr, nullptr, &text)) || !text)
    return L"<no display name>";
  const std::wstring name(text);
  CoTaskMemFree(text);
  if (name.compare(0, kPrefix.size(), kPrefix) != 0) return L"<not a page's display name>";
  return name.substr(kPrefix.size());
}

ComPtr<IParseDisplayName> MakeParser() {
  ComPtr<IParseDisplayName> parser;
  // Creates a new hub in this program and keeps just its parsing interface. The hub is not
  // initialized, which parsing does not require.
  EXPECT_EQ(S_OK, com::CreateStandalone<CEventBroadcaster>(
                      IID_IParseDisplayName, reinterpret_cast<void**>(parser.GetAddressOf())));
  return parser;
}

ComPtr<IBindCtx> MakeBindCtx() {
  ComPtr<IBindCtx> bc;
  EXPECT_EQ(S_OK, CreateBindCtx(0, &bc));
  return bc;
}

// The outcome of one GetDisplayName call, with the size of the returned allocation kept beside the
// text. An empty text with zero bytes means that the call set no pointer.
struct DisplayName {
  HRESULT hr = E_UNEXPECTED;
  std::wstring text;
  SIZE_T bytes = 0;
};

DisplayName GetDisplayName(IMoniker* moniker) {
  DisplayName result;
  LPOLESTR text = nullptr;
  result.hr = moniker->GetDisplayName(nullptr, nullptr, &text);
  if (text) {
    result.text = text;
    ComPtr<IMalloc> allocator;
    // The allocator can report a block's size only while the block exists, so this is asked before
    // CoTaskMemFree. The result is in bytes and includes the terminator.
    if (SUCCEEDED(CoGetMalloc(1, &allocator))) result.bytes = allocator->GetSize(text);
    CoTaskMemFree(text);
  }
  return result;
}

// Display names need the hub's ProgID from the registry, so the registration member is constructed
// before SetUp and destroyed after TearDown. Tests that need the module unregistered, or that
// register it themselves, use plain TEST.
class MonikerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_registration.Registered()); }
  // This counts objects of the code linked into this program; the built DLL keeps its own count,
  // which is asked through CanUnloadNow. The locals of the test body are gone by now, so a value
  // above 0 is a leak.
  void TearDown() override { EXPECT_EQ(0, com::Module::LockCount()); }

  testsupport::ModuleRegistration m_registration;
};

TEST_F(MonikerTest, DisplayNameIsAtProgIdBackslashPageInExactTaskMemory) {
  struct Case {
    const wchar_t* page;
    std::wstring expected;
  } cases[] = {
      {L"P1", kPrefix + L"P1"},
      {nullptr, kPrefix},
      {L"", kPrefix},
      {L"a\\b@c", kPrefix + L"a\\b@c"},  // copied unescaped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testsupport::Narrow(c.page));
    ComPtr<IMoniker> moniker = MakeMoniker(c.page);
    DisplayName name = GetDisplayName(moniker.Get());
    EXPECT_EQ(S_OK, name.hr);
    EXPECT_EQ(c.expected, name.text);
    // UTF-16 takes two bytes per code unit and the terminator adds one unit. For P1 that is (40 +
    // 1) * 2 = 82 bytes, and a larger block would fail the comparison too.
    EXPECT_EQ((c.expected.size() + 1) * 2, name.bytes);
  }
  DisplayName p1 = GetDisplayName(MakeMoniker(L"P1").Get());
  EXPECT_EQ(40u, p1.text.size());
  EXPECT_EQ(82u, p1.bytes);
  EXPECT_EQ(E_POINTER, MakeMoniker(L"P1")->GetDisplayName(nullptr, nullptr, nullptr));
}

TEST(MonikerUnregistered, DisplayNameFailsAsProgIdLookupDoes) {
  // Done first, so that a registration left in place earlier cannot make the lookup succeed.
  testsupport::Module().UnregisterServer();
  LPOLESTR progId = nullptr;
  // The expected error is taken from the system call itself, so the test asks that the moniker
  // pass the lookup's failure on unchanged, whatever its code is.
  const HRESULT expected = ProgIDFromCLSID(CLSID_EventBroadcaster, &progId);
  CoTaskMemFree(progId);
  ASSERT_TRUE(FAILED(expected));
  {
    ComPtr<IMoniker> moniker = MakeMoniker(L"P1");
    // An arbitrary non-null marker that is compared and never dereferenced. On this failure the
    // pointer is left alone, unlike in ParseDisplayName, which clears its result.
    LPOLESTR text = reinterpret_cast<LPOLESTR>(0x1234);
    EXPECT_EQ(expected, moniker->GetDisplayName(nullptr, nullptr, &text));
    EXPECT_EQ(reinterpret_cast<LPOLESTR>(0x1234), text);  // not written

    // Without a display name the hub cannot enter the running object table.
    ComPtr<IEventBroadcaster> hub;
    ASSERT_EQ(S_OK, com::CreateStandalone<CEventBroadcaster>(
                        IID_IEventBroadcaster, reinterpret_cast<void**>(hub.GetAddressOf())));
    com::Bstr page = com::Bstr::CopyOf(L"P1");
    // Initialize has to return the lookup's own error, so a caller can tell a missing registration
    // from other failures.
    EXPECT_EQ(expected, hub->Initialize(page.Get()));
  }
  // The inner block has ended, so the moniker and the hub are already released when the count is
  // read.
  EXPECT_EQ(0, com::Module::LockCount());
}

TEST_F(MonikerTest, HubParserTakesWhateverFollowsTheFirstBackslash) {
  struct Case {
    std::wstring text;
    HRESULT hr;
    const wchar_t* page;  // null: no moniker
  } cases[] = {
      {kPrefix + L"P1", S_OK, L"P1"},
      {L"\\P1", S_OK, L"P1"},
      {L"anything\\P1", S_OK, L"P1"},
      {kPrefix + L"a\\b", S_OK, L"a\\b"},
      {kPrefix, S_OK, L""},
      {L"@" + std::wstring(kHubProgId), E_FAIL, nullptr},
      {L"", E_FAIL, nullptr},
      // Code page 1252 has no U+4E2D: it comes back as the default character.
      {kPrefix + L"x\u4E2Dy", S_OK, L"x?y"},
  };
  ComPtr<IParseDisplayName> parser = MakeParser();
  // Not const, because ParseDisplayName takes a writable string. For the empty text, the address
  // of element 0 is that of the terminator, so the parser gets an empty string and not a null
  // pointer.
  for (Case& c : cases) {
    SCOPED_TRACE(testsupport::Narrow(c.text.c_str()));
    ULONG eaten = 99;
    IMoniker* raw = reinterpret_cast<IMoniker*>(0x1234);
    EXPECT_EQ(c.hr, parser->ParseDisplayName(nullptr, &c.text[0], &eaten, &raw));
    // Takes over the reference that the call returned, so it is released at the end of each round.
    // A failed parse sets the pointer to null, and then there is nothing to release.
    ComPtr<IMoniker> moniker = com::Adopt(raw);
    if (!c.page) {
      EXPECT_EQ(nullptr, raw);
      EXPECT_EQ(0u, eaten);
      continue;
    }
    ASSERT_NE(nullptr, raw);
    // The count covers the whole text and not just the page: a backslash followed by P1 gives the
    // page P1 with 3 characters eaten. A failed parse reports 0, which is why the variable starts
    // at 99.
    EXPECT_EQ(c.text.size(), eaten);
    EXPECT_EQ(c.page, PageName(raw));
  }
}

TEST_F(MonikerTest, HubParserRefusesNullArguments) {
  ComPtr<IParseDisplayName> parser = MakeParser();
  std::wstring text = kPrefix + L"P1";
  // Starts at 5 so that the 0 checked later proves a write: the count is cleared even when the
  // call fails because the result pointer is null.
  ULONG eaten = 5;
  ComPtr<IMoniker> moniker;
  EXPECT_EQ(E_POINTER, parser->ParseDisplayName(nullptr, &text[0], nullptr, &moniker));
  EXPECT_EQ(nullptr, moniker.Get());
  EXPECT_EQ(E_POINTER, parser->ParseDisplayName(nullptr, &text[0], &eaten, nullptr));
  EXPECT_EQ(0u, eaten);
  // A missing input text is reported as E_INVALIDARG, while a missing output pointer gives
  // E_POINTER.
  EXPECT_EQ(E_INVALIDARG, parser->ParseDisplayName(nullptr, nullptr, &eaten, &moniker));
  EXPECT_EQ(nullptr, moniker.Get());
}

TEST_F(MonikerTest, ParsedDisplayNameIsEqualAndHashesAlike) {
  ComPtr<IMoniker> original = MakeMoniker(L"P1");
  DisplayName name = GetDisplayName(original.Get());
  ULONG eaten = 0;
  ComPtr<IMoniker> parsed;
  // The parser is a temporary that is released at the end of this statement, so the parsed moniker
  // has to work without the hub that made it.
  ASSERT_EQ(S_OK, MakeParser()->ParseDisplayName(nullptr, &name.text[0], &eaten, &parsed));
  EXPECT_EQ(40u, eaten);
  EXPECT_EQ(S_OK, original->IsEqual(parsed.Get()));
  EXPECT_EQ(S_OK, parsed->IsEqual(original.Get()));
  // The two start with different values, so they can be equal afterwards only if the Hash calls
  // wrote them.
  DWORD a = 0, b = 1;
  EXPECT_EQ(S_OK, original->Hash(&a));
  EXPECT_EQ(S_OK, parsed->Hash(&b));
  EXPECT_EQ(a, b);
  // A double backslash survives the round trip.
  ComPtr<IMoniker> twice = MakeMoniker(L"a\\b");
  // This name contains two backslashes, one that ends the prefix and one inside the page. Parsing
  // splits at the first, so the second stays part of the page and the two names agree.
  DisplayName twiceName = GetDisplayName(twice.Get());
  ComPtr<IMoniker> twiceParsed;
  ASSERT_EQ(S_OK,
            MakeParser()->ParseDisplayName(nullptr, &twiceName.text[0], &eaten, &twiceParsed));
  EXPECT_EQ(S_OK, twice->IsEqual(twiceParsed.Get()));
  EXPECT_EQ(twiceName.text, GetDisplayName(twiceParsed.Get()).text);
}

TEST_F(MonikerTest, IsEqualAndHashByPageName) {
  struct Case {
    const wchar_t* a;
    const wchar_t* b;
    HRESULT equal;
  } cases[] = {
      {L"P1", L"P1", S_OK}, {L"P1", L"p1", S_FALSE}, {L"P1", L"P2", S_FALSE},
      {nullptr, L"", S_OK}, {L"", nullptr, S_OK},    {L"P1", nullptr, S_FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testsupport::Narrow(c.a) + " vs " + testsupport::Narrow(c.b));
    // Page names are compared with regard to case, so P1 and p1 are different pages. A null page
    // equals an empty one, whichever side it is on.
    EXPECT_EQ(c.equal, MakeMoniker(c.a)->IsEqual(MakeMoniker(c.b).Get()));
  }
  struct HashCase {
    const wchar_t* name;
    // The values are sums of the UTF-16 code units: 65 + 66 = 131 for AB, and 0xFFFF + 0xFFFF =
    // 0x1FFFE for the last case. That case would come out differently if the units were added as
    // signed values or the sum were cut to 16 bits.
    DWORD hash;
  } hashes[] = {{L"AB", 131}, {nullptr, 0}, {L"", 0}, {L"\xFFFF\xFFFF", 0x1FFFE}};
  for (const HashCase& c : hashes) {
    // A non-zero start value, so that the hash of 0 for an empty or null page has to be written by
    // the call.
    DWORD hash = 12345;
    EXPECT_EQ(S_OK, MakeMoniker(c.name)->Hash(&hash));
    EXPECT_EQ(c.hash, hash) << testsupport::Narrow(c.name);
  }
  ComPtr<IMoniker> item;
  ASSERT_EQ(S_OK, CreateItemMoniker(L"!", L"P1", &item));
  // A system item moniker with the same text is a different kind of moniker and therefore unequal.
  // That is an ordinary answer of S_FALSE and not an error.
  EXPECT_EQ(S_FALSE, MakeMoniker(L"P1")->IsEqual(item.Get()));
  EXPECT_EQ(E_INVALIDARG, MakeMoniker(L"P1")->IsEqual(nullptr));
}

// A moniker of someone else's that reports the hub's class. Every word after
// its vtable pointer holds a BSTR of the page name, so an IsEqual that took it
// for one of ours and read its name would find the page equal.
class ImpostorMoniker : public IMoniker {
 public:
  // The argument is what GetClassID will return. The loop copies one pointer into 32 slots; m_name
  // stays the single owner of the string and frees it once, so the slots must not be freed.
  explicit ImpostorMoniker(HRESULT classResult) : m_classResult(classResult) {
    for (BSTR& slot : m_spray) slot = m_name.Get();
  }
  int classIdCalls = 0;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMoniker)) {
      *ppv = static_cast<IMoniker*>(this);
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  // The object lives on the stack of a test, so reference counting is a formality. The fixed
  // answers never reach zero, and QueryInterface can hand the object out without counting.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  // The class identifier is written even when the chosen result is a failure, so a caller that
  // ignored the result would still see the hub's class.
  STDMETHODIMP GetClassID(CLSID* clsid) override {
    ++classIdCalls;
    *clsid = CLSID_EventBroadcaster;
    return m_classResult;
  }
  STDMETHODIMP IsDirty() override { return S_FALSE; }
  STDMETHODIMP Load(IStream*) override { return E_NOTIMPL; }
  STDMETHODIMP Save(IStream*, BOOL) override { return E_NOTIMPL; }
  STDMETHODIMP GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }
  STDMETHODIMP BindToObject(IBindCtx*, IMoniker*, REFIID, void**) override { return E_NOTIMPL; }
  STDMETHODIMP BindToStorage(IBindCtx*, IMoniker*, REFIID, void**) override { return E_NOTIMPL; }
  STDMETHODIMP Reduce(IBindCtx*, DWORD, IMoniker**, IMoniker**) override { return E_NOTIMPL; }
  STDMETHODIMP ComposeWith(IMoniker*, BOOL, IMoniker**) override { return E_NOTIMPL; }
  STDMETHODIMP Enum(BOOL, IEnumMoniker**) override { return E_NOTIMPL; }
  STDMETHODIMP IsEqual(IMoniker*) override { return E_NOTIMPL; }
  STDMETHODIMP Hash(DWORD*) override { return E_NOTIMPL; }
  STDMETHODIMP IsRunning(IBindCtx*, IMoniker*, IMoniker*) override { return E_NOTIMPL; }
  STDMETHODIMP GetTimeOfLastChange(IBindCtx*, IMoniker*, FILETIME*) override { return E_NOTIMPL; }
  STDMETHODIMP Inverse(IMoniker**) override { return E_NOTIMPL; }
  STDMETHODIMP CommonPrefixWith(IMoniker*, IMoniker**) override { return E_NOTIMPL; }
  STDMETHODIMP RelativePathTo(IMoniker*, IMoniker**) override { return E_NOTIMPL; }
  STDMETHODIMP GetDisplayName(IBindCtx*, IMoniker*, LPOLESTR*) override { return E_NOTIMPL; }
  STDMETHODIMP ParseDisplayName(IBindCtx*, IMoniker*, LPOLESTR, ULONG*, IMoniker**) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP IsSystemMoniker(DWORD*) override { return E_NOTIMPL; }

 private:
  HRESULT m_classResult;
  com::Bstr m_name{SysAllocString(L"P1")};
  BSTR m_spray[32];
};

TEST_F(MonikerTest, IsEqualNeverReadsAForeignObjectAsItsOwn) {
  ComPtr<IMoniker> p1 = MakeMoniker(L"P1");
  ImpostorMoniker impostor(S_OK);
  // A matching class identifier is not enough to be equal: the comparison must also find out that
  // the object is not one of its own before it reads a name from it.
  EXPECT_EQ(S_FALSE, p1->IsEqual(&impostor));
  EXPECT_EQ(1, impostor.classIdCalls);
  ImpostorMoniker failing(E_FAIL);
  EXPECT_EQ(S_FALSE, p1->IsEqual(&failing));
  // The second impostor fails GetClassID. The answer is again S_FALSE, so that error does not come
  // out of IsEqual, and the method is asked once and not retried.
  EXPECT_EQ(1, failing.classIdCalls);
}

TEST_F(MonikerTest, QueryInterfaceAnswersIMonikerAlone) {
  ComPtr<IMoniker> moniker = MakeMoniker(L"P1");
  ComPtr<IUnknown> identity;
  ASSERT_EQ(S_OK, moniker.As(&identity));
  EXPECT_EQ(static_cast<IUnknown*>(moniker.Get()), identity.Get());
  // IPersist and IPersistStream are bases of IMoniker, so the object has their methods, yet it
  // refuses them by query. IROTData is refused as well, although the class has a GetComparisonData
  // method.
  for (const IID* iid : {&IID_IPersistStream, &IID_IPersist, &IID_IROTData, &IID_IDispatch}) {
    void* out = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(E_NOINTERFACE, moniker->QueryInterface(*iid, &out));
    EXPECT_EQ(nullptr, out);
  }
}

TEST_F(MonikerTest, OtherOperations) {
  ComPtr<IMoniker> moniker = MakeMoniker(L"P1");
  CLSID clsid = GUID_NULL;
  EXPECT_EQ(S_OK, moniker->GetClassID(&clsid));
  EXPECT_TRUE(IsEqualCLSID(CLSID_EventBroadcaster, clsid));

  IMoniker* left = reinterpret_cast<IMoniker*>(0x1234);
  IMoniker* reduced = nullptr;
  // A page moniker is already in its simplest form, so Reduce returns the moniker itself with a
  // new reference and clears the part to the left. A later call shows that the left pointer may be
  // null.
  EXPECT_EQ(MK_S_REDUCED_TO_SELF, moniker->Reduce(nullptr, MKRREDUCE_ALL, &left, &reduced));
  EXPECT_EQ(nullptr, left);
  EXPECT_EQ(moniker.Get(), reduced);
  // AddRef returns 3 here: one reference in the ComPtr, one from Reduce and the one just added.
  // Subtracting the last leaves the 2 that existed before, and the Release on the next line takes
  // it back.
  EXPECT_EQ(2u, moniker->AddRef() - 1);  // the reduced reference is one more
  moniker->Release();
  reduced->Release();
  EXPECT_EQ(MK_S_REDUCED_TO_SELF, moniker->Reduce(nullptr, MKRREDUCE_ALL, nullptr, &reduced));
  reduced->Release();

  IEnumMoniker* enumerator = reinterpret_cast<IEnumMoniker*>(0x1234);
  // Success with a null enumerator is how a moniker says that it has no components to list.
  // Callers have to test the pointer as well as the result.
  EXPECT_EQ(S_OK, moniker->Enum(TRUE, &enumerator));
  EXPECT_EQ(nullptr, enumerator);

  DWORD mksys = 99;
  EXPECT_EQ(S_FALSE, moniker->IsSystemMoniker(&mksys));
  EXPECT_EQ(static_cast<DWORD>(MKSYS_NONE), mksys);

  ComPtr<IMoniker> inverse;
  EXPECT_EQ(S_OK, moniker->Inverse(&inverse));
  ASSERT_NE(nullptr, inverse.Get());
  // The inverse is the system's anti-moniker, recognized by the S_OK and the MKSYS value it
  // reports, whereas the page moniker itself answers S_FALSE and MKSYS_NONE.
  EXPECT_EQ(S_OK, inverse->IsSystemMoniker(&mksys));
  EXPECT_EQ(static_cast<DWORD>(MKSYS_ANTIMONIKER), mksys);
}

TEST_F(MonikerTest, NullPointersAreRefused) {
  ComPtr<IMoniker> moniker = MakeMoniker(L"P1");
  // Shared by several of the failing calls below. It starts as null and is checked at the end, so
  // none of them may leave a pointer in it.
  void* out = nullptr;
  ULONG eaten = 0;
  FILETIME time{};
  std::wstring text = kPrefix + L"P1";
  struct Case {
    const char* what;
    // The results are filled in while the table is being initialized, so the calls have all been
    // made before the first one is checked, and the loop merely compares.
    HRESULT hr;
  } cases[] = {
      {"CreateEBMoniker", CreateEBMoniker(nullptr, nullptr)},
      {"GetClassID", moniker->GetClassID(nullptr)},
      {"Reduce", moniker->Reduce(nullptr, 0, nullptr, nullptr)},
      {"Enum", moniker->Enum(TRUE, nullptr)},
      {"Hash", moniker->Hash(nullptr)},
      {"Inverse", moniker->Inverse(nullptr)},
      {"IsSystemMoniker", moniker->IsSystemMoniker(nullptr)},
      {"GetDisplayName", moniker->GetDisplayName(nullptr, nullptr, nullptr)},
      {"BindToObject ppv",
       moniker->BindToObject(MakeBindCtx().Get(), nullptr, IID_IUnknown, nullptr)},
      {"ParseDisplayName eaten", moniker->ParseDisplayName(nullptr, nullptr, &text[0], nullptr,
                                                           reinterpret_cast<IMoniker**>(&out))},
      {"ParseDisplayName out",
       moniker->ParseDisplayName(nullptr, nullptr, &text[0], &eaten, nullptr)},
      {"GetTimeOfLastChange time",
       moniker->GetTimeOfLastChange(MakeBindCtx().Get(), nullptr, nullptr)},
  };
  for (const Case& c : cases) EXPECT_EQ(E_POINTER, c.hr) << c.what;
  // The second table covers missing inputs: a bind context, the other moniker or the text. These
  // give E_INVALIDARG, where the missing outputs above give E_POINTER.
  struct ArgCase {
    const char* what;
    HRESULT hr;
  } args[] = {
      {"BindToObject pbc", moniker->BindToObject(nullptr, nullptr, IID_IUnknown, &out)},
      {"IsRunning pbc", moniker->IsRunning(nullptr, nullptr, nullptr)},
      {"GetTimeOfLastChange pbc", moniker->GetTimeOfLastChange(nullptr, nullptr, &time)},
      {"IsEqual", moniker->IsEqual(nullptr)},
      {"ParseDisplayName text", moniker->ParseDisplayName(nullptr, nullptr, nullptr, &eaten,
                                                          reinterpret_cast<IMoniker**>(&out))},
  };
  for (const ArgCase& c : args) EXPECT_EQ(E_INVALIDARG, c.hr) << c.what;
  EXPECT_EQ(nullptr, out);
}

TEST_F(MonikerTest, EightOperationsWriteTheirLineOnEveryCall) {
  ComPtr<IMoniker> moniker = MakeMoniker(L"P1");
  testsupport::DebugOutput debug;
  // Without this stop, a failure to catch debug output would look like eight operations that wrote
  // nothing.
  ASSERT_TRUE(debug.Catching());
  IMoniker* out = reinterpret_cast<IMoniker*>(0x1234);
  void* object = reinterpret_cast<void*>(0x1234);
  ULARGE_INTEGER size{};
  size.QuadPart = 77;
  struct Case {
    const char* line;
    HRESULT expected;
    // The calls are wrapped so that they run inside the loop and not while the table is built.
    // That lets each be made twice and keeps the lines in a known order.
    std::function<HRESULT()> call;
  } cases[] = {
      {"CEBMoniker::IsDirty\n", S_FALSE, [&] { return moniker->IsDirty(); }},
      {"CEBMoniker::Load\n", E_NOTIMPL, [&] { return moniker->Load(nullptr); }},
      {"CEBMoniker::Save\n", E_NOTIMPL, [&] { return moniker->Save(nullptr, TRUE); }},
      {"CEBMoniker::GetSizeMax\n", E_NOTIMPL, [&] { return moniker->GetSizeMax(&size); }},
      {"CEBMoniker::BindToStorage\n", E_NOTIMPL,
       [&] { return moniker->BindToStorage(nullptr, nullptr, IID_IStorage, &object); }},
      {"CEBMoniker::ComposeWith\n", E_NOTIMPL,
       [&] { return moniker->ComposeWith(moniker.Get(), FALSE, &out); }},
      {"CEBMoniker::CommonPrefixWith\n", E_NOTIMPL,
       [&] { return moniker->CommonPrefixWith(moniker.Get(), &out); }},
      {"CEBMoniker::RelativePathTo\n", E_NOTIMPL,
       [&] { return moniker->RelativePathTo(moniker.Get(), &out); }},
  };
  std::vector<std::string> expected;
  // A second round shows that the line is written each time and not just on first use. The 8
  // operations give 16 lines, compared as one sequence, so an extra or swapped line fails as well.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      EXPECT_EQ(c.expected, c.call()) << c.line;
      expected.push_back(c.line);
    }
  }
  EXPECT_EQ(expected, debug.lines);
  // None of them touches its out-pointers.
  EXPECT_EQ(reinterpret_cast<IMoniker*>(0x1234), out);
  EXPECT_EQ(reinterpret_cast<void*>(0x1234), object);
  EXPECT_EQ(77u, size.QuadPart);
}

TEST_F(MonikerTest, ComparisonDataNeverWritesPastTheBuffer) {
  struct Case {
    const wchar_t* name;
    ULONG cbMax;
    HRESULT hr;
    // The data is a 16-byte class identifier, the page as single bytes and a terminator: 16 + 2 +
    // 1 = 19 for P1, and 32 for 15 characters. The first row is refused with 31 bytes although 19
    // would fit, so a buffer of at least 32 is required whatever the name.
    ULONG size;  // on success
  } cases[] = {
      {L"P1", 31, E_FAIL, 0},
      {L"P1", 32, S_OK, 19},
      {nullptr, 32, S_OK, 17},
      {L"", 32, S_OK, 17},
      {L"123456789012345", 32, S_OK, 32},    // exactly fits
      {L"1234567890123456", 32, E_FAIL, 0},  // one byte too long
      {L"1234567890123456", 33, S_OK, 33},
      {L"a much longer page name than any buffer here", 40, E_FAIL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testsupport::Narrow(c.name) + " in " + std::to_string(c.cbMax));
    ComPtr<IMoniker> moniker = MakeMoniker(c.name);
    // The 64 bytes after the stated size are guard space filled with 0xCD, so a write past cbMax
    // shows as a changed byte there instead of damaging other memory.
    std::vector<byte> buffer(c.cbMax + 64, 0xCD);
    ULONG written = 0xABCD;
    EXPECT_EQ(c.hr, AsOwn(moniker.Get())->GetComparisonData(buffer.data(), c.cbMax, &written));
    for (size_t i = c.cbMax; i < buffer.size(); ++i) ASSERT_EQ(0xCD, buffer[i]) << "byte " << i;
    if (c.hr != S_OK) {
      // On failure the size variable keeps its old value, so callers must look at the result
      // before they use it.
      EXPECT_EQ(0xABCDu, written);
      continue;
    }
    EXPECT_EQ(c.size, written);
    EXPECT_EQ(0, std::memcmp(buffer.data(), &CLSID_EventBroadcaster, sizeof(CLSID)));
    std::string name = testsupport::Narrow(c.name ? c.name : L"");
    // Compares one byte more than the name has, so the terminator is checked as well. The name
    // starts at offset 16, directly after the class identifier.
    EXPECT_EQ(0, std::memcmp(buffer.data() + 16, name.c_str(), name.size() + 1));
  }
  ComPtr<IMoniker> moniker = MakeMoniker(L"P1");
  byte data[64];
  ULONG written = 0;
  EXPECT_EQ(E_POINTER, AsOwn(moniker.Get())->GetComparisonData(nullptr, 64, &written));
  EXPECT_EQ(E_POINTER, AsOwn(moniker.Get())->GetComparisonData(data, 64, nullptr));
}

TEST_F(MonikerTest, OwnParseDisplayNameUsesAFreshHubAndLeavesNothing) {
  ComPtr<IMoniker> unrelated = MakeMoniker(L"Other");
  // Taken while the unrelated moniker is alive, so its own lock is part of the baseline and the
  // later checks measure what parsing adds.
  const LONG before = com::Module::LockCount();
  std::wstring text = kPrefix + L"P1";
  ULONG eaten = 0;
  ComPtr<IMoniker> parsed;
  EXPECT_EQ(S_OK, unrelated->ParseDisplayName(MakeBindCtx().Get(), unrelated.Get(), &text[0],
                                              &eaten, &parsed));
  EXPECT_EQ(40u, eaten);
  ASSERT_NE(nullptr, parsed.Get());
  // The page comes from the text and not from the moniker that was asked to parse, whose own page
  // is Other.
  EXPECT_EQ(L"P1", PageName(parsed.Get()));
  EXPECT_EQ(before + 1, com::Module::LockCount());  // the parsed moniker alone

  std::wstring bad = L"no separator";
  eaten = 7;
  IMoniker* none = reinterpret_cast<IMoniker*>(0x1234);
  EXPECT_EQ(E_FAIL, unrelated->ParseDisplayName(nullptr, nullptr, &bad[0], &eaten, &none));
  EXPECT_EQ(0u, eaten);
  EXPECT_EQ(nullptr, none);
  // The failed parse must not leave its temporary hub behind: the count still shows the baseline
  // plus the moniker parsed earlier.
  EXPECT_EQ(before + 1, com::Module::LockCount());
}

// A hub for tests that bind.
ComPtr<IEventBroadcaster> MakeHub() {
  ComPtr<IEventBroadcaster> hub;
  EXPECT_EQ(S_OK, com::CreateStandalone<CEventBroadcaster>(
                      IID_IEventBroadcaster, reinterpret_cast<void**>(hub.GetAddressOf())));
  return hub;
}

// Two interface pointers of one object may differ, so both are first turned into their IUnknown.
// If a query fails its pointer stays null; two failed queries do not count as the same object,
// because the first pointer is tested.
bool SameObject(IUnknown* a, IUnknown* b) {
  ComPtr<IUnknown> ia, ib;
  a->QueryInterface(IID_PPV_ARGS(&ia));
  b->QueryInterface(IID_PPV_ARGS(&ib));
  return ia && ia.Get() == ib.Get();  // this toolchain's ComPtr has no operator==
}

TEST_F(MonikerTest, BindsToTheInitializedHubUntilItTerminates) {
  ComPtr<IEventBroadcaster> hub = MakeHub();
  com::Bstr page = com::Bstr::CopyOf(L"P1");
  // Enters the hub in the running object table under its page name, which is how the separately
  // parsed moniker finds it below.
  ASSERT_EQ(S_OK, hub->Initialize(page.Get()));

  ComPtr<IBindCtx> bc = MakeBindCtx();
  std::wstring text = kPrefix + L"P1";
  ULONG eaten = 0;
  ComPtr<IMoniker> parsed;
  ASSERT_EQ(S_OK, MakeParser()->ParseDisplayName(bc.Get(), &text[0], &eaten, &parsed));

  ComPtr<IEventBroadcaster> bound;
  // The moniker was made by another hub that no longer exists, so the link to this hub is the
  // equal page name and not a pointer. Comparing identities shows that binding found the running
  // hub and did not create one.
  EXPECT_EQ(S_OK, parsed->BindToObject(bc.Get(), nullptr, IID_PPV_ARGS(&bound)));
  EXPECT_TRUE(bound && SameObject(bound.Get(), hub.Get()));
  bound.Reset();
  ComPtr<IParseDisplayName> asParser;
  EXPECT_EQ(S_OK, parsed->BindToObject(bc.Get(), nullptr, IID_PPV_ARGS(&asParser)));
  asParser.Reset();
  ComPtr<IBroadcast> wrong;
  // The hub is found, but it has no IBroadcast. The error is therefore E_NOINTERFACE and not the
  // MK_E_UNAVAILABLE that is given when no hub is running.
  EXPECT_EQ(E_NOINTERFACE, parsed->BindToObject(bc.Get(), nullptr, IID_PPV_ARGS(&wrong)));
  EXPECT_EQ(S_OK, parsed->IsRunning(bc.Get(), nullptr, nullptr));
  FILETIME time{};
  EXPECT_EQ(S_OK, parsed->GetTimeOfLastChange(bc.Get(), nullptr, &time));

  // Another page, or one that does not survive the code page, finds nothing.
  ComPtr<IMoniker> other = MakeMoniker(L"p1");
  // The lower-case page is a different name, so the lookup must fail while the hub for P1 is still
  // registered.
  EXPECT_TRUE(FAILED(other->BindToObject(bc.Get(), nullptr, IID_PPV_ARGS(&bound))));
  EXPECT_EQ(nullptr, bound.Get());

  // Termination withdraws the hub from the table at once, although this test still holds a
  // reference to it. From here on the failures come from the missing entry and not from a
  // destroyed object.
  EXPECT_EQ(S_OK, hub->AboutToTerminate());
  EXPECT_EQ(MK_E_UNAVAILABLE, parsed->BindToObject(bc.Get(), nullptr, IID_PPV_ARGS(&bound)));
  EXPECT_EQ(nullptr, bound.Get());
  EXPECT_EQ(S_FALSE, parsed->IsRunning(bc.Get(), nullptr, nullptr));
  EXPECT_TRUE(FAILED(parsed->GetTimeOfLastChange(bc.Get(), nullptr, &time)));
}

TEST_F(MonikerTest, PageOutsideTheCodePageDoesNotComeBack) {
  ComPtr<IEventBroadcaster> hub = MakeHub();
  com::Bstr page = com::Bstr::CopyOf(L"P\u4E2D");
  ASSERT_EQ(S_OK, hub->Initialize(page.Get()));
  ComPtr<IMoniker> registered = MakeMoniker(page.Get());
  DisplayName name = GetDisplayName(registered.Get());
  ULONG eaten = 0;
  ComPtr<IMoniker> parsed;
  ASSERT_EQ(S_OK, MakeParser()->ParseDisplayName(nullptr, &name.text[0], &eaten, &parsed));
  // Parsing goes through the ANSI code page and turns U+4E2D into a question mark, so the parsed
  // page is a different one from the registered page.
  EXPECT_EQ(S_FALSE, registered->IsEqual(parsed.Get()));
  ComPtr<IUnknown> bound;
  ComPtr<IBindCtx> bc = MakeBindCtx();
  // A moniker made from the original page string still binds, so the hub itself was registered
  // properly; the loss happens on the way through the parser.
  EXPECT_EQ(S_OK, registered->BindToObject(bc.Get(), nullptr, IID_PPV_ARGS(&bound)));
  bound.Reset();
  EXPECT_TRUE(FAILED(parsed->BindToObject(bc.Get(), nullptr, IID_PPV_ARGS(&bound))));
  EXPECT_EQ(S_OK, hub->AboutToTerminate());
}

// Wine's MkParseDisplayName ends a ProgID only at ':' or the end of the text,
// so "@ProgID\page" never reaches the class there. The colon form reaches the
// same road: the class object is asked for IParseDisplayName, a new hub from
// the built module gets the whole text, and the page is what follows the
// first backslash.
TEST(MonikerEndToEnd, ParseAndBindReachTheRegisteredHub) {
  {
    // Declared first in the block and so destroyed last: the registration stays in place until the
    // hub, the monikers and the bind context have gone.
    testsupport::ModuleRegistration registration;
    ASSERT_TRUE(registration.Registered());
    ComPtr<IEventBroadcaster> hub = MakeHub();
    com::Bstr page = com::Bstr::CopyOf(L"P1");
    ASSERT_EQ(S_OK, hub->Initialize(page.Get()));

    ComPtr<IBindCtx> bc = MakeBindCtx();
    std::wstring text = std::wstring(L"@") + kHubProgId + L":\\P1";
    ULONG eaten = 0;
    ComPtr<IMoniker> moniker;
    ASSERT_EQ(S_OK, MkParseDisplayName(bc.Get(), text.c_str(), &eaten, &moniker));
    // The whole text is consumed: the ProgID with its colon and the page part after it.
    EXPECT_EQ(text.size(), eaten);
    ComPtr<IEventBroadcaster> bound;
    EXPECT_EQ(S_OK, moniker->BindToObject(bc.Get(), nullptr, IID_PPV_ARGS(&bound)));
    // The moniker belongs to the built module and the hub to this program, so the running object
    // table is what joins them. Identity still holds because the hub runs in this same process.
    EXPECT_TRUE(bound && SameObject(bound.Get(), hub.Get()));
    bound.Reset();
    // The built module's moniker and this program's copy of the code are two
    // modules: neither reads the other's object as its own.
    EXPECT_EQ(S_FALSE, moniker->IsEqual(MakeMoniker(L"P1").Get()));
    EXPECT_EQ(S_FALSE, MakeMoniker(L"P1")->IsEqual(moniker.Get()));
    EXPECT_EQ(S_OK, hub->AboutToTerminate());
    EXPECT_TRUE(FAILED(moniker->BindToObject(bc.Get(), nullptr, IID_PPV_ARGS(&bound))));
    // The module's moniker has to be released before the module is asked whether it can unload;
    // the bind context goes too, since it can keep references to objects used in binding.
    moniker.Reset();
    bc.Reset();
    hub.Reset();
    // The moniker came from the built module; it too is gone.
    EXPECT_EQ(S_OK, testsupport::Module().CanUnloadNow());
  }
  EXPECT_EQ(0, com::Module::LockCount());
}

}  // namespace

// A page's hub through its life, as a client of the built and registered
// module meets it: what works before Initialize, which names bind after
// each step, what AboutToTerminate leaves usable, and the sizes a hub was
// measured to take. The user's guide documents each row.
#include <windows.h>
#include <objbase.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wrl/client.h>

#include "CtrEvtBrdcstr.h"
#include "ResultCodes.h"
#include "support/ModuleRegistration.h"
#include "support/RecordingListener.h"
#include "support/TestModule.h"

using Microsoft::WRL::ComPtr;
using testsupport::Journal;
using testsupport::Module;
using testsupport::RecordingListener;
using Calls = std::vector<std::string>;

namespace {

struct S {
  explicit S(const std::wstring& text) : bstr(SysAllocStringLen(text.data(), text.size())) {}
  ~S() { SysFreeString(bstr); }
  S(const S&) = delete;
  S& operator=(const S&) = delete;
  operator BSTR() const { return bstr; }
  BSTR bstr;
};

// The page's display name in the form Wine's MkParseDisplayName takes.
std::wstring DisplayName(const std::wstring& page) {
  return std::wstring(L"@") + testsupport::kHubProgId + L":\\" + page;
}

// The hub a page's display name binds to, through the runtime's parser and
// the running object table; the failure when it binds to none.
HRESULT Bind(const std::wstring& page, ComPtr<IEventBroadcaster>& hub) {
  hub.Reset();
  ComPtr<IBindCtx> bc;
  HRESULT hr = CreateBindCtx(0, &bc);
  if (FAILED(hr)) return hr;
  ULONG eaten = 0;
  ComPtr<IMoniker> moniker;
  hr = MkParseDisplayName(bc.Get(), DisplayName(page).c_str(), &eaten, &moniker);
  if (FAILED(hr)) return hr;
  return moniker->BindToObject(bc.Get(), nullptr, IID_PPV_ARGS(&hub));
}

bool SameObject(IUnknown* a, IUnknown* b) {
  ComPtr<IUnknown> ia, ib;
  a->QueryInterface(IID_PPV_ARGS(&ia));
  b->QueryInterface(IID_PPV_ARGS(&ib));
  return ia && ia.Get() == ib.Get();
}

class PageLifeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registration.Registered());
    hub = NewHub();
    ASSERT_TRUE(hub);
  }
  void TearDown() override {
    if (hub) {
      EXPECT_EQ(S_OK, hub->AboutToTerminate());
    }
    hub.Reset();
    EXPECT_EQ(1, A.RefCount());
    CoFreeUnusedLibraries();
    EXPECT_EQ(S_OK, Module().CanUnloadNow());
  }
  static ComPtr<IEventBroadcaster> NewHub() {
    ComPtr<IEventBroadcaster> made;
    EXPECT_EQ(S_OK, Module().CreateInstance(CLSID_EventBroadcaster, nullptr, IID_IEventBroadcaster,
                                            reinterpret_cast<void**>(made.GetAddressOf())));
    return made;
  }
  // Every call of the hub and its broadcaster, each expected to succeed:
  // a widget claims the event, a listener hears it, both leave again.
  void UseEveryCall(const wchar_t* event) {
    journal.Clear();
    ComPtr<IBroadcast> broadcast;
    EXPECT_EQ(S_OK, hub->RegisterBroadcaster(S(L"W1"), S(event), &broadcast));
    EXPECT_EQ(S_OK, hub->RegisterListener(S(event), &A));
    ASSERT_TRUE(broadcast);
    EXPECT_EQ(S_OK, broadcast->FireEvent(S(L"payload")));
    EXPECT_EQ(S_OK, hub->UnregisterListener(S(event), &A));
    EXPECT_EQ(S_OK, hub->UnregisterBroadcaster(S(L"W1"), broadcast.Get()));
    const std::string name = testsupport::Narrow(event);
    EXPECT_EQ((Calls{"A.put_BroadcasterAvailable(1)", "A.EventFired(" + name + ",payload)",
                     "A.put_BroadcasterAvailable(0)"}),
              journal.calls);
  }
  void ExpectBindsTo(const std::wstring& page, IEventBroadcaster* expected) {
    ComPtr<IEventBroadcaster> bound;
    EXPECT_EQ(S_OK, Bind(page, bound)) << testsupport::Narrow(page.c_str());
    EXPECT_TRUE(bound && SameObject(bound.Get(), expected));
  }
  void ExpectUnbound(const std::wstring& page) {
    ComPtr<IEventBroadcaster> bound;
    EXPECT_EQ(MK_E_UNAVAILABLE, Bind(page, bound)) << testsupport::Narrow(page.c_str());
  }

  testsupport::ModuleRegistration registration;  // display names need the ProgID
  Journal journal;
  RecordingListener A{"A", &journal};
  ComPtr<IEventBroadcaster> hub;
};

TEST_F(PageLifeTest, EveryCallWorksBeforeInitialize) {
  UseEveryCall(L"Save");
  ExpectUnbound(L"Page1");
  ASSERT_EQ(S_OK, hub->Initialize(S(L"Page1")));
  ExpectBindsTo(L"Page1", hub.Get());
}

TEST_F(PageLifeTest, EmptyPageIdentifierIsAPageToo) {
  ASSERT_EQ(S_OK, hub->Initialize(S(L"")));
  ExpectBindsTo(L"", hub.Get());
  EXPECT_EQ(S_OK, hub->AboutToTerminate());
  ExpectUnbound(L"");
}

TEST_F(PageLifeTest, SecondInitializeAddsAName) {
  ASSERT_EQ(S_OK, hub->Initialize(S(L"P1")));
  ASSERT_EQ(S_OK, hub->Initialize(S(L"P2")));
  ExpectBindsTo(L"P1", hub.Get());
  ExpectBindsTo(L"P2", hub.Get());
  EXPECT_EQ(S_OK, hub->AboutToTerminate());
  ExpectUnbound(L"P1");
  ExpectUnbound(L"P2");
}

TEST_F(PageLifeTest, AfterAboutToTerminateEveryCallWorksAndInitializeNamesItAgain) {
  ASSERT_EQ(S_OK, hub->RegisterListener(S(L"Save"), &A));
  ASSERT_EQ(S_OK, hub->Initialize(S(L"Page1")));
  journal.Clear();
  EXPECT_EQ(S_OK, hub->AboutToTerminate());
  EXPECT_EQ((Calls{"A.AboutToTerminate", "A.put_BroadcasterAvailable(0)"}), journal.calls);
  ExpectUnbound(L"Page1");
  EXPECT_EQ(S_OK, hub->AboutToTerminate());  // again: nothing left to do
  UseEveryCall(L"Save");                     // the event was dropped: W1 claims it anew
  ASSERT_EQ(S_OK, hub->Initialize(S(L"Page1")));
  ExpectBindsTo(L"Page1", hub.Get());
}

TEST_F(PageLifeTest, PageIdentifiersAreCaseSensitive) {
  ASSERT_EQ(S_OK, hub->Initialize(S(L"Page1")));
  ExpectBindsTo(L"Page1", hub.Get());
  for (const wchar_t* other : {L"page1", L"PAGE1", L"Page1 ", L"Page"}) ExpectUnbound(other);
}

// The running object table says so with a success code: a caller that only
// tests SUCCEEDED sees nothing, and the name keeps binding to the first hub.
TEST_F(PageLifeTest, SecondHubOnAPageInUseGetsASuccessCodeAndTheNameKeepsTheFirst) {
  ASSERT_EQ(S_OK, hub->Initialize(S(L"Page1")));
  ComPtr<IEventBroadcaster> second = NewHub();
  ASSERT_TRUE(second);
  EXPECT_EQ(MK_S_MONIKERALREADYREGISTERED, second->Initialize(S(L"Page1")));
  ExpectBindsTo(L"Page1", hub.Get());
  // When the first goes, the name binds to the second.
  EXPECT_EQ(S_OK, hub->AboutToTerminate());
  ExpectBindsTo(L"Page1", second.Get());
  EXPECT_EQ(S_OK, second->AboutToTerminate());
  ExpectUnbound(L"Page1");
}

// Records only the sizes of what it is given: long strings stay uncopied.
class SizeListener : public RecordingListener {
 public:
  SizeListener() : RecordingListener("Size", nullptr) {}
  STDMETHODIMP EventFired(BSTR EventName, BSTR data) override {
    nameLength = SysStringLen(EventName);
    dataBytes = SysStringByteLen(data);
    return S_OK;
  }
  STDMETHODIMP put_BroadcasterAvailable(VARIANT_BOOL) override { return S_OK; }
  STDMETHODIMP AboutToTerminate() override { return S_OK; }
  UINT nameLength = 0;
  UINT dataBytes = 0;
};

// Sizes the guide gives as measured: many listeners on one event, a long
// event name, page identifier and payload, each delivered whole.
TEST_F(PageLifeTest, LargeCountsAndSizesAreDeliveredWhole) {
  constexpr int kListeners = 100000;
  std::vector<RecordingListener*> many;
  Journal quiet;
  for (int i = 0; i < kListeners; ++i) many.push_back(new RecordingListener("L", &quiet));
  ComPtr<IBroadcast> broadcast;
  ASSERT_EQ(S_OK, hub->RegisterBroadcaster(S(L"W1"), S(L"Save"), &broadcast));
  for (RecordingListener* listener : many) {
    ASSERT_EQ(S_OK, hub->RegisterListener(S(L"Save"), listener));
  }
  quiet.Clear();
  ASSERT_EQ(S_OK, broadcast->FireEvent(S(L"x")));
  EXPECT_EQ(static_cast<size_t>(kListeners), quiet.calls.size());

  const std::wstring longPage(1 << 16, L'p');  // 64 Ki characters
  ASSERT_EQ(S_OK, hub->Initialize(S(longPage)));
  ExpectBindsTo(longPage, hub.Get());

  const std::wstring longName(1 << 20, L'n');  // 1 Mi characters
  SizeListener sizes;
  ASSERT_EQ(S_OK, hub->RegisterListener(S(longName), &sizes));
  ComPtr<IBroadcast> big;
  ASSERT_EQ(S_OK, hub->RegisterBroadcaster(S(L"W2"), S(longName), &big));
  const UINT payloadBytes = 64u << 20;  // 64 MiB, NULs inside
  BSTR payload = SysAllocStringByteLen(nullptr, payloadBytes);
  ASSERT_TRUE(payload);
  memset(payload, 0, payloadBytes);
  EXPECT_EQ(S_OK, big->FireEvent(payload));
  SysFreeString(payload);
  EXPECT_EQ(longName.size(), sizes.nameLength);
  EXPECT_EQ(payloadBytes, sizes.dataBytes);

  EXPECT_EQ(S_OK, hub->AboutToTerminate());
  broadcast.Reset();
  big.Reset();
  EXPECT_EQ(1, sizes.RefCount());
  for (RecordingListener* listener : many) {
    EXPECT_EQ(1, listener->RefCount());
    delete listener;
  }
}

}  // namespace

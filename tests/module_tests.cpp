// The module shell as a client meets it through the built DLL: class
// objects, the unload rule, aggregation, object identity, the inert
// listener, and termination. DllCanUnloadNow() == S_OK after each test is
// the leak detector.
#include <windows.h>
#include <objidl.h>
#include <ocidl.h>

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wrl/client.h>

#include "CtrEvtBrdcstr.h"
#include "support/RecordingListener.h"
#include "support/TestModule.h"
#include "support/Text.h"

using Microsoft::WRL::ComPtr;
using testsupport::Module;
using testsupport::Text;

namespace {

// An identifier the module must not serve: OtherIdentifiersAreNotAvailable expects
// CLASS_E_CLASSNOTAVAILABLE for it, so it has no row in kClasses.
const GUID kBroadcastCoclass = {
    0x91E5D0B8, 0x3C72, 0x4A19, {0x86, 0xF4, 0xE0, 0x7B, 0x2A, 0x5C, 0x93, 0xD1}};

// An out-pointer value no call may leave behind on failure.
void* const kStale = reinterpret_cast<void*>(static_cast<uintptr_t>(0x5A5A5A5A));

// One row per creatable class. The name is there for failure messages; the two pointers refer to
// GUID constants with static lifetime, so rows can be copied freely and nothing needs freeing.
struct ClassCase {
  const char* name;
  const CLSID* clsid;
  const IID* defaultInterface;
};

// The loops over class objects, lifetimes and aggregation run over this table, so a new row brings
// a class under those tests. Each defaultInterface must be one the class really supports:
// EveryLiveObjectHoldsTheModule creates objects through it, and OuterObjectOnlyWithIUnknown needs
// it to show that the refusal is not about a lacking interface.
const ClassCase kClasses[] = {
    {"EventBroadcaster", &CLSID_EventBroadcaster, &IID_IEventBroadcaster},
    {"Broadcaster", &CLSID_Broadcaster, &IID_IBroadcaster},
    {"Listener", &CLSID_Listener, &IID_IListener},
};

// The current count of an object, as its own AddRef/Release report it.
ULONG CountOf(IUnknown* object) {
  // AddRef has to come first: Release on an object with a single reference would destroy it. With
  // one reference the count goes 1, 2, 1 and the function returns 1. On an interface of an
  // aggregated object the number would be the outer object's count, so the tests pass the inner
  // IUnknown instead.
  object->AddRef();
  return object->Release();
}

// Asks the built DLL for a class object and gives the caller one outside reference, which makes
// CanUnloadNow answer S_FALSE until it is dropped. A failure is recorded without ending the test,
// because gtest's ASSERT macros need a void function; the result is then empty, and some callers
// assert on it before use.
ComPtr<IClassFactory> ClassObjectOf(REFCLSID clsid) {
  ComPtr<IClassFactory> factory;
  EXPECT_EQ(Module().GetClassObject(clsid, IID_PPV_ARGS(&factory)), S_OK);
  return factory;
}

// Brackets each test with the same question to the module, so a reference or lock that a test
// leaks is charged to that test. The using aliases further down give the one fixture several suite
// names and add no behaviour.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Module().Handle(), nullptr);
    // A fatal failure here keeps the test body from running, so counts left over from earlier work
    // cannot be mistaken for this test's own.
    ASSERT_EQ(Module().CanUnloadNow(), S_OK) << "a client's life starts with nothing held";
  }
  // gtest calls this after the test body has returned, so ComPtr locals have already released what
  // they held. What still blocks unloading here is a leak or an unbalanced lock.
  void TearDown() override {
    EXPECT_EQ(Module().CanUnloadNow(), S_OK) << "something is still held";
  }
};

// ---- Class objects ----

using ClassObjects = ModuleTest;

TEST_F(ClassObjects, OnePerClassAcrossCalls) {
  // Holds bare addresses for comparison and no references, so it does not disturb the release
  // check at the end of each round.
  std::set<IUnknown*> identities;
  for (const ClassCase& c : kClasses) {
    SCOPED_TRACE(c.name);
    ComPtr<IClassFactory> first = ClassObjectOf(*c.clsid);
    ComPtr<IUnknown> second;
    ASSERT_EQ(Module().GetClassObject(*c.clsid, IID_PPV_ARGS(&second)), S_OK);
    ASSERT_TRUE(first && second);
    ComPtr<IUnknown> identity;
    // COM compares objects by the pointer that a query for IUnknown returns. The factory interface
    // is therefore turned into its IUnknown before it is compared with the pointer that the second
    // call obtained directly.
    ASSERT_EQ(first.As(&identity), S_OK);
    EXPECT_EQ(identity.Get(), second.Get());
    // Stricter than identity: the factory pointer and the IUnknown pointer are the same address,
    // so the class object has one interface pointer. The unload helper relies on this when it
    // takes that address for the start of the allocation.
    EXPECT_EQ(static_cast<IUnknown*>(first.Get()), second.Get());
    identities.insert(identity.Get());

    // Cached: letting every outside reference go does not end it.
    IClassFactory* const before = first.Get();
    // The three resets drop the references taken in this round, and the saved address is kept for
    // comparison alone. It is not dereferenced, so the check stays valid even if the object had
    // been destroyed.
    first.Reset();
    second.Reset();
    identity.Reset();
    EXPECT_EQ(ClassObjectOf(*c.clsid).Get(), before);
  }
  // A set drops duplicates, so two classes sharing one class object would leave fewer than the 3
  // entries expected here.
  EXPECT_EQ(identities.size(), std::size(kClasses));
}

TEST_F(ClassObjects, OtherIdentifiersAreNotAvailable) {
  const struct {
    const char* what;
    const GUID* clsid;
  } cases[] = {
      {"the Broadcast coclass", &kBroadcastCoclass},
      {"GUID_NULL", &GUID_NULL},
      {"the library identifier", &LIBID_ZVCtrEvtBrdcstrLib},
      {"an interface identifier", &IID_IListener},
  };
  for (const auto& c : cases) {
    // Both interfaces are ones a real class object answers, so the failure can come only from the
    // class identifier. The expected code differs from the E_NOINTERFACE that a known class gives
    // for an unsupported interface.
    for (const IID* iid : {&IID_IClassFactory, &IID_IUnknown}) {
      SCOPED_TRACE(c.what);
      // Set afresh for each call. A null afterwards then proves that this call cleared the
      // pointer, not that it was null from the start.
      void* out = kStale;
      EXPECT_EQ(Module().GetClassObject(*c.clsid, *iid, &out), CLASS_E_CLASSNOTAVAILABLE);
      EXPECT_EQ(out, nullptr);
    }
  }
}

TEST_F(ClassObjects, RefuseOtherInterfacesAndStayCached) {
  const IID* refused[] = {&IID_IClassFactory2, &IID_IDispatch, &IID_IListener,
                          &IID_IParseDisplayName, &IID_IMarshal};
  for (const ClassCase& c : kClasses) {
    SCOPED_TRACE(c.name);
    // The first request of all makes and caches the class object, even
    // though the caller's query fails.
    void* out = kStale;
    EXPECT_EQ(Module().GetClassObject(*c.clsid, IID_IDispatch, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    // The class object now sits in the cache and the caller got nothing, so the module must still
    // be free to unload. In later rounds this also depends on the previous round's factory having
    // gone out of scope.
    EXPECT_EQ(Module().CanUnloadNow(), S_OK);

    ComPtr<IClassFactory> factory = ClassObjectOf(*c.clsid);
    ASSERT_TRUE(factory);
    // Each interface is refused by two routes, through the module's entry point and through the
    // class object's own QueryInterface. The stale value is put back between them because the
    // first call leaves null behind.
    for (const IID* iid : refused) {
      out = kStale;
      EXPECT_EQ(Module().GetClassObject(*c.clsid, *iid, &out), E_NOINTERFACE);
      EXPECT_EQ(out, nullptr);
      out = kStale;
      EXPECT_EQ(factory->QueryInterface(*iid, &out), E_NOINTERFACE);
      EXPECT_EQ(out, nullptr);
    }
    // The factory is still held here, so an equal address means that the failed requests did not
    // make the module replace its cached class object.
    EXPECT_EQ(ClassObjectOf(*c.clsid).Get(), factory.Get());
  }
}

// ---- The lock count through a client's life ----

using LockCount = ModuleTest;

TEST_F(LockCount, OutsideReferencesToClassObjectsHoldTheModuleOnce) {
  ComPtr<IClassFactory> listenerFactory = ClassObjectOf(CLSID_Listener);
  EXPECT_EQ(Module().CanUnloadNow(), S_FALSE);
  ComPtr<IClassFactory> again = ClassObjectOf(CLSID_Listener);
  // Outside references now stand at two on the listener's class object and one on the hub's. The
  // releases below take them to 1 and 1, then 0 and 1, then 0 and 0, and only the last state lets
  // the module unload.
  ComPtr<IClassFactory> hubFactory = ClassObjectOf(CLSID_EventBroadcaster);

  again.Reset();
  EXPECT_EQ(Module().CanUnloadNow(), S_FALSE) << "one outside reference is left";
  listenerFactory.Reset();
  EXPECT_EQ(Module().CanUnloadNow(), S_FALSE) << "another class object is held";
  hubFactory.Reset();
  EXPECT_EQ(Module().CanUnloadNow(), S_OK);
}

TEST_F(LockCount, LockServerBalance) {
  ComPtr<IClassFactory> factory = ClassObjectOf(CLSID_Broadcaster);
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  // The factory is dropped before the module is asked, since a held class object alone gives
  // S_FALSE. After this line the two server locks are what keeps the module in memory.
  factory.Reset();
  EXPECT_EQ(Module().CanUnloadNow(), S_FALSE);

  // Asking again yields the cached class object, and the unlock through it counts against locks
  // taken through the earlier reference. The lock total runs 2, 1, 0 over the test, and unloading
  // is allowed at 0.
  factory = ClassObjectOf(CLSID_Broadcaster);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  factory.Reset();
  EXPECT_EQ(Module().CanUnloadNow(), S_FALSE) << "one lock is left";

  factory = ClassObjectOf(CLSID_Broadcaster);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  factory.Reset();
  EXPECT_EQ(Module().CanUnloadNow(), S_OK);
}

TEST_F(LockCount, LiveMonikerHoldsTheModuleAfterItsHubIsGone) {
  ComPtr<IParseDisplayName> parser;
  ASSERT_EQ(
      Module().CreateInstance(CLSID_EventBroadcaster, nullptr, IID_IParseDisplayName, &parser),
      S_OK);
  ComPtr<IBindCtx> bindContext;
  ASSERT_EQ(CreateBindCtx(0, &bindContext), S_OK);
  ULONG eaten = 0;
  ComPtr<IMoniker> moniker;
  // A writable array, because ParseDisplayName takes a non-const string. The text before the
  // backslash does not have to be the real ProgID: the hub takes what follows the first backslash
  // as the page.
  wchar_t name[] = L"@Any\\P1";
  ASSERT_EQ(parser->ParseDisplayName(bindContext.Get(), name, &eaten, &moniker), S_OK);
  // The hub that did the parsing and the bind context both go before the check, so the S_FALSE
  // that follows is owed to the moniker alone.
  parser.Reset();
  bindContext.Reset();
  EXPECT_EQ(Module().CanUnloadNow(), S_FALSE);
  moniker.Reset();
  EXPECT_EQ(Module().CanUnloadNow(), S_OK);
}

TEST_F(LockCount, EveryLiveObjectHoldsTheModule) {
  for (const ClassCase& c : kClasses) {
    SCOPED_TRACE(c.name);
    ComPtr<IUnknown> first, second;
    // One object is created through its default interface and the other through IUnknown, so both
    // paths have to count. Releasing one must leave the module held by the other, which shows that
    // objects are counted singly and not once per class.
    ASSERT_EQ(Module().CreateInstance(*c.clsid, nullptr, *c.defaultInterface, &first), S_OK);
    ASSERT_EQ(Module().CreateInstance(*c.clsid, nullptr, IID_IUnknown, &second), S_OK);
    EXPECT_EQ(Module().CanUnloadNow(), S_FALSE);
    first.Reset();
    EXPECT_EQ(Module().CanUnloadNow(), S_FALSE) << "the second object still lives";
    second.Reset();
    EXPECT_EQ(Module().CanUnloadNow(), S_OK);
  }
}

// ---- CreateInstance ----

using CreateInstance = ModuleTest;

TEST_F(CreateInstance, InterfaceTheClassLacksLeavesNothingBehind) {
  for (const ClassCase& c : kClasses) {
    for (const IID* iid : {&IID_IClassFactory, &IID_IMoniker}) {
      SCOPED_TRACE(c.name);
      // Held through the call, released after: a leaked object or an extra
      // unlock shows as S_FALSE below.
      ComPtr<IClassFactory> factory = ClassObjectOf(*c.clsid);
      void* out = kStale;
      // Neither interface belongs to the three classes, so creation gets as far as the query and
      // fails there. The half-made object must then be destroyed and its hold on the module given
      // back.
      EXPECT_EQ(factory->CreateInstance(nullptr, *iid, &out), E_NOINTERFACE);
      EXPECT_EQ(out, nullptr);
      // Must come before CanUnloadNow, because the factory reference would itself give S_FALSE and
      // hide whether the failed creation left anything behind.
      factory.Reset();
      EXPECT_EQ(Module().CanUnloadNow(), S_OK);
    }
  }
}

// ---- Aggregation ----

// An outer object of the test's own: it counts what reaches it and hands
// every interface but IUnknown to the inner object.
class OuterObject : public IUnknown {
 public:
  // The inner object's non-delegating IUnknown. The test owns this one reference and releases it
  // by hand, then clears the pointer; the destructor does nothing with it.
  IUnknown* inner = nullptr;
  LONG refCount = 1;  // the test's own reference
  // addRefs and releases only ever grow, while refCount moves both ways. A balanced AddRef and
  // Release pair is therefore still visible here after refCount has returned to its old value.
  LONG addRefs = 0;
  LONG releases = 0;
  std::vector<IID> queries;

  // Answering IUnknown with this object keeps the aggregate's identity at the outer object. An
  // interface passed on to the inner object comes back with its reference counted here, because
  // the inner interfaces delegate AddRef. The request is recorded before the null check, so a
  // refused call leaves a trace too.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    queries.push_back(riid);
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (IsEqualIID(riid, IID_IUnknown)) {
      *ppv = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    return inner ? inner->QueryInterface(riid, ppv) : E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override {
    ++addRefs;
    return static_cast<ULONG>(++refCount);
  }
  // Reaching zero deletes nothing, because the tests keep this object on the stack. The returned
  // count is what they use to follow references.
  STDMETHODIMP_(ULONG) Release() override {
    ++releases;
    return static_cast<ULONG>(--refCount);
  }
};

using Aggregation = ModuleTest;

TEST_F(Aggregation, OuterObjectOnlyWithIUnknown) {
  for (const ClassCase& c : kClasses) {
    for (const IID* iid : {c.defaultInterface, &IID_IDispatch}) {
      SCOPED_TRACE(c.name);
      OuterObject outer;
      void* out = kStale;
      ComPtr<IClassFactory> factory = ClassObjectOf(*c.clsid);
      // Under COM's aggregation rule an outer object may ask only for IUnknown at creation, since
      // it needs the non-delegating one. Other requests must be turned down before the outer
      // object is touched, even for an interface that the class supports.
      EXPECT_EQ(factory->CreateInstance(&outer, *iid, &out), CLASS_E_NOAGGREGATION);
      EXPECT_EQ(out, nullptr);
      // Neither counter can go down, so a sum of zero means that both are zero.
      EXPECT_EQ(outer.addRefs + outer.releases, 0);
      EXPECT_TRUE(outer.queries.empty());
    }
  }
}

// A broadcaster inside an aggregate holds the outer object while it calls
// its listeners, so a listener that lets the aggregate go cannot destroy it
// in mid-call; its own count is not the one that counts.
TEST_F(Aggregation, ABroadcasterCallingOutHoldsItsOuterObject) {
  OuterObject outer;
  ASSERT_EQ(Module().CreateInstance(CLSID_Broadcaster, &outer, IID_IUnknown,
                                    reinterpret_cast<void**>(&outer.inner)),
            S_OK);
  IBroadcaster* admin = nullptr;
  IBroadcast* fire = nullptr;
  // These two queries go to the inner object, but the references land on the outer one: its count
  // goes from 1 to 3, and the releases at the end bring it back to 1.
  ASSERT_EQ(outer.inner->QueryInterface(IID_IBroadcaster, reinterpret_cast<void**>(&admin)), S_OK);
  ASSERT_EQ(outer.inner->QueryInterface(IID_IBroadcast, reinterpret_cast<void**>(&fire)), S_OK);
  testsupport::Journal journal;
  testsupport::RecordingListener listener("L", &journal);
  LONG held = 0;
  std::vector<LONG> during;
  // Stores how far the outer count stands above the last baseline at the moment of a callback. A
  // broadcaster that called out without holding its outer object would store 0.
  auto record = [&] { during.push_back(outer.refCount - held); };
  listener.onAvailable = [&](VARIANT_BOOL) { record(); };
  listener.onEventFired = record;
  listener.onAboutToTerminate = record;

  held = outer.refCount;
  ASSERT_EQ(admin->AddListener(&listener), S_OK);
  // The baseline is read again after each registration, so a recorded difference shows what the
  // running call adds and not what came before it.
  held = outer.refCount;
  fire->FireEvent(nullptr);
  admin->ReleaseListeners();  // AboutToTerminate, then availability 0
  ASSERT_EQ(admin->AddListener(&listener), S_OK);
  held = outer.refCount;
  admin->RemoveListener(&listener);
  // Six callbacks, each with one extra reference: one from the first AddListener, one from
  // FireEvent, two from ReleaseListeners, one from the second AddListener and one from
  // RemoveListener.
  EXPECT_EQ(during, (std::vector<LONG>{1, 1, 1, 1, 1, 1}));

  fire->Release();
  admin->Release();
  EXPECT_EQ(outer.refCount, 1);
  // The interface pointers had to be released first, because this call destroys the object behind
  // them. Zero shows that the test held the last non-delegating reference.
  EXPECT_EQ(outer.inner->Release(), 0u);
  outer.inner = nullptr;
  EXPECT_EQ(listener.RefCount(), 1);
}

TEST_F(Aggregation, InnerInterfacesDelegateToTheOuterObject) {
  for (const ClassCase& c : kClasses) {
    SCOPED_TRACE(c.name);
    OuterObject outer;
    ASSERT_EQ(Module().CreateInstance(*c.clsid, &outer, IID_IUnknown,
                                      reinterpret_cast<void**>(&outer.inner)),
              S_OK);
    ASSERT_NE(outer.inner, nullptr);
    IUnknown* const inner = outer.inner;
    // The inner object keeps the outer one without a reference on it.
    EXPECT_EQ(outer.addRefs, 0);
    EXPECT_TRUE(outer.queries.empty());
    // Counted through the non-delegating IUnknown, so this is the inner object's own count. Later
    // checks repeat it to show that interface references do not reach it.
    EXPECT_EQ(CountOf(inner), 1u);
    EXPECT_EQ(Module().CanUnloadNow(), S_FALSE);

    // The non-delegating IUnknown answers IUnknown with itself.
    IUnknown* self = nullptr;
    ASSERT_EQ(inner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&self)), S_OK);
    EXPECT_EQ(self, inner);
    EXPECT_EQ(CountOf(inner), 2u);
    self->Release();
    EXPECT_EQ(outer.addRefs, 0);

    // An interface of the class: its counting reaches the outer object only.
    IUnknown* itf = nullptr;
    ASSERT_EQ(inner->QueryInterface(*c.defaultInterface, reinterpret_cast<void**>(&itf)), S_OK);
    ASSERT_NE(itf, nullptr);
    // One reference is the test's own and the other came with the interface pointer, although the
    // query went to the inner object and not through the outer QueryInterface.
    EXPECT_EQ(outer.refCount, 2);
    itf->AddRef();
    EXPECT_EQ(outer.refCount, 3);
    itf->Release();
    EXPECT_EQ(outer.refCount, 2);
    EXPECT_EQ(CountOf(inner), 1u);

    // Its queries go to the outer object: IUnknown gives the outer identity.
    IUnknown* identity = nullptr;
    ASSERT_EQ(itf->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
    identity->Release();
    ASSERT_FALSE(outer.queries.empty());
    EXPECT_TRUE(IsEqualIID(outer.queries.back(), IID_IUnknown));
    IDispatch* dispatch = nullptr;
    // The request travels from the inner interface to the outer QueryInterface, which records it
    // and hands it to the inner object. The outer count rises from 2 to 3, and the two releases
    // after it take it down to 1.
    ASSERT_EQ(itf->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
    EXPECT_TRUE(IsEqualIID(outer.queries.back(), IID_IDispatch));
    dispatch->Release();
    itf->Release();
    EXPECT_EQ(outer.refCount, 1);
    EXPECT_EQ(CountOf(inner), 1u);

    void* out = kStale;
    EXPECT_EQ(inner->QueryInterface(IID_IClassFactory, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);

    // Destroying the inner object does not touch the outer one.
    const LONG releasesBefore = outer.releases;
    EXPECT_EQ(inner->Release(), 0u);
    outer.inner = nullptr;
    EXPECT_EQ(outer.releases, releasesBefore);
    EXPECT_EQ(outer.refCount, 1);
    EXPECT_EQ(Module().CanUnloadNow(), S_OK);
  }
}

// ---- Object identity and QueryInterface ----

using Identity = ModuleTest;

// Checks that each interface is refused with E_NOINTERFACE and a cleared pointer. The checks are
// non-fatal, so one wrongly answered interface does not hide the next. Any IUnknown will do,
// including the inner one of an aggregate.
void ExpectRefused(IUnknown* object, std::initializer_list<const IID*> iids) {
  for (const IID* iid : iids) {
    void* out = kStale;
    EXPECT_EQ(object->QueryInterface(*iid, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
  }
}

TEST_F(Identity, BroadcasterInterfaces) {
  ComPtr<IUnknown> identity;
  ASSERT_EQ(Module().CreateInstance(CLSID_Broadcaster, nullptr, IID_IUnknown, &identity), S_OK);
  ComPtr<ISupportErrorInfo> errorInfo;
  ComPtr<IBroadcast> broadcast;
  ComPtr<IBroadcaster> broadcaster;
  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(identity.As(&errorInfo), S_OK);
  ASSERT_EQ(identity.As(&broadcast), S_OK);
  ASSERT_EQ(identity.As(&broadcaster), S_OK);
  ASSERT_EQ(identity.As(&dispatch), S_OK);

  // The identity is the first entry of the table, IBroadcast; IDispatch is
  // IBroadcast's too.
  EXPECT_EQ(static_cast<void*>(identity.Get()), static_cast<void*>(broadcast.Get()));
  EXPECT_EQ(static_cast<void*>(dispatch.Get()), static_cast<void*>(broadcast.Get()));
  // IBroadcast, IBroadcaster and ISupportErrorInfo are separate bases with their own vtable
  // pointers, so their addresses differ within one object. The comparison is made on void pointers
  // because the interface types are unrelated.
  EXPECT_NE(static_cast<void*>(errorInfo.Get()), static_cast<void*>(broadcast.Get()));
  EXPECT_NE(static_cast<void*>(broadcaster.Get()), static_cast<void*>(broadcast.Get()));
  // The element type is spelled out because a list of four different interface pointer types would
  // not deduce to one type. From each of them a query for IUnknown has to lead back to the same
  // pointer, as COM identity requires.
  for (IUnknown* itf : std::initializer_list<IUnknown*>{errorInfo.Get(), broadcast.Get(),
                                                        broadcaster.Get(), dispatch.Get()}) {
    ComPtr<IUnknown> back;
    ASSERT_EQ(itf->QueryInterface(IID_PPV_ARGS(&back)), S_OK);
    EXPECT_EQ(back.Get(), identity.Get());
  }

  // One object behind both: a name put through one is read through the other.
  const Text name(L"Save");
  EXPECT_EQ(broadcaster->put_EventName(name), S_OK);
  // The getter returns a string that the caller owns, so it is freed with SysFreeString after the
  // comparison.
  BSTR read = nullptr;
  EXPECT_EQ(broadcast->get_EventName(&read), S_OK);
  EXPECT_STREQ(read, L"Save");
  SysFreeString(read);

  ExpectRefused(identity.Get(), {&IID_IListener, &IID_IEventBroadcaster, &IID_IParseDisplayName,
                                 &IID_IClassFactory, &IID_IMoniker, &IID_IProvideClassInfo});
}

TEST_F(Identity, BroadcasterErrorInfoOnlyForIBroadcaster) {
  ComPtr<ISupportErrorInfo> errorInfo;
  ASSERT_EQ(Module().CreateInstance(CLSID_Broadcaster, nullptr, IID_PPV_ARGS(&errorInfo)), S_OK);
  const struct {
    const char* name;
    const IID* iid;
    HRESULT expected;
  } cases[] = {
      {"IBroadcaster", &IID_IBroadcaster, S_OK},
      {"IBroadcast", &IID_IBroadcast, S_FALSE},
      {"IDispatch", &IID_IDispatch, S_FALSE},
      {"IUnknown", &IID_IUnknown, S_FALSE},
      {"ISupportErrorInfo", &IID_ISupportErrorInfo, S_FALSE},
      {"IListener", &IID_IListener, S_FALSE},
      {"GUID_NULL", &GUID_NULL, S_FALSE},
  };
  // S_FALSE is a success code, so the exact value is compared; a SUCCEEDED test would accept both
  // answers.
  for (const auto& c : cases)
    EXPECT_EQ(errorInfo->InterfaceSupportsErrorInfo(*c.iid), c.expected) << c.name;
}

// ---- The inert listener ----

using InertListener = ModuleTest;

TEST_F(InertListener, AnswersExactlyIListenerAndIDispatch) {
  ComPtr<IUnknown> identity;
  ASSERT_EQ(Module().CreateInstance(CLSID_Listener, nullptr, IID_IUnknown, &identity), S_OK);
  ComPtr<IListener> listener;
  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(identity.As(&listener), S_OK);
  ASSERT_EQ(identity.As(&dispatch), S_OK);
  EXPECT_EQ(static_cast<void*>(identity.Get()), static_cast<void*>(listener.Get()));
  // One pointer serves IUnknown, IListener and IDispatch, so a listener registered through its
  // IDispatch is the same address as its IListener.
  EXPECT_EQ(static_cast<void*>(dispatch.Get()), static_cast<void*>(listener.Get()));
  ExpectRefused(identity.Get(),
                {&IID_ISupportErrorInfo, &IID_IBroadcast, &IID_IBroadcaster, &IID_IEventBroadcaster,
                 &IID_IParseDisplayName, &IID_IClassFactory, &IID_IProvideClassInfo,
                 &IID_IConnectionPointContainer, &IID_IPersist});
}

// The same behaviour standalone and inside an aggregate.
struct ListenerForm {
  const char* name;
  bool aggregated;
};

TEST_F(InertListener, AcceptsEveryCallAndWritesNothing) {
  for (const ListenerForm form :
       {ListenerForm{"standalone", false}, ListenerForm{"aggregated", true}}) {
    SCOPED_TRACE(form.name);
    // Built in both rounds but put to use in the aggregated one. In the standalone round inner
    // stays null, and the cleanup at the end of the loop tests that pointer to choose its path.
    OuterObject outer;
    ComPtr<IListener> listener;
    if (form.aggregated) {
      ASSERT_EQ(Module().CreateInstance(CLSID_Listener, &outer, IID_IUnknown,
                                        reinterpret_cast<void**>(&outer.inner)),
                S_OK);
      ASSERT_EQ(outer.inner->QueryInterface(IID_PPV_ARGS(&listener)), S_OK);
      ExpectRefused(outer.inner, {&IID_ISupportErrorInfo});
    } else {
      ASSERT_EQ(Module().CreateInstance(CLSID_Listener, nullptr, IID_PPV_ARGS(&listener)), S_OK);
    }

    const Text empty(L"");
    const Text name(L"Save");
    const Text data(L"payload");
    EXPECT_EQ(listener->EventFired(nullptr, nullptr), S_OK);
    EXPECT_EQ(listener->EventFired(empty, empty), S_OK);
    EXPECT_EQ(listener->EventFired(name, data), S_OK);
    EXPECT_EQ(listener->AboutToTerminate(), S_OK);

    // The property is write-only in effect: a read never writes the caller's
    // variable, whatever was put before.
    const VARIANT_BOOL kUntouched = 0x1234;
    // The marker is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so a getter that wrote either
    // value would be noticed. It is set again before each later read.
    VARIANT_BOOL value = kUntouched;
    EXPECT_EQ(listener->get_BroadcasterAvailable(&value), S_OK);
    EXPECT_EQ(value, kUntouched);
    for (const VARIANT_BOOL put : {VARIANT_TRUE, VARIANT_FALSE, static_cast<VARIANT_BOOL>(1)}) {
      EXPECT_EQ(listener->put_BroadcasterAvailable(put), S_OK);
      value = kUntouched;
      EXPECT_EQ(listener->get_BroadcasterAvailable(&value), S_OK);
      EXPECT_EQ(value, kUntouched) << "after put " << put;
    }
    EXPECT_EQ(listener->get_BroadcasterAvailable(nullptr), S_OK);

    // In the aggregated form this Release goes to the outer object and takes its count from 2 to
    // 1. It has to happen while the inner object still exists, so it precedes the inner Release.
    listener.Reset();
    if (outer.inner) {
      EXPECT_EQ(outer.refCount, 1);
      EXPECT_EQ(outer.inner->Release(), 0u);
      outer.inner = nullptr;
    }
    EXPECT_EQ(Module().CanUnloadNow(), S_OK);
  }
}

// Sits between a broadcaster and an inert listener: records each call, hands
// it on, and records what the inert listener answered.
class ForwardingListener : public testsupport::RecordingListener {
 public:
  // The target is borrowed without a reference, so the caller must keep it alive for as long as
  // calls can arrive. In the test below the inert listener is declared before the probe and
  // outlives it.
  ForwardingListener(IListener* target, testsupport::Journal* journal)
      : RecordingListener("Probe", journal), m_target(target) {}

  std::vector<HRESULT> answers;

  STDMETHODIMP EventFired(BSTR EventName, BSTR data) override {
    // The base class writes the journal entry first and its result is dropped; what the
    // broadcaster gets back is the inert listener's answer. The other two overrides follow the
    // same pattern, which keeps journal and answers in step, entry for entry.
    RecordingListener::EventFired(EventName, data);
    return Answer(m_target->EventFired(EventName, data));
  }
  STDMETHODIMP put_BroadcasterAvailable(VARIANT_BOOL newVal) override {
    RecordingListener::put_BroadcasterAvailable(newVal);
    return Answer(m_target->put_BroadcasterAvailable(newVal));
  }
  STDMETHODIMP AboutToTerminate() override {
    RecordingListener::AboutToTerminate();
    return Answer(m_target->AboutToTerminate());
  }

 private:
  HRESULT Answer(HRESULT hr) {
    answers.push_back(hr);
    return hr;
  }
  IListener* m_target;
};

TEST_F(InertListener, RegisteredWithABroadcasterAnswersEveryCall) {
  ComPtr<IBroadcaster> broadcaster;
  ASSERT_EQ(Module().CreateInstance(CLSID_Broadcaster, nullptr, IID_PPV_ARGS(&broadcaster)), S_OK);
  ComPtr<IBroadcast> broadcast;
  ASSERT_EQ(broadcaster.As(&broadcast), S_OK);
  ComPtr<IListener> inert;
  ASSERT_EQ(Module().CreateInstance(CLSID_Listener, nullptr, IID_PPV_ARGS(&inert)), S_OK);
  ComPtr<IDispatch> inertDispatch;
  ASSERT_EQ(inert.As(&inertDispatch), S_OK);

  const Text name(L"Save");
  const Text owner(L"Widget1");
  const Text one(L"one");
  const Text two(L"two");
  EXPECT_EQ(broadcaster->put_EventName(name), S_OK);
  EXPECT_EQ(broadcaster->put_Owner(owner), S_OK);

  // The inert listener itself, registered like any other.
  EXPECT_EQ(broadcaster->AddListener(inertDispatch.Get()), S_OK);
  // And a probe that shows what the inert listener answers each call.
  testsupport::Journal journal;
  ForwardingListener probe(inert.Get(), &journal);
  EXPECT_EQ(broadcaster->AddListener(probe.AsDispatch()), S_OK);

  EXPECT_EQ(broadcast->FireEvent(one), S_OK);
  EXPECT_EQ(broadcast->FireEvent(two), S_OK);
  // Taking the inert listener out and putting it back must not reach the probe: the journal
  // expected below has no entry for either step.
  EXPECT_EQ(broadcaster->RemoveListener(inertDispatch.Get()), S_OK);
  EXPECT_EQ(broadcaster->AddListener(inertDispatch.Get()), S_OK);
  EXPECT_EQ(broadcaster->ReleaseListeners(), S_OK);

  const std::vector<std::string> expected = {
      "Probe.put_BroadcasterAvailable(1)", "Probe.EventFired(Save,one)",
      "Probe.EventFired(Save,two)", "Probe.AboutToTerminate", "Probe.put_BroadcasterAvailable(0)"};
  EXPECT_EQ(journal.calls, expected);
  // One S_OK for each of the five journal entries, so both the number of forwarded calls and each
  // result are checked.
  EXPECT_EQ(probe.answers, std::vector<HRESULT>(expected.size(), S_OK));
  EXPECT_EQ(probe.RefCount(), 1);

  // The broadcaster let go of the inert listener: ours is its last reference.
  inertDispatch.Reset();
  // With the dispatch pointer gone, a count above 1 would mean that the broadcaster kept a
  // reference after ReleaseListeners, although the broadcaster itself is still alive here.
  EXPECT_EQ(CountOf(inert.Get()), 1u);
}

// ---- Module termination ----

// Unloading the module must release the class objects that the class table
// caches. Observed in a child process that loads and unloads the module on
// its own (module_unload_helper.cpp); its exit code says what it saw.
TEST(ModuleTermination, ReleasesCachedClassObjects) {
  const std::wstring helper = testsupport::ProgramDirectory() + L"module_unload_helper.exe";
  // Both paths are quoted so that spaces do not split them; the helper reads the module path as
  // its first argument. The string is non-const because CreateProcessW may write to the command
  // line buffer it is given.
  std::wstring commandLine = L"\"" + helper + L"\" \"" + testsupport::ModulePath() + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  ASSERT_TRUE(CreateProcessW(helper.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &startup, &process))
      << GetLastError();
  // The exit code is read after this wait, since a process that is still running reports
  // STILL_ACTIVE instead of its result.
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exitCode = 0;
  GetExitCodeProcess(process.hProcess, &exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);

  const char* meaning = "unknown";
  // These numbers are the ExitCode values of module_unload_helper.cpp and have to change together
  // with them. They only choose the message; the verdict is the comparison with 0 below.
  switch (exitCode) {
    case 0: meaning = "ok"; break;
    case 10: meaning = "the module did not load"; break;
    case 11: meaning = "the module imports no free() to watch"; break;
    case 12: meaning = "a class object could not be had"; break;
    case 13: meaning = "a class object was freed while still cached"; break;
    case 14: meaning = "DllCanUnloadNow refused with only cached class objects left"; break;
    case 15: meaning = "the module stayed loaded after FreeLibrary"; break;
    case 16: meaning = "a cached class object was not freed at termination"; break;
  }
  EXPECT_EQ(exitCode, 0u) << meaning;
}

}  // namespace

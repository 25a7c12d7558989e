// The script-listener companion as a client meets it through its built DLL:
// its type library, class object and identity, and what its callbacks do
// with handlers, here stand-in IDispatch objects that record every call and
// count their references. DllCanUnloadNow() == S_OK for both modules after
// each test is the leak detector.
#include <windows.h>
#include <oaidl.h>

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wrl/client.h>

#include "CtrEvtBrdcstr.h"
#include "CtrEvtScript.h"
#include "framework/Bstr.h"
#include "support/DebugOutput.h"
#include "support/FakeDispatch.h"
#include "support/ImportPatch.h"
#include "support/RecordingListener.h"
#include "support/TestModule.h"
#include "support/Variants.h"
#include "support/Text.h"

using Microsoft::WRL::ComPtr;
using testsupport::DebugOutput;
using testsupport::Lent;
using testsupport::Module;
using testsupport::ScriptModule;
using testsupport::Text;

namespace {

// The current count of an object, as its own AddRef/Release report it.
ULONG CountOf(IUnknown* object) {
  // The pair cancels out, so Release returns the count as it stood before: with one holder it goes
  // 1, 2, 1 and the result is 1. The object must be alive, held by someone else.
  object->AddRef();
  return object->Release();
}

std::string Narrow(const std::wstring& text) {
  std::string narrow;
  for (wchar_t c : text) narrow += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  return narrow;
}

// One call a handler received, its arguments in the order the script sees
// them, strings with their full length.
struct Invocation {
  // The name given to the FakeHandler that took the call, which tells apart handlers writing to
  // the same list.
  std::string handler;
  // DISPID_VALUE for a call to a function, otherwise the identifier GetIDsOfNames gave out for the
  // method.
  DISPID member;
  WORD flags;
  // One entry per argument, whatever its type. The two lists below hold just the arguments of
  // their own type, so an index into them is not an argument position: an availability call has
  // types {VT_I2}, no strings and one number.
  std::vector<VARTYPE> types;
  std::vector<std::wstring> strings;  // VT_BSTR arguments
  std::vector<int> numbers;           // VT_I2 arguments
};

// A script object as the listener meets it: a function (answers its
// default member) or an object with named methods. It is owned by the test.
class FakeHandler : public testsupport::CountedByTest<IDispatch> {
 public:
  // Without members every name lookup fails and the object can be reached through its default
  // member alone, which makes it a function. The calls list is borrowed and must outlive the
  // handler; several handlers share one list so that the order between them can be checked.
  FakeHandler(std::string name, std::vector<Invocation>* calls,
              std::map<std::wstring, DISPID> members = {})
      : m_name(std::move(name)), m_calls(calls), m_members(std::move(members)) {}
  virtual ~FakeHandler() = default;

  // The names the listener looked up, in order.
  std::vector<std::wstring> lookedUp;
  // Raised as a script error (DISP_E_EXCEPTION carrying this code).
  HRESULT scriptError = S_OK;
  // Borrowed text, copied into a fresh BSTR for each error. Null raises the error without a
  // description.
  const wchar_t* scriptErrorText = nullptr;
  // The script error's code and text arrive only through the exception's
  // deferred fill-in, as the caller's call of pfnDeferredFillIn gives them.
  bool deferFillIn = false;
  // Counts the calls of FillIn, so a test can tell that the listener asked exactly once.
  int fillIns = 0;
  // Returned as it is, with no exception information.
  HRESULT plainFailure = S_OK;
  // Runs inside each call, after it is recorded.
  std::function<void()> onInvoke;

  // Answers for one name at a time, with an exact, case-sensitive match. The name is recorded
  // before the search, so lookups that fail show up in lookedUp too.
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    if (count != 1) return E_INVALIDARG;
    lookedUp.push_back(names[0]);
    auto member = m_members.find(names[0]);
    if (member == m_members.end()) {
      ids[0] = DISPID_UNKNOWN;
      return DISP_E_UNKNOWNNAME;
    }
    ids[0] = member->second;
    return S_OK;
  }
  // Records the call, runs the hook, then picks the outcome: plainFailure wins over scriptError,
  // and with both at S_OK the call succeeds.
  STDMETHODIMP Invoke(DISPID member, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO* exception, UINT*) override {
    Invocation call{m_name, member, flags, {}, {}, {}};
    // IDispatch passes arguments last first, so walking down from the end restores the script's
    // order. For EventFired, rgvarg[1] is the name and rgvarg[0] the data, giving strings {name,
    // data}. Testing before the decrement makes cArgs of 0 skip the loop instead of wrapping the
    // unsigned index.
    for (UINT i = params->cArgs; i-- > 0;) {
      const VARIANT& argument = params->rgvarg[i];
      call.types.push_back(V_VT(&argument));
      if (V_VT(&argument) == VT_BSTR) {
        // The length comes from the BSTR itself and not from a terminator, so a payload such as a,
        // null, b is kept with all 3 characters.
        call.strings.emplace_back(V_BSTR(&argument), SysStringLen(V_BSTR(&argument)));
      }
      if (V_VT(&argument) == VT_I2) call.numbers.push_back(V_I2(&argument));
    }
    // Recorded before the hook runs, so a call the hook provokes comes after this one in the list,
    // as nesting order demands.
    m_calls->push_back(call);
    // The hook may call back into the listener, clear this handler or release the listener. The
    // members read below stay valid because the test, not the listener, owns this object.
    if (onInvoke) onInvoke();
    if (result) VariantInit(result);
    if (FAILED(plainFailure)) return plainFailure;
    if (FAILED(scriptError) && deferFillIn) {
      *exception = {};
      // FillIn is static and receives nothing but the exception, so the object travels in
      // pvReserved. The code and text stay zero here; a caller that skips the fill-in sees
      // neither.
      exception->pvReserved = this;
      exception->pfnDeferredFillIn = &FakeHandler::FillIn;
      return DISP_E_EXCEPTION;
    }
    if (FAILED(scriptError)) {
      *exception = {};
      exception->scode = scriptError;
      // The caller of Invoke takes over these strings and has to free them, as COM's rules for
      // EXCEPINFO say.
      exception->bstrDescription = scriptErrorText ? SysAllocString(scriptErrorText) : nullptr;
      exception->bstrSource = SysAllocString(L"fake script");
      return DISP_E_EXCEPTION;
    }
    return S_OK;
  }

 private:
  // Completes the exception Invoke left open, from the same two fields the immediate path uses, so
  // both paths give the listener equal information.
  static HRESULT STDAPICALLTYPE FillIn(EXCEPINFO* exception) {
    auto* self = static_cast<FakeHandler*>(exception->pvReserved);
    ++self->fillIns;
    // Cleared so that the structure now counts as filled in and a second look at it asks for
    // nothing more.
    exception->pfnDeferredFillIn = nullptr;
    exception->scode = self->scriptError;
    exception->bstrDescription =
        self->scriptErrorText ? SysAllocString(self->scriptErrorText) : nullptr;
    exception->bstrSource = SysAllocString(L"fake script");
    return S_OK;
  }

  std::string m_name;
  std::vector<Invocation>* m_calls;
  std::map<std::wstring, DISPID> m_members;
};

// The handler object's three methods, at arbitrary identifiers.
const std::map<std::wstring, DISPID> kAllMethods = {
    {L"EventFired", 7}, {L"BroadcasterAvailable", 8}, {L"AboutToTerminate", 9}};

// Uses EXPECT because ASSERT needs a function returning void. On failure the test is marked failed
// and an empty pointer comes back, so callers that go on to use it check it first.
ComPtr<IScriptListener> NewScriptListener() {
  ComPtr<IScriptListener> listener;
  EXPECT_EQ(ScriptModule().CreateInstance(CLSID_ScriptListener, nullptr, IID_PPV_ARGS(&listener)),
            S_OK);
  return listener;
}

// Brackets each test with the unload check. TearDown runs after the test body has returned, so its
// local smart pointers have already released what they held and anything still counted is a leak.
class ScriptListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(ScriptModule().Handle(), nullptr);
    ASSERT_NE(Module().Handle(), nullptr);
    // Checked at the start as well, so that a reference left by an earlier test stops this one
    // here and is not blamed on it.
    ASSERT_EQ(ScriptModule().CanUnloadNow(), S_OK);
  }
  void TearDown() override {
    EXPECT_EQ(ScriptModule().CanUnloadNow(), S_OK) << "the companion still holds something";
    EXPECT_EQ(Module().CanUnloadNow(), S_OK) << "the main module still holds something";
  }
  // The shared list for the handlers of one test. Tests clear it between phases so that indexes
  // start again from 0.
  std::vector<Invocation> calls;
};

// ---- Type library ----

using ScriptContract = ScriptListenerTest;

// Clients may bind by number as well as by name, so each name is tied to its ordinal: names[0]
// must sit at 1, names[3] at 4.
TEST_F(ScriptContract, FourExportsAtOrdinalsOneToFour) {
  const char* names[] = {"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                         "DllUnregisterServer"};
  for (int ordinal = 1; ordinal <= 4; ++ordinal) {
    SCOPED_TRACE(names[ordinal - 1]);
    FARPROC byName = GetProcAddress(ScriptModule().Handle(), names[ordinal - 1]);
    ASSERT_NE(byName, nullptr);
    // MAKEINTRESOURCEA puts the number in the pointer's low word, which GetProcAddress takes as an
    // ordinal. Equal addresses prove that both ways lead to the same function.
    EXPECT_EQ(GetProcAddress(ScriptModule().Handle(), MAKEINTRESOURCEA(ordinal)), byName);
  }
}

// ---- Class object, identity, unloading ----

using ScriptClassObject = ScriptListenerTest;

// Two requests must give one object, and the cache's own reference must not keep the module
// loaded, or it could never unload once a class object had been asked for.
TEST_F(ScriptClassObject, OneCachedClassObjectForTheOneClass) {
  ComPtr<IClassFactory> first;
  ComPtr<IUnknown> second;
  ASSERT_EQ(ScriptModule().GetClassObject(CLSID_ScriptListener, IID_PPV_ARGS(&first)), S_OK);
  ASSERT_EQ(ScriptModule().GetClassObject(CLSID_ScriptListener, IID_PPV_ARGS(&second)), S_OK);
  EXPECT_EQ(static_cast<IUnknown*>(first.Get()), second.Get());
  EXPECT_EQ(ScriptModule().CanUnloadNow(), S_FALSE) << "an outside class-object reference holds it";
  second.Reset();
  // Kept just to compare addresses after both outside references are gone; it holds no reference.
  IClassFactory* const cached = first.Get();
  first.Reset();
  EXPECT_EQ(ScriptModule().CanUnloadNow(), S_OK);
  ASSERT_EQ(ScriptModule().GetClassObject(CLSID_ScriptListener, IID_PPV_ARGS(&first)), S_OK);
  EXPECT_EQ(first.Get(), cached);

  // Only its own class: none of the main module's.
  for (const CLSID* other :
       {&CLSID_Listener, &CLSID_EventBroadcaster, &CLSID_Broadcaster, &GUID_NULL}) {
    // Starts as a non-null dummy, so the null check below proves that the failing call cleared the
    // pointer.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(ScriptModule().GetClassObject(*other, IID_IClassFactory, &out),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, nullptr);
  }
}

TEST_F(ScriptClassObject, AggregationIsRefused) {
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(ScriptModule().GetClassObject(CLSID_ScriptListener, IID_PPV_ARGS(&factory)), S_OK);
  testsupport::NotAListener outer;
  // COM lets an aggregating caller ask for IUnknown alone. Trying it first shows that the outer
  // object causes the refusal, while the second interface shows that the answer does not depend on
  // the one requested.
  for (const IID* iid : {&IID_IUnknown, &IID_IScriptListener}) {
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory->CreateInstance(&outer, *iid, &out), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(outer.RefCount(), 1) << "the refused outer object was not kept";
}

TEST_F(ScriptClassObject, LockServerHoldsTheModule) {
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(ScriptModule().GetClassObject(CLSID_ScriptListener, IID_PPV_ARGS(&factory)), S_OK);
  // Used below without a reference of its own, which works as long as the cache keeps the class
  // object alive.
  IClassFactory* const raw = factory.Get();
  factory.Reset();  // the cache keeps it, without holding the module
  ASSERT_EQ(ScriptModule().CanUnloadNow(), S_OK);
  // The lock is a count separate from references: nothing outside holds the class object now, yet
  // the module must report S_FALSE until the matching LockServer(FALSE).
  EXPECT_EQ(raw->LockServer(TRUE), S_OK);
  EXPECT_EQ(ScriptModule().CanUnloadNow(), S_FALSE);
  EXPECT_EQ(raw->LockServer(FALSE), S_OK);
  EXPECT_EQ(ScriptModule().CanUnloadNow(), S_OK);
}

TEST_F(ScriptClassObject, OneObjectAnswersIListenerIScriptListenerAndIDispatch) {
  ComPtr<IScriptListener> listener = NewScriptListener();
  ASSERT_TRUE(listener);
  EXPECT_EQ(ScriptModule().CanUnloadNow(), S_FALSE) << "a live object holds the module";
  ComPtr<IListener> asListener;
  ComPtr<IDispatch> asDispatch;
  ComPtr<IUnknown> identity;
  ASSERT_EQ(listener.As(&asListener), S_OK);
  ASSERT_EQ(listener.As(&asDispatch), S_OK);
  ASSERT_EQ(listener.As(&identity), S_OK);
  // The hub keys listeners by their IListener pointer; a script's IDispatch
  // must lead to the same one.
  EXPECT_EQ(static_cast<void*>(asListener.Get()), static_cast<void*>(listener.Get()));
  // Compares raw addresses, which is stricter than COM identity: the three interfaces must share
  // one pointer. A layout that gave them different ones would let the hub see one listener as two.
  EXPECT_EQ(static_cast<void*>(asDispatch.Get()), static_cast<void*>(listener.Get()));
  for (const IID* refused : {&IID_ISupportErrorInfo, &IID_IClassFactory, &IID_IBroadcast}) {
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(listener->QueryInterface(*refused, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
  }
  // Each successful As added a reference, so all four pointers have to go before the module
  // reports that it can unload.
  listener.Reset();
  asListener.Reset();
  asDispatch.Reset();
  identity.Reset();
  EXPECT_EQ(ScriptModule().CanUnloadNow(), S_OK);
}

// ---- Without handlers ----

using PlainScriptListener = ScriptListenerTest;

TEST_F(PlainScriptListener, EveryCallSucceedsAndAvailabilityIsTheLastValueTold) {
  ComPtr<IScriptListener> listener = NewScriptListener();
  ASSERT_TRUE(listener);
  // An unlikely starting value: reading 0 afterwards shows that the getter wrote it.
  VARIANT_BOOL available = 77;
  EXPECT_EQ(listener->get_BroadcasterAvailable(&available), S_OK);
  EXPECT_EQ(available, 0) << "nothing told yet";
  // VARIANT_TRUE is -1, so 1 and -1 must both come back as they were given. A listener that turned
  // them into plain true or false would fail one of them.
  for (VARIANT_BOOL told : {VARIANT_BOOL(1), VARIANT_BOOL(0), VARIANT_TRUE, VARIANT_BOOL(1)}) {
    EXPECT_EQ(listener->put_BroadcasterAvailable(told), S_OK);
    EXPECT_EQ(listener->get_BroadcasterAvailable(&available), S_OK);
    EXPECT_EQ(available, told);
  }
  EXPECT_EQ(listener->get_BroadcasterAvailable(nullptr), E_POINTER);
  const Text name(L"Save");
  // Null strings are accepted for the data and for the name, and with no handler set there is
  // nothing to call, so the result is S_OK.
  EXPECT_EQ(listener->EventFired(name, nullptr), S_OK);
  EXPECT_EQ(listener->EventFired(nullptr, nullptr), S_OK);
  EXPECT_EQ(listener->AboutToTerminate(), S_OK);

  // Left uninitialised on purpose of the call: the getter has to write the whole variant. No
  // handler reads as a VT_DISPATCH holding null, not as VT_EMPTY, and such a variant needs no
  // clearing.
  VARIANT handler;
  EXPECT_EQ(listener->get_OnEvent(&handler), S_OK);
  EXPECT_EQ(V_VT(&handler), VT_DISPATCH);
  EXPECT_EQ(V_DISPATCH(&handler), nullptr);
  EXPECT_EQ(listener->get_Handler(nullptr), E_POINTER);
  com::Bstr lastError;
  EXPECT_EQ(listener->get_LastError(lastError.Receive()), S_OK);
  // No error yet is a real, zero-length string and not a null pointer.
  ASSERT_NE(lastError.Get(), nullptr);
  EXPECT_EQ(lastError.Length(), 0u);
}

// ---- Handlers ----

using Handlers = ScriptListenerTest;

TEST_F(Handlers, FunctionsAreCalledThroughTheirDefaultMemberWithTheListenersArguments) {
  ComPtr<IScriptListener> listener = NewScriptListener();
  FakeHandler onEvent("OnEvent", &calls), onAvailability("OnAvailability", &calls),
      onTerminate("OnTerminate", &calls);
  ASSERT_EQ(listener->put_OnEvent(Lent(&onEvent)), S_OK);
  ASSERT_EQ(listener->putref_OnAvailability(Lent(&onAvailability)), S_OK);
  ASSERT_EQ(listener->put_OnTerminate(Lent(&onTerminate)), S_OK);
  // The test's own reference plus the slot's. Lent adds none, so the variant needs no clearing
  // after the put.
  EXPECT_EQ(onEvent.RefCount(), 2);

  // Covers the lengths where strings go wrong: empty, plain, a null in the middle (length given as
  // 3, since the literal would otherwise stop at 1), non-ASCII, and 200000 characters.
  const std::wstring payloads[] = {L"", L"payload", std::wstring(L"a\0b", 3),
                                   L"Gr\u00fc\u00dfe \u4e2d\u6587", std::wstring(200000, L'x')};
  const Text name(L"Save");
  for (const std::wstring& payload : payloads) {
    // Allocated by length; SysAllocString would cut the third payload at its inner null.
    BSTR data = SysAllocStringLen(payload.data(), static_cast<UINT>(payload.size()));
    EXPECT_EQ(listener->EventFired(name, data), S_OK);
    SysFreeString(data);
  }
  EXPECT_EQ(listener->put_BroadcasterAvailable(1), S_OK);
  EXPECT_EQ(listener->put_BroadcasterAvailable(0), S_OK);

  // Five events and two availability calls make 7. The events are at indexes 0 to 4, the
  // availability calls at 5 and 6.
  ASSERT_EQ(calls.size(), std::size(payloads) + 2);
  for (size_t i = 0; i < std::size(payloads); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].handler, "OnEvent");
    EXPECT_EQ(calls[i].member, DISPID_VALUE);
    EXPECT_EQ(calls[i].flags, DISPATCH_METHOD);
    ASSERT_EQ(calls[i].types, (std::vector<VARTYPE>{VT_BSTR, VT_BSTR}));
    EXPECT_EQ(calls[i].strings[0], L"Save");
    EXPECT_EQ(calls[i].strings[1], payloads[i]) << "payload intact, length " << payloads[i].size();
  }
  for (int told : {1, 0}) {
    // The value 1 was told first, so it is at index 5 and the value 0 at index 6.
    const Invocation& call = calls[std::size(payloads) + (told ? 0 : 1)];
    EXPECT_EQ(call.handler, "OnAvailability");
    EXPECT_EQ(call.member, DISPID_VALUE);
    ASSERT_EQ(call.types, std::vector<VARTYPE>{VT_I2});
    EXPECT_EQ(call.numbers[0], told) << "the value as given, 1 and not -1";
  }

  // The termination warning, with no arguments; the availability call that
  // follows it is delivered, then the handlers are let go of.
  calls.clear();
  EXPECT_EQ(listener->AboutToTerminate(), S_OK);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].handler, "OnTerminate");
  EXPECT_TRUE(calls[0].types.empty());
  EXPECT_EQ(onTerminate.RefCount(), 2) << "still held between the warning and the last call";
  // Availability 0 after the warning ends the termination. It must reach OnAvailability before the
  // slots are emptied, hence one more call and then counts of 1.
  EXPECT_EQ(listener->put_BroadcasterAvailable(0), S_OK);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].handler, "OnAvailability");
  for (FakeHandler* handler : {&onEvent, &onAvailability, &onTerminate}) {
    EXPECT_EQ(handler->RefCount(), 1);
  }
}

// One listener serves both rounds, so the second also shows that it takes a new handler after a
// finished termination. A method the object lacks is no failure: the listener still returns S_OK
// and makes no call.
TEST_F(Handlers, HandlerObjectMethodsAreCalledByNameWhenItHasThem) {
  ComPtr<IScriptListener> listener = NewScriptListener();
  FakeHandler full("object", &calls, kAllMethods);
  FakeHandler onlyEvents("partial", &calls, {{L"EventFired", 3}});
  const Text name(L"Load");
  const Text data(L"d");
  for (FakeHandler* handler : {&full, &onlyEvents}) {
    SCOPED_TRACE(handler == &full ? "all methods" : "EventFired only");
    calls.clear();
    ASSERT_EQ(listener->putref_Handler(Lent(handler)), S_OK);
    EXPECT_EQ(listener->EventFired(name, data), S_OK);
    EXPECT_EQ(listener->put_BroadcasterAvailable(1), S_OK);
    EXPECT_EQ(listener->AboutToTerminate(), S_OK);
    // The names in the order of the three callbacks, each looked up once so far. Both handlers are
    // asked for all three, although the partial one knows just the first.
    EXPECT_EQ(handler->lookedUp, (std::vector<std::wstring>{L"EventFired", L"BroadcasterAvailable",
                                                            L"AboutToTerminate"}));
    const size_t expected = handler == &full ? 3 : 1;
    ASSERT_EQ(calls.size(), expected);
    EXPECT_EQ(calls[0].member, handler == &full ? 7 : 3);
    EXPECT_EQ(calls[0].flags, DISPATCH_METHOD);
    EXPECT_EQ(calls[0].strings, (std::vector<std::wstring>{L"Load", L"d"}));
    if (expected == 3) {
      EXPECT_EQ(calls[1].member, 8);
      EXPECT_EQ(calls[1].numbers, std::vector<int>{1});
      EXPECT_EQ(calls[2].member, 9);
      EXPECT_TRUE(calls[2].types.empty());
    }
    // Ends the termination: the handler object is let go of.
    EXPECT_EQ(listener->put_BroadcasterAvailable(0), S_OK);
    EXPECT_EQ(handler->RefCount(), 1);
  }
}

TEST_F(Handlers, FunctionFirstThenTheHandlerObject) {
  ComPtr<IScriptListener> listener = NewScriptListener();
  FakeHandler function("function", &calls), object("object", &calls, kAllMethods);
  // Put in first yet called second: the order of calls does not follow the order in which the
  // handlers were set.
  ASSERT_EQ(listener->put_Handler(Lent(&object)), S_OK);
  ASSERT_EQ(listener->put_OnEvent(Lent(&function)), S_OK);
  const Text name(L"E");
  EXPECT_EQ(listener->EventFired(name, name), S_OK);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].handler, "function");
  EXPECT_EQ(calls[1].handler, "object");
}

using Put = HRESULT (STDMETHODCALLTYPE IScriptListener::*)(VARIANT);
using Get = HRESULT (STDMETHODCALLTYPE IScriptListener::*)(VARIANT*);

// The four handler properties, each with its put, its put by reference and
// its get.
const struct HandlerProperty {
  const char* property;
  // Pointers to virtual methods still dispatch through the object they are used on, so one loop
  // can drive the real listener through all four properties.
  Put put;
  Put putRef;
  Get get;
} kHandlerProperties[] = {
    {"OnEvent", &IScriptListener::put_OnEvent, &IScriptListener::putref_OnEvent,
     &IScriptListener::get_OnEvent},
    {"OnAvailability", &IScriptListener::put_OnAvailability,
     &IScriptListener::putref_OnAvailability, &IScriptListener::get_OnAvailability},
    {"OnTerminate", &IScriptListener::put_OnTerminate, &IScriptListener::putref_OnTerminate,
     &IScriptListener::get_OnTerminate},
    {"Handler", &IScriptListener::put_Handler, &IScriptListener::putref_Handler,
     &IScriptListener::get_Handler},
};

// Every way to say "no handler" lets go of the one that was set; anything
// that is not an object is refused and leaves it in place.
TEST_F(Handlers, NullLetsGoAndNonObjectsAreRefused) {
  // Runs 4 properties by 2 puts by 3 ways to clear, 24 rounds, each setting the handler afresh and
  // ending with a count of 1, so no round depends on the one before.
  ComPtr<IScriptListener> listener = NewScriptListener();
  FakeHandler handler("h", &calls, kAllMethods);
  VARIANT empty, null, nothing, number, text;
  VariantInit(&empty);
  V_VT(&null) = VT_NULL;
  nothing = Lent(static_cast<IDispatch*>(nullptr));
  V_VT(&number) = VT_I4;
  V_I4(&number) = 5;
  V_VT(&text) = VT_BSTR;
  V_BSTR(&text) = SysAllocString(L"function () {}");
  VARIANT byRef;
  V_VT(&byRef) = VT_BYREF | VT_VARIANT;
  VARIANT referenced = Lent(&handler);
  // The listener has to follow this pointer to find the object. Both variants must stay in place
  // for as long as the puts use them.
  V_VARIANTREF(&byRef) = &referenced;
  for (const HandlerProperty& p : kHandlerProperties) {
    SCOPED_TRACE(p.property);
    for (Put put : {p.put, p.putRef}) {
      for (const VARIANT* clear : {&empty, &null, &nothing}) {
        ASSERT_EQ((listener.Get()->*put)(byRef), S_OK) << "a reference to a variant";
        EXPECT_EQ(handler.RefCount(), 2);
        VARIANT read;
        ASSERT_EQ((listener.Get()->*p.get)(&read), S_OK);
        EXPECT_EQ(V_VT(&read), VT_DISPATCH);
        EXPECT_EQ(V_DISPATCH(&read), static_cast<IDispatch*>(&handler));
        // The getter hands out a reference of its own. Without this clear the count below would be
        // 3 instead of 2.
        VariantClear(&read);
        EXPECT_EQ((listener.Get()->*put)(number), E_INVALIDARG);
        EXPECT_EQ((listener.Get()->*put)(text), E_INVALIDARG);
        EXPECT_EQ(handler.RefCount(), 2) << "a refused value leaves the handler in place";
        EXPECT_EQ((listener.Get()->*put)(*clear), S_OK);
        EXPECT_EQ(handler.RefCount(), 1);
      }
    }
  }
  // The text variant is the one that owns something. Clearing the lent one would release a
  // reference that was never taken.
  VariantClear(&text);
}

// A host may pass the object by reference (VT_DISPATCH | VT_BYREF): the
// object referred to is the handler, a reference to null lets go, and a
// null reference is refused.
TEST_F(Handlers, AnObjectPassedByReferenceIsTheHandler) {
  ComPtr<IScriptListener> listener = NewScriptListener();
  FakeHandler handler("h", &calls, kAllMethods);
  // A by-reference variant points to a pointer, so the object's address needs a variable of type
  // IDispatch* that lives through the puts.
  IDispatch* object = &handler;
  IDispatch* none = nullptr;
  VARIANT toObject, toNone, nullReference;
  V_VT(&toObject) = VT_DISPATCH | VT_BYREF;
  V_DISPATCHREF(&toObject) = &object;
  V_VT(&toNone) = VT_DISPATCH | VT_BYREF;
  V_DISPATCHREF(&toNone) = &none;
  V_VT(&nullReference) = VT_DISPATCH | VT_BYREF;
  V_DISPATCHREF(&nullReference) = nullptr;
  for (const HandlerProperty& p : kHandlerProperties) {
    SCOPED_TRACE(p.property);
    for (Put put : {p.put, p.putRef}) {
      ASSERT_EQ((listener.Get()->*put)(toObject), S_OK);
      EXPECT_EQ(handler.RefCount(), 2);
      VARIANT read;
      ASSERT_EQ((listener.Get()->*p.get)(&read), S_OK);
      EXPECT_EQ(V_VT(&read), VT_DISPATCH);
      EXPECT_EQ(V_DISPATCH(&read), object);
      VariantClear(&read);
      // Here the reference itself is null, which is a malformed argument. In toNone the reference
      // is good and the pointer it leads to is null, which means no handler.
      EXPECT_EQ((listener.Get()->*put)(nullReference), E_INVALIDARG);
      EXPECT_EQ(handler.RefCount(), 2) << "a refused value leaves the handler in place";
      EXPECT_EQ((listener.Get()->*put)(toNone), S_OK);
      EXPECT_EQ(handler.RefCount(), 1);
    }
  }
  // Set by reference, it is called like any other.
  FakeHandler function("function", &calls);
  IDispatch* functionObject = &function;
  VARIANT toFunction;
  V_VT(&toFunction) = VT_DISPATCH | VT_BYREF;
  V_DISPATCHREF(&toFunction) = &functionObject;
  ASSERT_EQ(listener->put_OnEvent(toFunction), S_OK);
  ASSERT_EQ(listener->putref_Handler(toObject), S_OK);
  const Text name(L"Save");
  EXPECT_EQ(listener->EventFired(name, name), S_OK);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].handler, "function");
  EXPECT_EQ(calls[0].member, DISPID_VALUE);
  EXPECT_EQ(calls[1].handler, "h");
  EXPECT_EQ(calls[1].member, 7);
  EXPECT_EQ(calls[1].strings, (std::vector<std::wstring>{L"Save", L"Save"}));
}

// A listener stored in its own slot would hold itself after the last outside release and keep the
// module loaded, so both a plain put and a put by reference must recognise it.
TEST_F(Handlers, TheListenerIsNotItsOwnHandler) {
  ComPtr<IScriptListener> listener = NewScriptListener();
  ComPtr<IDispatch> self;
  ASSERT_EQ(listener.As(&self), S_OK);
  EXPECT_EQ(listener->put_Handler(Lent(self.Get())), E_INVALIDARG);
  EXPECT_EQ(listener->putref_OnEvent(Lent(self.Get())), E_INVALIDARG);
  VARIANT read;
  ASSERT_EQ(listener->get_Handler(&read), S_OK);
  EXPECT_EQ(V_DISPATCH(&read), nullptr) << "nothing was stored, so no cycle with itself";
  const Text name(L"E");
  EXPECT_EQ(listener->EventFired(name, name), S_OK);
}

TEST_F(Handlers, ReleasingTheListenerLetsGoOfEveryHandler) {
  ComPtr<IScriptListener> listener = NewScriptListener();
  FakeHandler a("a", &calls), b("b", &calls), c("c", &calls), d("d", &calls, kAllMethods);
  listener->put_OnEvent(Lent(&a));
  listener->put_OnAvailability(Lent(&b));
  listener->put_OnTerminate(Lent(&c));
  listener->put_Handler(Lent(&d));
  // The results of the puts were not checked; a count of 2 on each handler shows that all four
  // took effect.
  for (FakeHandler* h : {&a, &b, &c, &d}) EXPECT_EQ(h->RefCount(), 2);
  // Drops the sole reference, so the listener is destroyed before this returns and the counts can
  // be read straight away.
  listener.Reset();
  for (FakeHandler* h : {&a, &b, &c, &d}) EXPECT_EQ(h->RefCount(), 1);
  EXPECT_TRUE(calls.empty()) << "release calls no handler";
}

// A handler that unregisters its listener during the warning: the last
// availability call comes inside the warning. Both handlers of that warning
// still run, and everything is let go of once the warning returns.
TEST_F(Handlers, LastAvailabilityInsideTheWarning) {
  ComPtr<IScriptListener> listener = NewScriptListener();
  FakeHandler onTerminate("OnTerminate", &calls), object("object", &calls, kAllMethods);
  // Runs while AboutToTerminate is still calling handlers. Emptying the slots at this point would
  // lose the handler object's own warning, so the listener has to wait for the outer call to
  // finish.
  onTerminate.onInvoke = [&] { listener->put_BroadcasterAvailable(0); };
  listener->put_OnTerminate(Lent(&onTerminate));
  listener->put_Handler(Lent(&object));
  EXPECT_EQ(listener->AboutToTerminate(), S_OK);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].handler, "OnTerminate");
  EXPECT_EQ(calls[1].handler, "object");
  EXPECT_EQ(calls[1].member, 8) << "the nested availability call";
  EXPECT_EQ(calls[2].handler, "object");
  EXPECT_EQ(calls[2].member, 9) << "the rest of the warning";
  EXPECT_EQ(onTerminate.RefCount(), 1);
  EXPECT_EQ(object.RefCount(), 1);
  // Not terminating any more: a later availability call keeps new handlers.
  FakeHandler later("later", &calls);
  listener->put_OnEvent(Lent(&later));
  // Had the listener still counted itself as terminating, this call could have ended with the new
  // handler released; the count of 2 shows that it was not.
  listener->put_BroadcasterAvailable(1);
  EXPECT_EQ(later.RefCount(), 2);
}

// A handler may clear or replace itself while it runs.
TEST_F(Handlers, HandlerThatClearsItselfWhileRunning) {
  ComPtr<IScriptListener> listener = NewScriptListener();
  FakeHandler self("self", &calls);
  self.onInvoke = [&] {
    // Three holders: the test, the slot and the call in progress. The last keeps the handler alive
    // after the slot lets go of it.
    EXPECT_EQ(self.RefCount(), 3) << "the slot and the running call hold it";
    listener->put_OnEvent(Lent(static_cast<IDispatch*>(nullptr)));
  };
  listener->put_OnEvent(Lent(&self));
  const Text name(L"E");
  EXPECT_EQ(listener->EventFired(name, name), S_OK);
  // The slot is empty by now, so the second event adds no call and the list stays at 1.
  EXPECT_EQ(listener->EventFired(name, name), S_OK);
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(self.RefCount(), 1);
}

// ---- Failing handlers ----

std::wstring LastErrorOf(IScriptListener* listener) {
  // Builds the result from the stored length, so it shows exactly what the listener kept, and an
  // empty error gives an empty string.
  com::Bstr text;
  EXPECT_EQ(listener->get_LastError(text.Receive()), S_OK);
  return std::wstring(text.Get(), text.Length());
}

TEST_F(Handlers, AFailureIsKeptReportedAndReturnedAndTheOtherHandlerStillRuns) {
  ComPtr<IScriptListener> listener = NewScriptListener();
  FakeHandler failing("failing", &calls), object("object", &calls, kAllMethods);
  // The constant does not fit a signed 32-bit value, hence the cast. Its top bit is set, so FAILED
  // holds and Invoke raises it.
  failing.scriptError = static_cast<HRESULT>(0x800A01A8);
  failing.scriptErrorText = L"Object required";
  listener->put_OnEvent(Lent(&failing));
  listener->put_Handler(Lent(&object));
  DebugOutput debug;
  const Text name(L"Save");
  EXPECT_EQ(listener->EventFired(name, name), static_cast<HRESULT>(0x800A01A8))
      << "the listener's own result is the script error's code";
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].handler, "object") << "the handler object is called after the failure";
  // The form is the property's name, the code as eight upper-case hex digits, then a colon and the
  // description. Without a description the colon goes too, and a method of the handler object
  // reads Handler.EventFired, as the next failure shows.
  const std::wstring kept = L"OnEvent failed with 0x800A01A8: Object required";
  EXPECT_EQ(LastErrorOf(listener.Get()), kept);
  EXPECT_EQ(debug.lines, std::vector<std::string>{"CtrEvtScript: " + Narrow(kept) + "\n"});

  // A failure without exception information, in the handler object.
  calls.clear();
  debug.lines.clear();
  // Now the function succeeds and the object alone fails, so the result must come from the second
  // handler and not just from the first.
  failing.scriptError = S_OK;
  object.plainFailure = E_FAIL;
  EXPECT_EQ(listener->EventFired(name, name), E_FAIL);
  EXPECT_EQ(LastErrorOf(listener.Get()), L"Handler.EventFired failed with 0x80004005");
  // One line again, since the list was cleared above: each failure is reported once.
  EXPECT_EQ(debug.lines.size(), 1u);

  // Success leaves the last failure readable; the script may clear it.
  object.plainFailure = S_OK;
  EXPECT_EQ(listener->EventFired(name, name), S_OK);
  EXPECT_EQ(LastErrorOf(listener.Get()), L"Handler.EventFired failed with 0x80004005");
  const Text cleared(L"");
  EXPECT_EQ(listener->put_LastError(cleared), S_OK);
  EXPECT_EQ(LastErrorOf(listener.Get()), L"");
  EXPECT_EQ(listener->get_LastError(nullptr), E_POINTER);
}

// A script engine may leave the exception's code and text to its deferred
// fill-in: the listener calls it before it keeps and reports the failure.
TEST_F(Handlers, AnExceptionFilledInLaterIsFilledInBeforeItIsKept) {
  ComPtr<IScriptListener> listener = NewScriptListener();
  FakeHandler function("function", &calls), object("object", &calls, kAllMethods);
  function.scriptError = static_cast<HRESULT>(0x800A000D);
  function.scriptErrorText = L"Type mismatch";
  function.deferFillIn = true;
  object.scriptError = static_cast<HRESULT>(0x800A01B6);
  object.scriptErrorText = L"Object doesn't support this property or method";
  object.deferFillIn = true;
  listener->put_OnEvent(Lent(&function));
  listener->put_Handler(Lent(&object));
  DebugOutput debug;
  const Text name(L"Save");
  // With two failures the first one's code is returned, while LastError below keeps the text of
  // the second. Here that is 0x800A000D returned and 0x800A01B6 kept.
  EXPECT_EQ(listener->EventFired(name, name), static_cast<HRESULT>(0x800A000D));
  EXPECT_EQ(function.fillIns, 1);
  EXPECT_EQ(object.fillIns, 1);
  const std::wstring first = L"OnEvent failed with 0x800A000D: Type mismatch";
  const std::wstring second =
      L"Handler.EventFired failed with 0x800A01B6: Object doesn't support this property or method";
  EXPECT_EQ(LastErrorOf(listener.Get()), second);
  EXPECT_EQ(debug.lines, (std::vector<std::string>{"CtrEvtScript: " + Narrow(first) + "\n",
                                                   "CtrEvtScript: " + Narrow(second) + "\n"}));
}

// While a PoisonedFrees lives, every block the companion frees is filled
// with 0xDD and held back from the heap: a listener used after its last
// Release then reads garbage instead of its old contents, and any write to
// it stays visible.
class PoisonedFrees {
 public:
  // Redirects the companion's import of free to Poison and remembers the former function. If
  // nothing was remembered, Active is false and the tests stop, since they would prove nothing.
  PoisonedFrees() {
    s_free = reinterpret_cast<Free>(testsupport::PatchImport(
        ScriptModule().Handle(), "msvcrt.dll", "free", reinterpret_cast<void*>(&Poison)));
  }
  ~PoisonedFrees() {
    if (!s_free) return;
    // The import is restored first, so that no further block can arrive; after that the held
    // blocks go to the real free and the list is emptied.
    testsupport::PatchImport(ScriptModule().Handle(), "msvcrt.dll", "free",
                             reinterpret_cast<void*>(s_free));
    for (const Block& block : s_held) s_free(block.start);
    s_held.clear();
    s_free = nullptr;
  }
  PoisonedFrees(const PoisonedFrees&) = delete;
  PoisonedFrees& operator=(const PoisonedFrees&) = delete;
  bool Active() const { return s_free != nullptr; }
  // A count above 0 shows that the redirection was in use, without which finding no written blocks
  // would mean nothing.
  size_t Freed() const { return s_held.size(); }
  // Blocks written to after they were freed.
  size_t WrittenAfterFree() const {
    // Counts blocks, not bytes: one byte that differs from 0xDD marks the whole block. It must be
    // called while the object lives, because the destructor gives the blocks back.
    return static_cast<size_t>(std::count_if(s_held.begin(), s_held.end(), [](const Block& b) {
      const auto* bytes = static_cast<const unsigned char*>(b.start);
      return std::any_of(bytes, bytes + b.size, [](unsigned char c) { return c != 0xDD; });
    }));
  }

 private:
  using Free = void(__cdecl*)(void*);
  struct Block {
    void* start;
    size_t size;
  };
  // Stands in for free, so it has the same calling convention and, like free, ignores null. The
  // block is not passed on: its address cannot be reused while held, so no later allocation can
  // overwrite the pattern.
  static void __cdecl Poison(void* start) {
    if (!start) return;
    // Asks the heap for the block's size, as free is not told it. The block is still allocated, so
    // the question is valid.
    const size_t size = _msize(start);
    std::memset(start, 0xDD, size);
    // If the list grows, its old storage is freed by the test's module, whose import is untouched,
    // so this does not call itself.
    s_held.push_back({start, size});
  }
  // Static because a replacement for free gets no context argument. One PoisonedFrees may live at
  // a time: a second would share the list and remember Poison as the real function.
  static inline Free s_free = nullptr;
  static inline std::vector<Block> s_held;
};

// The script drops its last reference to the listener from inside a
// handler: the listener stays whole until it has finished the callback.
TEST_F(Handlers, AHandlerMayDropTheLastReferenceToItsListener) {
  PoisonedFrees poisoned;
  ASSERT_TRUE(poisoned.Active());
  FakeHandler function("function", &calls), object("object", &calls, kAllMethods);
  // Detach leaves the test with the sole reference as a raw pointer. The hook's Release gives it
  // up, so after the event the pointer must not be used.
  IScriptListener* listener = NewScriptListener().Detach();
  ASSERT_NE(listener, nullptr);
  // The function fails on purpose: the listener then has to store and report an error after its
  // last outside reference has gone, which is when a missing hold on itself would show.
  function.scriptError = static_cast<HRESULT>(0x800A01A8);
  function.scriptErrorText = L"Object required";
  function.onInvoke = [&] { listener->Release(); };
  listener->put_OnEvent(Lent(&function));
  listener->put_Handler(Lent(&object));
  DebugOutput debug;
  const Text name(L"Save");
  EXPECT_EQ(listener->EventFired(name, name), static_cast<HRESULT>(0x800A01A8));
  ASSERT_EQ(calls.size(), 2u) << "the handler object still runs";
  EXPECT_EQ(calls[1].handler, "object");
  // The error is read from the debug output because the listener is gone and LastError can no
  // longer be asked for.
  EXPECT_EQ(debug.lines, (std::vector<std::string>{
                             "CtrEvtScript: OnEvent failed with 0x800A01A8: Object required\n"}));
  EXPECT_EQ(function.RefCount(), 1) << "the gone listener let go of its handlers";
  EXPECT_EQ(object.RefCount(), 1);
  EXPECT_GT(poisoned.Freed(), 0u);
  EXPECT_EQ(poisoned.WrittenAfterFree(), 0u) << "the listener was changed after it was freed";
}

// The same in the last availability call after the page's warning, after
// which the listener lets go of every handler.
TEST_F(Handlers, AHandlerMayDropTheLastReferenceInTheLastAvailabilityCall) {
  PoisonedFrees poisoned;
  ASSERT_TRUE(poisoned.Active());
  FakeHandler onAvailability("onAvailability", &calls), object("object", &calls, kAllMethods);
  IScriptListener* listener = NewScriptListener().Detach();
  ASSERT_NE(listener, nullptr);
  listener->put_OnAvailability(Lent(&onAvailability));
  listener->put_Handler(Lent(&object));
  EXPECT_EQ(listener->AboutToTerminate(), S_OK);
  // Set after the warning and run once, by the single availability call that follows, so the
  // reference is released once.
  onAvailability.onInvoke = [&] { listener->Release(); };
  EXPECT_EQ(listener->put_BroadcasterAvailable(0), S_OK);
  // Index 0 is the object's warning, 1 the function's availability call and 2 the object's
  // availability call, made after the release.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].handler, "onAvailability");
  EXPECT_EQ(calls[2].handler, "object") << "the handler object still runs";
  EXPECT_EQ(calls[2].member, 8);
  EXPECT_EQ(onAvailability.RefCount(), 1);
  EXPECT_EQ(object.RefCount(), 1);
  EXPECT_GT(poisoned.Freed(), 0u);
  EXPECT_EQ(poisoned.WrittenAfterFree(), 0u) << "the listener was changed after it was freed";
}

// ---- Through the main module's hub, with a C++ party firing ----

using ThroughTheHub = ScriptListenerTest;

TEST_F(ThroughTheHub, AFailingScriptListenerLeavesTheOthersServedAndTerminationLetsGo) {
  ComPtr<IEventBroadcaster> hub;
  ASSERT_EQ(Module().CreateInstance(CLSID_EventBroadcaster, nullptr, IID_PPV_ARGS(&hub)), S_OK);
  testsupport::Journal journal;
  testsupport::RecordingListener recorder("cpp", &journal);
  ComPtr<IScriptListener> failingListener = NewScriptListener();
  ComPtr<IScriptListener> goodListener = NewScriptListener();
  FakeHandler failing("failing", &calls), good("good", &calls, kAllMethods);
  // No description is set, so the kept text checked further down ends after the code.
  failing.scriptError = E_FAIL;
  failingListener->put_OnEvent(Lent(&failing));
  goodListener->put_Handler(Lent(&good));

  const Text event(L"Save");
  const Text widget(L"widget-1");
  ComPtr<IListener> failingAsListener, goodAsListener;
  failingListener.As(&failingAsListener);
  goodListener.As(&goodAsListener);
  // The failing listener registers first, ahead of the other two, so a hub that stopped at its
  // error would leave them unserved.
  ASSERT_EQ(hub->RegisterListener(event, failingAsListener.Get()), S_OK);
  ASSERT_EQ(hub->RegisterListener(event, &recorder), S_OK);
  ComPtr<IBroadcast> broadcast;
  ASSERT_EQ(hub->RegisterBroadcaster(widget, event, &broadcast), S_OK);
  // Registered once a broadcaster exists, so the hub tells it 1 straight away. The failing
  // listener registered before that and still reads 0, which the checks below show.
  ASSERT_EQ(hub->RegisterListener(event, goodAsListener.Get()), S_OK);
  VARIANT_BOOL available = 0;
  goodListener->get_BroadcasterAvailable(&available);
  EXPECT_EQ(available, 1);
  failingListener->get_BroadcasterAvailable(&available);
  EXPECT_EQ(available, 0);

  // Registering the good listener already produced an availability call with no strings. Left in
  // the list, it would break the reading of payloads below.
  calls.clear();
  const wchar_t* payloads[] = {L"one", L"two", L"three"};
  for (const wchar_t* payload : payloads) {
    const Text data(payload);
    // The hub reports success to the party that fires, even though one listener returned E_FAIL
    // for this very event.
    EXPECT_EQ(broadcast->FireEvent(data), S_OK);
  }
  // The script listeners hear each event in firing order; the C++ one too.
  std::vector<std::wstring> heardByGood, heardByFailing;
  // Sorted by handler, as both write to one list. Index 1 is the payload, index 0 the event's
  // name; at would throw for a call with fewer strings instead of reading past the end.
  for (const Invocation& call : calls) {
    (call.handler == "good" ? heardByGood : heardByFailing).push_back(call.strings.at(1));
  }
  EXPECT_EQ(heardByGood, (std::vector<std::wstring>{L"one", L"two", L"three"}));
  EXPECT_EQ(heardByFailing, (std::vector<std::wstring>{L"one", L"two", L"three"}));
  // Counts matching entries instead of comparing the whole journal, so other kinds of calls
  // recorded there do not matter.
  EXPECT_EQ(std::count_if(journal.calls.begin(), journal.calls.end(),
                          [](const std::string& c) { return c.find("EventFired") != c.npos; }),
            3);
  EXPECT_EQ(LastErrorOf(failingListener.Get()), L"OnEvent failed with 0x80004005");

  EXPECT_EQ(hub->AboutToTerminate(), S_OK);
  // These are further references to the same two objects. They go first, so that the counts below
  // show the test's one pointer and whatever the hub still held.
  failingAsListener.Reset();
  goodAsListener.Reset();
  EXPECT_EQ(CountOf(failingListener.Get()), 1u) << "the hub gave back its reference";
  EXPECT_EQ(CountOf(goodListener.Get()), 1u);
  EXPECT_EQ(failing.RefCount(), 1) << "let go of after the page's termination";
  EXPECT_EQ(good.RefCount(), 1);
  // Member 8 belongs to the good listener's handler object; the failing one has no availability
  // handler, so it leaves no trace of that call.
  EXPECT_EQ(calls.back().member, 8) << "the last call is the availability after the warning";
}

}  // namespace

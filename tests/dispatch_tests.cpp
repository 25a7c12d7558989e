// Late-bound use of the module's four dual interfaces, through the built DLL:
// type information, name lookup and Invoke, and their dependence on the
// registered type library. Only the type library is registered here, never
// the classes, and each test leaves its registration as it found it.
#include <windows.h>
#include <oleauto.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wrl/client.h>

#include "CtrEvtBrdcstr.h"
#include "ResultCodes.h"
#include "framework/ComPtr.h"
#include "support/RecordingListener.h"
#include "support/Bitness.h"
#include "support/TestModule.h"
#include "support/DualInterfaces.h"
#include "support/Variants.h"
#include "support/Text.h"

using Microsoft::WRL::ComPtr;
using testsupport::DualCase;
using testsupport::Journal;
using testsupport::kDualInterfaces;
using testsupport::Lent;
using testsupport::Module;
using testsupport::RecordingListener;
using testsupport::Text;

namespace {

bool LibraryRegistered() {
  ITypeLib* library = nullptr;
  if (FAILED(LoadRegTypeLib(LIBID_ZVCtrEvtBrdcstrLib, 1, 0, 0, &library))) return false;
  library->Release();
  return true;
}

// The library embedded in the module, opened without registering it.
HRESULT RegisterLibrary() {
  ComPtr<ITypeLib> library;
  const std::wstring path = testsupport::ModulePath();
  HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, &library);
  if (FAILED(hr)) return hr;
  return RegisterTypeLib(library.Get(), const_cast<LPOLESTR>(path.c_str()), nullptr);
}

HRESULT UnregisterLibrary() {
  return UnRegisterTypeLib(LIBID_ZVCtrEvtBrdcstrLib, 1, 0, 0, testsupport::kSysKind);
}

// Set once a test has let the module load type information: it stays cached
// for the life of the module, which is the life of this program.
bool g_typeInfoMayBeLoaded = false;

// The dual interface as an IDispatch: its own pointer, not the object's
// IDispatch, which for a Broadcaster is IBroadcast.
ComPtr<IDispatch> CreateDual(const DualCase& dual) {
  ComPtr<IDispatch> object;
  EXPECT_HRESULT_SUCCEEDED(Module().CreateInstance(*dual.clsid, nullptr, *dual.iid, &object));
  return object;
}

// What GetIDsOfNames answers for a single name.
struct Lookup {
  HRESULT hr;
  DISPID id;
};
Lookup IdOf(IDispatch* object, const wchar_t* name) {
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  Lookup result{E_UNEXPECTED, 12345};
  result.hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &result.id);
  return result;
}

// Invoke with positional arguments, given in call order.
HRESULT Call(IDispatch* object, DISPID id, WORD flags, std::vector<VARIANT> args,
             VARIANT* result = nullptr, EXCEPINFO* exception = nullptr) {
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPID putId = DISPID_PROPERTYPUT;
  DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  if (flags & DISPATCH_PROPERTYPUT) {
    params.rgdispidNamedArgs = &putId;
    params.cNamedArgs = 1;
  }
  return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, exception,
                        nullptr);
}

// A VARIANT that lends a string or an interface; the caller keeps ownership.
// The code an exception carries; frees its strings and clears it for reuse.
SCODE TakeCode(EXCEPINFO& exception) {
  const SCODE code = exception.scode;
  SysFreeString(exception.bstrSource);
  SysFreeString(exception.bstrDescription);
  SysFreeString(exception.bstrHelpFile);
  exception = EXCEPINFO{};
  return code;
}

// Makes sure the type library is registered, and afterwards that the module
// can unload: every object made by the test is gone.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    m_wasRegistered = LibraryRegistered();
    if (!m_wasRegistered) {
      ASSERT_HRESULT_SUCCEEDED(RegisterLibrary());
    }
    g_typeInfoMayBeLoaded = true;
  }
  void TearDown() override {
    EXPECT_EQ(S_OK, Module().CanUnloadNow());
    if (!m_wasRegistered) {
      EXPECT_HRESULT_SUCCEEDED(UnregisterLibrary());
    } else if (!LibraryRegistered()) {
      EXPECT_HRESULT_SUCCEEDED(RegisterLibrary());
    }
  }

 private:
  bool m_wasRegistered = false;
};

// Declared first: it needs a process in which no type information has been
// loaded yet (CTest runs every test in a process of its own).
class UnregisteredLibrary : public Dispatch {
 protected:
  void SetUp() override {
    if (g_typeInfoMayBeLoaded) GTEST_SKIP() << "needs a fresh process: run it on its own";
    Dispatch::SetUp();
  }
};

TEST_F(UnregisteredLibrary, LateBoundCallsFailUntilRegisteredAgainVtableCallsWork) {
  std::vector<ComPtr<IDispatch>> objects;
  for (const DualCase& dual : kDualInterfaces) objects.push_back(CreateDual(dual));
  ComPtr<IBroadcaster> broadcaster;
  ASSERT_HRESULT_SUCCEEDED(objects[2].As(&broadcaster));
  ComPtr<IListener> listener;
  ASSERT_HRESULT_SUCCEEDED(objects[0].As(&listener));

  ASSERT_HRESULT_SUCCEEDED(UnregisterLibrary());
  ITypeLib* library = nullptr;
  const HRESULT notRegistered =
      LoadRegTypeLib(LIBID_ZVCtrEvtBrdcstrLib, 1, 0, LOCALE_USER_DEFAULT, &library);
  ASSERT_TRUE(FAILED(notRegistered));

  for (size_t i = 0; i < objects.size(); ++i) {
    SCOPED_TRACE(kDualInterfaces[i].name);
    IDispatch* object = objects[i].Get();
    // Twice: a failed load is not remembered, each call tries again.
    for (int attempt = 0; attempt < 2; ++attempt) {
      ITypeInfo* typeInfo = reinterpret_cast<ITypeInfo*>(1);
      EXPECT_EQ(notRegistered, object->GetTypeInfo(0, LOCALE_USER_DEFAULT, &typeInfo));
      EXPECT_EQ(nullptr, typeInfo);
      EXPECT_EQ(notRegistered, IdOf(object, L"AboutToTerminate").hr);
      EXPECT_EQ(notRegistered, Call(object, 1, DISPATCH_METHOD, {}));
    }
    UINT count = 0;
    EXPECT_EQ(S_OK, object->GetTypeInfoCount(&count));
    EXPECT_EQ(1u, count);
  }

  // The same objects still work through their vtables.
  Text name(L"Save");
  EXPECT_EQ(S_OK, broadcaster->put_EventName(name));
  ComPtr<IBroadcast> broadcast;
  ASSERT_HRESULT_SUCCEEDED(broadcaster.As(&broadcast));
  BSTR read = nullptr;
  EXPECT_EQ(S_OK, broadcast->get_EventName(&read));
  EXPECT_STREQ(L"Save", read);
  SysFreeString(read);
  EXPECT_EQ(S_OK, listener->put_BroadcasterAvailable(VARIANT_TRUE));

  // Registered again: the next call loads, in this same process.
  ASSERT_HRESULT_SUCCEEDED(RegisterLibrary());
  const Lookup fire = IdOf(objects[1].Get(), L"FireEvent");
  EXPECT_EQ(S_OK, fire.hr);
  EXPECT_EQ(1, fire.id);
  VARIANT result;
  VariantInit(&result);
  EXPECT_EQ(S_OK, Call(broadcast.Get(), 2, DISPATCH_PROPERTYGET, {}, &result));
  ASSERT_EQ(VT_BSTR, V_VT(&result));
  EXPECT_STREQ(L"Save", V_BSTR(&result));
  VariantClear(&result);
  for (size_t i = 0; i < objects.size(); ++i) {
    SCOPED_TRACE(kDualInterfaces[i].name);
    ComPtr<ITypeInfo> typeInfo;
    EXPECT_EQ(S_OK, objects[i]->GetTypeInfo(0, LOCALE_USER_DEFAULT, &typeInfo));
    EXPECT_NE(nullptr, typeInfo.Get());
  }
}

TEST_F(Dispatch, EveryDualInterfaceHasOneTypeInfoForItself) {
  for (const DualCase& dual : kDualInterfaces) {
    SCOPED_TRACE(dual.name);
    ComPtr<IDispatch> object = CreateDual(dual);
    ASSERT_NE(nullptr, object.Get());

    UINT count = 0;
    EXPECT_EQ(S_OK, object->GetTypeInfoCount(&count));
    EXPECT_EQ(1u, count);

    ITypeInfo* untouched = reinterpret_cast<ITypeInfo*>(1);
    EXPECT_EQ(DISP_E_BADINDEX, object->GetTypeInfo(1, LOCALE_USER_DEFAULT, &untouched));

    ComPtr<ITypeInfo> typeInfo;
    ASSERT_EQ(S_OK, object->GetTypeInfo(0, LOCALE_USER_DEFAULT, &typeInfo));
    TYPEATTR* attributes = nullptr;
    ASSERT_HRESULT_SUCCEEDED(typeInfo->GetTypeAttr(&attributes));
    EXPECT_TRUE(IsEqualGUID(*dual.iid, attributes->guid));
    typeInfo->ReleaseTypeAttr(attributes);
    ComPtr<ITypeInfo2> typeInfo2;
    EXPECT_HRESULT_SUCCEEDED(typeInfo.As(&typeInfo2));
  }
}

// Each object's IDispatch, or one of its dual interfaces, and one name.
struct NameCase {
  const CLSID* clsid;
  const IID* iid;
  const wchar_t* name;
  HRESULT hr;
  DISPID id;
};

TEST_F(Dispatch, SingleNamesResolveOnTheInterfaceThatIsAsked) {
  const NameCase cases[] = {
      // A Broadcaster's IDispatch is its IBroadcast.
      {&CLSID_Broadcaster, &IID_IDispatch, L"FireEvent", S_OK, 1},
      {&CLSID_Broadcaster, &IID_IDispatch, L"EventName", S_OK, 2},
      {&CLSID_Broadcaster, &IID_IDispatch, L"AddListener", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
      {&CLSID_Broadcaster, &IID_IDispatch, L"ReleaseListeners", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
      // Other letter case misses the cache; the type information ignores case.
      {&CLSID_Broadcaster, &IID_IDispatch, L"fireevent", S_OK, 1},
      {&CLSID_Broadcaster, &IID_IDispatch, L"EVENTNAME", S_OK, 2},
      // A prefix or an extension of a member name is no member.
      {&CLSID_Broadcaster, &IID_IDispatch, L"Fire", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
      {&CLSID_Broadcaster, &IID_IDispatch, L"FireEvents", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
      {&CLSID_Broadcaster, &IID_IDispatch, L"", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
      {&CLSID_Broadcaster, &IID_IBroadcaster, L"AddListener", S_OK, 1},
      {&CLSID_Broadcaster, &IID_IBroadcaster, L"RemoveListener", S_OK, 2},
      {&CLSID_Broadcaster, &IID_IBroadcaster, L"EventName", S_OK, 3},
      {&CLSID_Broadcaster, &IID_IBroadcaster, L"Owner", S_OK, 4},
      {&CLSID_Broadcaster, &IID_IBroadcaster, L"ReleaseListeners", S_OK, 5},
      {&CLSID_Broadcaster, &IID_IBroadcaster, L"FireEvent", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
      {&CLSID_Broadcaster, &IID_IBroadcast, L"FireEvent", S_OK, 1},
      {&CLSID_Listener, &IID_IDispatch, L"EventFired", S_OK, 1},
      {&CLSID_Listener, &IID_IDispatch, L"BroadcasterAvailable", S_OK, 2},
      {&CLSID_Listener, &IID_IDispatch, L"AboutToTerminate", S_OK, 3},
      {&CLSID_Listener, &IID_IDispatch, L"abouttoterminate", S_OK, 3},
      {&CLSID_EventBroadcaster, &IID_IDispatch, L"RegisterBroadcaster", S_OK, 1},
      {&CLSID_EventBroadcaster, &IID_IDispatch, L"RegisterListener", S_OK, 2},
      {&CLSID_EventBroadcaster, &IID_IDispatch, L"UnregisterBroadcaster", S_OK, 3},
      {&CLSID_EventBroadcaster, &IID_IDispatch, L"UnregisterListener", S_OK, 4},
      {&CLSID_EventBroadcaster, &IID_IDispatch, L"Initialize", S_OK, 5},
      {&CLSID_EventBroadcaster, &IID_IDispatch, L"AboutToTerminate", S_OK, 6},
      // A parameter name alone is no member.
      {&CLSID_EventBroadcaster, &IID_IDispatch, L"widetID", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(testsupport::Narrow(c.name));
    ComPtr<IDispatch> object;
    ASSERT_HRESULT_SUCCEEDED(Module().CreateInstance(*c.clsid, nullptr, *c.iid, &object));
    // Twice: the first call loads and builds the cache, the second uses it.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const Lookup found = IdOf(object.Get(), c.name);
      EXPECT_EQ(c.hr, found.hr);
      EXPECT_EQ(c.id, found.id);
    }
  }
}

// A member name with parameter names, as named-argument callers ask.
struct NamedArgumentsCase {
  std::vector<const wchar_t*> names;
  HRESULT hr;
  std::vector<DISPID> ids;
};

TEST_F(Dispatch, MemberAndParameterNamesResolveTogether) {
  const NamedArgumentsCase cases[] = {
      {{L"UnregisterBroadcaster", L"widetID", L"pBC"}, S_OK, {3, 0, 1}},
      {{L"UnregisterBroadcaster", L"pBC"}, S_OK, {3, 1}},
      {{L"RegisterBroadcaster", L"widgetID", L"EventName"}, S_OK, {1, 0, 1}},
      {{L"registerlistener", L"pls"}, S_OK, {2, 1}},
      // The first parameter of UnregisterBroadcaster is widetID, not widgetID.
      {{L"UnregisterBroadcaster", L"widgetID"}, DISP_E_UNKNOWNNAME, {3, DISPID_UNKNOWN}},
  };
  ComPtr<IDispatch> hub;
  ASSERT_HRESULT_SUCCEEDED(
      Module().CreateInstance(CLSID_EventBroadcaster, nullptr, IID_IDispatch, &hub));
  for (const NamedArgumentsCase& c : cases) {
    SCOPED_TRACE(testsupport::Narrow(c.names[0]) + "/" + testsupport::Narrow(c.names[1]));
    std::vector<DISPID> ids(c.names.size(), 12345);
    EXPECT_EQ(c.hr, hub->GetIDsOfNames(IID_NULL, const_cast<LPOLESTR*>(c.names.data()),
                                       static_cast<UINT>(c.names.size()), LOCALE_USER_DEFAULT,
                                       ids.data()));
    EXPECT_EQ(c.ids, ids);
  }
}

// Named arguments as a late-bound caller sends them: the ids come from
// GetIDsOfNames with the parameter names, the values in the order opposite to
// positional arguments. Neither JScript nor VBScript can send them.
TEST_F(Dispatch, NamedArgumentsReachTheirParameters) {
  ComPtr<IDispatch> hub;
  ASSERT_HRESULT_SUCCEEDED(
      Module().CreateInstance(CLSID_EventBroadcaster, nullptr, IID_IDispatch, &hub));

  LPOLESTR registerNames[] = {const_cast<LPOLESTR>(L"RegisterBroadcaster"),
                              const_cast<LPOLESTR>(L"widgetID"),
                              const_cast<LPOLESTR>(L"EventName")};
  DISPID registerIds[3] = {};
  ASSERT_EQ(S_OK, hub->GetIDsOfNames(IID_NULL, registerNames, 3, LOCALE_USER_DEFAULT, registerIds));
  Text event(L"Save"), widget(L"W1");
  // Read positionally, rgvarg[0] would be the last parameter, EventName.
  VARIANT registerArgs[] = {Lent(widget), Lent(event)};
  DISPPARAMS registerParams{registerArgs, &registerIds[1], 2, 2};
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(S_OK, hub->Invoke(registerIds[0], IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                              &registerParams, &result, nullptr, nullptr));
  ASSERT_EQ(VT_DISPATCH, V_VT(&result));
  ComPtr<IDispatch> broadcast = com::Adopt(V_DISPATCH(&result));
  ComPtr<IBroadcaster> broadcaster;
  ASSERT_HRESULT_SUCCEEDED(broadcast.As(&broadcaster));
  BSTR owner = nullptr;
  EXPECT_EQ(S_OK, broadcaster->get_Owner(&owner));
  EXPECT_STREQ(L"W1", owner);
  SysFreeString(owner);
  VariantInit(&result);
  EXPECT_EQ(S_OK, Call(broadcast.Get(), 2, DISPATCH_PROPERTYGET, {}, &result));
  ASSERT_EQ(VT_BSTR, V_VT(&result));
  EXPECT_STREQ(L"Save", V_BSTR(&result));
  VariantClear(&result);

  // UnregisterBroadcaster's first parameter is called widetID.
  LPOLESTR unregisterNames[] = {const_cast<LPOLESTR>(L"UnregisterBroadcaster"),
                                const_cast<LPOLESTR>(L"widetID"), const_cast<LPOLESTR>(L"pBC")};
  DISPID unregisterIds[3] = {};
  ASSERT_EQ(S_OK,
            hub->GetIDsOfNames(IID_NULL, unregisterNames, 3, LOCALE_USER_DEFAULT, unregisterIds));
  Text anyone(L"anyone");
  VARIANT unregisterArgs[] = {Lent(anyone), Lent(broadcast.Get())};
  DISPPARAMS unregisterParams{unregisterArgs, &unregisterIds[1], 2, 2};
  EXPECT_EQ(S_OK, hub->Invoke(unregisterIds[0], IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                              &unregisterParams, nullptr, nullptr, nullptr));
  EXCEPINFO exception{};
  EXPECT_EQ(DISP_E_EXCEPTION,
            hub->Invoke(unregisterIds[0], IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                        &unregisterParams, nullptr, &exception, nullptr));
  EXPECT_EQ(ctrevt::E_NOT_REGISTERED, TakeCode(exception));
}

TEST_F(Dispatch, InvokeRunsTheVtableMethodsOfTheInterfaceItWasCalledOn) {
  Journal journal;
  RecordingListener listener("A", &journal);
  {
    ComPtr<IBroadcaster> broadcaster;
    ASSERT_HRESULT_SUCCEEDED(
        Module().CreateInstance(CLSID_Broadcaster, nullptr, IID_IBroadcaster, &broadcaster));
    ComPtr<IDispatch> administration = broadcaster;  // IBroadcaster's own dispatch
    ComPtr<IDispatch> broadcast;                     // the object's IDispatch: IBroadcast
    ASSERT_HRESULT_SUCCEEDED(broadcaster.As(&broadcast));

    Text name(L"Save");
    EXPECT_EQ(S_OK, Call(administration.Get(), 3, DISPATCH_PROPERTYPUT, {Lent(name)}));
    EXPECT_EQ(S_OK, Call(administration.Get(), 1, DISPATCH_METHOD, {Lent(listener.AsDispatch())}));
    EXPECT_EQ(std::vector<std::string>{"A.put_BroadcasterAvailable(0)"}, journal.calls);
    journal.Clear();

    Text payload(L"payload");
    EXPECT_EQ(S_OK, Call(broadcast.Get(), 1, DISPATCH_METHOD, {Lent(payload)}));
    EXPECT_EQ(std::vector<std::string>{"A.EventFired(Save,payload)"}, journal.calls);

    VARIANT result;
    VariantInit(&result);
    EXPECT_EQ(S_OK, Call(broadcast.Get(), 2, DISPATCH_PROPERTYGET, {}, &result));
    ASSERT_EQ(VT_BSTR, V_VT(&result));
    EXPECT_STREQ(L"Save", V_BSTR(&result));
    VariantClear(&result);

    journal.Clear();
    EXPECT_EQ(S_OK, Call(administration.Get(), 5, DISPATCH_METHOD, {}));
    EXPECT_EQ((std::vector<std::string>{"A.AboutToTerminate", "A.put_BroadcasterAvailable(0)"}),
              journal.calls);
  }
  EXPECT_EQ(1, listener.RefCount());
}

// What the type information's Invoke reports when a call does not fit or
// the method fails; the module passes it on unchanged.
TEST_F(Dispatch, InvokePassesOnTheFailuresOfTheCall) {
  Journal journal;
  RecordingListener listener("A", &journal);
  {
    ComPtr<IDispatch> administration;
    ASSERT_HRESULT_SUCCEEDED(
        Module().CreateInstance(CLSID_Broadcaster, nullptr, IID_IBroadcaster, &administration));
    Text text(L"x");

    EXPECT_EQ(DISP_E_BADPARAMCOUNT, Call(administration.Get(), 1, DISPATCH_METHOD, {}));
    EXPECT_EQ(DISP_E_MEMBERNOTFOUND, Call(administration.Get(), 99, DISPATCH_METHOD, {}));

    // A failing method arrives as an exception that carries its code.
    EXCEPINFO exception{};
    EXPECT_EQ(DISP_E_EXCEPTION, Call(administration.Get(), 2, DISPATCH_METHOD,
                                     {Lent(listener.AsDispatch())}, nullptr, &exception));
    EXPECT_EQ(ctrevt::E_NOT_REGISTERED, TakeCode(exception));

    EXPECT_EQ(S_OK, Call(administration.Get(), 1, DISPATCH_METHOD, {Lent(listener.AsDispatch())}));
    EXPECT_EQ(DISP_E_EXCEPTION, Call(administration.Get(), 1, DISPATCH_METHOD,
                                     {Lent(listener.AsDispatch())}, nullptr, &exception));
    EXPECT_EQ(ctrevt::E_ALREADY_REGISTERED, TakeCode(exception));
  }
  EXPECT_EQ(1, listener.RefCount());
}

TEST_F(Dispatch, ObjectsOfOneClassShareOneTypeInfoPerInterface) {
  std::vector<ComPtr<ITypeInfo>> seen;
  for (const DualCase& dual : kDualInterfaces) {
    SCOPED_TRACE(dual.name);
    ComPtr<IDispatch> first = CreateDual(dual);
    ComPtr<IDispatch> second = CreateDual(dual);
    ComPtr<ITypeInfo> firstInfo, secondInfo;
    ASSERT_EQ(S_OK, first->GetTypeInfo(0, LOCALE_USER_DEFAULT, &firstInfo));
    ASSERT_EQ(S_OK, second->GetTypeInfo(0, 0x0409, &secondInfo));
    EXPECT_EQ(firstInfo.Get(), secondInfo.Get());
    for (const ComPtr<ITypeInfo>& other : seen) EXPECT_NE(other.Get(), firstInfo.Get());
    seen.push_back(firstInfo);
  }
}

}  // namespace

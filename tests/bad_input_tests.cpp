// Input no caller should send, through the built module's vtables and
// IDispatch: null pointers in every pointer parameter, Invoke calls that do
// not fit, strings with embedded NULs, lone surrogates and 16 MiB lengths,
// and a seeded fuzz of display-name parsing checked against the parsing
// rules. Every call must end with a clear HRESULT.
//
// Not sent: null REFIID arguments (QueryInterface, InterfaceSupportsErrorInfo,
// CreateInstance, BindToObject). A REFIID is a reference, and the COM runtime's
// own objects read it without a check too.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <functional>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wrl/client.h>

#include "CtrEvtBrdcstr.h"
#include "ResultCodes.h"
#include "support/HubProgId.h"
#include "support/ModuleRegistration.h"
#include "support/RecordingListener.h"
#include "support/TestModule.h"
#include "support/Variants.h"
#include "support/Text.h"

using Microsoft::WRL::ComPtr;
using testsupport::Journal;
using testsupport::Lent;
using testsupport::Module;
using testsupport::RecordingListener;
using testsupport::Text;

namespace {

// Display names the module makes begin with this text. The tests put it before a page name to
// build input, and take its length off the front of GetDisplayName's answer to get the page back.
constexpr wchar_t kPrefix[] = L"@" TESTSUPPORT_HUB_PROGID ".1\\";

// Takes over the BSTR and frees it, so the caller must not use it afterwards. The copy goes by
// SysStringLen, not by the terminator, so anything stored behind an embedded NUL would show up in
// a comparison. A null BSTR becomes an empty string.
std::wstring Take(BSTR text) {
  std::wstring out = text ? std::wstring(text, SysStringLen(text)) : std::wstring();
  SysFreeString(text);
  return out;
}

// Results are compared as this text so that a failure prints the familiar hexadecimal code. The
// longest output is "0x", eight digits and the terminator, 11 of the 16 bytes.
std::string Hex(HRESULT hr) {
  char text[16];
  snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

// Fixture that gives each test fresh objects from the module: a broadcaster seen through two
// interfaces, the hub with its parser, a listener and a parsed moniker. TearDown then checks that
// the test left no reference behind, so a test must undo whatever it registers or is handed.
class BadInput : public ::testing::Test {
 protected:
  // The order matters: the parser is queried from the hub, and the moniker needs both the parser
  // and the bind context. A failed ASSERT ends SetUp, and the test body is then not run.
  void SetUp() override {
    ASSERT_TRUE(registration.Registered());
    ASSERT_HRESULT_SUCCEEDED(
        Module().CreateInstance(CLSID_Broadcaster, nullptr, IID_PPV_ARGS(&admin)));
    ASSERT_HRESULT_SUCCEEDED(admin.As(&firing));
    ASSERT_HRESULT_SUCCEEDED(
        Module().CreateInstance(CLSID_EventBroadcaster, nullptr, IID_PPV_ARGS(&hub)));
    ASSERT_HRESULT_SUCCEEDED(hub.As(&parser));
    ASSERT_HRESULT_SUCCEEDED(
        Module().CreateInstance(CLSID_Listener, nullptr, IID_PPV_ARGS(&inert)));
    ASSERT_HRESULT_SUCCEEDED(CreateBindCtx(0, &context));
    // The buffer is a std::wstring because ParseDisplayName takes a non-const string. The moniker
    // that comes back is the one whose methods the null and fuzz tests call.
    std::wstring display = std::wstring(kPrefix) + L"BadInputPage";
    ULONG eaten = 0;
    ASSERT_EQ(S_OK, parser->ParseDisplayName(context.Get(), &display[0], &eaten, &moniker));
  }
  // All pointers must be let go before the two checks. The ComPtr members would otherwise release
  // only when the fixture is destroyed, and CanUnloadNow would still see live objects. A listener
  // count of 1 means that only the fixture's own reference is left.
  void TearDown() override {
    admin.Reset();
    firing.Reset();
    hub.Reset();
    parser.Reset();
    inert.Reset();
    moniker.Reset();
    context.Reset();
    EXPECT_EQ(1, listener.RefCount());
    EXPECT_EQ(S_OK, Module().CanUnloadNow());
  }

  // Declared first and so destroyed last, after every pointer to an object of the module is gone.
  testsupport::ModuleRegistration registration;
  Journal journal;
  // A plain member, not a heap object, so its count has to be back at 1 before the fixture goes.
  // It writes to the journal and therefore stands after it.
  RecordingListener listener{"A", &journal};
  ComPtr<IBroadcaster> admin;
  ComPtr<IBroadcast> firing;
  ComPtr<IEventBroadcaster> hub;
  ComPtr<IParseDisplayName> parser;
  ComPtr<IListener> inert;
  ComPtr<IBindCtx> context;
  ComPtr<IMoniker> moniker;
};

// ---- Null pointers ----

// Every null-pointer case of the module's interfaces, with the exact result.
// A null out-pointer is E_POINTER; a null object or string that the call
// cannot do without is E_INVALIDARG; results the runtime's type information
// gives (the IDispatch half) are Wine 8's.
struct NullCase {
  std::string call;
  // The call is stored and made only when Check reaches it. What it captures by reference must
  // still exist then.
  std::function<HRESULT()> run;
  HRESULT expected;
};

// Runs the cases in the order of the vector, which counts because some of them register and
// unregister on the same hub. A mismatch is reported under the case's name and the rest still run.
void Check(const std::vector<NullCase>& cases) {
  for (const NullCase& c : cases) {
    const HRESULT hr = c.run();
    EXPECT_EQ(Hex(c.expected), Hex(hr)) << c.call;
  }
}

// The Broadcast coclass, which the module does not serve.
const GUID kBroadcastCoclass = {
    0x91E5D0B8, 0x3C72, 0x4A19, {0x86, 0xF4, 0xE0, 0x7B, 0x2A, 0x5C, 0x93, 0xD1}};

// The event interfaces, display-name parsing and the moniker, class objects,
// QueryInterface and the IDispatch half of every dual interface. Invoke with
// a null DISPPARAMS, or with rgvarg null while cArgs is above 0, is not sent:
// the module hands DISPPARAMS to the type information's Invoke unchanged, as
// it must, and that (Wine's oleaut32) reads through it without a check and
// faults.
TEST_F(BadInput, NullInEveryPointerParameter) {
  // The event interfaces.
  IBroadcast* out = reinterpret_cast<IBroadcast*>(1);
  // Lent to several lambdas by reference, like the other locals they use, so it has to outlive the
  // Check call at the end of the test.
  Text name(L"Save");
  std::vector<NullCase> cases = {
      {"IBroadcaster::AddListener(null)", [&] { return admin->AddListener(nullptr); },
       E_INVALIDARG},
      {"IBroadcaster::RemoveListener(null)", [&] { return admin->RemoveListener(nullptr); },
       ctrevt::E_NOT_REGISTERED},
      {"IBroadcaster::put_EventName(null)", [&] { return admin->put_EventName(nullptr); }, S_OK},
      {"IBroadcaster::get_Owner(null)", [&] { return admin->get_Owner(nullptr); }, E_POINTER},
      {"IBroadcaster::put_Owner(null)", [&] { return admin->put_Owner(nullptr); }, S_OK},
      {"IBroadcast::FireEvent(null)", [&] { return firing->FireEvent(nullptr); }, S_OK},
      {"IBroadcast::get_EventName(null)", [&] { return firing->get_EventName(nullptr); },
       E_POINTER},
      {"RegisterBroadcaster(.., .., null)",
       [&] { return hub->RegisterBroadcaster(name, name, nullptr); }, E_POINTER},
      {"RegisterBroadcaster(null, null, ..)",
       [&] {
         // Null names are accepted, so success hands over a real broadcaster. It must be
         // unregistered and released here, or the hub and the module would still hold it when
         // TearDown looks.
         HRESULT hr = hub->RegisterBroadcaster(nullptr, nullptr, &out);
         if (hr == S_OK) {
           // The null event stands under the empty name and goes again.
           EXPECT_EQ(S_OK, hub->UnregisterBroadcaster(nullptr, out));
           out->Release();
         }
         return hr;
       },
       S_OK},
      {"RegisterListener(null, null)", [&] { return hub->RegisterListener(nullptr, nullptr); },
       E_INVALIDARG},
      {"UnregisterBroadcaster(null, null)",
       [&] { return hub->UnregisterBroadcaster(nullptr, nullptr); }, E_INVALIDARG},
      {"UnregisterListener(null, null)", [&] { return hub->UnregisterListener(nullptr, nullptr); },
       E_INVALIDARG},
      {"UnregisterListener(.., null) of a known event",
       [&] {
         // Registering the listener first makes the event known, so the E_INVALIDARG that follows
         // is about the null listener and not about a missing event. The real listener is then
         // taken out again.
         EXPECT_EQ(S_OK, hub->RegisterListener(name, &listener));
         HRESULT hr = hub->UnregisterListener(name, nullptr);
         EXPECT_EQ(S_OK, hub->UnregisterListener(name, &listener));
         return hr;
       },
       E_INVALIDARG},
      {"Initialize(null)",
       [&] {
         // The result is kept before AboutToTerminate ends what Initialize began, so that the case
         // reports on Initialize alone.
         HRESULT hr = hub->Initialize(nullptr);
         hub->AboutToTerminate();
         return hr;
       },
       S_OK},
      {"IListener::EventFired(null, null)", [&] { return inert->EventFired(nullptr, nullptr); },
       S_OK},
      {"IListener::get_BroadcasterAvailable(null)",
       [&] { return inert->get_BroadcasterAvailable(nullptr); }, S_OK},
  };

  // Display-name parsing and the moniker.
  wchar_t text[] = L"@x\\page";
  ULONG eaten = 0;
  // Shared by the parsing cases, each of which must fail. It is still expected to be null after
  // they have all run, which shows that no failed parse handed out a moniker.
  IMoniker* parsed = nullptr;
  FILETIME time{};
  cases.insert(
      cases.end(),
      {
          {"ParseDisplayName(.., null, ..)",
           [&] { return parser->ParseDisplayName(context.Get(), nullptr, &eaten, &parsed); },
           E_INVALIDARG},
          {"ParseDisplayName(.., .., null, ..)",
           [&] { return parser->ParseDisplayName(context.Get(), text, nullptr, &parsed); },
           E_POINTER},
          {"ParseDisplayName(.., .., .., null)",
           [&] { return parser->ParseDisplayName(context.Get(), text, &eaten, nullptr); },
           E_POINTER},
          {"GetClassID(null)", [&] { return moniker->GetClassID(nullptr); }, E_POINTER},
          {"Load(null)", [&] { return moniker->Load(nullptr); }, E_NOTIMPL},
          {"Save(null)", [&] { return moniker->Save(nullptr, TRUE); }, E_NOTIMPL},
          {"GetSizeMax(null)", [&] { return moniker->GetSizeMax(nullptr); }, E_NOTIMPL},
          {"BindToObject(null, ..)",
           [&] {
             // The out-pointer is valid here, so only the null bind context can be the reason for
             // the refusal. The next case turns this round, with a good context and a null
             // out-pointer, and expects E_POINTER instead.
             void* object = nullptr;
             return moniker->BindToObject(nullptr, nullptr, IID_IUnknown, &object);
           },
           E_INVALIDARG},
          {"BindToObject(.., null)",
           [&] { return moniker->BindToObject(context.Get(), nullptr, IID_IUnknown, nullptr); },
           E_POINTER},
          {"BindToStorage(null, ..)",
           [&] { return moniker->BindToStorage(nullptr, nullptr, IID_IUnknown, nullptr); },
           E_NOTIMPL},
          {"Reduce(null, .., null, null)",
           [&] { return moniker->Reduce(nullptr, MKRREDUCE_ALL, nullptr, nullptr); }, E_POINTER},
          {"ComposeWith(null, .., null)",
           [&] { return moniker->ComposeWith(nullptr, FALSE, nullptr); }, E_NOTIMPL},
          {"Enum(.., null)", [&] { return moniker->Enum(TRUE, nullptr); }, E_POINTER},
          {"IsEqual(null)", [&] { return moniker->IsEqual(nullptr); }, E_INVALIDARG},
          {"Hash(null)", [&] { return moniker->Hash(nullptr); }, E_POINTER},
          {"IsRunning(null, null, null)",
           [&] { return moniker->IsRunning(nullptr, nullptr, nullptr); }, E_INVALIDARG},
          {"GetTimeOfLastChange(.., null)",
           [&] { return moniker->GetTimeOfLastChange(context.Get(), nullptr, nullptr); },
           E_POINTER},
          {"GetTimeOfLastChange(null, ..)",
           [&] { return moniker->GetTimeOfLastChange(nullptr, nullptr, &time); }, E_INVALIDARG},
          {"Inverse(null)", [&] { return moniker->Inverse(nullptr); }, E_POINTER},
          {"CommonPrefixWith(null, null)",
           [&] { return moniker->CommonPrefixWith(nullptr, nullptr); }, E_NOTIMPL},
          {"RelativePathTo(null, null)", [&] { return moniker->RelativePathTo(nullptr, nullptr); },
           E_NOTIMPL},
          {"GetDisplayName(null, null, null)",
           [&] { return moniker->GetDisplayName(nullptr, nullptr, nullptr); }, E_POINTER},
          {"moniker ParseDisplayName(.., null, null, null)",
           [&] { return moniker->ParseDisplayName(nullptr, nullptr, nullptr, nullptr, nullptr); },
           E_POINTER},
          {"moniker ParseDisplayName(.., null name, ..)",
           [&] {
             // Here the out-pointers are good and only the name is missing, which gives
             // E_INVALIDARG. The case before passes null for everything and expects E_POINTER, so
             // the out-pointers have to be checked ahead of the name.
             return moniker->ParseDisplayName(context.Get(), nullptr, nullptr, &eaten, &parsed);
           },
           E_INVALIDARG},
          {"IsSystemMoniker(null)", [&] { return moniker->IsSystemMoniker(nullptr); }, E_POINTER},
      });

  // Class objects, QueryInterface and IDispatch, with an outer object of its
  // own to show that none is kept.
  RecordingListener outer{"Outer", nullptr};
  // The COM runtime never passes a null out-pointer; the module refuses one
  // instead of writing through it, for a known class and an unknown one alike.
  cases.push_back(
      {"DllGetClassObject(Broadcast coclass, .., null)",
       [] { return Module().GetClassObject(kBroadcastCoclass, IID_IClassFactory, nullptr); },
       E_POINTER});
  const CLSID* classes[] = {&CLSID_EventBroadcaster, &CLSID_Broadcaster, &CLSID_Listener};
  // The lambdas copy clsid because the loop variable is gone by the time Check runs them. The
  // outer object may be captured by reference, since it lives to the end of the test.
  for (const CLSID* clsid : classes) {
    cases.push_back(
        {"DllGetClassObject(.., null)",
         [clsid] { return Module().GetClassObject(*clsid, IID_IClassFactory, nullptr); },
         E_POINTER});
    cases.push_back({"IClassFactory::CreateInstance(outer, .., null)",
                     [&outer, clsid] {
                       // The factory is local to the call, so its reference is dropped on every
                       // return and does not keep the module loaded. If it cannot be had, that
                       // error is returned and fails the comparison with E_POINTER.
                       ComPtr<IClassFactory> factory;
                       HRESULT hr = Module().GetClassObject(*clsid, IID_PPV_ARGS(&factory));
                       if (FAILED(hr)) return hr;
                       // IID_IUnknown is the one interface that COM allows to be asked for
                       // together with an outer object. That leaves the null out-pointer as the
                       // only thing wrong with the call.
                       return factory->CreateInstance(&outer, IID_IUnknown, nullptr);
                     },
                     E_POINTER});
    cases.push_back({"IClassFactory::CreateInstance(null, .., null)",
                     [clsid] {
                       ComPtr<IClassFactory> factory;
                       HRESULT hr = Module().GetClassObject(*clsid, IID_PPV_ARGS(&factory));
                       if (FAILED(hr)) return hr;
                       return factory->CreateInstance(nullptr, IID_IUnknown, nullptr);
                     },
                     E_POINTER});
  }
  cases.push_back({"aggregated Broadcaster's own QueryInterface(.., null)",
                   [&outer] {
                     IUnknown* inner = nullptr;
                     // Creation with an outer object returns the inner object's own IUnknown,
                     // which does not delegate. The QueryInterface below is thus answered by the
                     // module and not by the outer listener.
                     HRESULT hr = Module().CreateInstance(CLSID_Broadcaster, &outer, IID_IUnknown,
                                                          reinterpret_cast<void**>(&inner));
                     if (FAILED(hr)) return hr;
                     hr = inner->QueryInterface(IID_IUnknown, nullptr);
                     inner->Release();
                     return hr;
                   },
                   E_POINTER});
  // Pairs each object with the IID of its own interface, so that the same IDispatch cases run
  // against all four. The pointers are borrowed from the fixture and not counted.
  const struct {
    IDispatch* object;
    const IID* iid;
  } duals[] = {{admin.Get(), &IID_IBroadcaster},
               {firing.Get(), &IID_IBroadcast},
               {hub.Get(), &IID_IEventBroadcaster},
               {inert.Get(), &IID_IListener}};
  for (const auto& d : duals) {
    // Copied into locals so that the lambdas capture the pointers by value. The reference d does
    // not last until Check runs.
    IDispatch* dual = d.object;
    const IID* iid = d.iid;
    cases.push_back({"QueryInterface(.., null)",
                     [dual] { return dual->QueryInterface(IID_IUnknown, nullptr); }, E_POINTER});
    cases.push_back({"QueryInterface(its own interface, null)",
                     [dual, iid] { return dual->QueryInterface(*iid, nullptr); }, E_POINTER});
    cases.push_back(
        {"GetTypeInfoCount(null)", [dual] { return dual->GetTypeInfoCount(nullptr); }, E_POINTER});
    cases.push_back({"GetTypeInfo(0, .., null)",
                     [dual] { return dual->GetTypeInfo(0, LOCALE_USER_DEFAULT, nullptr); },
                     E_POINTER});
    // Both the index and the out-pointer are wrong, and the index is what gets reported. With
    // index 0 the same null pointer gives E_POINTER, as the case above shows.
    cases.push_back({"GetTypeInfo(7, .., null)",
                     [dual] { return dual->GetTypeInfo(7, LOCALE_USER_DEFAULT, nullptr); },
                     DISP_E_BADINDEX});
    cases.push_back({"GetIDsOfNames(.., null names, ..)",
                     [dual] {
                       DISPID id = 0;
                       return dual->GetIDsOfNames(IID_NULL, nullptr, 1, LOCALE_USER_DEFAULT, &id);
                     },
                     E_POINTER});
    cases.push_back({"GetIDsOfNames(.., null ids)",
                     [dual] {
                       // The missing id array is to be reported whether or not the interface has a
                       // member of this name, so all four objects share one expected result.
                       LPOLESTR names[] = {const_cast<LPOLESTR>(L"FireEvent")};
                       return dual->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, nullptr);
                     },
                     E_POINTER});
    cases.push_back(
        {"GetIDsOfNames(.., null names, 0, .., null ids)",
         [dual] { return dual->GetIDsOfNames(IID_NULL, nullptr, 0, LOCALE_USER_DEFAULT, nullptr); },
         E_POINTER});
    // A null name is no member; it must not reach the name cache's comparison.
    cases.push_back({"GetIDsOfNames of one null name",
                     [dual] {
                       LPOLESTR names[] = {nullptr};
                       DISPID id = 0;
                       return dual->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
                     },
                     DISP_E_UNKNOWNNAME});
    cases.push_back({"GetIDsOfNames of no names",
                     [dual] {
                       // The count passed is 0, so the entry in this array is not part of the
                       // request. With a good id array the answer is DISP_E_UNKNOWNNAME, not
                       // success, while the case of null arrays and count 0 expects E_POINTER.
                       LPOLESTR names[] = {nullptr};
                       DISPID id = 0;
                       return dual->GetIDsOfNames(IID_NULL, names, 0, LOCALE_USER_DEFAULT, &id);
                     },
                     DISP_E_UNKNOWNNAME});
    cases.push_back({"Invoke with every out-pointer null",
                     [dual] {
                       // An empty but valid DISPPARAMS, so that only the result, exception and
                       // argument-error pointers are null. DISPID 99 is expected to be unknown to
                       // all four interfaces, and that must come back as an ordinary error code.
                       DISPPARAMS none{nullptr, nullptr, 0, 0};
                       return dual->Invoke(99, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                                           &none, nullptr, nullptr, nullptr);
                     },
                     DISP_E_MEMBERNOTFOUND});
  }
  // Only here are the calls made, in the order in which the cases were added. The checks below
  // look at what they left behind.
  Check(cases);
  EXPECT_TRUE(journal.calls.size() == 2) << "only the listener's own registration calls it";
  EXPECT_EQ(nullptr, parsed);
  EXPECT_EQ(0, outer.AddRefCalls()) << "an outer object was kept";
  EXPECT_EQ(1, outer.RefCount());
  ComPtr<ISupportErrorInfo> errorInfo;
  ASSERT_HRESULT_SUCCEEDED(admin.As(&errorInfo));
  // GUID_NULL names no interface, so the answer must be S_FALSE, which is still a success code.
  EXPECT_EQ(S_FALSE, errorInfo->InterfaceSupportsErrorInfo(GUID_NULL));
}

// ---- Invoke that does not fit ----

VARIANT Of(IUnknown* object, VARTYPE type) {
  // Borrows the object without AddRef, so the VARIANT must not be cleared. The type is set apart
  // from the pointer, which allows a mismatch such as an array type over a null pointer.
  VARIANT v;
  VariantInit(&v);
  V_VT(&v) = type;
  V_UNKNOWN(&v) = object;
  return v;
}

// One Invoke call and the results that count as a proper refusal. The same case is used on all
// four interfaces, where one DISPID may stand for different members.
struct InvokeCase {
  const char* what;
  DISPID id;
  WORD flags;
  std::vector<VARIANT> args;  // in the order of DISPPARAMS (last argument first)
  // Each DISPID names the argument at the same index in args, because DISPPARAMS keeps the named
  // arguments at the front. A property put therefore lists DISPID_PROPERTYPUT for its single
  // value.
  std::vector<DISPID> named;
  std::vector<HRESULT> results;
  // Measured on Wine 8: the type information's Invoke runs a one-argument
  // method given surplus arguments, or every flag, where Windows refuses
  // with DISP_E_BADPARAMCOUNT; the module passes on what it gets.
  bool wineMayRun = false;
};

// Works on copies because DISPPARAMS wants non-const arrays and the case is used again for the
// next object. The copies are shallow and are not cleared here, so strings and objects still
// belong to whoever lent them. Empty lists go in as null with a count of 0.
HRESULT Invoke(IDispatch* object, const InvokeCase& c, VARIANT* result, EXCEPINFO* exception) {
  std::vector<VARIANT> args = c.args;
  std::vector<DISPID> named = c.named;
  DISPPARAMS params{args.empty() ? nullptr : args.data(), named.empty() ? nullptr : named.data(),
                    static_cast<UINT>(args.size()), static_cast<UINT>(named.size())};
  UINT argError = 12345;
  return object->Invoke(c.id, IID_NULL, LOCALE_USER_DEFAULT, c.flags, &params, result, exception,
                        &argError);
}

TEST_F(BadInput, InvokeWithCallsThatDoNotFit) {
  Text text(L"x");
  IUnknown* notDispatch = nullptr;
  // A bind context serves as a ready-made COM object that is not expected to offer IDispatch. This
  // variable owns the reference, and the VARIANT built from it only borrows it, hence the single
  // Release after the loops.
  ASSERT_EQ(S_OK, CreateBindCtx(0, reinterpret_cast<IBindCtx**>(&notDispatch)));
  // Which error comes back depends on the member and on the type information, so any of these will
  // do. S_OK is not among them, so a misfit call that runs fails the test unless its case sets
  // wineMayRun.
  const std::vector<HRESULT> misfit = {
      DISP_E_BADPARAMCOUNT,    DISP_E_TYPEMISMATCH,   DISP_E_MEMBERNOTFOUND, DISP_E_PARAMNOTFOUND,
      DISP_E_EXCEPTION,        DISP_E_BADVARTYPE,     E_INVALIDARG,          DISP_E_NONAMEDARGS,
      DISP_E_PARAMNOTOPTIONAL, DISP_E_NOTACOLLECTION, E_NOINTERFACE};
  struct Target {
    const char* name;
    IDispatch* object;
  };
  const Target targets[] = {{"IBroadcast", firing.Get()},
                            {"IBroadcaster", admin.Get()},
                            {"IEventBroadcaster", hub.Get()},
                            {"IListener", inert.Get()}};
  const InvokeCase cases[] = {
      {"unknown DISPID", 99, DISPATCH_METHOD, {}, {}, {DISP_E_MEMBERNOTFOUND}},
      {"negative DISPID", -7, DISPATCH_METHOD, {}, {}, {DISP_E_MEMBERNOTFOUND}},
      {"DISPID 1 without arguments", 1, DISPATCH_METHOD, {}, {}, misfit},
      {"DISPID 1 with five arguments",
       1,
       DISPATCH_METHOD,
       {Lent(text), Lent(text), Lent(text), Lent(text), Lent(text)},
       {},
       misfit,
       true},
      {"DISPID 1 with an object that is no IDispatch where a string or listener goes",
       1,
       DISPATCH_METHOD,
       {Of(notDispatch, VT_UNKNOWN)},
       {},
       misfit},
      {"DISPID 1 with a SAFEARRAY type and no array",
       1,
       DISPATCH_METHOD,
       {Of(nullptr, VT_ARRAY | VT_BSTR)},
       {},
       misfit},
      {"DISPID 1 as a property put",
       1,
       DISPATCH_PROPERTYPUT,
       {Lent(text)},
       {DISPID_PROPERTYPUT},
       misfit},
      {"DISPID 1 with flags 0", 1, 0, {Lent(text)}, {}, misfit},
      {"DISPID 1 with every flag", 1, 0xFFFF, {Lent(text)}, {}, misfit, true},
      {"a named argument that does not exist", 1, DISPATCH_METHOD, {Lent(text)}, {77}, misfit},
      {"DISPID 2 as a property get with an argument",
       2,
       DISPATCH_PROPERTYGET,
       {Lent(text)},
       {},
       misfit},
  };
  for (const Target& target : targets) {
    for (const InvokeCase& c : cases) {
      // Made anew for each call, so nothing left by an earlier call can be freed a second time.
      VARIANT result;
      VariantInit(&result);
      EXCEPINFO exception{};
      const HRESULT hr = Invoke(target.object, c, &result, &exception);
      bool expected = false;
      for (HRESULT r : c.results) expected = expected || hr == r;
      EXPECT_TRUE(expected || (c.wineMayRun && hr == S_OK))
          << target.name << ": " << c.what << " gave " << Hex(hr);
      VariantClear(&result);
      // The caller owns the strings in EXCEPINFO. The structure starts zeroed and SysFreeString
      // accepts null, so this also holds when no exception was filled in.
      SysFreeString(exception.bstrSource);
      SysFreeString(exception.bstrDescription);
      SysFreeString(exception.bstrHelpFile);
    }
  }
  notDispatch->Release();
  // A case marked wineMayRun may really have been carried out on the hub, so the hub is told to
  // finish before TearDown counts references.
  hub->AboutToTerminate();
}

// ---- Strings ----

TEST_F(BadInput, EmbeddedNulsEndStoredNamesAndPassPayloadsWhole) {
  // The length of 5 is given so that the BSTR holds "Sa", a NUL and "ve". Measured by its
  // terminator it would be only "Sa", and nothing would be tested.
  Text cut(L"Sa\0ve", 5);
  ASSERT_EQ(S_OK, admin->put_EventName(cut));
  BSTR name = nullptr;
  ASSERT_EQ(S_OK, firing->get_EventName(&name));
  EXPECT_EQ(L"Sa", Take(name));

  ASSERT_EQ(S_OK, admin->AddListener(listener.AsDispatch()));
  BSTR seen = nullptr;
  listener.onEventFired = [&] { seen = listener.lentEventName; };
  Text payload(L"a\0b\0c", 5);
  ASSERT_EQ(S_OK, firing->FireEvent(payload));
  EXPECT_EQ(L"Sa", std::wstring(seen));
  // The callback refers to a local of this test, so it is removed before that local goes out of
  // scope.
  listener.onEventFired = nullptr;

  // On the hub, the name is looked up by its part before the NUL.
  IBroadcast* bc = nullptr;
  ASSERT_EQ(S_OK, hub->RegisterBroadcaster(cut, cut, &bc));
  // Registered as "Sa", NUL, "ve" and now asked for as "Sa": the second registration must be
  // refused with a null result, and the plain name must also be able to unregister the first one.
  Text plain(L"Sa");
  IBroadcast* again = nullptr;
  EXPECT_EQ(ctrevt::E_ALREADY_REGISTERED, hub->RegisterBroadcaster(plain, plain, &again));
  EXPECT_EQ(nullptr, again);
  EXPECT_EQ(S_OK, hub->UnregisterBroadcaster(plain, bc));
  bc->Release();
  admin->ReleaseListeners();
}

TEST_F(BadInput, LoneSurrogatesAreNamesLikeAnyOther) {
  // A high half alone, a low half followed by a letter, and the two halves in the wrong order.
  // None of them forms a valid pair.
  const wchar_t high[] = {0xD800, 0};
  const wchar_t low[] = {0xDC00, L'x', 0};
  const wchar_t reversed[] = {0xDC00, 0xD800, 0};
  Text a(high), b(low), c(reversed);
  for (BSTR name : {static_cast<BSTR>(a), static_cast<BSTR>(b), static_cast<BSTR>(c)}) {
    ASSERT_EQ(S_OK, admin->put_EventName(name));
    BSTR got = nullptr;
    ASSERT_EQ(S_OK, firing->get_EventName(&got));
    // Equality here shows that a stored name does not pass through the ANSI code page, which could
    // not carry these code units.
    EXPECT_EQ(std::wstring(name), Take(got));
    EXPECT_EQ(S_OK, hub->RegisterListener(name, &listener));
    EXPECT_EQ(S_OK, hub->UnregisterListener(name, &listener));
    ULONG eaten = 0;
    ComPtr<IMoniker> parsed;
    std::wstring display = std::wstring(kPrefix) + name;
    EXPECT_EQ(S_OK, parser->ParseDisplayName(context.Get(), &display[0], &eaten, &parsed));
    // The count is in UTF-16 code units of the input, not in converted bytes. The page itself is
    // not compared, because a parsed name does go through the code page and a lone half need not
    // survive it.
    EXPECT_EQ(display.size(), eaten);
  }
  EXPECT_EQ(S_OK, hub->AboutToTerminate());
}

TEST_F(BadInput, SixteenMebibyteStrings) {
  // 8 << 20 is 8,388,608 code units, and at two bytes each that makes 16,777,216 bytes.
  const UINT length = 8u << 20;  // code units: 16 MiB
  std::wstring text(length, L'n');
  // One backslash at index 4,194,304 lets the same string serve as an event name and, further
  // down, as a display name. What follows it is 4,194,303 code units long.
  text[length / 2] = L'\\';
  Text huge(text.c_str(), length);
  // If the allocation failed, the BSTR would be null and the calls below would test a null name
  // instead of a long one.
  ASSERT_NE(nullptr, static_cast<BSTR>(huge));

  ASSERT_EQ(S_OK, admin->put_EventName(huge));
  BSTR got = nullptr;
  ASSERT_EQ(S_OK, firing->get_EventName(&got));
  EXPECT_EQ(length, SysStringLen(got));
  SysFreeString(got);
  ASSERT_EQ(S_OK, admin->put_Owner(huge));
  ASSERT_EQ(S_OK, admin->AddListener(listener.AsDispatch()));
  UINT lent = 0;
  // The length is read inside the callback, while the string is still lent to the listener.
  listener.onEventFired = [&] { lent = SysStringLen(listener.lentEventName); };
  EXPECT_EQ(S_OK, firing->FireEvent(huge));
  EXPECT_EQ(length, lent);
  listener.onEventFired = nullptr;
  admin->ReleaseListeners();

  IBroadcast* bc = nullptr;
  ASSERT_EQ(S_OK, hub->RegisterBroadcaster(huge, huge, &bc));
  // This registration is not undone by name. TearDown's count of 1 therefore also checks that the
  // hub has let go of the listener by the time it is released.
  EXPECT_EQ(S_OK, hub->RegisterListener(huge, &listener));
  EXPECT_EQ(S_OK, hub->UnregisterBroadcaster(huge, bc));
  bc->Release();

  // The page name is what follows the first backslash.
  ULONG eaten = 0;
  ComPtr<IMoniker> parsed;
  ASSERT_EQ(S_OK, parser->ParseDisplayName(context.Get(), &text[0], &eaten, &parsed));
  // The text has no "@" and no ProgID in front, yet all 8,388,608 code units are eaten, since only
  // the backslash decides.
  EXPECT_EQ(length, eaten);
  LPOLESTR display = nullptr;
  ASSERT_EQ(S_OK, parsed->GetDisplayName(context.Get(), nullptr, &display));
  // The new display name is the fixed prefix plus the 4,194,303 code units behind the backslash.
  // The half in front of it is not kept.
  EXPECT_EQ(wcslen(kPrefix) + length - length / 2 - 1, wcslen(display));
  CoTaskMemFree(display);
}

// ---- Display-name fuzz ----

// The characters that matter to the parser: the separator, what surrounds a
// ProgID, letters, characters the ANSI code page holds and ones it does not,
// a best-fit candidate for the separator, and halves of a surrogate pair.
const wchar_t kAlphabet[] = {L'@',   L'\\',  L'a',   L'Z',   L'.',   L':',
                             L' ',   L'1',   0x00E9, 0x20AC, 0x00A5, 0x4E2D,
                             0xFF3C, 0x0100, 0xD800, 0xDC00, 0x005C, 0x00A0};

// One character (or surrogate pair) through the thread's ANSI code page.
std::string ToAnsi(const wchar_t* text, int length) {
  char buffer[16];
  // A failed conversion returns 0 and becomes an empty string, so such a character adds no byte.
  const int size =
      WideCharToMultiByte(CP_THREAD_ACP, 0, text, length, buffer, sizeof buffer, nullptr, nullptr);
  return std::string(buffer, size > 0 ? size : 0);
}

// The early return is needed because MultiByteToWideChar treats a length of 0 as an error. Two
// code units for each byte are set aside and then cut to the size reported.
std::wstring FromAnsi(const std::string& bytes) {
  if (bytes.empty()) return std::wstring();
  std::wstring out(bytes.size() * 2, L'\0');
  const int size =
      MultiByteToWideChar(CP_THREAD_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), &out[0],
                          static_cast<int>(out.size()));
  out.resize(size > 0 ? size : 0);
  return out;
}

// The rules: the text goes to the ANSI code page; no backslash byte there
// means E_FAIL, 0 eaten and no moniker; otherwise all of it is eaten and
// the page name is what follows the first backslash byte, brought back.
struct Parse {
  HRESULT hr;
  ULONG eaten;
  std::wstring page;
};

// Works out the answer without the module. For "a\Z" the bytes hold the backslash at index 1, so
// the result is S_OK, 3 eaten and page "Z". A surrogate pair is converted as one unit, because its
// halves would come out differently one by one.
Parse Expected(const std::wstring& display) {
  std::string bytes;
  for (size_t i = 0; i < display.size(); ++i) {
    const bool pair =
        i + 1 < display.size() && IS_HIGH_SURROGATE(display[i]) && IS_LOW_SURROGATE(display[i + 1]);
    bytes += ToAnsi(&display[i], pair ? 2 : 1);
    if (pair) ++i;
  }
  // The search is over bytes, not characters. In a double-byte code page, a second byte with the
  // backslash's value would count as the separator too.
  const size_t backslash = bytes.find('\\');
  if (backslash == std::string::npos) return {E_FAIL, 0, L""};
  // A backslash at the very end leaves an empty page, which is still a success. The eaten count
  // comes from the wide text, whose length may differ from that of the bytes.
  return {S_OK, static_cast<ULONG>(display.size()), FromAnsi(bytes.substr(backslash + 1))};
}

TEST_F(BadInput, DisplayNameParsingFollowsTheRules) {
  // With a fixed seed mt19937 yields the same numbers on every run, so a failing string turns up
  // again at the same n.
  std::mt19937 random(20261223);
  const size_t prefix = wcslen(kPrefix);
  // For the log: what the code page makes of characters it lacks. (Wine 8,
  // code page 1252: the fullwidth backslash U+FF3C becomes a backslash, so it
  // separates the page name as well.)
  for (wchar_t c : {L'\xFF3C', L'\x0100', L'\x4E2D', L'\xD800'}) {
    // This is only printed, not checked. Just the first byte is shown, and 0x00 stands for a
    // character that gave no byte.
    const std::string bytes = ToAnsi(&c, 1);
    printf("U+%04X -> byte 0x%02X\n", static_cast<unsigned>(c),
           bytes.empty() ? 0u : static_cast<unsigned char>(bytes[0]));
  }
  int failures = 0, separated = 0;
  const int kStrings = 100000;
  for (int n = 0; n < kStrings && failures < 10; ++n) {
    // Lengths run from 0 to 12. The empty name is worth having: &display[0] then points at the
    // terminator, and the rules ask for E_FAIL with 0 eaten.
    std::wstring display(random() % 13, L'\0');
    for (wchar_t& c : display) c = kAlphabet[random() % (sizeof kAlphabet / sizeof kAlphabet[0])];
    const Parse want = Expected(display);
    // Both outputs start with values that no correct call leaves in place, so a failing parse has
    // to write 0 and null itself to pass.
    ULONG eaten = 12345;
    IMoniker* parsed = reinterpret_cast<IMoniker*>(1);
    // Every tenth goes through a moniker's own parser, which must agree.
    const HRESULT hr =
        n % 10 == 0
            ? moniker->ParseDisplayName(context.Get(), nullptr, &display[0], &eaten, &parsed)
            : parser->ParseDisplayName(context.Get(), &display[0], &eaten, &parsed);
    std::wstring page;
    bool ok = hr == want.hr && eaten == want.eaten && (hr == S_OK) == (parsed != nullptr);
    // The pointer is used only after S_OK. On a failure it may still hold the starting value 1,
    // which is no object and must not be released.
    if (hr == S_OK && parsed) {
      ++separated;
      LPOLESTR name = nullptr;
      ok = ok && parsed->GetDisplayName(context.Get(), nullptr, &name) == S_OK;
      if (name) page = name + prefix;
      CoTaskMemFree(name);
      DWORD hash = 0, sum = 0;
      // The hash is expected to be the sum of the page's UTF-16 code units: "aZ" gives 97 + 90 =
      // 187. The cast keeps each unit unsigned, and with pages this short the sum cannot overflow
      // a DWORD.
      for (wchar_t c : want.page) sum += static_cast<unsigned short>(c);
      ok = ok && parsed->Hash(&hash) == S_OK && hash == sum && page == want.page;
      parsed->Release();
    }
    if (!ok) {
      ++failures;
      std::string shown;
      // Printed as hexadecimal code units, because lone surrogates and characters outside the code
      // page would not come through a log readably.
      for (wchar_t c : display) {
        char code[8];
        snprintf(code, sizeof code, "%04X ", c);
        shown += code;
      }
      ADD_FAILURE() << "display name [" << shown << "] gave " << Hex(hr) << ", " << eaten
                    << " eaten, page of " << page.size() << " code units; the rules give "
                    << Hex(want.hr) << ", " << want.eaten << " eaten, page of " << want.page.size();
    }
  }
  // Keeps the test from passing on E_FAIL cases alone. Two of the 18 alphabet entries are the
  // backslash, so a little under half of the names should hold one, well above the 10,000 asked
  // for. A loop cut short by ten failures can miss this mark as well.
  EXPECT_GT(separated, kStrings / 10) << "too few names held a separator to test the page rule";
}

}  // namespace

// The companion's self-registration and its late-bound use through its type
// library, beside the main module, whose registration it must leave exactly
// as it was.
#include <windows.h>
#include <oaidl.h>

#include <iterator>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <wrl/client.h>

#include "CtrEvtBrdcstr.h"
#include "CtrEvtScript.h"
#include "framework/Bstr.h"
#include "support/HubProgId.h"
#include "support/ModuleRegistration.h"
#include "support/RegistrySnapshot.h"
#include "support/FakeDispatch.h"
#include "support/TestModule.h"
#include "support/TypeWalk.h"

using Microsoft::WRL::ComPtr;
using testsupport::RegistryTree;
using testsupport::ScriptModule;

namespace {

// These identifiers and names are compared as exact text with what the snapshots read back, so
// braces and letter case count. They repeat as strings what the type library tests check as GUIDs:
// a changed class, library or interface identifier has to be changed here as well.
const char kClsid[] = "{91541602-B8BB-4E06-A588-6A6E7D10C2D8}";
const char kLibId[] = "{E019F16F-4223-4D26-B874-5F5D1D26AAF8}";
const char kInterface[] = "{C3764D32-6E10-48C2-8F59-40177109C587}";
const char kProgId[] = "ZVCtrEvtBrdcstr18.ScriptListener.1";
const char kIndependentProgId[] = "ZVCtrEvtBrdcstr18.ScriptListener";
const char kDescription[] = "ScriptListener Class";

// Every key the main module's registration writes or that its type library
// registration makes.
const char* const kMainKeys[] = {
    testsupport::kHubProgIdA,
    testsupport::kHubIndependentProgIdA,
    "ZVCtrEvtBrdcstr18.Broadcaster.1",
    "ZVCtrEvtBrdcstr18.Broadcaster",
    "ZVCtrEvtBrdcstr18.Listener.1",
    "ZVCtrEvtBrdcstr18.Listener",
    "CLSID\\{8F3A6D21-47C5-4E92-B0D8-93A1C5E7F264}",
    "CLSID\\{2D7E4B90-C163-4A5F-9E28-71B6D0A3C58E}",
    "CLSID\\{C4A19E73-0B5D-4F86-A7E2-5D38F9B16C07}",
    "TypeLib\\{6E1B9C42-5A37-4D80-A1F6-2C9E7B304D15}",
    "Interface\\{5B82F1C6-E94D-4D37-8A05-B6C3172E9F40}",
    "Interface\\{3E96B7D4-A205-4C8B-B1F3-6A7D90E24C58}",
    "Interface\\{D1F48A26-7B39-4E05-9C6A-B2E57F13D890}",
    "Interface\\{A7C03E59-61B8-4F2D-93E6-48D1F0B7A215}",
};

// Snapshot keys are relative to the path: "" is the key itself, "CLSID" a subkey, and "|"
// separates a key from a value name, with "@" for the default value. So "CLSID|@" is the default
// value of the CLSID subkey, and "<key>" marks an entry that is a key. The tests read an empty
// tree as a key that does not exist.
RegistryTree Classes(const std::string& path) {
  return testsupport::Snapshot(HKEY_CLASSES_ROOT, path);
}

// A missing key still gets its entry, with an empty tree, so comparing two of these maps reveals
// keys that vanished or appeared as well as values that changed.
std::map<std::string, RegistryTree> MainRegistration() {
  std::map<std::string, RegistryTree> all;
  for (const char* key : kMainKeys) all[key] = Classes(key);
  return all;
}

// Covers both program identifiers, the class, the type library and the interface. Results are
// keyed by path so that a failure can name the key that was left behind.
std::map<std::string, RegistryTree> CompanionRegistration() {
  std::map<std::string, RegistryTree> all;
  for (const std::string& key :
       {std::string(kProgId), std::string(kIndependentProgId), std::string("CLSID\\") + kClsid,
        std::string("TypeLib\\") + kLibId, std::string("Interface\\") + kInterface}) {
    all[key] = Classes(key);
  }
  return all;
}

// Each wide character is cut down to one char, so text outside ASCII would come out garbled. It
// also serves for member names in trace messages.
std::string Narrow(const std::wstring& text) {
  return std::string(text.begin(), text.end());  // paths in the test tree are ASCII
}

// Both modules registered for a scope: the companion's dispatch needs the
// main library for IListener.
class BothRegistered {
 public:
  // Members are initialized in declaration order, so m_main has registered the main module before
  // the companion registers. Keep m_main declared first. The result is stored because a
  // constructor cannot return it; tests assert Registered() instead.
  BothRegistered() : m_companion(ScriptModule().RegisterServer()) {}
  // The destructor body runs before the members are destroyed, so the companion is unregistered
  // while the main registration is still in place, the reverse of construction.
  ~BothRegistered() { ScriptModule().UnregisterServer(); }
  bool Registered() const { return m_main.Registered() && m_companion == S_OK; }

 private:
  testsupport::ModuleRegistration m_main;
  HRESULT m_companion;
};

class ScriptRegistration : public ::testing::Test {
 protected:
  // By now the test body's locals are gone, even after a failed ASSERT, so its smart pointers have
  // let go of their objects. A module that still refuses to unload points to a leaked reference or
  // lock.
  void TearDown() override {
    EXPECT_EQ(ScriptModule().CanUnloadNow(), S_OK);
    EXPECT_EQ(testsupport::Module().CanUnloadNow(), S_OK);
  }
};

// The library is read from the module file, unregistered; its base
// interface is found through the main library's registration, as a client
// of the imported library finds it.
TEST_F(ScriptRegistration, TypeLibraryInTheModuleImportsIListener) {
  testsupport::ModuleRegistration main;
  ASSERT_TRUE(main.Registered());
  ComPtr<ITypeLib> library;
  // REGKIND_NONE keeps the load from registering the library as a side effect, so the test reads
  // the file without changing the registry.
  ASSERT_EQ(LoadTypeLibEx(testsupport::ScriptModulePath().c_str(), REGKIND_NONE, &library), S_OK);
  TLIBATTR* attributes = nullptr;
  ASSERT_EQ(library->GetLibAttr(&attributes), S_OK);
  // Between getting an attribute block and releasing it, the checks are EXPECT and not ASSERT. An
  // ASSERT would return early and skip the release, which has to go through the same object that
  // handed out the block.
  EXPECT_TRUE(IsEqualGUID(attributes->guid, LIBID_ZVCtrEvtScriptLib));
  EXPECT_EQ(attributes->wMajorVerNum, 1);
  EXPECT_EQ(attributes->wMinorVerNum, 0);
  library->ReleaseTLibAttr(attributes);
  // The class and its interface, nothing of the main library's.
  ASSERT_EQ(library->GetTypeInfoCount(), 2u);

  ComPtr<ITypeInfo> coclass;
  ASSERT_EQ(library->GetTypeInfoOfGuid(CLSID_ScriptListener, &coclass), S_OK);
  TYPEATTR* classAttributes = nullptr;
  ASSERT_EQ(coclass->GetTypeAttr(&classAttributes), S_OK);
  EXPECT_EQ(classAttributes->typekind, TKIND_COCLASS);
  // With exactly one implemented interface, index 0 below is the whole list. The flags are
  // compared for equality, so an additional source or restricted flag would fail too.
  EXPECT_EQ(classAttributes->cImplTypes, 1);
  coclass->ReleaseTypeAttr(classAttributes);
  INT implFlags = 0;
  EXPECT_EQ(coclass->GetImplTypeFlags(0, &implFlags), S_OK);
  EXPECT_EQ(implFlags, IMPLTYPEFLAG_FDEFAULT);

  ComPtr<ITypeInfo> dispatchPart;
  ASSERT_EQ(library->GetTypeInfoOfGuid(IID_IScriptListener, &dispatchPart), S_OK);
  TYPEATTR* dispatchAttributes = nullptr;
  ASSERT_EQ(dispatchPart->GetTypeAttr(&dispatchAttributes), S_OK);
  EXPECT_EQ(dispatchAttributes->wTypeFlags & TYPEFLAG_FDUAL, TYPEFLAG_FDUAL);
  dispatchPart->ReleaseTypeAttr(dispatchAttributes);
  // A dual interface has two type descriptions, and the lookup by GUID yields the dispatch one,
  // which also lists inherited members. The vtable half lists only the interface's own functions
  // and names its base, which the checks below depend on.
  ComPtr<ITypeInfo> vtablePart = testsupport::VtableHalf(dispatchPart.Get());
  ASSERT_TRUE(vtablePart);

  // The base is the main library's IListener, not a copy.
  ComPtr<ITypeInfo> base = testsupport::ImplementedType(vtablePart.Get(), 0);
  ASSERT_TRUE(base);
  TYPEATTR* baseAttributes = nullptr;
  ASSERT_EQ(base->GetTypeAttr(&baseAttributes), S_OK);
  EXPECT_TRUE(IsEqualIID(baseAttributes->guid, IID_IListener));
  base->ReleaseTypeAttr(baseAttributes);
  ComPtr<ITypeLib> baseLibrary;
  UINT index = 0;
  // Asks the base type which library defines it. A redefinition inside the companion would carry
  // the same interface identifier but report the companion's library here.
  ASSERT_EQ(base->GetContainingTypeLib(&baseLibrary, &index), S_OK);
  TLIBATTR* baseLibraryAttributes = nullptr;
  ASSERT_EQ(baseLibrary->GetLibAttr(&baseLibraryAttributes), S_OK);
  EXPECT_TRUE(IsEqualGUID(baseLibraryAttributes->guid, LIBID_ZVCtrEvtBrdcstrLib));
  baseLibrary->ReleaseTLibAttr(baseLibraryAttributes);

  // Own members in vtable order after IListener's slots 7 to 10.
  const struct {
    const wchar_t* name;
    // The accessors of one property share a dispatch identifier, so only the kind tells them
    // apart: OnEvent appears three times under 10.
    DISPID dispId;
    INVOKEKIND kind;
    // The property's type as a put takes it; the expected type of a get is derived from it by
    // adding a pointer.
    VARTYPE argument;
  } members[] = {
      {L"OnEvent", 10, INVOKE_PROPERTYGET, VT_VARIANT},
      {L"OnEvent", 10, INVOKE_PROPERTYPUT, VT_VARIANT},
      {L"OnEvent", 10, INVOKE_PROPERTYPUTREF, VT_VARIANT},
      {L"OnAvailability", 11, INVOKE_PROPERTYGET, VT_VARIANT},
      {L"OnAvailability", 11, INVOKE_PROPERTYPUT, VT_VARIANT},
      {L"OnAvailability", 11, INVOKE_PROPERTYPUTREF, VT_VARIANT},
      {L"OnTerminate", 12, INVOKE_PROPERTYGET, VT_VARIANT},
      {L"OnTerminate", 12, INVOKE_PROPERTYPUT, VT_VARIANT},
      {L"OnTerminate", 12, INVOKE_PROPERTYPUTREF, VT_VARIANT},
      {L"Handler", 13, INVOKE_PROPERTYGET, VT_VARIANT},
      {L"Handler", 13, INVOKE_PROPERTYPUT, VT_VARIANT},
      {L"Handler", 13, INVOKE_PROPERTYPUTREF, VT_VARIANT},
      {L"LastError", 14, INVOKE_PROPERTYGET, VT_BSTR},
      {L"LastError", 14, INVOKE_PROPERTYPUT, VT_BSTR},
  };
  const std::vector<testsupport::TypeMember> functions = testsupport::Members(vtablePart.Get());
  // The loop indexes both lists with the same i, so the sizes must match before it starts.
  ASSERT_EQ(functions.size(), std::size(members));
  for (UINT i = 0; i < std::size(members); ++i) {
    SCOPED_TRACE(Narrow(members[i].name) + " " + std::to_string(members[i].kind));
    const testsupport::TypeMember& function = functions[i];
    EXPECT_EQ(function.index, i);
    EXPECT_EQ(function.id, members[i].dispId);
    EXPECT_EQ(function.kind, members[i].kind);
    // IUnknown takes slots 0 to 2, IDispatch 3 to 6 and IListener 7 to 10, so the first own member
    // is in slot 11. With 8-byte pointers, i = 0 gives offset 88, and the last entry, i = 13,
    // gives slot 24 and offset 192. Inserting or reordering members shifts these offsets.
    EXPECT_EQ(function.vtableOffset, static_cast<SHORT>((11 + i) * sizeof(void*)));
    ASSERT_EQ(function.parameters.size(), 1u);
    // The expected type goes through the same TypeName as a real one, so the comparison does not
    // depend on how it spells types. Setting vt alone is enough for simple types such as
    // VT_VARIANT and VT_BSTR; a pointer or user-defined type would need more of the TYPEDESC
    // filled in.
    TYPEDESC argumentType = {};
    argumentType.vt = members[i].argument;
    const std::wstring argument = testsupport::TypeName(vtablePart.Get(), argumentType);
    EXPECT_EQ(function.parameters[0].type,
              members[i].kind == INVOKE_PROPERTYGET ? argument + L"*" : argument);
    EXPECT_EQ(function.name, members[i].name);
  }

  // The release rule is part of the contract's documentation.
  com::Bstr help;
  // MEMBERID_NIL asks for the interface's own help string instead of a member's. Only a fragment
  // is searched for, so the surrounding wording may change but this phrase must stay.
  ASSERT_EQ(dispatchPart->GetDocumentation(MEMBERID_NIL, nullptr, help.Receive(), nullptr, nullptr),
            S_OK);
  EXPECT_NE(std::wstring(help.Get()).find(L"lets go of them after the page's termination warning"),
            std::wstring::npos);
}

TEST_F(ScriptRegistration, WritesItsClassApartmentThreadedAndItsTypeLibrary) {
  testsupport::ModuleRegistration main;
  ASSERT_TRUE(main.Registered());
  ASSERT_EQ(ScriptModule().RegisterServer(), S_OK);
  const std::string path = Narrow(testsupport::ScriptModulePath());

  EXPECT_EQ(
      Classes(kProgId),
      (RegistryTree{{"", "<key>"}, {"|@", kDescription}, {"CLSID", "<key>"}, {"CLSID|@", kClsid}}));
  EXPECT_EQ(Classes(kIndependentProgId), (RegistryTree{{"", "<key>"},
                                                       {"|@", kDescription},
                                                       {"CLSID", "<key>"},
                                                       {"CLSID|@", kClsid},
                                                       {"CurVer", "<key>"},
                                                       {"CurVer|@", kProgId}}));
  // The whole tree is compared, so an unexpected extra key or value fails the test just as a
  // missing one does.
  const RegistryTree expectedClass = {
      {"", "<key>"},
      {"|@", kDescription},
      {"ProgID", "<key>"},
      {"ProgID|@", kProgId},
      {"VersionIndependentProgID", "<key>"},
      {"VersionIndependentProgID|@", kIndependentProgId},
      {"Programmable", "<key>"},
      {"InprocServer32", "<key>"},
      {"InprocServer32|@", path},
      {"InprocServer32|ThreadingModel", "Apartment"},
      {"TypeLib", "<key>"},
      {"TypeLib|@", kLibId},
      {"Implemented Categories", "<key>"},
      {"Implemented Categories\\{7DD95801-9882-11CF-9FA9-00AA006C42C4}", "<key>"},
      {"Implemented Categories\\{7DD95802-9882-11CF-9FA9-00AA006C42C4}", "<key>"},
  };
  EXPECT_EQ(Classes(std::string("CLSID\\") + kClsid), expectedClass);

  const RegistryTree library = Classes(std::string("TypeLib\\") + kLibId);
  // The platform subkey follows the bitness of this process, which has the module loaded and so
  // shares it: 8-byte pointers select win64, otherwise win32.
  const char* const platform = sizeof(void*) == 8 ? "1.0\\0\\win64|@" : "1.0\\0\\win32|@";
  // An ASSERT, because at() on the next line would throw if the entry were missing.
  ASSERT_EQ(library.count(platform), 1u);
  EXPECT_EQ(library.at(platform), path);
  const RegistryTree iface = Classes(std::string("Interface\\") + kInterface);
  EXPECT_EQ(iface.count("ProxyStubClsid32|@"), 1u);
  EXPECT_EQ(iface.count("TypeLib|@") ? iface.at("TypeLib|@") : "", kLibId);

  // The main module stays registered until the end of the test, so whatever remains under the
  // companion's keys is the companion's own.
  ASSERT_EQ(ScriptModule().UnregisterServer(), S_OK);
  for (const auto& [key, tree] : CompanionRegistration()) {
    EXPECT_TRUE(tree.empty()) << key << " is left after unregistration";
  }
}

TEST_F(ScriptRegistration, LeavesTheMainModulesRegistrationAsItWas) {
  testsupport::ModuleRegistration main;
  ASSERT_TRUE(main.Registered());
  const std::map<std::string, RegistryTree> before = MainRegistration();
  // Guards the comparisons below: a mistyped or never written key would be empty before and after,
  // and would compare equal without proving anything.
  for (const auto& [key, tree] : before) EXPECT_FALSE(tree.empty()) << key;

  ASSERT_EQ(ScriptModule().RegisterServer(), S_OK);
  // Compared after each step, so a failure tells whether registering or unregistering disturbed
  // the main module's keys.
  EXPECT_EQ(MainRegistration(), before) << "registering the companion";
  ASSERT_EQ(ScriptModule().UnregisterServer(), S_OK);
  EXPECT_EQ(MainRegistration(), before) << "unregistering the companion";
}

TEST_F(ScriptRegistration, RegistersWithoutTheMainModule) {
  ASSERT_EQ(ScriptModule().RegisterServer(), S_OK);
  EXPECT_FALSE(Classes(std::string("CLSID\\") + kClsid).empty());
  ASSERT_EQ(ScriptModule().UnregisterServer(), S_OK);
  EXPECT_TRUE(Classes(std::string("CLSID\\") + kClsid).empty());
}

// ---- Registration-free use ----

// The companion's assembly manifest, as the root of an activation context:
// with nothing registered, the class is made by class identifier inside the
// context and not outside it.
TEST_F(ScriptRegistration, AssemblyManifestMakesTheClassWithoutRegistration) {
  // Removes any registration left from earlier. The result is ignored because the next line checks
  // the outcome; a class still registered would let the creation outside the context succeed.
  ScriptModule().UnregisterServer();
  ASSERT_TRUE(Classes(std::string("CLSID\\") + kClsid).empty());
  const std::wstring manifest =
      testsupport::ProgramDirectory() + L"ZVCtrEvtBrdcstr18.CtrEvtScript.manifest";
  ACTCTXW context = {};
  // With no flags set, lpSource is taken as the path of the manifest file itself.
  context.cbSize = sizeof context;
  context.lpSource = manifest.c_str();
  HANDLE handle = CreateActCtxW(&context);
  // Failure is reported as INVALID_HANDLE_VALUE, not as null.
  ASSERT_NE(handle, INVALID_HANDLE_VALUE) << "error " << GetLastError();

  ComPtr<IListener> outside;
  EXPECT_EQ(
      CoCreateInstance(CLSID_ScriptListener, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&outside)),
      REGDB_E_CLASSNOTREG);
  ULONG_PTR cookie = 0;
  // Activation applies to the calling thread only, and the cookie identifies this activation when
  // it is undone.
  ASSERT_TRUE(ActivateActCtx(handle, &cookie));
  ComPtr<IListener> inside;
  // An EXPECT, so that a failure still reaches the deactivation below; the null check afterwards
  // then skips the calls.
  EXPECT_EQ(
      CoCreateInstance(CLSID_ScriptListener, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&inside)),
      S_OK);
  DeactivateActCtx(0, cookie);
  if (inside) {
    // The calls run after deactivation: the context is needed to create the object, not to use it.
    // One string serves as both arguments and remains the test's to free.
    BSTR name = SysAllocString(L"Save");
    EXPECT_EQ(inside->EventFired(name, name), S_OK);
    EXPECT_EQ(inside->put_BroadcasterAvailable(1), S_OK);
    VARIANT_BOOL available = 0;
    EXPECT_EQ(inside->get_BroadcasterAvailable(&available), S_OK);
    // The property returns the number it was given: 1 stays 1 and is not normalized to
    // VARIANT_TRUE, which is -1.
    EXPECT_EQ(available, 1);
    SysFreeString(name);
  }
  inside.Reset();
  ReleaseActCtx(handle);
}

// ---- Late-bound use, as a script engine makes it ----

class CountedDispatch : public testsupport::CountedByTest<IDispatch> {
 public:
  int invocations = 0;
  // Every name lookup fails, so the invocations counted in Invoke arrive without this object
  // having resolved a name for the caller.
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return DISP_E_UNKNOWNNAME;
  }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                      UINT*) override {
    ++invocations;
    return S_OK;
  }
};

// A property put passes its value as a named argument with the identifier DISPID_PROPERTYPUT,
// hence one argument of which one is named; a put by reference uses the same form. The VARIANT is
// copied bit by bit without adding a reference, so the caller keeps ownership.
HRESULT Put(IDispatch* object, DISPID member, WORD flags, VARIANT value, EXCEPINFO* exception) {
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS params = {&value, &named, 1, 1};
  return object->Invoke(member, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, nullptr, exception,
                        nullptr);
}

TEST_F(ScriptRegistration, DispatchServesOwnAndInheritedMembersAndBothPutKinds) {
  BothRegistered registered;
  ASSERT_TRUE(registered.Registered());
  ComPtr<IDispatch> listener;
  ASSERT_EQ(ScriptModule().CreateInstance(CLSID_ScriptListener, nullptr, IID_PPV_ARGS(&listener)),
            S_OK);

  const struct {
    const wchar_t* name;
    DISPID dispId;
  } names[] = {{L"EventFired", 1},       {L"BroadcasterAvailable", 2},
               {L"AboutToTerminate", 3}, {L"OnEvent", 10},
               {L"OnAvailability", 11},  {L"OnTerminate", 12},
               {L"Handler", 13},         {L"LastError", 14}};
  for (const auto& n : names) {
    LPOLESTR name = const_cast<LPOLESTR>(n.name);
    // Starts at DISPID_UNKNOWN, so a lookup that leaves the identifier unset cannot match.
    // Identifiers 1 to 3 are inherited from IListener, 10 to 14 are the interface's own.
    DISPID id = DISPID_UNKNOWN;
    EXPECT_EQ(listener->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id), S_OK);
    EXPECT_EQ(id, n.dispId);
  }

  // A JScript assignment arrives as a put, VBScript's Set as a put by
  // reference: each sets the handler, null clears it.
  CountedDispatch handler;
  // Borrows the handler's pointer without adding a reference, so this variant must not be cleared.
  VARIANT value;
  V_VT(&value) = VT_DISPATCH;
  V_DISPATCH(&value) = &handler;
  VARIANT null;
  V_VT(&null) = VT_NULL;
  for (WORD flags : {WORD(DISPATCH_PROPERTYPUT), WORD(DISPATCH_PROPERTYPUTREF)}) {
    SCOPED_TRACE(flags);
    EXPECT_EQ(Put(listener.Get(), 10, flags, value, nullptr), S_OK);
    // One reference is the test's own and one the listener's.
    EXPECT_EQ(handler.RefCount(), 2);
    VARIANT read;
    VariantInit(&read);
    DISPPARAMS none = {};
    ASSERT_EQ(listener->Invoke(10, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none,
                               &read, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(V_VT(&read), VT_DISPATCH);
    EXPECT_EQ(V_DISPATCH(&read), static_cast<IDispatch*>(&handler));
    // Drops the reference that came with the value read; otherwise the count at the end of the
    // pass would be 2, not 1.
    VariantClear(&read);

    // The inherited IListener member reaches the handler.
    VARIANT args[2];
    // DISPPARAMS holds arguments in reverse order, so args[1], "Save", is the first parameter and
    // args[0], "data", the second.
    V_VT(&args[0]) = VT_BSTR;
    V_BSTR(&args[0]) = SysAllocString(L"data");
    V_VT(&args[1]) = VT_BSTR;
    V_BSTR(&args[1]) = SysAllocString(L"Save");
    DISPPARAMS call = {args, nullptr, 2, 0};
    // The counter carries over from one pass to the next, so the check is on the difference.
    const int before = handler.invocations;
    EXPECT_EQ(listener->Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &call, nullptr,
                               nullptr, nullptr),
              S_OK);
    EXPECT_EQ(handler.invocations, before + 1);
    VariantClear(&args[0]);
    VariantClear(&args[1]);

    // Leaves the next pass an empty property to set. It also matters at the end of the test: the
    // handler is a local declared after the listener and is destroyed first, so the listener must
    // not still hold it.
    EXPECT_EQ(Put(listener.Get(), 10, flags, null, nullptr), S_OK);
    EXPECT_EQ(handler.RefCount(), 1);
  }

  // A value that is no handler: the method's refusal, as a dispatch caller
  // sees it.
  VARIANT number;
  V_VT(&number) = VT_I4;
  V_I4(&number) = 5;
  // Zeroed so that strings the call does not fill in stay null, which SysFreeString accepts.
  EXCEPINFO exception = {};
  EXPECT_EQ(Put(listener.Get(), 13, DISPATCH_PROPERTYPUT, number, &exception), DISP_E_EXCEPTION);
  // Through Invoke a member's failure comes back as DISP_E_EXCEPTION, with its own code moved into
  // scode. The property takes a VARIANT, so the integer 5 needs no conversion and is refused by
  // the property itself.
  EXPECT_EQ(exception.scode, E_INVALIDARG);
  // The caller of Invoke owns the strings in a filled EXCEPINFO and has to free them.
  SysFreeString(exception.bstrSource);
  SysFreeString(exception.bstrDescription);
  SysFreeString(exception.bstrHelpFile);
}

}  // namespace

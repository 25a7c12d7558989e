// A client of one bitness in a prefix where both bitnesses' builds of the
// module and of the page extension may be registered (tests/sidebyside/run.sh drives it between
// registration steps). Registered: this bitness' module serves every class
// by ProgID and class identifier, its type library, late binding,
// marshalling and one event's whole road. Unregistered: creation fails
// cleanly. NothingLeft: no key of ours in either registry view.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wrl/client.h>

#include "CtrEvtBrdcstr.h"
#include "CtrEvtPage.h"
#include "support/HubProgId.h"
#include "support/Bitness.h"
#include "support/RecordingListener.h"
#include "support/TestModule.h"
#include "support/Text.h"

using Microsoft::WRL::ComPtr;
using testsupport::Journal;
using testsupport::RecordingListener;
using testsupport::Text;

namespace {

struct ClassCase {
  const CLSID* clsid;
  const wchar_t* progId;
  const wchar_t* versionIndependentProgId;
  const wchar_t* module;  // the file beside this program that serves it
};

const wchar_t kMain[] = L"CtrEvtBrdcstr.dll";
const wchar_t kPage[] = L"CtrEvtPage.dll";
const ClassCase kClasses[] = {
    {&CLSID_EventBroadcaster, testsupport::kHubProgId, testsupport::kHubIndependentProgId, kMain},
    {&CLSID_Broadcaster, L"ZVCtrEvtBrdcstr18.Broadcaster.1", L"ZVCtrEvtBrdcstr18.Broadcaster",
     kMain},
    {&CLSID_Listener, L"ZVCtrEvtBrdcstr18.Listener.1", L"ZVCtrEvtBrdcstr18.Listener", kMain},
    {&CLSID_PageHub, L"ZVCtrEvtBrdcstr18.PageHub.1", L"ZVCtrEvtBrdcstr18.PageHub", kPage},
    {&CLSID_Pages, L"ZVCtrEvtBrdcstr18.Pages.1", L"ZVCtrEvtBrdcstr18.Pages", kPage},
};

struct LibraryCase {
  const GUID* libid;
  const wchar_t* module;
};
const LibraryCase kLibraries[] = {{&LIBID_ZVCtrEvtBrdcstrLib, kMain},
                                  {&LIBID_ZVCtrEvtPageLib, kPage}};

const IID* const kInterfaces[] = {&IID_IEventBroadcaster, &IID_IBroadcaster, &IID_IBroadcast,
                                  &IID_IListener,         &IID_IPageHub,     &IID_IEventInfo,
                                  &IID_IPageWatch,        &IID_IPageWatcher, &IID_IPages};

std::wstring Beside(const wchar_t* module) { return testsupport::ProgramDirectory() + module; }

std::string Narrow(const std::wstring& text) { return testsupport::Narrow(text.c_str()); }

// The file of the module whose code an object's first vtable entry is in.
std::wstring ServingModule(IUnknown* object) {
  void* firstMethod = (*reinterpret_cast<void***>(object))[0];
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(firstMethod), &module)) {
    return L"<no module>";
  }
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(module, path, MAX_PATH);
  return path;
}

bool SameFile(const std::wstring& a, const std::wstring& b) {
  return lstrcmpiW(a.c_str(), b.c_str()) == 0;
}

// Each page name is this bitness' own, so that the two clients never meet
// in the running object table.
std::wstring PageName() { return testsupport::kIs64Bit ? L"side-by-side-64" : L"side-by-side-32"; }

TEST(Registered, EveryClassComesFromThisBitnessModuleByProgIdAndClassId) {
  for (const ClassCase& entry : kClasses) {
    for (const wchar_t* progId : {entry.progId, entry.versionIndependentProgId}) {
      SCOPED_TRACE(Narrow(progId));
      CLSID clsid = {};
      ASSERT_EQ(S_OK, CLSIDFromProgID(progId, &clsid));
      EXPECT_TRUE(IsEqualCLSID(clsid, *entry.clsid));
    }
    SCOPED_TRACE(Narrow(entry.progId));
    ComPtr<IUnknown> object;
    ASSERT_EQ(S_OK,
              CoCreateInstance(*entry.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&object)));
    EXPECT_PRED2(SameFile, Beside(entry.module), ServingModule(object.Get()));
  }
}

TEST(Registered, TypeLibraryIsThisBitnessOwn) {
  for (const LibraryCase& entry : kLibraries) {
    SCOPED_TRACE(Narrow(entry.module));
    ComPtr<ITypeLib> library;
    ASSERT_EQ(S_OK, LoadRegTypeLib(*entry.libid, 1, 0, 0, &library));
    TLIBATTR* attributes = nullptr;
    ASSERT_EQ(S_OK, library->GetLibAttr(&attributes));
    EXPECT_EQ(testsupport::kSysKind, attributes->syskind);
    library->ReleaseTLibAttr(attributes);
    BSTR path = nullptr;
    ASSERT_EQ(S_OK, QueryPathOfRegTypeLib(*entry.libid, 1, 0, 0, &path));
    EXPECT_PRED2(SameFile, Beside(entry.module), std::wstring(path));
    SysFreeString(path);
  }
}

// The type-library marshaller is registered for every interface, so that
// other apartments and processes can reach the objects.
TEST(Registered, InterfacesMarshalThroughTheTypeLibrary) {
  const CLSID typeLibraryMarshaller = {0x00020424, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  for (const IID* iid : kInterfaces) {
    CLSID proxyStub = {};
    EXPECT_EQ(S_OK, CoGetPSClsid(*iid, &proxyStub));
    EXPECT_TRUE(IsEqualCLSID(typeLibraryMarshaller, proxyStub));
  }
}

// Late binding as a script host does it: names through the registered type
// library, then Invoke.
TEST(Registered, LateBoundCallsReachTheHub) {
  ComPtr<IDispatch> hub;
  CLSID clsid = {};
  ASSERT_EQ(S_OK, CLSIDFromProgID(testsupport::kHubIndependentProgId, &clsid));
  ASSERT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&hub)));
  const wchar_t* names[] = {L"Initialize", L"AboutToTerminate"};
  DISPID ids[2] = {};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(S_OK, hub->GetIDsOfNames(IID_NULL, const_cast<LPOLESTR*>(&names[i]), 1,
                                       LOCALE_USER_DEFAULT, &ids[i]));
  }
  VARIANT page;
  VariantInit(&page);
  page.vt = VT_BSTR;
  page.bstrVal = SysAllocString((PageName() + L"-late").c_str());
  DISPPARAMS one = {&page, nullptr, 1, 0};
  EXPECT_EQ(S_OK, hub->Invoke(ids[0], IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &one, nullptr,
                              nullptr, nullptr));
  VariantClear(&page);
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  EXPECT_EQ(S_OK, hub->Invoke(ids[1], IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none,
                              nullptr, nullptr, nullptr));
}

// Hub, display name, broadcaster, listener, one fired event, the page
// closing. Wine's MkParseDisplayName needs the "@ProgID:\page" form.
TEST(Registered, OneEventsWholeRoad) {
  Journal journal;
  RecordingListener listener("L", &journal);
  {
    ComPtr<IEventBroadcaster> hostHub;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_EventBroadcaster, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_PPV_ARGS(&hostHub)));
    ASSERT_EQ(S_OK, hostHub->Initialize(Text(PageName().c_str())));

    ComPtr<IBindCtx> context;
    ASSERT_EQ(S_OK, CreateBindCtx(0, &context));
    const std::wstring name =
        std::wstring(L"@") + testsupport::kHubIndependentProgId + L":\\" + PageName();
    ULONG eaten = 0;
    ComPtr<IMoniker> moniker;
    ASSERT_EQ(S_OK, MkParseDisplayName(context.Get(), name.c_str(), &eaten, &moniker));
    ComPtr<IEventBroadcaster> widgetHub;
    ASSERT_EQ(S_OK, moniker->BindToObject(context.Get(), nullptr, IID_PPV_ARGS(&widgetHub)));
    ComPtr<IUnknown> hostIdentity, widgetIdentity;
    hostHub.As(&hostIdentity);
    widgetHub.As(&widgetIdentity);
    EXPECT_EQ(hostIdentity.Get(), widgetIdentity.Get());

    ComPtr<IBroadcast> save;
    ASSERT_EQ(S_OK, widgetHub->RegisterBroadcaster(Text(L"W"), Text(L"Save"), &save));
    ASSERT_EQ(S_OK, widgetHub->RegisterListener(Text(L"Save"), &listener));
    EXPECT_EQ(S_OK, save->FireEvent(Text(L"doc")));
    EXPECT_EQ(S_OK, hostHub->AboutToTerminate());
  }
  EXPECT_EQ((std::vector<std::string>{"L.put_BroadcasterAvailable(1)", "L.EventFired(Save,doc)",
                                      "L.AboutToTerminate", "L.put_BroadcasterAvailable(0)"}),
            journal.calls);
  EXPECT_EQ(1, listener.RefCount());
}

// This bitness' module is gone, whatever the other's state: its classes
// are not found for this process, by class identifier or by ProgID.
TEST(Unregistered, CreationFailsAsClassNotRegistered) {
  for (const ClassCase& entry : kClasses) {
    SCOPED_TRACE(Narrow(entry.progId));
    ComPtr<IUnknown> object;
    EXPECT_EQ(REGDB_E_CLASSNOTREG,
              CoCreateInstance(*entry.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&object)));
    CLSID clsid = {};
    if (SUCCEEDED(CLSIDFromProgID(entry.progId, &clsid))) {
      EXPECT_EQ(REGDB_E_CLASSNOTREG,
                CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&object)));
    }
  }
}

std::string KeyText(const GUID& guid) {
  wchar_t text[40] = {};
  StringFromGUID2(guid, text, 40);
  return testsupport::Narrow(text);
}

TEST(NothingLeft, NoKeyOfOursInEitherView) {
  std::vector<std::string> paths;
  for (const ClassCase& entry : kClasses) {
    paths.push_back(Narrow(entry.progId));
    paths.push_back(Narrow(entry.versionIndependentProgId));
    paths.push_back("CLSID\\" + KeyText(*entry.clsid));
  }
  for (const IID* iid : kInterfaces) paths.push_back("Interface\\" + KeyText(*iid));
  for (const LibraryCase& entry : kLibraries) paths.push_back("TypeLib\\" + KeyText(*entry.libid));
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    for (const std::string& path : paths) {
      HKEY key = nullptr;
      const LONG error = RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ | view, &key);
      if (key) RegCloseKey(key);
      EXPECT_EQ(ERROR_FILE_NOT_FOUND, error)
          << path << " in the " << (view == KEY_WOW64_32KEY ? "32" : "64") << "-bit view";
    }
  }
}

}  // namespace

// A host without the application manifest, in the same prefix as the
// manifested one: nothing is registered, so every road ends in a clear error.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>
#include <wrl/client.h>

#include "CtrEvtBrdcstr.h"
#include "CtrEvtPage.h"
#include "support/HubProgId.h"
#include "support/RecordingListener.h"
#include "support/TestModule.h"

using Microsoft::WRL::ComPtr;
using testsupport::kHubIndependentProgId;
using testsupport::kHubProgId;

namespace {

// Makes the same COM calls as the manifested client, without an activation context that names the
// classes, and expects a definite failure from them. The table pairs the ProgIDs with their
// classes and drives the activation test; the other tests try the type libraries and a display
// name. Checks on the loaded modules show that no attempt brought a DLL in.
struct ClassCase {
  const wchar_t* progId;
  const CLSID* clsid;
};
const ClassCase kClasses[] = {
    {kHubProgId, &CLSID_EventBroadcaster},
    {kHubIndependentProgId, &CLSID_EventBroadcaster},
    {L"ZVCtrEvtBrdcstr18.Broadcaster.1", &CLSID_Broadcaster},
    {L"ZVCtrEvtBrdcstr18.Broadcaster", &CLSID_Broadcaster},
    {L"ZVCtrEvtBrdcstr18.Listener.1", &CLSID_Listener},
    {L"ZVCtrEvtBrdcstr18.Listener", &CLSID_Listener},
    {L"ZVCtrEvtBrdcstr18.PageHub.1", &CLSID_PageHub},
    {L"ZVCtrEvtBrdcstr18.PageHub", &CLSID_PageHub},
    {L"ZVCtrEvtBrdcstr18.Pages.1", &CLSID_Pages},
    {L"ZVCtrEvtBrdcstr18.Pages", &CLSID_Pages},
};

TEST(WithoutManifest, ClassesAreNotRegistered) {
  for (const ClassCase& c : kClasses) {
    SCOPED_TRACE(testsupport::Narrow(c.progId));
    // Starts as a pointer that is not null, so the check below proves that the failed call wrote
    // null itself.
    IUnknown* object = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(REGDB_E_CLASSNOTREG,
              CoCreateInstance(*c.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&object)));
    EXPECT_EQ(nullptr, object);
    CLSID clsid;
    // A ProgID that cannot be resolved gives a different code from a class that cannot be found.
    EXPECT_EQ(CO_E_CLASSSTRING, CLSIDFromProgID(c.progId, &clsid));
  }
  EXPECT_EQ(nullptr, GetModuleHandleW(L"CtrEvtBrdcstr.dll"));
  EXPECT_EQ(nullptr, GetModuleHandleW(L"CtrEvtPage.dll"));
}

TEST(WithoutManifest, TypeLibraryIsNotRegistered) {
  ComPtr<ITypeLib> library;
  // The same version and locale as in the manifested client, so only the missing context makes the
  // difference.
  EXPECT_EQ(TYPE_E_LIBNOTREGISTERED, LoadRegTypeLib(LIBID_ZVCtrEvtBrdcstrLib, 1, 0, 0, &library));
  EXPECT_EQ(TYPE_E_LIBNOTREGISTERED, LoadRegTypeLib(LIBID_ZVCtrEvtPageLib, 1, 0, 0, &library));
}

TEST(WithoutManifest, DisplayNameReachesNoClass) {
  ComPtr<IBindCtx> context;
  ASSERT_HRESULT_SUCCEEDED(CreateBindCtx(0, &context));
  ULONG eaten = 0;
  ComPtr<IMoniker> moniker;
  // Uses the colon form that the manifested client binds successfully; only failure is required
  // here, not a particular code.
  EXPECT_HRESULT_FAILED(MkParseDisplayName(
      context.Get(), (std::wstring(L"@") + kHubProgId + L":\\Page").c_str(), &eaten, &moniker));
  EXPECT_FALSE(moniker);
  EXPECT_EQ(nullptr, GetModuleHandleW(L"CtrEvtBrdcstr.dll"));
}

}  // namespace

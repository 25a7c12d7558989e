// Late binding is served by the type information the module loaded on first
// use: once loaded, it no longer needs the type library's registration. Runs
// in a process of its own, since the cache lives as long as the module.
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>
#include <wrl/client.h>

#include "CtrEvtBrdcstr.h"
#include "support/Bitness.h"
#include "support/ModuleRegistration.h"
#include "support/RecordingListener.h"
#include "support/TestModule.h"

using Microsoft::WRL::ComPtr;
using testsupport::Module;

namespace {

HRESULT FireByName(IDispatch* object, const wchar_t* data) {
  LPOLESTR names[] = {const_cast<LPOLESTR>(L"FireEvent")};
  DISPID id = DISPID_UNKNOWN;
  HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(hr)) return hr;
  if (id != 1) return E_UNEXPECTED;
  VARIANT arg;
  VariantInit(&arg);
  V_VT(&arg) = VT_BSTR;
  V_BSTR(&arg) = SysAllocString(data);
  DISPPARAMS params{&arg, nullptr, 1, 0};
  hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr,
                      nullptr);
  VariantClear(&arg);
  return hr;
}

TEST(TypeInfoCache, LateBindingGoesOnAfterTheLibraryIsUnregistered) {
  testsupport::ModuleRegistration registration;
  ASSERT_TRUE(registration.Registered());
  testsupport::Journal journal;
  testsupport::RecordingListener listener("A", &journal);
  {
    ComPtr<IDispatch> first;
    ASSERT_HRESULT_SUCCEEDED(
        Module().CreateInstance(CLSID_Broadcaster, nullptr, IID_IDispatch, &first));
    ASSERT_EQ(S_OK, FireByName(first.Get(), L"loaded"));

    ASSERT_EQ(S_OK, UnRegisterTypeLib(LIBID_ZVCtrEvtBrdcstrLib, 1, 0, 0, testsupport::kSysKind));
    ITypeLib* library = nullptr;
    ASSERT_TRUE(FAILED(LoadRegTypeLib(LIBID_ZVCtrEvtBrdcstrLib, 1, 0, 0, &library)))
        << "the library is still registered";

    // A new object of the class finds the type information already there.
    ComPtr<IDispatch> second;
    ASSERT_HRESULT_SUCCEEDED(
        Module().CreateInstance(CLSID_Broadcaster, nullptr, IID_IDispatch, &second));
    ComPtr<IBroadcaster> admin;
    ASSERT_HRESULT_SUCCEEDED(second.As(&admin));
    ASSERT_EQ(S_OK, admin->AddListener(listener.AsDispatch()));
    EXPECT_EQ(S_OK, FireByName(second.Get(), L"cached"));
    ComPtr<ITypeInfo> info;
    EXPECT_EQ(S_OK, second->GetTypeInfo(0, LOCALE_USER_DEFAULT, &info));
    EXPECT_EQ(
        (std::vector<std::string>{"A.put_BroadcasterAvailable(0)", "A.EventFired(<null>,cached)"}),
        journal.calls);

    // An interface whose type information was never loaded has to go to the
    // registration, and finds none.
    ComPtr<IListener> inert;
    ASSERT_HRESULT_SUCCEEDED(
        Module().CreateInstance(CLSID_Listener, nullptr, IID_PPV_ARGS(&inert)));
    ComPtr<ITypeInfo> none;
    EXPECT_TRUE(FAILED(inert->GetTypeInfo(0, LOCALE_USER_DEFAULT, &none)));
    admin->ReleaseListeners();
  }
  EXPECT_EQ(1, listener.RefCount());
}

}  // namespace

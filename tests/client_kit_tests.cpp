// The client kit from C: the same result codes, and calls through the C
// form of the client header reach the module's vtables.
#include <windows.h>

#include <gtest/gtest.h>
#include <wrl/client.h>

#include "CtrEvtBrdcstr.h"
#include "ResultCodes.h"
#include "client_kit_c.h"
#include "support/TestModule.h"

using Microsoft::WRL::ComPtr;

namespace {

TEST(ClientKitFromC, ResultCodesAreTheSystemsCodes) {
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ALREADY_REGISTERED), CClientAlreadyRegistered());
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_FOUND), CClientNotRegistered());
  EXPECT_EQ(ctrevt::E_ALREADY_REGISTERED, CClientAlreadyRegistered());
  EXPECT_EQ(ctrevt::E_NOT_REGISTERED, CClientNotRegistered());
}

TEST(ClientKitFromC, CallsReachTheHubThroughTheVtable) {
  ComPtr<IEventBroadcaster> hub;
  ASSERT_HRESULT_SUCCEEDED(
      testsupport::Module().CreateInstance(CLSID_EventBroadcaster, nullptr, IID_IEventBroadcaster,
                                           reinterpret_cast<void**>(hub.GetAddressOf())));
  EXPECT_EQ(1, CClientClaimsAnEventTwice(hub.Get()));
  hub.Reset();
  EXPECT_EQ(S_OK, testsupport::Module().CanUnloadNow());
}

}  // namespace

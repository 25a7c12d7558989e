// The hub when memory runs out in the middle of a registration: a failed
// registration calls nobody and leaves the hub's table as it was. This
// program's operator new can be told to fail, which reaches the hub's
// table nodes; a broadcaster whose put_Owner fails stands for an owner
// string that cannot be copied.
#include <windows.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wrl/client.h>

#include "CtrEvtBrdcstr.h"
#include "ResultCodes.h"
#include "events/Broadcaster.h"
#include "events/EventBroadcaster.h"
#include "framework/Bstr.h"
#include "framework/Module.h"
#include "framework/Objects.h"
#include "support/FailingAllocator.h"
#include "support/FakeDispatch.h"
#include "support/RecordingListener.h"
#include "support/TestModule.h"
#include "support/Text.h"

using ctrevt::CBroadcaster;
using ctrevt::CEventBroadcaster;
using Microsoft::WRL::ComPtr;
using testsupport::Journal;
using testsupport::RecordingListener;
using testsupport::Text;

namespace {

// The first party to name an event is a listener. Whichever allocation
// fails, the listener hears nothing unless the registration succeeds.
TEST(HubMemory, NewEventForAListenerFailsBeforeTheListenerIsTold) {
  Journal journal;
  RecordingListener listener("A", &journal);
  int failures = 0;
  for (long allowed = 0;; ++allowed) {
    ComPtr<IEventBroadcaster> hub;
    ASSERT_EQ(S_OK, com::CreateStandalone<CEventBroadcaster>(IID_PPV_ARGS(&hub)));
    journal.Clear();
    HRESULT hr = E_UNEXPECTED;
    bool failed = false;
    {
      testsupport::FailingAllocations failing(allowed,
                                              testsupport::FailingAllocations::Counted::kAll,
                                              testsupport::FailingAllocations::Repeat::kOnce);
      hr = hub->RegisterListener(Text(L"Save"), &listener);
      failed = failing.Failures() == 1 && hr != S_OK;
    }
    if (hr == S_OK) {
      EXPECT_EQ(std::vector<std::string>{"A.put_BroadcasterAvailable(0)"}, journal.calls);
      break;
    }
    ASSERT_TRUE(failed) << "failed without a failing allocation: " << hr;
    ++failures;
    EXPECT_EQ(E_OUTOFMEMORY, hr) << "allocation " << allowed + 1;
    EXPECT_TRUE(journal.calls.empty())
        << "allocation " << allowed + 1 << " failed after " << journal.calls.front();
    EXPECT_EQ(1, listener.RefCount());
    EXPECT_EQ(ctrevt::E_NOT_REGISTERED, hub->UnregisterListener(Text(L"Save"), &listener));
  }
  EXPECT_GT(failures, 2);
  EXPECT_EQ(1, listener.RefCount());
  EXPECT_EQ(0, com::Module::LockCount());
}

// A real broadcaster behind an IBroadcast and IBroadcaster of its own whose
// put_Owner runs out of memory for any owner but the empty one.
class OwnerCopyFails : public testsupport::NoDispatch<IBroadcast>,
                       public testsupport::NoDispatch<IBroadcaster> {
 public:
  explicit OwnerCopyFails(ComPtr<IBroadcast> inner) : m_broadcast(std::move(inner)) {
    m_broadcast.As(&m_admin);
  }
  LONG refs = 1;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IBroadcast)) {
      *ppv = static_cast<IBroadcast*>(this);
    } else if (IsEqualIID(riid, IID_IBroadcaster)) {
      *ppv = static_cast<IBroadcaster*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    ++refs;
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs); }
  STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--refs); }
  STDMETHODIMP FireEvent(BSTR data) override { return m_broadcast->FireEvent(data); }
  STDMETHODIMP get_EventName(BSTR* pVal) override { return m_broadcast->get_EventName(pVal); }
  STDMETHODIMP AddListener(IDispatch* p) override { return m_admin->AddListener(p); }
  STDMETHODIMP RemoveListener(IDispatch* p) override { return m_admin->RemoveListener(p); }
  STDMETHODIMP put_EventName(BSTR name) override { return m_admin->put_EventName(name); }
  STDMETHODIMP get_Owner(BSTR* owner) override { return m_admin->get_Owner(owner); }
  STDMETHODIMP put_Owner(BSTR owner) override {
    return SysStringLen(owner) > 0 ? E_OUTOFMEMORY : m_admin->put_Owner(owner);
  }
  STDMETHODIMP ReleaseListeners() override { return m_admin->ReleaseListeners(); }

 private:
  ComPtr<IBroadcast> m_broadcast;
  ComPtr<IBroadcaster> m_admin;
};

class HubOfFailingOwners : public CEventBroadcaster {
 public:
  HRESULT CreateBroadcaster(BSTR widgetID, BSTR EventName, IBroadcast** pBC) override {
    ComPtr<IBroadcast> inner;
    HRESULT hr = CEventBroadcaster::CreateBroadcaster(widgetID, EventName, &inner);
    if (FAILED(hr)) return hr;
    made.push_back(std::make_unique<OwnerCopyFails>(inner));
    *pBC = made.back().get();
    return S_OK;
  }
  std::vector<std::unique_ptr<OwnerCopyFails>> made;
};

// A widget claims an event a listener named first, and its owner cannot be
// stored: the claim fails and the event stays free for the next claim.
TEST(HubMemory, ClaimWhoseOwnerCannotBeStoredFails) {
  Journal journal;
  RecordingListener listener("A", &journal);
  {
    ComPtr<IEventBroadcaster> hub;
    ASSERT_EQ(S_OK, com::CreateStandalone<HubOfFailingOwners>(IID_PPV_ARGS(&hub)));
    ASSERT_EQ(S_OK, hub->RegisterListener(Text(L"Save"), &listener));
    IBroadcast* claimed = reinterpret_cast<IBroadcast*>(1);
    EXPECT_EQ(E_OUTOFMEMORY, hub->RegisterBroadcaster(Text(L"W1"), Text(L"Save"), &claimed));
    EXPECT_EQ(nullptr, claimed);
    // Still ownerless: a listener added now hears 0.
    RecordingListener second("B", &journal);
    EXPECT_EQ(S_OK, hub->RegisterListener(Text(L"Save"), &second));
    EXPECT_EQ((std::vector<std::string>{"A.put_BroadcasterAvailable(0)",
                                        "B.put_BroadcasterAvailable(0)"}),
              journal.calls);
    EXPECT_EQ(S_OK, hub->UnregisterListener(Text(L"Save"), &second));
    hub->AboutToTerminate();
  }
  EXPECT_EQ(1, listener.RefCount());
  EXPECT_EQ(0, com::Module::LockCount());
}

}  // namespace

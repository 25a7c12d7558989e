// The broadcaster of one named event: its name, its owner and the listeners
// that want it, called back in ascending order of their IListener pointers.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include <cstdint>
#include <map>

#include <wrl/client.h>

#include "CtrEvtBrdcstr.h"
#include "framework/Bstr.h"
#include "framework/Dispatch.h"
#include "framework/InterfaceTable.h"
#include "framework/ObjectRoot.h"

class CBroadcaster : public com::ObjectRoot,
                     public ISupportErrorInfo,
                     public com::DualInterface<IBroadcast>,
                     public com::DualInterface<IBroadcaster> {
 public:
  static const com::InterfaceEntry* InterfaceTable();

  // ISupportErrorInfo
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override;

  // IBroadcast
  STDMETHODIMP FireEvent(BSTR data) override;
  STDMETHODIMP get_EventName(BSTR* pVal) override;

  // IBroadcaster
  STDMETHODIMP AddListener(IDispatch* pListener) override;
  STDMETHODIMP RemoveListener(IDispatch* pListener) override;
  STDMETHODIMP put_EventName(BSTR newVal) override;
  STDMETHODIMP get_Owner(BSTR* newVal) override;
  STDMETHODIMP put_Owner(BSTR newVal) override;
  STDMETHODIMP ReleaseListeners() override;

 protected:
  CBroadcaster() = default;
  ~CBroadcaster() = default;

 private:
  // A listener's IListener pointer read as a signed number: the table's key
  // and the order of delivery.
  using ListenerKey = std::intptr_t;

  struct ListenerEntry {
    Microsoft::WRL::ComPtr<IListener> listener;
    unsigned walkers = 0;  // walks calling this listener right now
    bool removed = false;  // gone from the table; the node waits for its walkers
    bool leaving = false;  // being told that no broadcaster is available
    bool warned = false;   // told AboutToTerminate by the running release
  };
  using ListenerTable = std::map<ListenerKey, ListenerEntry>;

  ListenerTable::iterator FindListener(ListenerKey key);
  void EraseListener(ListenerTable::iterator entry);
  void Unpin(ListenerTable::iterator entry);
  ListenerTable::iterator FirstUnwarned();
  void TellLeaving(ListenerKey key);
  VARIANT_BOOL Availability() const;
  IUnknown* Identity();

  com::Bstr m_bstrEventName;
  com::Bstr m_bstrOwner;
  ListenerTable m_listeners;
};

// The event hub of one page: one broadcaster per event name.
#pragma once
#include <windows.h>
#include <objidl.h>

#include "CtrEvtBrdcstr.h"
#include "framework/Dispatch.h"
#include "framework/InterfaceTable.h"
#include "framework/ObjectRoot.h"

class CEventBroadcaster : public IParseDisplayName,
                          public com::ObjectRoot,
                          public com::DualInterface<IEventBroadcaster> {
 public:
  static const com::InterfaceEntry* InterfaceTable();

  // IParseDisplayName
  STDMETHODIMP ParseDisplayName(IBindCtx* pbc, LPOLESTR pszDisplayName, ULONG* pchEaten,
                                IMoniker** ppmkOut) override;

  // Makes the broadcaster the hub keeps for a new event.
  virtual HRESULT CreateBroadcaster(BSTR widgetID, BSTR EventName, IBroadcast** pBC);

  // IEventBroadcaster
  STDMETHODIMP RegisterBroadcaster(BSTR widgetID, BSTR EventName, IBroadcast** pBC) override;
  STDMETHODIMP RegisterListener(BSTR EventName, IListener* pLS) override;
  STDMETHODIMP UnregisterBroadcaster(BSTR widetID, IBroadcast* pBC) override;
  STDMETHODIMP UnregisterListener(BSTR EventName, IListener* pLS) override;
  STDMETHODIMP Initialize(BSTR pageID) override;
  STDMETHODIMP AboutToTerminate() override;

  void FinalRelease();

 protected:
  CEventBroadcaster() = default;
  ~CEventBroadcaster() = default;
};

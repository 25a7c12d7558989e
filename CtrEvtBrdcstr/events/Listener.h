// A listener that accepts every callback and does nothing with it.
#pragma once
#include <windows.h>

#include "CtrEvtBrdcstr.h"
#include "framework/Dispatch.h"
#include "framework/InterfaceTable.h"
#include "framework/ObjectRoot.h"

class CListener : public com::ObjectRoot,
                  public com::DualInterface<IListener, LIBID_ZVCtrEvtBrdcstrLib> {
 public:
  static const com::InterfaceEntry* InterfaceTable();

  STDMETHODIMP EventFired(BSTR EventName, BSTR data) override;
  STDMETHODIMP get_BroadcasterAvailable(VARIANT_BOOL* pVal) override;
  STDMETHODIMP put_BroadcasterAvailable(VARIANT_BOOL newVal) override;
  STDMETHODIMP AboutToTerminate() override;

 protected:
  CListener() = default;
  ~CListener() = default;
};

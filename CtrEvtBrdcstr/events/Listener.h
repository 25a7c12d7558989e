// A listener that accepts every callback and does nothing with it.
#pragma once
#include <windows.h>

#include "CtrEvtBrdcstr.h"
#include "framework/Implements.h"
#include "framework/ObjectRoot.h"

namespace ctrevt {

// Answers the four callbacks below with S_OK and holds no data of its own, so a derived class need
// override only those it cares about.
class CListener : public com::ObjectRoot,
                  public com::Implements<com::Dual<IListener, LIBID_ZVCtrEvtBrdcstrLib>,
                                         com::DispatchAs<IListener>> {
 public:
  STDMETHODIMP EventFired(BSTR EventName, BSTR data) override;
  // Succeeds without writing *pVal, so a caller must initialise its variable first.
  STDMETHODIMP get_BroadcasterAvailable(VARIANT_BOOL* pVal) override;
  // The value is dropped; a later get does not return it.
  STDMETHODIMP put_BroadcasterAvailable(VARIANT_BOOL newVal) override;
  STDMETHODIMP AboutToTerminate() override;

 protected:
  // Protected, so only a derived class can be instantiated.
  CListener() = default;
  ~CListener() = default;
};

}  // namespace ctrevt

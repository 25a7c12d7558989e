// One event of a page as it was when a page hub described it.
#pragma once
#include <windows.h>

#include "CtrEvtPage.h"
#include "framework/Bstr.h"
#include "framework/Implements.h"
#include "framework/ObjectRoot.h"

namespace ctrevt::page {

class CEventInfo : public com::ObjectRoot,
                   public com::Implements<com::Dual<IEventInfo, LIBID_ZVCtrEvtPageLib>,
                                          com::DispatchAs<IEventInfo>> {
 public:
  // What a snapshot holds.
  struct Figures {
    LONG listeners = 0;
    LONG subscriptions = 0;
    LONG fires = 0;
    DWORD lastFired = 0;
    LONG failedDeliveries = 0;
  };

  // A new snapshot; takes over name and owner.
  static HRESULT Create(com::Bstr&& name, com::Bstr&& owner, const Figures& figures,
                        IEventInfo** info);

  STDMETHODIMP get_Name(BSTR* pVal) override;
  STDMETHODIMP get_Owner(BSTR* pVal) override;
  STDMETHODIMP get_HasOwner(VARIANT_BOOL* pVal) override;
  STDMETHODIMP get_ListenerCount(long* pVal) override;
  STDMETHODIMP get_SubscriptionCount(long* pVal) override;
  STDMETHODIMP get_FireCount(long* pVal) override;
  STDMETHODIMP get_LastFired(double* pVal) override;
  STDMETHODIMP get_FailedDeliveries(long* pVal) override;

 protected:
  CEventInfo() = default;
  ~CEventInfo() = default;

 private:
  com::Bstr m_name;
  com::Bstr m_owner;
  Figures m_figures;
};

}  // namespace ctrevt::page

// The page lookup for scripts: a page's hub, whichever class it is, found by
// the page identifier.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include "CtrEvtPage.h"
#include "framework/Implements.h"
#include "framework/ObjectRoot.h"

namespace ctrevt::page {

class CPages : public com::ObjectRoot,
               public com::Implements<com::Dual<IPages, LIBID_ZVCtrEvtPageLib>, ISupportErrorInfo,
                                      com::DispatchAs<IPages>> {
 public:
  // IPages
  STDMETHODIMP Find(BSTR pageID, IDispatch** ppHub) override;

  // ISupportErrorInfo
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override;

 protected:
  CPages() = default;
  ~CPages() = default;
};

}  // namespace ctrevt::page

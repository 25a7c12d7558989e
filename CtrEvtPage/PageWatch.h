// One watcher's watch of a page: Stop ends it, and so does its release.
#pragma once
#include <windows.h>

#include <memory>

#include "CtrEvtPage.h"
#include "PageRecorder.h"
#include "framework/Implements.h"
#include "framework/ObjectRoot.h"

namespace ctrevt::page {

// Shared ownership keeps the recorder and the entry alive for as long as a client holds the watch,
// even if the page has let go of them.
class CPageWatch : public com::ObjectRoot,
                   public com::Implements<com::Dual<IPageWatch, LIBID_ZVCtrEvtPageLib>,
                                          com::DispatchAs<IPageWatch>> {
 public:
  static HRESULT Create(std::shared_ptr<PageRecorder> recorder, std::shared_ptr<WatchEntry> entry,
                        IPageWatch** watch);

  STDMETHODIMP Stop() override;
  STDMETHODIMP get_Active(VARIANT_BOOL* pVal) override;

  // Runs after an explicit Stop too, so the recorder can be asked to stop the same entry twice.
  void FinalRelease() { Stop(); }

 protected:
  CPageWatch() = default;
  ~CPageWatch() = default;

 private:
  std::shared_ptr<PageRecorder> m_recorder;
  std::shared_ptr<WatchEntry> m_entry;
};

}  // namespace ctrevt::page

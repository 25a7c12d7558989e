/*
 * Implements a watch as a thin COM handle that shares ownership of a recorder and one of its
 * entries, set once in Create, and passes both stopping and the question of activity on to the
 * recorder.
 */
#include "PageWatch.h"

#include <wrl/client.h>

#include "framework/Objects.h"
#include "framework/Result.h"

namespace ctrevt::page {

HRESULT CPageWatch::Create(std::shared_ptr<PageRecorder> recorder,
                           std::shared_ptr<WatchEntry> entry, IPageWatch** watch) {
  *watch = nullptr;
  com::StandaloneObject<CPageWatch>* object = nullptr;
  RETURN_IF_FAILED(com::Boundary([&] {
    object = new com::StandaloneObject<CPageWatch>();
    return S_OK;
  }));
  // ComPtr's constructor adds the reference that Detach then hands to the caller.
  Microsoft::WRL::ComPtr<IPageWatch> made(static_cast<IPageWatch*>(object));
  object->m_recorder = std::move(recorder);
  object->m_entry = std::move(entry);
  *watch = made.Detach();
  return S_OK;
}

STDMETHODIMP CPageWatch::Stop() {
  if (m_recorder && m_entry) m_recorder->Stop(*m_entry);
  return S_OK;
}

STDMETHODIMP CPageWatch::get_Active(VARIANT_BOOL* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = m_recorder && m_entry && m_recorder->Active(*m_entry) ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

}  // namespace ctrevt::page

#include "events/EBMoniker.h"

HRESULT CreateEBMoniker(BSTR, IMoniker** ppmk) {
  if (!ppmk) return E_POINTER;
  *ppmk = nullptr;
  return E_NOTIMPL;
}

#include "Registration.h"

namespace ctrevt {

// Filled in by self-registration.
HRESULT RegisterServer() { return E_NOTIMPL; }
HRESULT UnregisterServer() { return E_NOTIMPL; }

}  // namespace ctrevt

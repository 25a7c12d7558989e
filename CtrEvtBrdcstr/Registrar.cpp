/*
 * Answers each request to run a registry script with E_NOTIMPL.
 */
#include "Registrar.h"

namespace ctrevt {

HRESULT RunRegistryScript(UINT, bool) { return E_NOTIMPL; }

}  // namespace ctrevt

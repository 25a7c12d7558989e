// Runs the module's registry scripts.
#pragma once
#include <windows.h>

namespace ctrevt {

// Runs the "REGISTRY" resource resourceId of the module in register or
// unregister mode.
HRESULT RunRegistryScript(UINT resourceId, bool registering);

}  // namespace ctrevt

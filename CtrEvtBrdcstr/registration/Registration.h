// Self-registration of the module: the class scripts, their categories and
// the type library.
#pragma once
#include <windows.h>

namespace ctrevt {

HRESULT RegisterServer();
HRESULT UnregisterServer();

}  // namespace ctrevt

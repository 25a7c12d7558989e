// Self-registration of the module that links this code: the scripts of the
// classes in its class table, their categories and its type library.
#pragma once
#include <windows.h>

namespace com {

HRESULT RegisterServer();
HRESULT UnregisterServer();

}  // namespace com

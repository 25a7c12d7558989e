// Self-registration of the module that links this code: the scripts of the
// classes in its class table, their categories and its type library.
// Both throw std::bad_alloc when memory runs out (DllRegisterServer and
// DllUnregisterServer return E_OUTOFMEMORY for it).
#pragma once
#include <windows.h>

namespace com {

HRESULT RegisterServer();
HRESULT UnregisterServer();

}  // namespace com

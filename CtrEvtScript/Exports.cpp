// The companion module's entry points. None lets an exception reach its
// caller.
#include <windows.h>
#include <unknwn.h>

#include "ClassTable.h"
#include "CtrEvtScript.h"
#include "Registration.h"
#include "framework/ClassObject.h"
#include "framework/Module.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      com::Module::Attach(LIBID_ZVCtrEvtScriptLib, ctrevt::script::ClassTable());
      DisableThreadLibraryCalls(instance);
      break;
    case DLL_PROCESS_DETACH: com::Module::Terminate(); break;
    default: break;
  }
  return TRUE;
}

STDAPI DllCanUnloadNow() { return com::Module::LockCount() == 0 ? S_OK : S_FALSE; }

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  try {
    return com::GetClassObject(rclsid, riid, ppv);
  } catch (...) {
    return E_UNEXPECTED;
  }
}

STDAPI DllRegisterServer() {
  try {
    return ctrevt::RegisterServer();
  } catch (...) {
    return E_UNEXPECTED;
  }
}

STDAPI DllUnregisterServer() {
  try {
    return ctrevt::UnregisterServer();
  } catch (...) {
    return E_UNEXPECTED;
  }
}

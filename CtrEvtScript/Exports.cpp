// The companion module's entry points. None lets an exception reach its
// caller.
#include <windows.h>
#include <unknwn.h>

#include "ClassTable.h"
#include "CtrEvtScript.h"
#include "framework/ClassObject.h"
#include "framework/Module.h"
#include "framework/Result.h"
#include "registration/Registration.h"

// Process attach and detach do the work; thread notices are turned off, as nothing here uses them.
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

// S_FALSE while the lock count is above zero asks COM to keep the module loaded.
STDAPI DllCanUnloadNow() { return com::Module::LockCount() == 0 ? S_OK : S_FALSE; }

// The lambda carries the arguments, because Boundary calls what it is given without any.
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return com::Boundary([&] { return com::GetClassObject(rclsid, riid, ppv); });
}

STDAPI DllRegisterServer() { return com::Boundary(ctrevt::RegisterServer); }

STDAPI DllUnregisterServer() { return com::Boundary(ctrevt::UnregisterServer); }

// The entry points of every module built with the kit, from the module's
// own definition. None lets an exception reach its caller.
#include <windows.h>
#include <unknwn.h>

#include "framework/ClassObject.h"
#include "framework/Module.h"
#include "framework/Result.h"
#include "registration/Registration.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  const com::ModuleDefinition& module = com::ThisModule();
  com::Module::OnProcessEvent(instance, reason, reserved, *module.libraryId, module.classTable);
  return TRUE;
}

STDAPI DllCanUnloadNow() { return com::Module::CanUnloadNow(); }

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return com::Boundary([&] { return com::GetClassObject(rclsid, riid, ppv); });
}

STDAPI DllRegisterServer() { return com::Boundary(com::RegisterServer); }

STDAPI DllUnregisterServer() { return com::Boundary(com::UnregisterServer); }

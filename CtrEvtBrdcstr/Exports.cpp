// The module's entry points. None lets an exception reach its caller.
#include <windows.h>
#include <unknwn.h>

#include "ClassTable.h"
#include "CtrEvtBrdcstr.h"
#include "framework/ClassObject.h"
#include "framework/Module.h"
#include "framework/Result.h"
#include "registration/Registration.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  // Each reason is passed on together with the type library's id and the class table, and TRUE is
  // returned whatever happens there, so an attach is not refused from here.
  com::Module::OnProcessEvent(instance, reason, reserved, LIBID_ZVCtrEvtBrdcstrLib,
                              ctrevt::ClassTable());
  return TRUE;
}

STDAPI DllCanUnloadNow() { return com::Module::CanUnloadNow(); }

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  // The lambda packs three arguments into a call without any, the form in which the two
  // registration functions already come.
  return com::Boundary([&] { return com::GetClassObject(rclsid, riid, ppv); });
}

STDAPI DllRegisterServer() { return com::Boundary(ctrevt::RegisterServer); }

STDAPI DllUnregisterServer() { return com::Boundary(ctrevt::UnregisterServer); }

// The module registered through its own DllRegisterServer for the length of
// a scope. At its end it undoes only what it did: it unregisters when its
// registration succeeded (a failed one has undone itself) and the module was
// not registered from this file already.
#pragma once
#include <windows.h>
#include <oleauto.h>

#include <string>

#include "CtrEvtBrdcstr.h"
#include "support/HubProgId.h"
#include "support/TestModule.h"

namespace testsupport {

class ModuleRegistration {
 public:
  ModuleRegistration() : m_wasRegistered(RegisteredFromThisFile()) {
    m_result = Module().RegisterServer();
  }
  ~ModuleRegistration() {
    if (Registered() && !m_wasRegistered) Module().UnregisterServer();
  }
  ModuleRegistration(const ModuleRegistration&) = delete;
  ModuleRegistration& operator=(const ModuleRegistration&) = delete;

  bool Registered() const { return m_result == S_OK; }

 private:
  // The hub's class names this module file and the type library is there.
  static bool RegisteredFromThisFile() {
    wchar_t clsid[40] = {};
    StringFromGUID2(CLSID_EventBroadcaster, clsid, 40);
    const std::wstring path = std::wstring(L"CLSID\\") + clsid + L"\\InprocServer32";
    wchar_t server[MAX_PATH] = {};
    LONG size = sizeof server;
    if (RegQueryValueW(HKEY_CLASSES_ROOT, path.c_str(), server, &size) != ERROR_SUCCESS) {
      return false;
    }
    wchar_t module[MAX_PATH] = {};
    GetModuleFileNameW(Module().Handle(), module, MAX_PATH);
    if (lstrcmpiW(server, module) != 0) return false;
    ITypeLib* library = nullptr;
    if (FAILED(LoadRegTypeLib(LIBID_ZVCtrEvtBrdcstrLib, 1, 0, 0, &library))) return false;
    library->Release();
    return true;
  }

  bool m_wasRegistered;
  HRESULT m_result = E_UNEXPECTED;
};

}  // namespace testsupport

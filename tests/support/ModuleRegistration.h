// The module registered through its own DllRegisterServer for the length of
// a scope, and unregistered again at its end when that registration
// succeeded (a failed one has undone itself).
#pragma once
#include <windows.h>

#include "support/HubProgId.h"
#include "support/TestModule.h"

namespace testsupport {

class ModuleRegistration {
 public:
  ModuleRegistration() : m_result(Module().RegisterServer()) {}
  ~ModuleRegistration() {
    if (Registered()) Module().UnregisterServer();
  }
  ModuleRegistration(const ModuleRegistration&) = delete;
  ModuleRegistration& operator=(const ModuleRegistration&) = delete;

  bool Registered() const { return m_result == S_OK; }

 private:
  HRESULT m_result;
};

}  // namespace testsupport

// The EventBroadcaster class keys that display names and binding rely on,
// written into the test prefix by hand until the module registers itself.
// Swap WriteHubClassKeys for the module's own registration when it comes.
#pragma once
#include <windows.h>

#include <string>

#include "support/TestModule.h"

namespace testsupport {

inline const wchar_t kHubProgId[] = L"ZVCtrEvtBrdcstr18.EventBroadcaster.1";
inline const wchar_t kHubClsidKey[] = L"CLSID\\{8F3A6D21-47C5-4E92-B0D8-93A1C5E7F264}";

inline void RemoveHubClassKeys() {
  RegDeleteTreeW(HKEY_CLASSES_ROOT, kHubClsidKey);
  RegDeleteTreeW(HKEY_CLASSES_ROOT, kHubProgId);
}

// The ProgID both ways; with server, also InprocServer32 naming the built module.
inline bool WriteHubClassKeys(bool server) {
  auto setDefault = [](const std::wstring& path, const std::wstring& value) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
      return false;
    }
    LONG result = RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return result == ERROR_SUCCESS;
  };
  const std::wstring clsidKey = kHubClsidKey;
  bool ok = setDefault(clsidKey + L"\\ProgID", kHubProgId) &&
            setDefault(std::wstring(kHubProgId) + L"\\CLSID", clsidKey.substr(6));
  if (ok && server) ok = setDefault(clsidKey + L"\\InprocServer32", ModulePath());
  return ok;
}

// The keys for the length of a scope.
class HubClassKeys {
 public:
  explicit HubClassKeys(bool server = false) { m_written = WriteHubClassKeys(server); }
  ~HubClassKeys() { RemoveHubClassKeys(); }
  HubClassKeys(const HubClassKeys&) = delete;
  HubClassKeys& operator=(const HubClassKeys&) = delete;
  bool Written() const { return m_written; }

 private:
  bool m_written = false;
};

}  // namespace testsupport

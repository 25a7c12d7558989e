/*
 * Finds out what the build of the other bitness still has registered, and removes type library and
 * interface keys when one build goes. ProgIds and TypeLibRegistered first ask OtherView for the
 * other registry view; where there is none they report nothing, so unregistration goes ahead as
 * for a lone build. The check and the removal of a type library subkey share LocaleKey and
 * SysKindName, so both spell the path alike. RemoveInterfaceKeys does not ask OtherView: it tries
 * both views by name and deletes an interface key only where its stored library id matches.
 */
#include "registration/OtherBuild.h"

#include <cstdio>

#include "registration/Registrar.h"

namespace com::otherbuild {
namespace {

// The other build's registry view: the 32-bit one for a 64-bit module, the
// 64-bit one for a 32-bit module under WoW64. A 32-bit system has none.
bool OtherView(REGSAM& view) {
#ifdef _WIN64
  view = KEY_WOW64_32KEY;
  return true;
#else
  BOOL wow64 = FALSE;
  if (!IsWow64Process(GetCurrentProcess(), &wow64) || !wow64) return false;
  view = KEY_WOW64_64KEY;
  return true;
#endif
}

using registrar::GuidText;

bool KeyExists(const std::string& path, REGSAM view) {
  RegKey key;
  return RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ | view, key.Receive()) ==
         ERROR_SUCCESS;
}

// The default value of HKCR\path in a view; empty when there is none.
std::string DefaultValue(const std::string& path, REGSAM view) {
  RegKey key;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ | view, key.Receive()) !=
      ERROR_SUCCESS) {
    return {};
  }
  char value[MAX_PATH] = {};
  // One byte is held back so that the zero-filled buffer stays terminated even if the stored
  // string is not. A longer value makes the query fail and counts as none.
  DWORD size = sizeof value - 1;
  DWORD type = 0;
  if (RegQueryValueExA(key.Get(), nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ) {
    return {};
  }
  return value;
}

// TypeLib\{libid}\major.minor\lcid, where the system kinds' subkeys live.
std::string LocaleKey(const TLIBATTR& library) {
  char version[40] = {};
  // Version and locale are written in hexadecimal: version 1.10 with locale 1033 gives "\1.a\409".
  std::snprintf(version, sizeof version, "\\%x.%x\\%lx", library.wMajorVerNum, library.wMinorVerNum,
                static_cast<unsigned long>(library.lcid));
  return "TypeLib\\" + GuidText(library.guid) + version;
}

const char* SysKindName(SYSKIND kind) { return kind == SYS_WIN64 ? "win64" : "win32"; }

}  // namespace

std::vector<std::string> ProgIds(const CLSID& clsid) {
  REGSAM view = 0;
  if (!OtherView(view)) return {};
  const std::string classKey = "CLSID\\" + GuidText(clsid);
  // A class key without InprocServer32 does not count as a registration, so its ProgIDs are not
  // kept.
  if (!KeyExists(classKey + "\\InprocServer32", view)) return {};
  std::vector<std::string> names;
  for (const char* name : {"ProgID", "VersionIndependentProgID"}) {
    std::string progId = DefaultValue(classKey + "\\" + name, view);
    if (!progId.empty()) names.push_back(std::move(progId));
  }
  return names;
}

bool TypeLibRegistered(const TLIBATTR& library) {
  REGSAM view = 0;
  if (!OtherView(view)) return false;
  const SYSKIND other = library.syskind == SYS_WIN64 ? SYS_WIN32 : SYS_WIN64;
  return KeyExists(LocaleKey(library) + "\\" + SysKindName(other), view);
}

HRESULT RemoveOwnTypeLibSubkey(const TLIBATTR& library) {
  const std::string path = LocaleKey(library) + "\\" + SysKindName(library.syskind);
  // DeleteKeyTree reports a missing key as success, so a second unregistration also ends in S_OK.
  const LONG error = registrar::DeleteKeyTree(HKEY_CLASSES_ROOT, path.c_str());
  return HRESULT_FROM_WIN32(static_cast<DWORD>(error));
}

void RemoveInterfaceKeys(ITypeLib* library, const GUID& libid) {
  const std::string libidText = GuidText(libid);
  const UINT count = library->GetTypeInfoCount();
  for (UINT i = 0; i < count; ++i) {
    TYPEKIND kind;
    if (FAILED(library->GetTypeInfoType(i, &kind)) ||
        (kind != TKIND_INTERFACE && kind != TKIND_DISPATCH)) {
      continue;
    }
    ITypeInfo* info = nullptr;
    if (FAILED(library->GetTypeInfo(i, &info))) continue;
    TYPEATTR* attributes = nullptr;
    GUID iid = GUID_NULL;
    if (SUCCEEDED(info->GetTypeAttr(&attributes))) {
      // The id is copied out because the attributes must not be read after ReleaseTypeAttr.
      iid = attributes->guid;
      info->ReleaseTypeAttr(attributes);
    }
    info->Release();
    const std::string path = "Interface\\" + GuidText(iid);
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
      // A missing key reads as empty text, which does not match the library's id, so interfaces
      // registered by another library stay.
      if (lstrcmpiA(DefaultValue(path + "\\TypeLib", view).c_str(), libidText.c_str()) != 0) {
        continue;
      }
      RegKey root;
      // DeleteKeyTree takes no view flag, so the view is chosen here, through the parent key it
      // works below.
      if (RegOpenKeyExA(HKEY_CLASSES_ROOT, "Interface", 0, KEY_READ | KEY_WRITE | DELETE | view,
                        root.Receive()) == ERROR_SUCCESS) {
        registrar::DeleteKeyTree(root.Get(), GuidText(iid).c_str());
      }
    }
  }
}

}  // namespace com::otherbuild

#include "registration/Registration.h"

#include <comcat.h>
#include <oleauto.h>
#include <wrl/client.h>

#include <new>
#include <string>

#include "framework/Bstr.h"
#include "framework/ClassEntry.h"
#include "framework/Module.h"
#include "framework/Result.h"
#include "registration/OtherBuild.h"
#include "registration/Registrar.h"

using Microsoft::WRL::ComPtr;

namespace com {
namespace {

// Null when the component categories manager cannot be made; the
// categories then rest on the scripts' keys alone.
ComPtr<ICatRegister> CategoryManager() {
  ComPtr<ICatRegister> manager;
  if (FAILED(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER,
                              IID_PPV_ARGS(&manager)))) {
    manager.Reset();
  }
  return manager;
}

HRESULT RegisterCategories(const com::ClassEntry& entry) {
  ComPtr<ICatRegister> manager = CategoryManager();
  if (!manager || !entry.categories) return S_OK;
  for (const CATID* const* category = entry.categories; *category; ++category) {
    CATID one = **category;
    RETURN_IF_FAILED(manager->RegisterClassImplCategories(*entry.clsid, 1, &one));
  }
  return S_OK;
}

// Deletes HKCR\CLSID\{clsid}\<last> when it exists and has no subkeys.
void DeleteIfEmpty(const std::string& classKey, const char* last) {
  const std::string path = classKey + "\\" + last;
  DWORD subkeys = 0;
  {
    RegKey key;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, key.Receive()) !=
        ERROR_SUCCESS) {
      return;
    }
    if (RegQueryInfoKeyA(key.Get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      return;
    }
  }
  if (subkeys == 0) RegDeleteKeyA(HKEY_CLASSES_ROOT, path.c_str());
}

// Always succeeds: the manager leaves empty category keys behind, which go
// here.
void UnregisterCategories(const com::ClassEntry& entry) {
  ComPtr<ICatRegister> manager = CategoryManager();
  if (manager && entry.categories) {
    for (const CATID* const* category = entry.categories; *category; ++category) {
      CATID one = **category;
      manager->UnRegisterClassImplCategories(*entry.clsid, 1, &one);
    }
  }
  const std::string clsid = registrar::GuidText(*entry.clsid);
  if (clsid.empty()) return;
  const std::string classKey = "CLSID\\" + clsid;
  DeleteIfEmpty(classKey, "Required Categories");
  DeleteIfEmpty(classKey, "Implemented Categories");
}

std::wstring Widen(const std::string& text) {
  const int length = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &wide[0], length);
  wide.resize(static_cast<size_t>(length) - 1);
  return wide;
}

// The module's type library, from the module file or else from the ".tlb"
// file beside it; path receives the path that loaded.
HRESULT LoadModuleTypeLib(ComPtr<ITypeLib>& library, std::wstring& path) {
  std::string modulePath;
  RETURN_IF_FAILED(registrar::ReadModulePath(com::Module::Instance(), modulePath));
  path = Widen(modulePath);
  HRESULT hr = LoadTypeLib(path.c_str(), library.ReleaseAndGetAddressOf());
  if (SUCCEEDED(hr)) return hr;
  const size_t slash = path.find_last_of(L'\\');
  const size_t dot = path.find_last_of(L'.');
  if (dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash)) {
    path.resize(dot);
  }
  path += L".tlb";
  return LoadTypeLib(path.c_str(), library.ReleaseAndGetAddressOf());
}

HRESULT RegisterModuleTypeLib() {
  ComPtr<ITypeLib> library;
  std::wstring path;
  RETURN_IF_FAILED(LoadModuleTypeLib(library, path));
  // The help directory is that of the library's help file, if it names one.
  std::wstring helpDirectory;
  com::Bstr helpFile;
  if (SUCCEEDED(library->GetDocumentation(-1, nullptr, nullptr, nullptr, helpFile.Receive())) &&
      helpFile.Length() != 0) {
    const std::wstring file(helpFile.Get(), helpFile.Length());
    const size_t cut = file.find_last_of(L"\\/:");
    if (cut != std::wstring::npos) helpDirectory = file.substr(0, cut + 1);
  }
  return RegisterTypeLib(library.Get(), &path[0],
                         helpDirectory.empty() ? nullptr : &helpDirectory[0]);
}

HRESULT UnregisterModuleTypeLib() {
  ComPtr<ITypeLib> library;
  std::wstring path;
  RETURN_IF_FAILED(LoadModuleTypeLib(library, path));
  TLIBATTR* attributes = nullptr;
  RETURN_IF_FAILED(library->GetLibAttr(&attributes));
  const TLIBATTR copy = *attributes;
  library->ReleaseTLibAttr(attributes);
  // The other bitness' build still uses the library's shared keys and the
  // interface keys (which the runtime's unregistration removes): only this
  // build's subkey goes.
  if (otherbuild::TypeLibRegistered(copy)) return otherbuild::RemoveOwnTypeLibSubkey(copy);
  const HRESULT hr =
      UnRegisterTypeLib(copy.guid, copy.wMajorVerNum, copy.wMinorVerNum, copy.lcid, copy.syskind);
  // The last build to go. Either build's registration writes the interface
  // keys in both views, and a runtime may remove only its own view's.
  otherbuild::RemoveInterfaceKeys(library.Get(), copy.guid);
  return hr;
}

}  // namespace

HRESULT RegisterServer() {
  for (com::ClassEntry* entry = com::Module::ClassTable(); entry && entry->clsid; ++entry) {
    RETURN_IF_FAILED(RunRegistryScript(entry->registryScript, true));
    RETURN_IF_FAILED(RegisterCategories(*entry));
  }
  return RegisterModuleTypeLib();
}

HRESULT UnregisterServer() {
  for (com::ClassEntry* entry = com::Module::ClassTable(); entry && entry->clsid; ++entry) {
    UnregisterCategories(*entry);
    // The ProgID keys are shared by the registry views: they stay while
    // the other bitness' build of the class is registered.
    RETURN_IF_FAILED(
        RunRegistryScript(entry->registryScript, false, otherbuild::ProgIds(*entry->clsid)));
  }
  return UnregisterModuleTypeLib();
}

}  // namespace com

#include "support/TestModule.h"

namespace testsupport {

std::wstring ProgramDirectory() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring directory(path);
  return directory.substr(0, directory.find_last_of(L"\\/") + 1);
}

std::wstring ModulePath() { return ProgramDirectory() + L"CtrEvtBrdcstr.dll"; }

std::wstring ScriptModulePath() { return ProgramDirectory() + L"CtrEvtScript.dll"; }

template <class Function>
static void Resolve(HMODULE module, const char* name, Function& function) {
  function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

LoadedModule::LoadedModule() : LoadedModule(ModulePath()) {}

LoadedModule::LoadedModule(const std::wstring& path) : m_module(LoadLibraryW(path.c_str())) {
  if (!m_module) return;
  Resolve(m_module, "DllCanUnloadNow", m_canUnloadNow);
  Resolve(m_module, "DllGetClassObject", m_getClassObject);
  Resolve(m_module, "DllRegisterServer", m_registerServer);
  Resolve(m_module, "DllUnregisterServer", m_unregisterServer);
}

LoadedModule::~LoadedModule() {
  if (m_module) FreeLibrary(m_module);
}

HRESULT LoadedModule::CreateInstance(REFCLSID clsid, IUnknown* outer, REFIID iid,
                                     void** ppv) const {
  Microsoft::WRL::ComPtr<IClassFactory> factory;
  HRESULT hr = GetClassObject(clsid, IID_PPV_ARGS(&factory));
  if (FAILED(hr)) return hr;
  return factory->CreateInstance(outer, iid, ppv);
}

const LoadedModule& Module() {
  static LoadedModule module;
  return module;
}

const LoadedModule& ScriptModule() {
  static LoadedModule module(ScriptModulePath());
  return module;
}

}  // namespace testsupport

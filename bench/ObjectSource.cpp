/*
 * Hands out broadcaster objects by two routes behind one interface: through the class factory that
 * a loaded DLL exports, or built directly from the code linked into the program. LoadModule passes
 * a source on only when both entry points were found, which is why Create and CanUnloadNow can
 * call them without a check.
 */
#include "ObjectSource.h"

#include <wrl/client.h>

#include "CtrEvtBrdcstr.h"
#include "events/Broadcaster.h"
#include "events/EventBroadcaster.h"
#include "framework/Module.h"
#include "framework/Objects.h"

namespace bench {
namespace {

class LoadedModule final : public ObjectSource {
 public:
  explicit LoadedModule(HMODULE module) : m_module(module) {
    // The cast goes through void* because GCC can warn about a direct cast between unlike function
    // types. A missing export leaves null here, which Complete reports.
    m_getClassObject = reinterpret_cast<decltype(m_getClassObject)>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
    m_canUnloadNow = reinterpret_cast<decltype(m_canUnloadNow)>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
  }
  // Left loaded: the runtime may still hold pointers into it at exit.
  ~LoadedModule() override = default;

  bool Complete() const { return m_getClassObject && m_canUnloadNow; }
  const char* Label() const override { return "module"; }
  Scope AllocationScope() const override { return kModule; }
  HMODULE Handle() const override { return m_module; }
  HRESULT CanUnloadNow() const override { return m_canUnloadNow(); }

  HRESULT Create(REFCLSID clsid, REFIID iid, void** ppv) const override {
    Microsoft::WRL::ComPtr<IClassFactory> factory;
    HRESULT hr = m_getClassObject(clsid, IID_PPV_ARGS(&factory));
    if (FAILED(hr)) return hr;
    // The null outer object means no aggregation. ComPtr drops the factory on return, so the new
    // object is all the caller has to release.
    return factory->CreateInstance(nullptr, iid, ppv);
  }

 private:
  HMODULE m_module;
  HRESULT(STDAPICALLTYPE* m_getClassObject)(REFCLSID, REFIID, void**) = nullptr;
  HRESULT(STDAPICALLTYPE* m_canUnloadNow)() = nullptr;
};

class LinkedCode final : public ObjectSource {
 public:
  const char* Label() const override { return "linked in"; }
  Scope AllocationScope() const override { return kProgram; }
  HRESULT CanUnloadNow() const override { return com::Module::LockCount() == 0 ? S_OK : S_FALSE; }

  HRESULT Create(REFCLSID clsid, REFIID iid, void** ppv) const override {
    if (IsEqualCLSID(clsid, CLSID_Broadcaster))
      return com::CreateStandalone<ctrevt::CBroadcaster>(iid, ppv);
    if (IsEqualCLSID(clsid, CLSID_EventBroadcaster)) {
      return com::CreateStandalone<ctrevt::CEventBroadcaster>(iid, ppv);
    }
    *ppv = nullptr;
    return CLASS_E_CLASSNOTAVAILABLE;
  }
};

}  // namespace

std::unique_ptr<ObjectSource> LoadModule(std::wstring& path, std::string& error) {
  wchar_t program[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, program, MAX_PATH);
  path = program;
  path = path.substr(0, path.find_last_of(L"\\/") + 1) + L"CtrEvtBrdcstr.dll";
  HMODULE module = LoadLibraryW(path.c_str());
  if (!module) {
    error = "LoadLibrary failed with error " + std::to_string(GetLastError());
    return nullptr;
  }
  auto source = std::make_unique<LoadedModule>(module);
  if (!source->Complete()) {
    error = "the module lacks DllGetClassObject or DllCanUnloadNow";
    return nullptr;
  }
  return source;
}

std::unique_ptr<ObjectSource> LinkedIn() { return std::make_unique<LinkedCode>(); }

}  // namespace bench

// The road of one event on a page, as the host, a widget and two listeners
// would walk it through the registered module. Each step prints one line.
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <string>

#include <wrl/client.h>

#include "CtrEvtBrdcstr.h"

using Microsoft::WRL::ComPtr;

namespace {

const wchar_t kProgId[] = L"ZVCtrEvtBrdcstr18.EventBroadcaster.1";
const wchar_t kPage[] = L"Page1";

std::string Narrow(const wchar_t* text) {
  std::string out;
  for (; text && *text; ++text) out += *text < 128 ? static_cast<char>(*text) : '?';
  return out;
}

class Text {
 public:
  explicit Text(const wchar_t* text) : m_bstr(SysAllocString(text)) {}
  ~Text() { SysFreeString(m_bstr); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  operator BSTR() const { return m_bstr; }

 private:
  BSTR m_bstr;
};

// A consumer of the event that says what it is told.
class PrintingListener : public IListener {
 public:
  explicit PrintingListener(const char* name) : m_name(name) {}

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IDispatch && riid != IID_IListener)
      return E_NOINTERFACE;
    *ppv = static_cast<IListener*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++m_refCount; }
  STDMETHODIMP_(ULONG) Release() override { return --m_refCount; }
  STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                      UINT*) override {
    return E_NOTIMPL;
  }

  STDMETHODIMP EventFired(BSTR eventName, BSTR data) override {
    std::printf("  %s hears %s: \"%s\"\n", m_name, Narrow(eventName).c_str(), Narrow(data).c_str());
    return S_OK;
  }
  STDMETHODIMP get_BroadcasterAvailable(VARIANT_BOOL*) override { return S_OK; }
  STDMETHODIMP put_BroadcasterAvailable(VARIANT_BOOL available) override {
    std::printf("  %s is told a broadcaster is available: %d\n", m_name, available);
    return S_OK;
  }
  STDMETHODIMP AboutToTerminate() override {
    std::printf("  %s is warned that the page goes away\n", m_name);
    return S_OK;
  }

  LONG References() const { return m_refCount; }

 private:
  const char* m_name;
  LONG m_refCount = 1;
};

// The file of the module whose code serves an object (its first method).
std::string ServingModule(IUnknown* object) {
  void* firstMethod = (*reinterpret_cast<void***>(object))[0];
  HMODULE module = nullptr;
  wchar_t path[MAX_PATH] = {};
  if (GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(firstMethod), &module)) {
    GetModuleFileNameW(module, path, MAX_PATH);
  }
  return Narrow(path);
}

bool Check(HRESULT hr, const char* what) {
  if (SUCCEEDED(hr)) return true;
  std::printf("FAILED: %s (0x%08lX)\n", what, static_cast<unsigned long>(hr));
  return false;
}

// The widget's road to the page's hub: the display name, parsed by the
// module's own parser, bound through the running object table.
HRESULT FindHub(const std::wstring& displayName, IEventBroadcaster** hub) {
  CLSID clsid;
  HRESULT hr = CLSIDFromProgID(kProgId, &clsid);
  if (FAILED(hr)) return hr;
  ComPtr<IParseDisplayName> parser;
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&parser));
  if (FAILED(hr)) return hr;
  ComPtr<IBindCtx> bindContext;
  hr = CreateBindCtx(0, &bindContext);
  if (FAILED(hr)) return hr;
  ULONG eaten = 0;
  ComPtr<IMoniker> moniker;
  hr = parser->ParseDisplayName(bindContext.Get(), const_cast<LPOLESTR>(displayName.c_str()),
                                &eaten, &moniker);
  if (FAILED(hr)) return hr;
  std::printf("widget: parsed %lu characters into a page moniker\n", eaten);
  return moniker->BindToObject(bindContext.Get(), nullptr, IID_IEventBroadcaster,
                               reinterpret_cast<void**>(hub));
}

int Run() {
  CLSID clsid;
  if (!Check(CLSIDFromProgID(kProgId, &clsid), "the EventBroadcaster class is registered"))
    return 1;

  ComPtr<IEventBroadcaster> hostHub;
  if (!Check(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&hostHub)),
             "create the page hub")) {
    return 1;
  }
  std::printf("host (%d-bit): the hub is served by %s\n", static_cast<int>(sizeof(void*) * 8),
              ServingModule(hostHub.Get()).c_str());
  if (!Check(hostHub->Initialize(Text(kPage)), "Initialize")) return 1;
  std::printf("host: made the hub of page %s and entered it in the running object table\n",
              Narrow(kPage).c_str());

  const std::wstring displayName = std::wstring(L"@") + kProgId + L"\\" + kPage;
  std::printf("widget: looks the page up as %s\n", Narrow(displayName.c_str()).c_str());
  ComPtr<IEventBroadcaster> widgetHub;
  if (!Check(FindHub(displayName, &widgetHub), "find the hub by its display name")) return 1;
  ComPtr<IUnknown> hostIdentity, widgetIdentity;
  hostHub.As(&hostIdentity);
  widgetHub.As(&widgetIdentity);
  std::printf("widget: found %s hub\n",
              hostIdentity.Get() == widgetIdentity.Get() ? "the host's" : "ANOTHER");

  PrintingListener early("listener L1"), late("listener L2");
  std::printf("L1 registers for Save before anyone broadcasts it\n");
  Check(widgetHub->RegisterListener(Text(L"Save"), &early), "RegisterListener L1");

  ComPtr<IBroadcast> save;
  std::printf("widget W1 registers as the broadcaster of Save\n");
  if (!Check(widgetHub->RegisterBroadcaster(Text(L"W1"), Text(L"Save"), &save),
             "RegisterBroadcaster")) {
    return 1;
  }
  ComPtr<IBroadcast> second;
  HRESULT hr = widgetHub->RegisterBroadcaster(Text(L"W2"), Text(L"Save"), &second);
  std::printf("widget W2 tries to broadcast Save too: 0x%08lX (already registered)\n",
              static_cast<unsigned long>(hr));

  std::printf("L2 registers for Save after W1\n");
  Check(widgetHub->RegisterListener(Text(L"Save"), &late), "RegisterListener L2");

  std::printf("W1 fires Save twice\n");
  save->FireEvent(Text(L"document 1"));
  save->FireEvent(Text(L"document 2"));

  std::printf("host: the page closes\n");
  hostHub->AboutToTerminate();

  save.Reset();
  widgetHub.Reset();
  hostHub.Reset();
  hostIdentity.Reset();
  widgetIdentity.Reset();
  std::printf("listeners hold %ld and %ld references: only their own\n", early.References(),
              late.References());

  using CanUnloadNow = HRESULT(STDAPICALLTYPE*)();
  if (HMODULE module = GetModuleHandleW(L"CtrEvtBrdcstr.dll")) {
    auto canUnload = reinterpret_cast<CanUnloadNow>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
    if (canUnload) std::printf("module may unload now: %s\n", canUnload() == S_OK ? "yes" : "no");
  }
  return 0;
}

}  // namespace

int main() {
  if (FAILED(CoInitialize(nullptr))) return 1;
  int result = Run();
  CoUninitialize();
  return result;
}

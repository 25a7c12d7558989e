// The road of one event through CtrEvtBrdcstr: a host makes a page's hub, a
// widget finds it by its display name and broadcasts, a listener hears it.
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <string>

#include "CtrEvtBrdcstr.h"
#include "ResultCodes.h"

namespace {

// A minimal listener. The hub holds a reference to it while it is
// registered; this one lives on the stack, so its counts only need to work.
class Listener : public IListener {
 public:
  // IUnknown
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IDispatch && riid != IID_IListener)
      return E_NOINTERFACE;
    *ppv = static_cast<IListener*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_refs); }
  STDMETHODIMP_(ULONG) Release() override { return InterlockedDecrement(&m_refs); }
  // IDispatch: the hub calls a C++ listener through its vtable only.
  STDMETHODIMP GetTypeInfoCount(UINT* count) override {
    if (count) *count = 0;
    return E_NOTIMPL;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                      UINT*) override {
    return E_NOTIMPL;
  }
  // IListener
  STDMETHODIMP EventFired(BSTR eventName, BSTR data) override {
    std::printf("listener: %ls fired with \"%ls\"\n", eventName ? eventName : L"",
                data ? data : L"");
    ++m_heard;
    return S_OK;
  }
  STDMETHODIMP get_BroadcasterAvailable(VARIANT_BOOL* available) override {
    if (!available) return E_POINTER;
    *available = m_available;
    return S_OK;
  }
  STDMETHODIMP put_BroadcasterAvailable(VARIANT_BOOL available) override {
    m_available = available;  // 1 when the event has an owner, 0 when not
    std::printf("listener: a broadcaster is %savailable\n", available ? "" : "no longer ");
    return S_OK;
  }
  STDMETHODIMP AboutToTerminate() override {
    std::printf("listener: the page goes away\n");
    return S_OK;
  }

  int Heard() const { return m_heard; }

 private:
  LONG m_refs = 1;
  VARIANT_BOOL m_available = 0;
  int m_heard = 0;
};

// A BSTR for the length of a call.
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

bool Failed(HRESULT hr, const char* what) {
  if (SUCCEEDED(hr)) return false;
  std::printf("FAILED: %s (0x%08lX)\n", what, static_cast<unsigned long>(hr));
  return true;
}

template <class T>
void Release(T*& object) {
  if (object) object->Release();
  object = nullptr;
}

// A widget's way to a page's hub: "@" + ProgID + "\" + page, parsed by the
// hub class's own parser and bound through the running object table.
HRESULT FindHub(const wchar_t* page, IEventBroadcaster** hub) {
  *hub = nullptr;
  std::wstring name = std::wstring(L"@ZVCtrEvtBrdcstr18.EventBroadcaster.1\\") + page;
  IParseDisplayName* parser = nullptr;
  IBindCtx* context = nullptr;
  IMoniker* moniker = nullptr;
  ULONG eaten = 0;
  HRESULT hr = CoCreateInstance(CLSID_EventBroadcaster, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IParseDisplayName, reinterpret_cast<void**>(&parser));
  if (SUCCEEDED(hr)) hr = CreateBindCtx(0, &context);
  if (SUCCEEDED(hr)) hr = parser->ParseDisplayName(context, &name[0], &eaten, &moniker);
  if (SUCCEEDED(hr))
    hr = moniker->BindToObject(context, nullptr, IID_IEventBroadcaster,
                               reinterpret_cast<void**>(hub));
  Release(moniker);
  Release(context);
  Release(parser);
  return hr;
}

int Run() {
  IEventBroadcaster* host = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_EventBroadcaster, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IEventBroadcaster, reinterpret_cast<void**>(&host));
  if (Failed(hr, "create the page's hub")) return 1;
  if (Failed(host->Initialize(Text(L"Page1")), "Initialize")) return 1;
  std::printf("host: the hub of Page1 is in the running object table\n");

  IEventBroadcaster* hub = nullptr;
  IBroadcast* save = nullptr;
  IBroadcast* rival = nullptr;
  Listener listener;
  int result = 1;
  if (!Failed(FindHub(L"Page1", &hub), "find the hub by its display name") &&
      !Failed(hub->RegisterBroadcaster(Text(L"W1"), Text(L"Save"), &save), "RegisterBroadcaster") &&
      !Failed(hub->RegisterListener(Text(L"Save"), &listener), "RegisterListener")) {
    hr = hub->RegisterBroadcaster(Text(L"W2"), Text(L"Save"), &rival);
    std::printf("widget W2: Save %s\n",
                hr == CTREVT_E_ALREADY_REGISTERED ? "has an owner already" : "is free?");
    if (!Failed(save->FireEvent(Text(L"document 1")), "FireEvent") && listener.Heard() == 1)
      result = 0;
  }
  Release(rival);
  Release(save);
  Release(hub);
  host->AboutToTerminate();  // revokes the hub's entry and warns its listeners
  Release(host);
  std::printf(result == 0 ? "PASS\n" : "FAILED\n");
  return result;
}

}  // namespace

int main() {
  if (FAILED(CoInitialize(nullptr))) return 1;
  int result = Run();
  CoUninitialize();
  return result;
}

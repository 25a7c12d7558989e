// A test-only in-process server: a widget written in C++ that a page
// script creates ("CtrEvtTest.CppWidget"), hands the page's hub, and tells
// to fire. Its firing goes through the hub's C++ broadcaster from compiled
// code, so script listeners under cscript can hear a party that is not a
// script. Late-bound only: a hand-written IDispatch with three methods.
//
//   widget.Register(hub, widgetId, eventName)  RegisterBroadcaster on hub
//   widget.Fire(data)                          FireEvent(data)
//   widget.FireRepeated(text, count)           FireEvent(text repeated)
#include <windows.h>
#include <oaidl.h>
#include <olectl.h>

#include <cwchar>
#include <new>
#include <string>

#include <wrl/client.h>

#include "CtrEvtBrdcstr.h"

using Microsoft::WRL::ComPtr;

namespace {

// {65C067A8-5E8A-4210-B758-9F65DD2244D5}
const CLSID kWidgetClass = {
    0x65C067A8, 0x5E8A, 0x4210, {0xB7, 0x58, 0x9F, 0x65, 0xDD, 0x22, 0x44, 0xD5}};
// The registry form of kWidgetClass. The two must stay equal, or the registered class would be one
// that DllGetClassObject refuses.
const wchar_t kWidgetClassText[] = L"{65C067A8-5E8A-4210-B758-9F65DD2244D5}";
const wchar_t kProgId[] = L"CtrEvtTest.CppWidget";

// Live widgets plus LockServer locks. DllCanUnloadNow allows unloading only at zero.
volatile LONG g_locks = 0;
HMODULE g_module = nullptr;

// GetIDsOfNames hands these out and Invoke switches on them, so a new method needs an entry here
// and in both.
enum Member : DISPID { kRegister = 1, kFire = 2, kFireRepeated = 3 };

// Born with one reference, which belongs to CreateInstance. The script's calls arrive through
// Invoke, and m_broadcast carries the state from Register to the Fire methods.
class CppWidget : public IDispatch {
 public:
  CppWidget() { InterlockedIncrement(&g_locks); }
  virtual ~CppWidget() { InterlockedDecrement(&g_locks); }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch)) return E_NOINTERFACE;
    *ppv = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  // A plain increment, not an interlocked one. It relies on calls staying in one apartment, which
  // the Apartment threading model in DllRegisterServer arranges.
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++m_refCount); }
  STDMETHODIMP_(ULONG) Release() override {
    // Kept in a local because m_refCount is gone once the object deletes itself.
    const LONG count = --m_refCount;
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
  }
  STDMETHODIMP GetTypeInfoCount(UINT* count) override {
    if (count) *count = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    // Looks up a single member name; a request that adds named arguments is refused.
    if (!names || !ids || count != 1) return E_INVALIDARG;
    const struct {
      const wchar_t* name;
      DISPID id;
    } members[] = {{L"Register", kRegister}, {L"Fire", kFire}, {L"FireRepeated", kFireRepeated}};
    for (const auto& member : members) {
      // Ignores case, as scripts may write a member in any case.
      if (_wcsicmp(names[0], member.name) == 0) {
        ids[0] = member.id;
        return S_OK;
      }
    }
    ids[0] = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }
  STDMETHODIMP Invoke(DISPID member, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO*, UINT*) override {
    // Tests the one bit, because a caller may combine the method flag with property get when it
    // wants a result.
    if (!params || !(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
    // No method returns a value, so the script sees an empty result.
    if (result) VariantInit(result);
    switch (member) {
      case kRegister: return Register(params);
      case kFire: return Fire(params);
      case kFireRepeated: return FireRepeated(params);
      default: return DISP_E_MEMBERNOTFOUND;
    }
  }

 private:
  // Argument index as the script wrote it, from DISPPARAMS' reversed list.
  static HRESULT Argument(DISPPARAMS* params, UINT index, VARTYPE type, VARIANT& value) {
    if (params->cArgs <= index) return DISP_E_BADPARAMCOUNT;
    VariantInit(&value);
    // Arguments arrive last first: of three, index 0 is rgvarg[2]. The conversion makes a copy
    // that the caller must clear. On failure the value stays empty, so early returns have nothing
    // to clear.
    return VariantChangeType(&value, &params->rgvarg[params->cArgs - 1 - index], 0, type);
  }

  HRESULT Register(DISPPARAMS* params) {
    if (params->cArgs != 3) return DISP_E_BADPARAMCOUNT;
    VARIANT hubArgument, widget, event;
    HRESULT hr = Argument(params, 0, VT_DISPATCH, hubArgument);
    if (FAILED(hr)) return hr;
    ComPtr<IEventBroadcaster> hub;
    // An object argument can still hold a null pointer, as when a script passes Nothing.
    hr = V_DISPATCH(&hubArgument) ? V_DISPATCH(&hubArgument)->QueryInterface(IID_PPV_ARGS(&hub))
                                  : E_INVALIDARG;
    // The hub pointer has its own reference by now, so the variant can be cleared on success and
    // failure alike.
    VariantClear(&hubArgument);
    if (FAILED(hr)) return hr;
    if (FAILED(hr = Argument(params, 1, VT_BSTR, widget))) return hr;
    if (SUCCEEDED(hr = Argument(params, 2, VT_BSTR, event))) {
      // Drops the earlier broadcast before asking the hub, so it is gone even if the new
      // registration fails.
      m_broadcast.Reset();
      hr = hub->RegisterBroadcaster(V_BSTR(&widget), V_BSTR(&event), &m_broadcast);
      VariantClear(&event);
    }
    VariantClear(&widget);
    return hr;
  }

  HRESULT Fire(DISPPARAMS* params) {
    if (params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
    // Firing needs an earlier successful Register.
    if (!m_broadcast) return E_UNEXPECTED;
    VARIANT data;
    HRESULT hr = Argument(params, 0, VT_BSTR, data);
    if (FAILED(hr)) return hr;
    hr = m_broadcast->FireEvent(V_BSTR(&data));
    VariantClear(&data);
    return hr;
  }

  HRESULT FireRepeated(DISPPARAMS* params) {
    if (params->cArgs != 2) return DISP_E_BADPARAMCOUNT;
    if (!m_broadcast) return E_UNEXPECTED;
    VARIANT text, count;
    HRESULT hr = Argument(params, 0, VT_BSTR, text);
    if (FAILED(hr)) return hr;
    if (SUCCEEDED(hr = Argument(params, 1, VT_I4, count))) {
      std::wstring data;
      // A zero or negative count skips the loop and fires an empty string. Text "ab" with count 3
      // fires "ababab".
      for (LONG i = 0; i < V_I4(&count); ++i)
        data.append(V_BSTR(&text), SysStringLen(V_BSTR(&text)));
      // Allocates by length, so embedded nulls in the text are kept.
      BSTR payload = SysAllocStringLen(data.data(), static_cast<UINT>(data.size()));
      hr = payload ? m_broadcast->FireEvent(payload) : E_OUTOFMEMORY;
      // Accepts null, so the path where the allocation failed needs no separate branch.
      SysFreeString(payload);
    }
    VariantClear(&text);
    return hr;
  }

  LONG m_refCount = 1;
  ComPtr<IBroadcast> m_broadcast;
};

// Lives as a single global object for as long as the module is loaded, so its reference counts are
// fixed numbers and nothing deletes it. Held factory pointers do not keep the module loaded;
// LockServer does.
class WidgetFactory : public IClassFactory {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) {
      return E_NOINTERFACE;
    }
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    CppWidget* widget = new (std::nothrow) CppWidget();
    if (!widget) return E_OUTOFMEMORY;
    const HRESULT hr = widget->QueryInterface(riid, ppv);
    // Gives up the creation reference. After a successful QueryInterface the caller's reference
    // remains; after a failed one this destroys the widget.
    widget->Release();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL lock) override {
    if (lock) {
      InterlockedIncrement(&g_locks);
    } else {
      InterlockedDecrement(&g_locks);
    }
    return S_OK;
  }
};

WidgetFactory g_factory;

// Creates the key if needed and writes one string value; a null name sets the key's default value.
LONG SetText(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
  HKEY handle = nullptr;
  LONG error = RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                               &handle, nullptr);
  if (error != ERROR_SUCCESS) return error;
  // The size is in bytes and includes the terminator: "Apartment" is (9 + 1) * 2 = 20.
  error = RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                         static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(handle);
  return error;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    // Kept for DllRegisterServer, which needs this module's own path and not that of the process.
    g_module = instance;
    DisableThreadLibraryCalls(instance);
  }
  return TRUE;
}

STDAPI DllCanUnloadNow() { return g_locks == 0 ? S_OK : S_FALSE; }

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!IsEqualCLSID(clsid, kWidgetClass)) return CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(riid, ppv);
}

STDAPI DllRegisterServer() {
  wchar_t path[MAX_PATH] = {};
  if (!GetModuleFileNameW(g_module, path, MAX_PATH)) return SELFREG_E_CLASS;
  const std::wstring classKey = std::wstring(L"CLSID\\") + kWidgetClassText;
  // All five writes run before any result is looked at, so a failure can leave part of the entries
  // in place. The ProgID key leads a script to the CLSID, and InprocServer32 leads COM to the
  // file.
  const LONG errors[] = {
      SetText(std::wstring(kProgId) + L"\\CLSID", nullptr, kWidgetClassText),
      SetText(classKey, nullptr, L"C++ test widget"),
      SetText(classKey + L"\\ProgID", nullptr, kProgId),
      SetText(classKey + L"\\InprocServer32", nullptr, path),
      SetText(classKey + L"\\InprocServer32", L"ThreadingModel", L"Apartment"),
  };
  for (LONG error : errors) {
    if (error != ERROR_SUCCESS) return SELFREG_E_CLASS;
  }
  return S_OK;
}

STDAPI DllUnregisterServer() {
  // The subkeys go first because RegDeleteKeyW refuses a key that still has some. Results are
  // ignored, so unregistering a class that was not registered also succeeds.
  RegDeleteTreeW(HKEY_CLASSES_ROOT, kProgId);
  RegDeleteKeyW(HKEY_CLASSES_ROOT, kProgId);
  const std::wstring classKey = std::wstring(L"CLSID\\") + kWidgetClassText;
  RegDeleteTreeW(HKEY_CLASSES_ROOT, classKey.c_str());
  RegDeleteKeyW(HKEY_CLASSES_ROOT, classKey.c_str());
  return S_OK;
}

// A real script engine (JScript, VBScript) hosted in a test program: one
// script run in it, its globals read back, its errors kept as text, and its
// end (Close), after which the engine lets go of everything it made.
#pragma once
#include <windows.h>
#include <activscp.h>

#include <string>
#include <vector>

#include <wrl/client.h>

namespace testsupport {

// The engine's site: at most one named item, and the script errors it reports.
class ScriptSite : public IActiveScriptSite {
 public:
  ScriptSite(const wchar_t* itemName, IUnknown* item) : m_itemName(itemName), m_item(item) {}
  virtual ~ScriptSite() = default;
  std::vector<std::wstring> errors;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IActiveScriptSite)) {
      return E_NOINTERFACE;
    }
    *ppv = static_cast<IActiveScriptSite*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++m_refCount); }
  STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--m_refCount); }
  STDMETHODIMP GetLCID(LCID*) override { return E_NOTIMPL; }
  STDMETHODIMP GetItemInfo(LPCOLESTR name, DWORD mask, IUnknown** item,
                           ITypeInfo** typeInfo) override {
    if (typeInfo) *typeInfo = nullptr;
    if (item) *item = nullptr;
    if (!m_item || wcscmp(name, m_itemName) != 0) return TYPE_E_ELEMENTNOTFOUND;
    if ((mask & SCRIPTINFO_IUNKNOWN) && item) {
      *item = m_item;
      m_item->AddRef();
    }
    return S_OK;
  }
  STDMETHODIMP GetDocVersionString(BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP OnScriptTerminate(const VARIANT*, const EXCEPINFO*) override { return S_OK; }
  STDMETHODIMP OnStateChange(SCRIPTSTATE) override { return S_OK; }
  STDMETHODIMP OnScriptError(IActiveScriptError* error) override {
    EXCEPINFO info = {};
    std::wstring text = L"script error";
    if (SUCCEEDED(error->GetExceptionInfo(&info)) && info.bstrDescription) {
      text += L": ";
      text += info.bstrDescription;
    }
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);
    errors.push_back(text);
    return S_OK;
  }
  STDMETHODIMP OnEnterScript() override { return S_OK; }
  STDMETHODIMP OnLeaveScript() override { return S_OK; }

 private:
  const wchar_t* m_itemName;
  IUnknown* m_item;
  LONG m_refCount = 1;
};

// One engine of a language ("JScript", "VBScript"), with an optional named
// item visible to its scripts; closed and released by Close().
class ScriptEngineHost {
 public:
  ScriptEngineHost(const wchar_t* language, const wchar_t* itemName = nullptr,
                   IUnknown* item = nullptr)
      : m_site(itemName, item) {
    CLSID engineClass = {};
    m_result = CLSIDFromProgID(language, &engineClass);
    if (SUCCEEDED(m_result)) {
      m_result =
          CoCreateInstance(engineClass, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&m_engine));
    }
    if (SUCCEEDED(m_result)) m_result = m_engine.As(&m_parser);
    if (SUCCEEDED(m_result)) m_result = m_engine->SetScriptSite(&m_site);
    if (SUCCEEDED(m_result)) m_result = m_parser->InitNew();
    if (SUCCEEDED(m_result) && item) {
      m_result = m_engine->AddNamedItem(itemName, SCRIPTITEM_ISVISIBLE | SCRIPTITEM_ISSOURCE);
    }
    if (SUCCEEDED(m_result)) m_result = m_engine->SetScriptState(SCRIPTSTATE_CONNECTED);
  }
  ~ScriptEngineHost() { Close(); }
  ScriptEngineHost(const ScriptEngineHost&) = delete;
  ScriptEngineHost& operator=(const ScriptEngineHost&) = delete;

  HRESULT Result() const { return m_result; }
  const std::vector<std::wstring>& Errors() const { return m_site.errors; }

  HRESULT Run(const wchar_t* code) {
    EXCEPINFO exception = {};
    const HRESULT hr =
        m_parser->ParseScriptText(code, nullptr, nullptr, nullptr, 0, 0, 0, nullptr, &exception);
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrHelpFile);
    return hr;
  }

  // The global's value (VT_EMPTY when there is none); the caller clears it.
  VARIANT GlobalValue(const wchar_t* name) {
    VARIANT value;
    VariantInit(&value);
    Microsoft::WRL::ComPtr<IDispatch> global;
    if (!m_engine || FAILED(m_engine->GetScriptDispatch(nullptr, &global))) return value;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = DISPID_UNKNOWN;
    if (FAILED(global->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id))) return value;
    DISPPARAMS none = {};
    global->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &value, nullptr,
                   nullptr);
    return value;
  }

  // The global as text; "<unreadable>" when it cannot be read as text.
  std::wstring GlobalText(const wchar_t* name) {
    VARIANT value = GlobalValue(name);
    std::wstring text = L"<unreadable>";
    if (SUCCEEDED(VariantChangeType(&value, &value, 0, VT_BSTR))) {
      text.assign(V_BSTR(&value), SysStringLen(V_BSTR(&value)));
    }
    VariantClear(&value);
    return text;
  }

  // The script's end: the engine lets go of everything it made.
  void Close() {
    if (m_engine) m_engine->Close();
    m_parser.Reset();
    m_engine.Reset();
  }

 private:
  ScriptSite m_site;
  Microsoft::WRL::ComPtr<IActiveScript> m_engine;
  Microsoft::WRL::ComPtr<IActiveScriptParse> m_parser;
  HRESULT m_result = E_FAIL;
};

}  // namespace testsupport

#include "ScriptListener.h"

#include <cwchar>
#include <string>

#include "ScriptCall.h"
#include "framework/Result.h"

using Microsoft::WRL::ComPtr;

namespace ctrevt::script {
namespace {

// The handler a script assigned: an object, or nothing (null, undefined,
// Nothing), possibly behind a reference.
HRESULT HandlerFrom(const VARIANT& value, ComPtr<IDispatch>& handler) {
  const VARIANT* plain = &value;
  if (V_VT(plain) == (VT_BYREF | VT_VARIANT)) {
    if (!V_VARIANTREF(plain)) return E_INVALIDARG;
    plain = V_VARIANTREF(plain);
  }
  switch (V_VT(plain)) {
    case VT_EMPTY:
    case VT_NULL: handler.Reset(); return S_OK;
    case VT_DISPATCH: handler = V_DISPATCH(plain); return S_OK;
    case VT_DISPATCH | VT_BYREF:
      if (!V_DISPATCHREF(plain)) return E_INVALIDARG;
      handler = *V_DISPATCHREF(plain);
      return S_OK;
    case VT_UNKNOWN:
      if (!V_UNKNOWN(plain)) {
        handler.Reset();
        return S_OK;
      }
      return V_UNKNOWN(plain)->QueryInterface(IID_PPV_ARGS(handler.ReleaseAndGetAddressOf())) ==
                     S_OK
                 ? S_OK
                 : E_INVALIDARG;
    default: return E_INVALIDARG;
  }
}

// Counts a warning in delivery, also when the delivery throws.
class WarningScope {
 public:
  explicit WarningScope(int& depth) : m_depth(depth) { ++m_depth; }
  ~WarningScope() { --m_depth; }
  WarningScope(const WarningScope&) = delete;
  WarningScope& operator=(const WarningScope&) = delete;

 private:
  int& m_depth;
};

}  // namespace

void CScriptListener::FinalRelease() { ReleaseHandlers(); }

bool CScriptListener::IsSelf(IDispatch* candidate) {
  ComPtr<IUnknown> identity;
  if (FAILED(candidate->QueryInterface(IID_PPV_ARGS(&identity)))) return false;
  return identity.Get() == static_cast<IUnknown*>(static_cast<IScriptListener*>(this));
}

void CScriptListener::ReleaseHandlers() {
  // Taken out first: a handler's release may run script code that calls
  // this listener again. Swap, because MinGW's ComPtr move assignment copies.
  ComPtr<IDispatch> released[kSlotCount];
  for (int slot = 0; slot < kSlotCount; ++slot) released[slot] = m_handlers[slot].Clear();
  m_terminating = false;
  m_releaseAfterWarning = false;
}

HRESULT CScriptListener::Deliver(const Callback& callback, const VARIANT* args, UINT count) {
  // The handlers in place as the delivery begins, held until it returns;
  // each is called only if it is still in place by then.
  const HandlerSlot<IDispatch>& functionSlot = m_handlers[callback.functionSlot];
  const HandlerSlot<IDispatch>& handlerSlot = m_handlers[kHandler];
  const auto function = functionSlot.Take();
  const auto handler = handlerSlot.Take();
  // A handler may drop the script's last reference to this listener.
  auto keepAlive = KeepAlive();
  HRESULT firstFailure = S_OK;
  if (IDispatch* current = functionSlot.Current(function)) {
    CallOutcome outcome = CallFunction(current, args, count);
    if (FAILED(outcome.result)) {
      KeepError(callback.functionName, outcome);
      firstFailure = outcome.result;
    }
  }
  if (IDispatch* current = handlerSlot.Current(handler)) {
    CallOutcome outcome = CallMethod(current, callback.methodName, args, count);
    if (outcome.called && FAILED(outcome.result)) {
      const std::wstring name = std::wstring(L"Handler.") + callback.methodName;
      KeepError(name.c_str(), outcome);
      if (SUCCEEDED(firstFailure)) firstFailure = outcome.result;
    }
  }
  return firstFailure;
}

// The failure stays readable by the script in LastError and goes to the
// debugger output; the broadcaster only sees this listener's result.
void CScriptListener::KeepError(const wchar_t* handlerName, const CallOutcome& outcome) {
  wchar_t code[16] = {};
  swprintf(code, 16, L"0x%08lX", static_cast<unsigned long>(outcome.result));
  std::wstring text = std::wstring(handlerName) + L" failed with " + code;
  if (outcome.description.Length() != 0) {
    text += L": ";
    text.append(outcome.description.Get(), outcome.description.Length());
  }
  m_lastError.Reset(SysAllocStringLen(text.data(), static_cast<UINT>(text.size())));

  const std::wstring line = L"CtrEvtScript: " + text + L"\n";
  const int size = WideCharToMultiByte(CP_ACP, 0, line.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return;
  std::string narrow(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, 0, line.c_str(), -1, &narrow[0], size, nullptr, nullptr);
  OutputDebugStringA(narrow.c_str());
}

STDMETHODIMP CScriptListener::EventFired(BSTR EventName, BSTR data) {
  return com::Boundary([&] {
    const VARIANT args[] = {StringArgument(EventName), StringArgument(data)};
    return Deliver({kOnEvent, L"OnEvent", L"EventFired"}, args, 2);
  });
}

STDMETHODIMP CScriptListener::get_BroadcasterAvailable(VARIANT_BOOL* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = m_available;
  return S_OK;
}

STDMETHODIMP CScriptListener::put_BroadcasterAvailable(VARIANT_BOOL newVal) {
  return com::Boundary([&] {
    m_available = newVal;
    const bool last = m_terminating;
    if (last) {
      m_terminating = false;
      if (m_warningDepth > 0) m_releaseAfterWarning = true;
    }
    // Deliver's own reference ends with it; the handlers are let go of after.
    auto keepAlive = KeepAlive();
    // The value as the broadcaster gave it: 1 for an owner, 0 for none.
    VARIANT available;
    V_VT(&available) = VT_I2;
    V_I2(&available) = newVal;
    const HRESULT hr =
        Deliver({kOnAvailability, L"OnAvailability", L"BroadcasterAvailable"}, &available, 1);
    if (last && m_warningDepth == 0) ReleaseHandlers();
    return hr;
  });
}

STDMETHODIMP CScriptListener::AboutToTerminate() {
  return com::Boundary([&] {
    // Set first: a handler that unregisters the listener gets its last
    // availability call while the warning is still being delivered.
    m_terminating = true;
    auto keepAlive = KeepAlive();
    HRESULT hr = S_OK;
    {
      WarningScope warning(m_warningDepth);
      hr = Deliver({kOnTerminate, L"OnTerminate", L"AboutToTerminate"}, nullptr, 0);
    }
    if (m_warningDepth == 0 && m_releaseAfterWarning) ReleaseHandlers();
    return hr;
  });
}

HRESULT CScriptListener::GetHandler(Slot slot, VARIANT* pHandler) {
  if (!pHandler) return E_POINTER;
  VariantInit(pHandler);
  V_VT(pHandler) = VT_DISPATCH;
  V_DISPATCH(pHandler) = m_handlers[slot].Get();
  if (V_DISPATCH(pHandler)) V_DISPATCH(pHandler)->AddRef();
  return S_OK;
}

HRESULT CScriptListener::SetHandler(Slot slot, const VARIANT& handler) {
  ComPtr<IDispatch> replacement;
  const HRESULT hr = HandlerFrom(handler, replacement);
  if (FAILED(hr)) return hr;
  // The listener as its own handler would call itself without end.
  if (replacement && IsSelf(replacement.Get())) return E_INVALIDARG;
  // The old handler goes after the new one is in place.
  const ComPtr<IDispatch> released = m_handlers[slot].Exchange(replacement);
  return S_OK;
}

STDMETHODIMP CScriptListener::get_OnEvent(VARIANT* pHandler) {
  return GetHandler(kOnEvent, pHandler);
}
STDMETHODIMP CScriptListener::put_OnEvent(VARIANT handler) { return SetHandler(kOnEvent, handler); }
STDMETHODIMP CScriptListener::putref_OnEvent(VARIANT handler) {
  return SetHandler(kOnEvent, handler);
}

STDMETHODIMP CScriptListener::get_OnAvailability(VARIANT* pHandler) {
  return GetHandler(kOnAvailability, pHandler);
}
STDMETHODIMP CScriptListener::put_OnAvailability(VARIANT handler) {
  return SetHandler(kOnAvailability, handler);
}
STDMETHODIMP CScriptListener::putref_OnAvailability(VARIANT handler) {
  return SetHandler(kOnAvailability, handler);
}

STDMETHODIMP CScriptListener::get_OnTerminate(VARIANT* pHandler) {
  return GetHandler(kOnTerminate, pHandler);
}
STDMETHODIMP CScriptListener::put_OnTerminate(VARIANT handler) {
  return SetHandler(kOnTerminate, handler);
}
STDMETHODIMP CScriptListener::putref_OnTerminate(VARIANT handler) {
  return SetHandler(kOnTerminate, handler);
}

STDMETHODIMP CScriptListener::get_Handler(VARIANT* pHandler) {
  return GetHandler(kHandler, pHandler);
}
STDMETHODIMP CScriptListener::put_Handler(VARIANT handler) { return SetHandler(kHandler, handler); }
STDMETHODIMP CScriptListener::putref_Handler(VARIANT handler) {
  return SetHandler(kHandler, handler);
}

STDMETHODIMP CScriptListener::get_LastError(BSTR* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = SysAllocStringLen(m_lastError.Get(), m_lastError.Length());
  return *pVal ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CScriptListener::put_LastError(BSTR newVal) {
  BSTR copy = SysAllocStringLen(newVal, SysStringLen(newVal));
  if (!copy) return E_OUTOFMEMORY;
  m_lastError.Reset(copy);
  return S_OK;
}

}  // namespace ctrevt::script

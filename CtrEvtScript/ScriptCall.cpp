#include "ScriptCall.h"

#include <dispex.h>

namespace ctrevt::script {

CallOutcome CallMember(IDispatch* target, DISPID member, const VARIANT* args, UINT count) {
  CallOutcome outcome;
  if (count > kMaxArguments) {
    outcome.result = E_INVALIDARG;
    return outcome;
  }
  // DISPPARAMS lists the arguments last to first. The copies are shallow:
  // the callee must not change [in] arguments, and the caller owns them.
  VARIANT reversed[kMaxArguments];
  for (UINT i = 0; i < count; ++i) reversed[i] = args[count - 1 - i];
  DISPPARAMS params = {count ? reversed : nullptr, nullptr, count, 0};
  EXCEPINFO exception = {};
  VARIANT result;
  VariantInit(&result);
  UINT argError = 0;
  outcome.called = true;
  outcome.result = target->Invoke(member, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                                  &result, &exception, &argError);
  VariantClear(&result);
  if (outcome.result == DISP_E_EXCEPTION) {
    if (exception.pfnDeferredFillIn) exception.pfnDeferredFillIn(&exception);
    if (FAILED(exception.scode)) outcome.result = exception.scode;
    outcome.description.Reset(exception.bstrDescription);
    exception.bstrDescription = nullptr;
  }
  SysFreeString(exception.bstrSource);
  SysFreeString(exception.bstrDescription);
  SysFreeString(exception.bstrHelpFile);
  return outcome;
}

// Wine's VBScript class instances answer names only through IDispatchEx,
// a script object's own interface.
HRESULT FindMember(IDispatch* target, const wchar_t* name, DISPID* member) {
  IDispatchEx* scriptObject = nullptr;
  if (SUCCEEDED(
          target->QueryInterface(__uuidof(IDispatchEx), reinterpret_cast<void**>(&scriptObject)))) {
    com::Bstr text = com::Bstr::CopyOf(name);
    HRESULT hr = text.Get() ? scriptObject->GetDispID(text.Get(), fdexNameCaseSensitive, member)
                            : E_OUTOFMEMORY;
    scriptObject->Release();
    if (SUCCEEDED(hr)) return hr;
  }
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  return target->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, member);
}

CallOutcome CallMethod(IDispatch* target, const wchar_t* name, const VARIANT* args, UINT count) {
  DISPID member = DISPID_UNKNOWN;
  // A handler object need not have every method: one it lacks is skipped.
  if (FAILED(FindMember(target, name, &member))) return CallOutcome();
  return CallMember(target, member, args, count);
}

CallOutcome CallFunction(IDispatch* function, const VARIANT* args, UINT count) {
  return CallMember(function, DISPID_VALUE, args, count);
}

}  // namespace ctrevt::script

// The COM face of subscriptions: ISubscription and ISubscriptionScope over
// the engine's objects, and the Subscribe that the page hub and its scopes
// share. kLibrary is the type library that describes the interfaces (the
// page module's), for their IDispatch half; the interfaces come from its
// header, included first.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include <cwchar>

#include <string>

#include <wrl/client.h>

#include "Subscription.h"
#include "SubscriptionEngine.h"
#include "SubscriptionHandler.h"
#include "SubscriptionScope.h"
#include "framework/Implements.h"
#include "framework/ObjectRoot.h"
#include "framework/Objects.h"
#include "framework/Result.h"

namespace ctrevt {

template <const GUID& kLibrary>
class CSubscriptionObject
    : public com::ObjectRoot,
      public com::Implements<ISupportErrorInfo, com::Dual<ISubscription, kLibrary>,
                             com::DispatchAs<ISubscription>> {
 public:
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override {
    return IsEqualIID(riid, IID_ISubscription) ? S_OK : S_FALSE;
  }
  // An empty handle, made before its subscription so that nothing is left
  // to undo when it cannot be made.
  static HRESULT Create(Microsoft::WRL::ComPtr<ISubscription>& handle) {
    return com::CreateStandalone<CSubscriptionObject>(
        IID_PPV_ARGS(handle.ReleaseAndGetAddressOf()));
  }
  // Takes over one reference to subscription.
  static void Attach(ISubscription* handle, Subscription* subscription) {
    static_cast<CSubscriptionObject*>(handle)->m_subscription = subscription;
  }

  void FinalRelease() {
    if (m_subscription) m_subscription->Release();
  }

  STDMETHODIMP Cancel() override { return m_subscription->Cancel(); }
  STDMETHODIMP get_Active(VARIANT_BOOL* pVal) override {
    return Flag(pVal, m_subscription->Active());
  }
  STDMETHODIMP get_Enabled(VARIANT_BOOL* pVal) override {
    return Flag(pVal, m_subscription->Enabled());
  }
  STDMETHODIMP put_Enabled(VARIANT_BOOL newVal) override {
    auto keepAlive = KeepAlive();  // a resumed handler may release this handle
    m_subscription->SetEnabled(newVal != VARIANT_FALSE);
    return S_OK;
  }
  STDMETHODIMP get_EventName(BSTR* pVal) override {
    const BSTR name = m_subscription->EventName();
    return Copy(pVal, name, SysStringLen(name));
  }
  STDMETHODIMP get_Delivered(long* pVal) override {
    return Count(pVal, m_subscription->Delivered());
  }
  STDMETHODIMP get_Failed(long* pVal) override { return Count(pVal, m_subscription->Failed()); }
  STDMETHODIMP get_EndReason(BSTR* pVal) override {
    const wchar_t* reason = EndReasonText(m_subscription->Reason());
    return Copy(pVal, reason, static_cast<UINT>(wcslen(reason)));
  }

 protected:
  CSubscriptionObject() = default;
  ~CSubscriptionObject() = default;

 private:
  static HRESULT Flag(VARIANT_BOOL* out, bool value) {
    if (!out) return E_POINTER;
    *out = value ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  static HRESULT Count(long* out, unsigned long value) {
    if (!out) return E_POINTER;
    *out = static_cast<long>(value);
    return S_OK;
  }
  static HRESULT Copy(BSTR* out, const wchar_t* text, UINT length) {
    if (!out) return E_POINTER;
    *out = SysAllocStringLen(text, length);
    return *out ? S_OK : E_OUTOFMEMORY;
  }

  Subscription* m_subscription = nullptr;  // one reference; set before any call
};

// Subscribe as the page and its scopes offer it: the handler from a
// script's VARIANT, and the handle made first, so that a failure leaves
// everything as it was. subscribe(handler, flags, Subscription**) is the
// engine's or a scope's.
// What a Subscribe got as far as, for the text of its failure.
struct SubscribeAttempt {
  bool handlerMade = false;
  bool function = false;
};

// The description of a failed Subscribe, for error information.
inline std::wstring SubscribeFailureText(HRESULT result, long flags,
                                         const SubscribeAttempt& attempt) {
  if (result == E_POINTER) return L"Subscribe has no place for its subscription";
  if (result == kIllegalMethodCall)
    return L"the scope is cancelled: it takes no more subscriptions";
  if (result != E_INVALIDARG) {
    wchar_t code[16];
    swprintf(code, sizeof code / sizeof code[0], L"0x%08lX", static_cast<unsigned long>(result));
    return std::wstring(L"Subscribe failed with ") + code;
  }
  if (!attempt.handlerMade) {
    return L"Subscribe needs a handler: an IListener, an object with methods EventFired, "
           L"BroadcasterAvailable, AboutToTerminate, or a function";
  }
  if (flags & ~static_cast<long>(kSubscribeAllFlags)) {
    return L"Subscribe's flags " + std::to_wstring(flags) +
           L" are not a sum of SubscribeOnce (1) and SubscribePresence (2)";
  }
  if (attempt.function) {
    return L"a function hears events only: the presence flag needs a handler object with a "
           L"BroadcasterAvailable method";
  }
  return L"Subscribe was refused";
}

// Sets the thread's error information and returns result.
inline HRESULT SubscriptionError(HRESULT result, REFIID iid, const std::wstring& text) noexcept {
  Microsoft::WRL::ComPtr<ICreateErrorInfo> made;
  if (FAILED(CreateErrorInfo(&made))) return result;
  made->SetGUID(iid);
  made->SetSource(const_cast<LPOLESTR>(L"ZVCtrEvtBrdcstr18.PageHub"));
  made->SetDescription(const_cast<LPOLESTR>(text.c_str()));
  Microsoft::WRL::ComPtr<IErrorInfo> info;
  if (SUCCEEDED(made.As(&info))) SetErrorInfo(0, info.Get());
  return result;
}

template <const GUID& kLibrary, class SubscribeCall>
HRESULT SubscribeThroughCom(const VARIANT& handler, long flags, ISubscription** ppSubscription,
                            SubscribeCall&& subscribe, SubscribeAttempt* attempt = nullptr) {
  if (!ppSubscription) return E_POINTER;
  *ppSubscription = nullptr;
  std::unique_ptr<SubscriptionHandler> made;
  RETURN_IF_FAILED(MakeHandler(handler, made));
  if (attempt) {
    attempt->handlerMade = true;
    attempt->function = made->GetKind() == SubscriptionHandler::Kind::kFunction;
  }
  Microsoft::WRL::ComPtr<ISubscription> handle;
  RETURN_IF_FAILED(CSubscriptionObject<kLibrary>::Create(handle));
  Subscription* subscription = nullptr;
  RETURN_IF_FAILED(subscribe(std::move(made), flags, &subscription));
  CSubscriptionObject<kLibrary>::Attach(handle.Get(), subscription);
  *ppSubscription = handle.Detach();
  return S_OK;
}

template <const GUID& kLibrary>
class CSubscriptionScopeObject
    : public com::ObjectRoot,
      public com::Implements<ISupportErrorInfo, com::Dual<ISubscriptionScope, kLibrary>,
                             com::DispatchAs<ISubscriptionScope>> {
 public:
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override {
    return IsEqualIID(riid, IID_ISubscriptionScope) ? S_OK : S_FALSE;
  }
  // A scope of engine; page, the object that owns the engine, is held so the
  // engine outlives the scope.
  static HRESULT Create(SubscriptionEngine& engine, IUnknown* page, ISubscriptionScope** ppScope) {
    if (!ppScope) return E_POINTER;
    *ppScope = nullptr;
    Microsoft::WRL::ComPtr<ISubscriptionScope> handle;
    RETURN_IF_FAILED(com::CreateStandalone<CSubscriptionScopeObject>(IID_PPV_ARGS(&handle)));
    auto* self = static_cast<CSubscriptionScopeObject*>(handle.Get());
    RETURN_IF_FAILED(engine.CreateScope(&self->m_scope));
    self->m_page = page;
    *ppScope = handle.Detach();
    return S_OK;
  }

  void FinalRelease() {
    if (m_scope) m_scope->Release();
  }

  STDMETHODIMP Subscribe(BSTR EventName, VARIANT handler, long flags,
                         ISubscription** ppSubscription) override {
    SubscribeAttempt attempt;
    const HRESULT hr = com::Boundary([&] {
      auto keepAlive = KeepAlive();  // a handler told its presence may release the scope
      return SubscribeThroughCom<kLibrary>(
          handler, flags, ppSubscription,
          [&](std::unique_ptr<SubscriptionHandler> made, long f, Subscription** out) {
            return m_scope->Subscribe(EventName, std::move(made), f, out);
          },
          &attempt);
    });
    if (SUCCEEDED(hr)) return hr;
    return com::Boundary([&] {
      return SubscriptionError(hr, IID_ISubscriptionScope,
                               SubscribeFailureText(hr, flags, attempt));
    });
  }
  STDMETHODIMP Cancel() override {
    auto keepAlive = KeepAlive();
    return m_scope->Cancel();
  }
  STDMETHODIMP get_Count(long* pVal) override {
    if (!pVal) return E_POINTER;
    *pVal = static_cast<long>(m_scope->Count());
    return S_OK;
  }

 protected:
  CSubscriptionScopeObject() = default;
  ~CSubscriptionScopeObject() = default;

 private:
  SubscriptionScope* m_scope = nullptr;  // one reference
  Microsoft::WRL::ComPtr<IUnknown> m_page;
};

}  // namespace ctrevt

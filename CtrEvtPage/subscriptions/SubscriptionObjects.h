// The COM face of subscriptions: ISubscription and ISubscriptionScope over
// the engine's objects, and the Subscribe that the page hub and its scopes
// share. kLibrary is the type library that describes the interfaces (the
// page module's), for their IDispatch half; the interfaces come from its
// header, included first.
#pragma once
#include <windows.h>
#include <oaidl.h>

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
      public com::Implements<com::Dual<ISubscription, kLibrary>, com::DispatchAs<ISubscription>> {
 public:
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
template <const GUID& kLibrary, class SubscribeCall>
HRESULT SubscribeThroughCom(const VARIANT& handler, long flags, ISubscription** ppSubscription,
                            SubscribeCall&& subscribe) {
  if (!ppSubscription) return E_POINTER;
  *ppSubscription = nullptr;
  std::unique_ptr<SubscriptionHandler> made;
  RETURN_IF_FAILED(MakeHandler(handler, made));
  Microsoft::WRL::ComPtr<ISubscription> handle;
  RETURN_IF_FAILED(CSubscriptionObject<kLibrary>::Create(handle));
  Subscription* subscription = nullptr;
  RETURN_IF_FAILED(subscribe(std::move(made), flags, &subscription));
  CSubscriptionObject<kLibrary>::Attach(handle.Get(), subscription);
  *ppSubscription = handle.Detach();
  return S_OK;
}

template <const GUID& kLibrary>
class CSubscriptionScopeObject : public com::ObjectRoot,
                                 public com::Implements<com::Dual<ISubscriptionScope, kLibrary>,
                                                        com::DispatchAs<ISubscriptionScope>> {
 public:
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
    return com::Boundary([&] {
      auto keepAlive = KeepAlive();  // a handler told its presence may release the scope
      return SubscribeThroughCom<kLibrary>(
          handler, flags, ppSubscription,
          [&](std::unique_ptr<SubscriptionHandler> made, long f, Subscription** out) {
            return m_scope->Subscribe(EventName, std::move(made), f, out);
          });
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

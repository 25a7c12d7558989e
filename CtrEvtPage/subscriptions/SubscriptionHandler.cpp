#include "SubscriptionHandler.h"

#include <new>

#include <wrl/client.h>

#include "ScriptCall.h"

using Microsoft::WRL::ComPtr;

namespace ctrevt {
namespace {

class ListenerHandler final : public SubscriptionHandler {
 public:
  explicit ListenerHandler(IListener* listener) : m_listener(listener) {}
  Kind GetKind() const override { return Kind::kListener; }
  HandlerCall EventFired(BSTR eventName, BSTR data) override {
    return {true, m_listener->EventFired(eventName, data)};
  }
  HandlerCall Available(VARIANT_BOOL available) override {
    return {true, m_listener->put_BroadcasterAvailable(available)};
  }
  HandlerCall AboutToTerminate() override { return {true, m_listener->AboutToTerminate()}; }
  IListener* Listener() const override { return m_listener.Get(); }

 private:
  ComPtr<IListener> m_listener;
};

// The callbacks' names, in slot order.
const wchar_t* const kMethodNames[] = {L"EventFired", L"BroadcasterAvailable", L"AboutToTerminate"};
constexpr int kMethodCount = 3;

class ObjectHandler final : public SubscriptionHandler {
 public:
  enum Slot { kEventFired, kAvailable, kAboutToTerminate };

  explicit ObjectHandler(IDispatch* target) : m_target(target) {}
  Kind GetKind() const override { return Kind::kObject; }

  // Looks every name up once; false when the object has none of them.
  bool FindMembers() {
    bool any = false;
    for (int slot = 0; slot < kMethodCount; ++slot) {
      m_found[slot] =
          SUCCEEDED(script::FindMember(m_target.Get(), kMethodNames[slot], &m_members[slot]));
      any = any || m_found[slot];
    }
    return any;
  }

  HandlerCall EventFired(BSTR eventName, BSTR data) override {
    const VARIANT args[] = {script::StringArgument(eventName), script::StringArgument(data)};
    return Call(kEventFired, args, 2);
  }
  HandlerCall Available(VARIANT_BOOL available) override {
    // The value as the broadcaster gives it, as the script listener passes it.
    VARIANT argument;
    V_VT(&argument) = VT_I2;
    V_I2(&argument) = available;
    return Call(kAvailable, &argument, 1);
  }
  HandlerCall AboutToTerminate() override { return Call(kAboutToTerminate, nullptr, 0); }

 private:
  // A method the object gains later is found on the next call; one it loses
  // is no longer called.
  HandlerCall Call(Slot slot, const VARIANT* args, UINT count) {
    if (!m_found[slot]) {
      m_found[slot] =
          SUCCEEDED(script::FindMember(m_target.Get(), kMethodNames[slot], &m_members[slot]));
      if (!m_found[slot]) return {};
    }
    const script::CallOutcome outcome =
        script::CallMember(m_target.Get(), m_members[slot], args, count);
    if (outcome.result == DISP_E_MEMBERNOTFOUND) {
      m_found[slot] = false;
      return {};
    }
    return {true, outcome.result};
  }

  ComPtr<IDispatch> m_target;
  DISPID m_members[kMethodCount] = {DISPID_UNKNOWN, DISPID_UNKNOWN, DISPID_UNKNOWN};
  bool m_found[kMethodCount] = {};
};

class FunctionHandler final : public SubscriptionHandler {
 public:
  explicit FunctionHandler(IDispatch* function) : m_function(function) {}
  Kind GetKind() const override { return Kind::kFunction; }
  HandlerCall EventFired(BSTR eventName, BSTR data) override {
    const VARIANT args[] = {script::StringArgument(eventName), script::StringArgument(data)};
    return {true, script::CallFunction(m_function.Get(), args, 2).result};
  }
  // A function hears events only.
  HandlerCall Available(VARIANT_BOOL) override { return {}; }
  HandlerCall AboutToTerminate() override { return {}; }

 private:
  ComPtr<IDispatch> m_function;
};

// The object a VARIANT holds, behind at most one reference.
IUnknown* ObjectOf(const VARIANT& value) {
  const VARIANT* plain = &value;
  if (V_VT(plain) == (VT_BYREF | VT_VARIANT)) {
    plain = V_VARIANTREF(plain);
    if (!plain) return nullptr;
  }
  switch (V_VT(plain)) {
    case VT_DISPATCH: return V_DISPATCH(plain);
    case VT_UNKNOWN: return V_UNKNOWN(plain);
    case VT_DISPATCH | VT_BYREF: return V_DISPATCHREF(plain) ? *V_DISPATCHREF(plain) : nullptr;
    case VT_UNKNOWN | VT_BYREF: return V_UNKNOWNREF(plain) ? *V_UNKNOWNREF(plain) : nullptr;
    default: return nullptr;
  }
}

}  // namespace

HRESULT MakeListenerHandler(IListener* listener, std::unique_ptr<SubscriptionHandler>& handler) {
  if (!listener) return E_INVALIDARG;
  handler.reset(new (std::nothrow) ListenerHandler(listener));
  return handler ? S_OK : E_OUTOFMEMORY;
}

HRESULT MakeHandler(const VARIANT& value, std::unique_ptr<SubscriptionHandler>& handler) {
  IUnknown* object = ObjectOf(value);
  if (!object) return E_INVALIDARG;
  ComPtr<IListener> listener;
  if (SUCCEEDED(object->QueryInterface(IID_PPV_ARGS(&listener)))) {
    return MakeListenerHandler(listener.Get(), handler);
  }
  ComPtr<IDispatch> target;
  if (FAILED(object->QueryInterface(IID_PPV_ARGS(&target)))) return E_INVALIDARG;
  std::unique_ptr<ObjectHandler> asObject(new (std::nothrow) ObjectHandler(target.Get()));
  if (!asObject) return E_OUTOFMEMORY;
  if (asObject->FindMembers()) {
    handler = std::move(asObject);
    return S_OK;
  }
  handler.reset(new (std::nothrow) FunctionHandler(target.Get()));
  return handler ? S_OK : E_OUTOFMEMORY;
}

bool IsGone(HRESULT result, SubscriptionHandler::Kind kind) {
  if (result == E_UNEXPECTED) return kind != SubscriptionHandler::Kind::kListener;
  switch (static_cast<unsigned long>(result)) {
    case 0x80010108UL:  // RPC_E_DISCONNECTED: the object's apartment is gone
    case 0x80010007UL:  // RPC_E_SERVER_DIED
    case 0x80010012UL:  // RPC_E_SERVER_DIED_DNE
    case 0x800706BAUL:  // RPC_S_SERVER_UNAVAILABLE: its process is gone
    case 0x800401FDUL:  // CO_E_OBJNOTCONNECTED
    // RPC_S_UNKNOWN_IF: the server knows the object's interface no more.
    // Wine 8 answers so through the proxy of a disconnected object, or of
    // one whose apartment has ended, where Windows gives RPC_E_DISCONNECTED.
    case 0x800706B5UL: return true;
    default: return false;
  }
}

}  // namespace ctrevt

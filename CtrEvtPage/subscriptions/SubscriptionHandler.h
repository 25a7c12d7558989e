// What a subscription calls: a C++ listener, a script object's methods by
// name, or a script function, behind one small interface.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include <memory>

#include "CtrEvtBrdcstr.h"

namespace ctrevt {

struct HandlerCall {
  bool called = false;  // false: the handler has no such callback
  HRESULT result = S_OK;
};

class SubscriptionHandler {
 public:
  enum class Kind { kListener, kObject, kFunction };

  virtual ~SubscriptionHandler() = default;
  virtual Kind GetKind() const = 0;
  // The strings are lent for the length of the call.
  virtual HandlerCall EventFired(BSTR eventName, BSTR data) = 0;
  // 1 when the event has a broadcaster, 0 when not.
  virtual HandlerCall Available(VARIANT_BOOL available) = 0;
  virtual HandlerCall AboutToTerminate() = 0;
  // The C++ listener behind it, held by the handler, for a delivery that
  // calls it directly; null for script handlers.
  virtual IListener* Listener() const { return nullptr; }
};

// A C++ listener, held by one reference.
HRESULT MakeListenerHandler(IListener* listener, std::unique_ptr<SubscriptionHandler>& handler);

// What a script passes: an IListener; an object with any of the methods
// EventFired, BroadcasterAvailable, AboutToTerminate (a handler object);
// anything else callable is a function, called as f(eventName, data). A
// reference (VT_BYREF) is followed; null, empty and non-objects are refused
// with E_INVALIDARG.
HRESULT MakeHandler(const VARIANT& value, std::unique_ptr<SubscriptionHandler>& handler);

// A result that means the handler's apartment, process or script engine is
// gone, so it can never be called again. A closed script engine answers
// every call into what it made with E_UNEXPECTED, which counts for script
// handlers only: from a C++ listener it is an ordinary failure.
bool IsGone(HRESULT result, SubscriptionHandler::Kind kind);

}  // namespace ctrevt

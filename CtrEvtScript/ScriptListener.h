// A listener whose callbacks call script code: functions set as OnEvent,
// OnAvailability and OnTerminate, and the methods EventFired,
// BroadcasterAvailable and AboutToTerminate of the object set as Handler.
//
// The script holds the listener and the listener holds the script's
// functions, a cycle that neither side's collector sees. The listener
// breaks it: it lets go of every handler after it has delivered the page's
// termination warning and the availability call that follows it, of one
// handler when that is set to null, and of all when it is released. A handler
// let go of hears nothing more, not even the rest of a delivery in progress
// (HandlerSlot).
#pragma once
#include <windows.h>
#include <wrl/client.h>

#include "CtrEvtScript.h"
#include "HandlerSlot.h"
#include "framework/Bstr.h"
#include "framework/Implements.h"
#include "framework/ObjectRoot.h"

namespace ctrevt::script {

struct CallOutcome;

// IListener is answered by the IScriptListener part, which derives from it.
class CScriptListener : public com::ObjectRoot,
                        public com::Implements<com::Dual<IScriptListener, LIBID_ZVCtrEvtScriptLib>,
                                               com::Inherited<IListener, IScriptListener>,
                                               com::DispatchAs<IScriptListener>> {
 public:
  void FinalRelease();

  // IListener
  STDMETHODIMP EventFired(BSTR EventName, BSTR data) override;
  STDMETHODIMP get_BroadcasterAvailable(VARIANT_BOOL* pVal) override;
  STDMETHODIMP put_BroadcasterAvailable(VARIANT_BOOL newVal) override;
  STDMETHODIMP AboutToTerminate() override;

  // IScriptListener
  STDMETHODIMP get_OnEvent(VARIANT* pHandler) override;
  STDMETHODIMP put_OnEvent(VARIANT handler) override;
  STDMETHODIMP putref_OnEvent(VARIANT handler) override;
  STDMETHODIMP get_OnAvailability(VARIANT* pHandler) override;
  STDMETHODIMP put_OnAvailability(VARIANT handler) override;
  STDMETHODIMP putref_OnAvailability(VARIANT handler) override;
  STDMETHODIMP get_OnTerminate(VARIANT* pHandler) override;
  STDMETHODIMP put_OnTerminate(VARIANT handler) override;
  STDMETHODIMP putref_OnTerminate(VARIANT handler) override;
  STDMETHODIMP get_Handler(VARIANT* pHandler) override;
  STDMETHODIMP put_Handler(VARIANT handler) override;
  STDMETHODIMP putref_Handler(VARIANT handler) override;
  STDMETHODIMP get_LastError(BSTR* pVal) override;
  STDMETHODIMP put_LastError(BSTR newVal) override;

 protected:
  CScriptListener() = default;
  ~CScriptListener() = default;

 private:
  enum Slot { kOnEvent, kOnAvailability, kOnTerminate, kHandler, kSlotCount };

  // One callback: the function in functionSlot, then the Handler's method.
  struct Callback {
    Slot functionSlot;
    const wchar_t* functionName;
    const wchar_t* methodName;
  };

  HRESULT GetHandler(Slot slot, VARIANT* pHandler);
  HRESULT SetHandler(Slot slot, const VARIANT& handler);
  HRESULT Deliver(const Callback& callback, const VARIANT* args, UINT count);
  void KeepError(const wchar_t* handlerName, const CallOutcome& outcome);
  void ReleaseHandlers();
  bool IsSelf(IDispatch* candidate);

  HandlerSlot<IDispatch> m_handlers[kSlotCount];
  VARIANT_BOOL m_available = 0;
  // Set by the termination warning; the next availability call is the last.
  bool m_terminating = false;
  // Warnings being delivered, and whether the last availability call came
  // inside one: the handlers then go when the outermost warning returns.
  int m_warningDepth = 0;
  bool m_releaseAfterWarning = false;
  com::Bstr m_lastError;
};

}  // namespace ctrevt::script

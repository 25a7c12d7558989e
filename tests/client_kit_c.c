/* A C client of the module: the client header and the result codes as a C
   compiler sees them, calls made through the vtable macros. */
#define COBJMACROS
#include <windows.h>

#include "CtrEvtBrdcstr.h"
#include "ResultCodes.h"
#include "client_kit_c.h"

HRESULT CClientAlreadyRegistered(void) { return CTREVT_E_ALREADY_REGISTERED; }

HRESULT CClientNotRegistered(void) { return CTREVT_E_NOT_REGISTERED; }

int CClientClaimsAnEventTwice(IEventBroadcaster* hub) {
  BSTR widget = SysAllocString(L"W1");
  BSTR other = SysAllocString(L"W2");
  BSTR event = SysAllocString(L"Save");
  IBroadcast* first = NULL;
  IBroadcast* second = NULL;
  int ok = IEventBroadcaster_RegisterBroadcaster(hub, widget, event, &first) == S_OK &&
           first != NULL &&
           IEventBroadcaster_RegisterBroadcaster(hub, other, event, &second) ==
               CTREVT_E_ALREADY_REGISTERED &&
           second == NULL && IEventBroadcaster_UnregisterBroadcaster(hub, widget, first) == S_OK &&
           IEventBroadcaster_UnregisterBroadcaster(hub, widget, first) == CTREVT_E_NOT_REGISTERED;
  if (first) IBroadcast_Release(first);
  SysFreeString(widget);
  SysFreeString(other);
  SysFreeString(event);
  return ok;
}

#include "events/Listener.h"

namespace ctrevt {

STDMETHODIMP CListener::EventFired(BSTR, BSTR) { return S_OK; }

// Reports nothing: the caller's variable is left as it was.
STDMETHODIMP CListener::get_BroadcasterAvailable(VARIANT_BOOL*) { return S_OK; }

STDMETHODIMP CListener::put_BroadcasterAvailable(VARIANT_BOOL) { return S_OK; }

STDMETHODIMP CListener::AboutToTerminate() { return S_OK; }

}  // namespace ctrevt

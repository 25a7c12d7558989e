// The result codes that carry this system's own meaning.
#pragma once
#include <winerror.h>

namespace ctrevt {

// A listener, or an owner for the event, is already registered.
constexpr HRESULT E_ALREADY_REGISTERED = static_cast<HRESULT>(0x800704DA);
// The listener or the event is not registered.
constexpr HRESULT E_NOT_REGISTERED = static_cast<HRESULT>(0x800704DB);

static_assert(E_ALREADY_REGISTERED == HRESULT_FROM_WIN32(ERROR_ALREADY_REGISTERED), "");
static_assert(E_NOT_REGISTERED == HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_FOUND), "");

}  // namespace ctrevt

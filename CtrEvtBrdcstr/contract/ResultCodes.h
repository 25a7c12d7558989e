/* The result codes that carry this system's own meaning, for C and C++. */
#ifndef CTREVTBRDCSTR_RESULTCODES_H
#define CTREVTBRDCSTR_RESULTCODES_H
#include <winerror.h>

/* A listener, or an owner for the event, is already registered:
   HRESULT_FROM_WIN32(ERROR_ALREADY_REGISTERED). */
#define CTREVT_E_ALREADY_REGISTERED ((HRESULT)0x800704DAL)
/* The listener or the event is not registered:
   HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_FOUND). */
#define CTREVT_E_NOT_REGISTERED ((HRESULT)0x800704DBL)

#ifdef __cplusplus
namespace ctrevt {

constexpr HRESULT E_ALREADY_REGISTERED = CTREVT_E_ALREADY_REGISTERED;
constexpr HRESULT E_NOT_REGISTERED = CTREVT_E_NOT_REGISTERED;

static_assert(E_ALREADY_REGISTERED == HRESULT_FROM_WIN32(ERROR_ALREADY_REGISTERED), "");
static_assert(E_NOT_REGISTERED == HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_FOUND), "");

}  // namespace ctrevt
#endif

#endif

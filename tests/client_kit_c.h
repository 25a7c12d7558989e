/* Functions of the C client, called by the C++ tests. */
#pragma once
#include <windows.h>

#include "CtrEvtBrdcstr.h"

#ifdef __cplusplus
extern "C" {
#endif

HRESULT CClientAlreadyRegistered(void);
HRESULT CClientNotRegistered(void);
/* 1 when a second widget is refused an owned event and the owner can give it
   up once, with the results the C header names. */
int CClientClaimsAnEventTwice(IEventBroadcaster* hub);

#ifdef __cplusplus
}
#endif

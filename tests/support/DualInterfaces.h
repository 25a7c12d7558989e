// The four class and interface pairs of the module that answer IDispatch.
#pragma once
#include <windows.h>

#include "CtrEvtBrdcstr.h"

namespace testsupport {

struct DualCase {
  const char* name;
  const CLSID* clsid;
  const IID* iid;
};

inline const DualCase kDualInterfaces[] = {
    {"Listener/IListener", &CLSID_Listener, &IID_IListener},
    {"Broadcaster/IBroadcast", &CLSID_Broadcaster, &IID_IBroadcast},
    {"Broadcaster/IBroadcaster", &CLSID_Broadcaster, &IID_IBroadcaster},
    {"EventBroadcaster/IEventBroadcaster", &CLSID_EventBroadcaster, &IID_IEventBroadcaster},
};

}  // namespace testsupport

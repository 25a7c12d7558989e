#include "ClassTable.h"

#include <comcat.h>
#include <objsafe.h>

#include "CtrEvtBrdcstr.h"
#include "events/Broadcaster.h"
#include "events/EventBroadcaster.h"
#include "events/Listener.h"
#include "framework/Objects.h"
#include "registration/Registrar.h"

namespace ctrevt {
namespace {

// Both categories, initialising first, for every class.
const CATID* const kCategories[] = {&CATID_SafeForInitializing, &CATID_SafeForScripting, nullptr};

template <UINT ResourceId>
HRESULT UpdateRegistry(bool registering) {
  return RunRegistryScript(ResourceId, registering);
}

com::ClassEntry g_classTable[] = {
    {&CLSID_EventBroadcaster, &UpdateRegistry<102>, &com::CreateInstance<CEventBroadcaster>,
     kCategories, nullptr},
    {&CLSID_Broadcaster, &UpdateRegistry<104>, &com::CreateInstance<CBroadcaster>, kCategories,
     nullptr},
    {&CLSID_Listener, &UpdateRegistry<106>, &com::CreateInstance<CListener>, kCategories, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

com::ClassEntry* ClassTable() { return g_classTable; }

}  // namespace ctrevt

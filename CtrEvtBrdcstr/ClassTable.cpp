// The module's creatable classes, in registration order, and what the
// kit's entry points need to know of the module.
#include "CtrEvtBrdcstr.h"
#include "events/Broadcaster.h"
#include "events/EventBroadcaster.h"
#include "events/Listener.h"
#include "framework/ClassEntry.h"
#include "framework/Module.h"
#include "framework/Objects.h"

namespace ctrevt {
namespace {

// Registry scripts: the "REGISTRY" resources of Resources.rc.
com::ClassEntry g_classTable[] = {
    {&CLSID_EventBroadcaster, 102, &com::CreateInstance<CEventBroadcaster>,
     com::kScriptSafeCategories, nullptr},
    {&CLSID_Broadcaster, 104, &com::CreateInstance<CBroadcaster>, com::kScriptSafeCategories,
     nullptr},
    {&CLSID_Listener, 106, &com::CreateInstance<CListener>, com::kScriptSafeCategories, nullptr},
    {nullptr, 0, nullptr, nullptr, nullptr},
};

// Constant-initialised: DllMain reads it before any constructor has run.
const com::ModuleDefinition kModule{&LIBID_ZVCtrEvtBrdcstrLib, g_classTable};

}  // namespace
}  // namespace ctrevt

const com::ModuleDefinition& com::ThisModule() { return ctrevt::kModule; }

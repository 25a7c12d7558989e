// The module's creatable classes, in registration order, and what the
// kit's entry points need to know of the module.
#include "CtrEvtScript.h"
#include "ScriptListener.h"
#include "framework/ClassEntry.h"
#include "framework/Module.h"
#include "framework/Objects.h"

namespace ctrevt::script {
namespace {

// The handlers it holds are script objects of one apartment, so an outer
// object has nothing to add: aggregation is refused. Registry script: the
// "REGISTRY" resource of Resources.rc.
com::ClassEntry g_classTable[] = {
    {&CLSID_ScriptListener, 102, &com::CreateStandaloneInstance<CScriptListener>,
     com::kScriptSafeCategories, nullptr},
    {nullptr, 0, nullptr, nullptr, nullptr},
};

// Constant-initialised: DllMain reads it before any constructor has run.
const com::ModuleDefinition kModule{&LIBID_ZVCtrEvtScriptLib, g_classTable};

}  // namespace
}  // namespace ctrevt::script

const com::ModuleDefinition& com::ThisModule() { return ctrevt::script::kModule; }

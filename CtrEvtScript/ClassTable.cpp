#include "ClassTable.h"

#include <comcat.h>
#include <objsafe.h>

#include "CtrEvtScript.h"
#include "ScriptListener.h"
#include "framework/Objects.h"
#include "registration/Registrar.h"

namespace ctrevt::script {
namespace {

const CATID* const kCategories[] = {&CATID_SafeForInitializing, &CATID_SafeForScripting, nullptr};

HRESULT UpdateScriptListenerRegistry(bool registering) {
  return RunRegistryScript(102, registering);
}

// The handlers it holds are script objects of one apartment, so an outer
// object has nothing to add: aggregation is refused.
com::ClassEntry g_classTable[] = {
    {&CLSID_ScriptListener, &UpdateScriptListenerRegistry,
     &com::CreateStandaloneInstance<CScriptListener>, kCategories, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

com::ClassEntry* ClassTable() { return g_classTable; }

}  // namespace ctrevt::script

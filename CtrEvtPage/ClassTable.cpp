// The module's creatable classes, in registration order, and what the
// kit's entry points need to know of the module.
#include "CtrEvtPage.h"
#include "PageHub.h"
#include "Pages.h"
#include "framework/ClassEntry.h"
#include "framework/Module.h"
#include "framework/Objects.h"

namespace ctrevt::page {
namespace {

// A page hub can be aggregated as the contract's hub can. Registry scripts:
// the "REGISTRY" resources of Resources.rc.
com::ClassEntry g_classTable[] = {
    {&CLSID_PageHub, 102, &com::CreateInstance<CPageHub>, com::kScriptSafeCategories, nullptr},
    {&CLSID_Pages, 104, &com::CreateStandaloneInstance<CPages>, com::kScriptSafeCategories,
     nullptr},
    {nullptr, 0, nullptr, nullptr, nullptr},
};

// Constant-initialised: DllMain reads it before any constructor has run.
const com::ModuleDefinition kModule{&LIBID_ZVCtrEvtPageLib, g_classTable};

}  // namespace
}  // namespace ctrevt::page

const com::ModuleDefinition& com::ThisModule() { return ctrevt::page::kModule; }

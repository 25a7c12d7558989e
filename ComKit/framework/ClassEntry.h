// One entry of a module's class table.
#pragma once
#include <windows.h>
#include <unknwn.h>
#include <comcat.h>
#include <objsafe.h>

#include <atomic>

namespace com {

using InstanceMaker = HRESULT (*)(IUnknown* outer, REFIID riid, void** ppv);

struct ClassEntry {
  const CLSID* clsid;   // null ends the table
  UINT registryScript;  // its "REGISTRY" resource
  InstanceMaker createInstance;
  const CATID* const* categories;  // implemented categories, null-terminated
  // Cached, one counted reference; null until asked for. Published with a
  // release store under the class-table lock and read without it, so a
  // reader that sees a pointer sees a finished class object.
  std::atomic<IUnknown*> classObject;
};

// The component categories of a class that scripts may create and
// initialise: initialising first, as the categories manager lists them.
inline const CATID* const kScriptSafeCategories[] = {&CATID_SafeForInitializing,
                                                     &CATID_SafeForScripting, nullptr};

}  // namespace com

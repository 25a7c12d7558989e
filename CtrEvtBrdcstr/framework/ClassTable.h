// One entry of the module's class table.
#pragma once
#include <windows.h>
#include <unknwn.h>
#include <comcat.h>

namespace com {

using InstanceMaker = HRESULT (*)(IUnknown* outer, REFIID riid, void** ppv);
using RegistryUpdater = HRESULT (*)(bool registering);

struct ClassEntry {
  const CLSID* clsid;              // null ends the table
  RegistryUpdater updateRegistry;  // runs the class's registry script
  InstanceMaker createInstance;
  const CATID* const* categories;  // implemented categories, null-terminated
  IUnknown* classObject;           // cached, one counted reference; null until asked for
};

}  // namespace com

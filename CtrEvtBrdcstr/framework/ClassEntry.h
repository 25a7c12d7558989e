// One entry of a module's class table.
#pragma once
#include <windows.h>
#include <unknwn.h>
#include <comcat.h>

#include <atomic>

namespace com {

using InstanceMaker = HRESULT (*)(IUnknown* outer, REFIID riid, void** ppv);
using RegistryUpdater = HRESULT (*)(bool registering);

struct ClassEntry {
  const CLSID* clsid;              // null ends the table
  RegistryUpdater updateRegistry;  // runs the class's registry script
  InstanceMaker createInstance;
  const CATID* const* categories;  // implemented categories, null-terminated
  // Cached, one counted reference; null until asked for. Published with a
  // release store under the class-table lock and read without it, so a
  // reader that sees a pointer sees a finished class object.
  std::atomic<IUnknown*> classObject;
};

}  // namespace com

// Where the benchmark gets its objects: from the built module, loaded with
// LoadLibrary and asked through DllGetClassObject as a client's runtime asks
// it, or from the module's code linked into the program.
#pragma once
#include <windows.h>
#include <unknwn.h>

#include <memory>
#include <string>

#include "AllocationCounter.h"

namespace bench {

class ObjectSource {
 public:
  virtual ~ObjectSource() = default;
  virtual const char* Label() const = 0;
  // A new standalone object of class clsid (Broadcaster or EventBroadcaster).
  virtual HRESULT Create(REFCLSID clsid, REFIID iid, void** ppv) const = 0;
  // Whose imports the objects' allocations go through.
  virtual Scope AllocationScope() const = 0;
  // S_OK once every object is gone (DllCanUnloadNow, or the lock count).
  virtual HRESULT CanUnloadNow() const = 0;
  virtual HMODULE Handle() const { return nullptr; }
};

// The module beside the program; null with error set when it cannot load.
std::unique_ptr<ObjectSource> LoadModule(std::wstring& path, std::string& error);
std::unique_ptr<ObjectSource> LinkedIn();

}  // namespace bench

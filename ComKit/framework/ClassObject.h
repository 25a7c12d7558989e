// The class object of a creatable class. It is cached in the class table;
// the table's own reference never holds the module, every outside
// reference together holds it once.
#pragma once
#include <windows.h>
#include <unknwn.h>

#include "framework/ClassEntry.h"

namespace com {

class ClassObject final : public IClassFactory {
 public:
  // Makes a class object for entry and stores it in entry.classObject with
  // the table's one reference.
  static HRESULT CreateFor(ClassEntry& entry);

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
  STDMETHODIMP LockServer(BOOL lock) override;

 private:
  explicit ClassObject(InstanceMaker createInstance) : m_createInstance(createInstance) {}
  ~ClassObject() = default;

  volatile LONG m_refCount = 0;
  InstanceMaker m_createInstance;
};

// DllGetClassObject over the module's class table.
HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);

}  // namespace com

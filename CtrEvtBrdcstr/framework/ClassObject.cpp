#include "framework/ClassObject.h"

#include <new>

#include "framework/Module.h"

namespace com {

HRESULT ClassObject::CreateFor(ClassEntry& entry) {
  auto* classObject = new (std::nothrow) ClassObject(entry.createInstance);
  if (!classObject) return E_OUTOFMEMORY;
  IUnknown* cached = nullptr;
  HRESULT hr = classObject->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&cached));
  if (hr != S_OK) {
    delete classObject;
    return hr;
  }
  // Readers test the slot without the lock: it only ever shows a finished,
  // counted class object.
  InterlockedExchangePointer(reinterpret_cast<void* volatile*>(&entry.classObject), cached);
  return S_OK;
}

STDMETHODIMP ClassObject::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) return E_NOINTERFACE;
  *ppv = static_cast<IClassFactory*>(this);
  AddRef();
  return S_OK;
}

STDMETHODIMP_(ULONG) ClassObject::AddRef() {
  LONG count = InterlockedIncrement(&m_refCount);
  if (count == 2) Module::Lock();
  return static_cast<ULONG>(count);
}

STDMETHODIMP_(ULONG) ClassObject::Release() {
  LONG count = InterlockedDecrement(&m_refCount);
  if (count == 1) Module::Unlock();
  if (count == 0) delete this;
  return static_cast<ULONG>(count);
}

STDMETHODIMP ClassObject::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer && !IsEqualIID(riid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
  try {
    return m_createInstance(outer, riid, ppv);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

STDMETHODIMP ClassObject::LockServer(BOOL lock) {
  if (lock) {
    Module::Lock();
  } else {
    Module::Unlock();
  }
  return S_OK;
}

HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  // The COM runtime never passes a null ppv; other callers get a refusal,
  // not a write through it, and nothing is made.
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  HRESULT hr = S_OK;
  for (ClassEntry* entry = Module::ClassTable(); entry && entry->clsid; ++entry) {
    if (!IsEqualCLSID(*entry->clsid, rclsid)) continue;
    if (!entry->classObject) {
      CriticalSectionGuard guard(Module::ClassTableLock());
      if (!entry->classObject) hr = ClassObject::CreateFor(*entry);
    }
    // The caller's query runs outside the lock.
    if (entry->classObject) hr = entry->classObject->QueryInterface(riid, ppv);
    break;
  }
  if (!*ppv && hr == S_OK) return CLASS_E_CLASSNOTAVAILABLE;
  return hr;
}

}  // namespace com

/*
 * Serves class objects from the module's class table. A lookup by class identifier makes the
 * matching entry's class object on first request and caches it there; later requests read the
 * cached pointer without the lock. The class object then creates instances through the entry's
 * maker, and its reference count also decides when it holds the module.
 */
#include "framework/ClassObject.h"

#include <new>

#include "framework/Module.h"
#include "framework/Result.h"

namespace com {

HRESULT ClassObject::CreateFor(ClassEntry& entry) {
  auto* classObject = new (std::nothrow) ClassObject(entry.createInstance);
  if (!classObject) return E_OUTOFMEMORY;
  IUnknown* cached = nullptr;
  // The count starts at 0, so this query takes the table's one reference and leaves it at 1, below
  // the value that locks the module.
  HRESULT hr = classObject->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&cached));
  if (hr != S_OK) {
    delete classObject;
    return hr;
  }
  entry.classObject.store(cached, std::memory_order_release);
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
  // The table holds 1. A first client makes it 2 and locks the module, a second makes it 3 and
  // changes nothing; on the way back only the step from 2 to 1 unlocks.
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
  return Boundary([&] { return m_createInstance(outer, riid, ppv); });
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
    IUnknown* classObject = entry->classObject.load(std::memory_order_acquire);
    if (!classObject) {
      CriticalSectionGuard guard(Module::ClassTableLock());
      // Two threads may both have seen null above; the one that gets the lock second finds the
      // first one's object here and makes no other.
      if (!entry->classObject.load(std::memory_order_relaxed)) hr = ClassObject::CreateFor(*entry);
      classObject = entry->classObject.load(std::memory_order_relaxed);
    }
    // The caller's query runs outside the lock.
    if (classObject) hr = classObject->QueryInterface(riid, ppv);
    break;
  }
  // Still S_OK with nothing handed out means that no entry matched; a failed creation or query
  // keeps its own code.
  if (!*ppv && hr == S_OK) return CLASS_E_CLASSNOTAVAILABLE;
  return hr;
}

}  // namespace com

// The two forms of an object: standalone, and aggregated inside an outer
// object. Both lock the module for their whole life and share one
// destruction order: guard the count, final release, unlock the module,
// destroy the members, free the memory.
#pragma once
#include <windows.h>
#include <unknwn.h>

#include <new>

#include "framework/Module.h"
#include "framework/ObjectRoot.h"
#include "framework/Result.h"

namespace com {

// T derives from ObjectRoot and from an Implements<...> list, which answers
// its queries. Its constructor does not throw: objects are made with
// new (std::nothrow), and a failure is E_OUTOFMEMORY.
template <class T>
class StandaloneObject final : public T {
 public:
  StandaloneObject() {
    this->m_identity = T::Identity(static_cast<T*>(this));
    Module::Lock();
  }
  // Runs before T's members are destroyed.
  ~StandaloneObject() {
    this->m_refCount = kDestructionGuard;
    this->m_destroying = true;
    this->FinalRelease();
    Module::Unlock();
  }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    return T::QueryInterfaceOf(static_cast<T*>(this), riid, ppv);
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++this->m_refCount; }
  STDMETHODIMP_(ULONG) Release() override {
    LONG count = --this->m_refCount;
    if (count == 0) {
      if (this->DefersDestruction()) {
        this->m_refCount = 1;
        return 0;
      }
      delete this;
    }
    return static_cast<ULONG>(count);
  }
};

// The class as it lives inside an aggregate: its IUnknown is the outer
// object's, on which it holds no reference.
template <class T>
class ContainedObject final : public T {
 public:
  explicit ContainedObject(IUnknown* outer) { this->m_outer = outer; }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    return this->m_outer->QueryInterface(riid, ppv);
  }
  STDMETHODIMP_(ULONG) AddRef() override { return this->m_outer->AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return this->m_outer->Release(); }
};

// The non-delegating IUnknown that an outer object holds.
template <class T>
class AggregatedObject final : public IUnknown {
 public:
  explicit AggregatedObject(IUnknown* outer) : m_contained(outer) { Module::Lock(); }
  ~AggregatedObject() {
    m_refCount = kDestructionGuard;
    m_contained.m_destroying = true;
    m_contained.FinalRelease();
    Module::Unlock();
  }
  AggregatedObject(const AggregatedObject&) = delete;
  AggregatedObject& operator=(const AggregatedObject&) = delete;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown)) {
      *ppv = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    return T::QueryInterfaceOf(static_cast<T*>(&m_contained), riid, ppv);
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++m_refCount); }
  STDMETHODIMP_(ULONG) Release() override {
    LONG count = --m_refCount;
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
  }

 private:
  LONG m_refCount = 0;
  ContainedObject<T> m_contained;
};

namespace detail {

// Hands the new object's interface to the caller; a refusal destroys it.
template <class Object>
HRESULT Publish(Object* object, REFIID riid, void** ppv) {
  HRESULT hr = object->QueryInterface(riid, ppv);
  if (hr != S_OK) {
    if (ppv) *ppv = nullptr;
    delete object;
  }
  return hr;
}

}  // namespace detail

// A standalone T, for the module's own use and for class objects.
template <class T>
HRESULT CreateStandalone(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  auto* object = new (std::nothrow) StandaloneObject<T>();
  RETURN_HR_IF(E_OUTOFMEMORY, !object);
  return detail::Publish(object, riid, ppv);
}

// A T aggregated into outer. The caller has checked that riid is IUnknown.
template <class T>
HRESULT CreateAggregated(IUnknown* outer, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  auto* object = new (std::nothrow) AggregatedObject<T>(outer);
  RETURN_HR_IF(E_OUTOFMEMORY, !object);
  return detail::Publish(object, riid, ppv);
}

// The instance maker of a creatable class.
template <class T>
HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
  return outer ? CreateAggregated<T>(outer, riid, ppv) : CreateStandalone<T>(riid, ppv);
}

// The instance maker of a creatable class that cannot be aggregated.
template <class T>
HRESULT CreateStandaloneInstance(IUnknown* outer, REFIID riid, void** ppv) {
  if (outer) {
    if (ppv) *ppv = nullptr;
    return CLASS_E_NOAGGREGATION;
  }
  return CreateStandalone<T>(riid, ppv);
}

}  // namespace com

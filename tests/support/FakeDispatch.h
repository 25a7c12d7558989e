// Bases for test objects. NoDispatch<I> answers every IDispatch method of I
// with E_NOTIMPL, for objects the module reaches through their vtables only.
// CountedByTest<I> adds an IUnknown for an object the test owns: its count
// starts at 1 (the test's reference) and never deletes it, so the test can
// read it at any time. Face<I> is one face of a bigger test object, called
// through its vtable: it answers no interface and is never ended by a count.
#pragma once
#include <windows.h>
#include <oaidl.h>

namespace testsupport {

template <class Interface = IDispatch>
class NoDispatch : public Interface {
 public:
  STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                      UINT*) override {
    return E_NOTIMPL;
  }
};

// Answers IUnknown, IDispatch and Interface (when it is not IDispatch).
template <class Interface = IDispatch>
class CountedByTest : public NoDispatch<Interface> {
 public:
  LONG RefCount() const { return m_refCount; }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch) &&
        !IsEqualIID(riid, __uuidof(Interface))) {
      return E_NOINTERFACE;
    }
    *ppv = static_cast<Interface*>(this);
    this->AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++m_refCount); }
  STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--m_refCount); }

 private:
  LONG m_refCount = 1;  // the test's own reference
};

template <class Interface>
class Face : public NoDispatch<Interface> {
 public:
  STDMETHODIMP QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
};

}  // namespace testsupport

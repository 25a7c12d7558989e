/*
 * Answers the IDispatch calls of one interface from its registered type library. The first call
 * loads the type information and a cache of member names under the module's type-information lock;
 * later calls read both through atomic pointers without it. Loading also registers a termination
 * callback, which releases everything when the module unloads. Until then the holder's own
 * reference keeps the type information alive, so the methods use the raw pointer without counting
 * it.
 */
#include "framework/TypeInfoHolder.h"

#include <cwchar>
#include <new>

#include "framework/Module.h"
#include "framework/Result.h"

namespace com {

// The locale matters only for the call that really loads; later calls share that result whatever
// locale they pass. A failure to build the names is returned even though the type information is
// ready, so callers test the pointer before the result.
HRESULT TypeInfoHolder::EnsureLoaded(LCID lcid) {
  if (m_typeInfo.load(std::memory_order_acquire) && m_names.load(std::memory_order_acquire)) {
    return S_OK;
  }
  CriticalSectionGuard guard(Module::TypeInfoLock());
  HRESULT hr = S_OK;
  if (!m_typeInfo.load(std::memory_order_relaxed)) hr = LoadTypeInfo(lcid);
  if (m_typeInfo.load(std::memory_order_relaxed) && !m_names.load(std::memory_order_relaxed)) {
    hr = BuildNameCache();
  }
  return hr;
}

// Dispatch needs the registration, so the library is never loaded from the
// module file here.
HRESULT TypeInfoHolder::LoadTypeInfo(LCID lcid) {
  ITypeLib* library = nullptr;
  RETURN_IF_FAILED(LoadRegTypeLib(m_libraryId, m_major, m_minor, lcid, &library));
  ITypeInfo* typeInfo = nullptr;
  HRESULT hr = library->GetTypeInfoOfGuid(m_iid, &typeInfo);
  if (SUCCEEDED(hr)) {
    ITypeInfo2* typeInfo2 = nullptr;
    // The query adds a reference of its own, so the old one is dropped and exactly one is held
    // whichever interface is kept.
    if (SUCCEEDED(typeInfo->QueryInterface(IID_ITypeInfo2, reinterpret_cast<void**>(&typeInfo2)))) {
      typeInfo->Release();
      typeInfo = typeInfo2;
    }
    // Registered before the pointer is published: if this fails, nothing is stored, the reference
    // is released below, and the next call tries the load again.
    hr = Module::AddTerminationCallback(&TypeInfoHolder::Unload, this);
    if (SUCCEEDED(hr)) {
      m_typeInfo.store(typeInfo, std::memory_order_release);
    } else {
      typeInfo->Release();
    }
  }
  library->Release();
  return hr;
}

HRESULT TypeInfoHolder::BuildNameCache() {
  ITypeInfo* typeInfo = m_typeInfo.load(std::memory_order_relaxed);
  TYPEATTR* attributes = nullptr;
  // Not an error for the caller: the names stay null, lookups go to the type information, and a
  // later call tries again.
  if (FAILED(typeInfo->GetTypeAttr(&attributes))) return S_OK;
  const int count = attributes->cFuncs;
  NameEntry* names = nullptr;
  if (count > 0) {
    names = new (std::nothrow) NameEntry[count];
    if (!names) {
      typeInfo->ReleaseTypeAttr(attributes);
      return E_OUTOFMEMORY;
    }
  }
  for (int i = 0; i < count; ++i) {
    FUNCDESC* function = nullptr;
    // A skipped function leaves its entry without a name, and the lookup passes over such entries.
    if (FAILED(typeInfo->GetFuncDesc(i, &function))) continue;
    Bstr name;
    if (SUCCEEDED(typeInfo->GetDocumentation(function->memid, name.Receive(), nullptr, nullptr,
                                             nullptr))) {
      // The length is read before the move, which empties name.
      names[i].length = static_cast<int>(name.Length());
      names[i].name = std::move(name);
      names[i].dispId = function->memid;
    }
    typeInfo->ReleaseFuncDesc(function);
  }
  // Written before the release store, so a reader that sees the array also sees its count.
  m_nameCount = count;
  m_names.store(names, std::memory_order_release);
  typeInfo->ReleaseTypeAttr(attributes);
  return S_OK;
}

void TypeInfoHolder::FreeNameCache() {
  delete[] m_names.exchange(nullptr);
  m_nameCount = 0;
}

// Runs from Module::Terminate with the type-information lock held; argument is the holder that
// LoadTypeInfo registered.
void TypeInfoHolder::Unload(void* argument) {
  auto* holder = static_cast<TypeInfoHolder*>(argument);
  if (ITypeInfo* typeInfo = holder->m_typeInfo.exchange(nullptr)) typeInfo->Release();
  holder->FreeNameCache();
}

HRESULT TypeInfoHolder::GetTypeInfo(UINT index, LCID lcid, ITypeInfo** ppTInfo) {
  if (index != 0) return DISP_E_BADINDEX;
  if (!ppTInfo) return E_POINTER;
  *ppTInfo = nullptr;
  HRESULT hr = S_OK;
  if (!m_typeInfo.load(std::memory_order_acquire)) hr = EnsureLoaded(lcid);
  if (ITypeInfo* typeInfo = m_typeInfo.load(std::memory_order_acquire)) {
    typeInfo->AddRef();
    *ppTInfo = typeInfo;
    return S_OK;
  }
  // With no pointer to hand out the result must be a failure, even if loading reported success.
  return FAILED(hr) ? hr : E_UNEXPECTED;
}

HRESULT TypeInfoHolder::GetIDsOfNames(LPOLESTR* names, UINT count, LCID lcid, DISPID* dispIds) {
  if (!names || !dispIds) return E_POINTER;
  // A failed name-cache build is not reported: the type information answers.
  HRESULT hr = EnsureLoaded(lcid);
  ITypeInfo* typeInfo = m_typeInfo.load(std::memory_order_acquire);
  if (!typeInfo) return FAILED(hr) ? hr : E_UNEXPECTED;
  const NameEntry* cache = m_names.load(std::memory_order_acquire);
  // Only a single name takes the short cut. Several names, a member name followed by its
  // parameters, need the type information.
  if (count == 1 && cache && names[0]) {
    const size_t length = wcslen(names[0]);
    for (int i = m_nameCount - 1; i >= 0; --i) {
      const NameEntry& entry = cache[i];
      // An entry whose description could not be read has no name and
      // matches nothing, not even the empty name.
      if (!entry.name.Get()) continue;
      // The comparison is exact, case included. If the cache holds "Open", a request for "open"
      // has the same length 4 but does not match, and falls through to the type information, which
      // ignores case.
      if (static_cast<size_t>(entry.length) == length &&
          wmemcmp(entry.name.Get(), names[0], length) == 0) {
        dispIds[0] = entry.dispId;
        return S_OK;
      }
    }
  }
  return typeInfo->GetIDsOfNames(names, count, dispIds);
}

HRESULT TypeInfoHolder::Invoke(IDispatch* instance, DISPID member, LCID lcid, WORD flags,
                               DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                               UINT* argError) {
  HRESULT hr = EnsureLoaded(lcid);
  ITypeInfo* typeInfo = m_typeInfo.load(std::memory_order_acquire);
  if (!typeInfo) return FAILED(hr) ? hr : E_UNEXPECTED;
  // instance must point to the interface that the type information describes, since the call goes
  // through its vtable; DualInterface casts to it for this reason.
  return typeInfo->Invoke(instance, member, flags, params, result, exception, argError);
}

}  // namespace com

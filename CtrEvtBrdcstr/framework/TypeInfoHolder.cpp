/*
 * Serves the IDispatch calls of one interface from its registered type library. Each of the three
 * dispatch methods has EnsureLoaded fetch the type information when it is missing, then works on
 * the cached pointer. A table of function names beside it answers single-name lookups. Both caches
 * are filled under the module's type-info lock and dropped by Unload, which the module gets as a
 * termination callback.
 */
#include "framework/TypeInfoHolder.h"

#include <new>

#include "framework/Module.h"

namespace com {

HRESULT TypeInfoHolder::EnsureLoaded(LCID lcid) {
  if (m_typeInfo && m_names) return S_OK;
  CriticalSectionGuard guard(Module::TypeInfoLock());
  HRESULT hr = S_OK;
  if (!m_typeInfo) hr = LoadTypeInfo(lcid);
  // The name table is tried again on later calls while it is null, as it stays for an interface
  // without functions. Failure here leaves m_typeInfo usable.
  if (m_typeInfo && !m_names) hr = BuildNameCache();
  return hr;
}

// Dispatch needs the registration, so the library is never loaded from the
// module file here.
HRESULT TypeInfoHolder::LoadTypeInfo(LCID lcid) {
  ITypeLib* library = nullptr;
  HRESULT hr = LoadRegTypeLib(m_libraryId, m_major, m_minor, lcid, &library);
  if (FAILED(hr)) return hr;
  ITypeInfo* typeInfo = nullptr;
  hr = library->GetTypeInfoOfGuid(m_iid, &typeInfo);
  if (SUCCEEDED(hr)) {
    ITypeInfo2* typeInfo2 = nullptr;
    // ITypeInfo2 derives from ITypeInfo, so the wider pointer can take the narrower one's place,
    // and its reference replaces the one released.
    if (SUCCEEDED(typeInfo->QueryInterface(IID_ITypeInfo2, reinterpret_cast<void**>(&typeInfo2)))) {
      typeInfo->Release();
      typeInfo = typeInfo2;
    }
    // Registered before the pointer is stored: if the callback cannot be added, nothing stays
    // cached that no one would release.
    hr = Module::AddTerminationCallback(&TypeInfoHolder::Unload, this);
    if (SUCCEEDED(hr)) {
      m_typeInfo = typeInfo;
    } else {
      typeInfo->Release();
    }
  }
  library->Release();
  return hr;
}

HRESULT TypeInfoHolder::BuildNameCache() {
  TYPEATTR* attributes = nullptr;
  // Not an error, since GetIDsOfNames falls back to the type information when there is no table.
  if (FAILED(m_typeInfo->GetTypeAttr(&attributes))) return S_OK;
  const int count = attributes->cFuncs;
  NameEntry* names = nullptr;
  if (count > 0) {
    names = new (std::nothrow) NameEntry[count];
    if (!names) {
      m_typeInfo->ReleaseTypeAttr(attributes);
      return E_OUTOFMEMORY;
    }
  }
  for (int i = 0; i < count; ++i) {
    FUNCDESC* function = nullptr;
    if (FAILED(m_typeInfo->GetFuncDesc(i, &function))) continue;
    BSTR name = nullptr;
    if (SUCCEEDED(m_typeInfo->GetDocumentation(function->memid, &name, nullptr, nullptr, nullptr))) {
      names[i].name = name;
      names[i].length = static_cast<int>(SysStringLen(name));
      names[i].dispId = function->memid;
    }
    m_typeInfo->ReleaseFuncDesc(function);
  }
  m_nameCount = count;
  m_names = names;
  m_typeInfo->ReleaseTypeAttr(attributes);
  return S_OK;
}

void TypeInfoHolder::FreeNameCache() {
  NameEntry* names = m_names;
  if (!names) return;
  for (int i = 0; i < m_nameCount; ++i) SysFreeString(names[i].name);
  delete[] names;
  m_names = nullptr;
  m_nameCount = 0;
}

void TypeInfoHolder::Unload(void* argument) {
  auto* holder = static_cast<TypeInfoHolder*>(argument);
  if (ITypeInfo* typeInfo = holder->m_typeInfo) {
    holder->m_typeInfo = nullptr;
    typeInfo->Release();
  }
  holder->FreeNameCache();
}

HRESULT TypeInfoHolder::GetTypeInfo(UINT index, LCID lcid, ITypeInfo** ppTInfo) {
  if (index != 0) return DISP_E_BADINDEX;
  if (!ppTInfo) return E_POINTER;
  *ppTInfo = nullptr;
  HRESULT hr = S_OK;
  // lcid counts only for the call that loads; later callers share that type information whatever
  // locale they pass.
  if (!m_typeInfo) hr = EnsureLoaded(lcid);
  if (ITypeInfo* typeInfo = m_typeInfo) {
    typeInfo->AddRef();
    *ppTInfo = typeInfo;
    return S_OK;
  }
  return FAILED(hr) ? hr : E_UNEXPECTED;
}

HRESULT TypeInfoHolder::GetIDsOfNames(LPOLESTR* names, UINT count, LCID lcid, DISPID* dispIds) {
  HRESULT hr = EnsureLoaded(lcid);
  // Tests the pointer rather than hr, because a failed name table still leaves type information
  // that can answer.
  ITypeInfo* typeInfo = m_typeInfo;
  if (!typeInfo) return FAILED(hr) ? hr : E_UNEXPECTED;
  if (!names || !dispIds) return E_POINTER;
  NameEntry* cache = m_names;
  if (count == 1 && cache && names[0]) {
    const int length = lstrlenW(names[0]);
    for (int i = m_nameCount - 1; i >= 0; --i) {
      const NameEntry& entry = cache[i];
      // Lengths are compared first, so memcmp stays inside both strings: 4 characters compare 8
      // bytes. The match is case-sensitive; a name in other case goes on to the type information,
      // which ignores case.
      if (entry.length == length && memcmp(entry.name, names[0], length * sizeof(OLECHAR)) == 0) {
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
  ITypeInfo* typeInfo = m_typeInfo;
  if (!typeInfo) return FAILED(hr) ? hr : E_UNEXPECTED;
  return typeInfo->Invoke(instance, member, flags, params, result, exception, argError);
}

}  // namespace com

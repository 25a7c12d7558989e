// The type information of one dual interface, loaded from the registered
// type library on first use and shared by every object that implements the
// interface, with a cache that answers single-name lookups.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include <atomic>
#include <type_traits>

#include "framework/Bstr.h"

namespace com {

class TypeInfoHolder {
 public:
  constexpr TypeInfoHolder(const IID& iid, const GUID& libraryId, WORD major, WORD minor)
      : m_iid(iid), m_libraryId(libraryId), m_major(major), m_minor(minor) {}
  TypeInfoHolder(const TypeInfoHolder&) = delete;
  TypeInfoHolder& operator=(const TypeInfoHolder&) = delete;

  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** ppTInfo);
  HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, LCID lcid, DISPID* dispIds);
  HRESULT Invoke(IDispatch* instance, DISPID member, LCID lcid, WORD flags, DISPPARAMS* params,
                 VARIANT* result, EXCEPINFO* exception, UINT* argError);

 private:
  // Loads the type information and the name cache unless both are there.
  HRESULT EnsureLoaded(LCID lcid);

  struct NameEntry {
    Bstr name;
    int length = 0;
    DISPID dispId = DISPID_UNKNOWN;
  };

  HRESULT LoadTypeInfo(LCID lcid);
  HRESULT BuildNameCache();
  void FreeNameCache();
  static void Unload(void* holder);

  const IID& m_iid;
  const GUID& m_libraryId;
  WORD m_major;
  WORD m_minor;
  // Published with release stores under the type-information lock and read
  // without it, so a reader that sees a pointer sees what it points to.
  std::atomic<ITypeInfo*> m_typeInfo{nullptr};
  std::atomic<NameEntry*> m_names{nullptr};
  int m_nameCount = 0;
};

// Holders are never destroyed: the termination callback may run after static
// destructors, at process detach.
static_assert(std::is_trivially_destructible_v<TypeInfoHolder>);

}  // namespace com

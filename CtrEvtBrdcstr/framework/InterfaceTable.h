// Interface tables: QueryInterface answers from a static array of
// (interface identifier, cast) pairs. The first entry is the identity.
#pragma once
#include <windows.h>
#include <unknwn.h>

namespace com {

struct InterfaceEntry {
  const IID* iid;  // null ends the table
  IUnknown* (*cast)(void* object);
};

// The cast of one table entry: object is the implementation class T.
template <class T, class Interface>
IUnknown* CastTo(void* object) {
  return static_cast<Interface*>(static_cast<T*>(object));
}

// object must point to the implementation class that table was written for.
inline HRESULT QueryInterfaceFromTable(void* object, const InterfaceEntry* table, REFIID riid,
                                       void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  IUnknown* found = nullptr;
  if (IsEqualIID(riid, IID_IUnknown)) {
    found = table[0].cast(object);
  } else {
    for (const InterfaceEntry* entry = table; entry->iid; ++entry) {
      if (IsEqualIID(*entry->iid, riid)) {
        found = entry->cast(object);
        break;
      }
    }
  }
  if (!found) return E_NOINTERFACE;
  found->AddRef();
  *ppv = found;
  return S_OK;
}

}  // namespace com

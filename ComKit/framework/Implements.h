// A class's interfaces, declared once: the list gives both the class's bases
// and its QueryInterface table, so the two cannot drift apart.
//
//   class CThing : public com::ObjectRoot,
//                  public com::Implements<IFirst, com::Dual<ISecond, LIBID_X>,
//                                         com::DispatchAs<ISecond>> {...};
//
// An entry is an interface the class derives from and answers (IFirst), a
// dual interface whose IDispatch half comes from its type library
// (com::Dual), the interface that answers for IDispatch (com::DispatchAs,
// no base of its own), or a base interface of another entry's interface
// (com::Inherited, answered by that entry). QueryInterface looks the
// entries up in list order; the first is the object's identity, its
// IUnknown. The object wrappers (framework/Objects.h) answer QueryInterface
// through it.
#pragma once
#include <windows.h>
#include <unknwn.h>

#include <type_traits>

#include "framework/Dispatch.h"

namespace com {

template <class Interface, const GUID& kLibrary>
struct Dual {};

template <class Interface>
struct DispatchAs {
  static_assert(std::is_base_of_v<IDispatch, Interface>, "DispatchAs<Interface>: no IDispatch");
};

// Base, an interface that Derived (another entry) extends, answered by the
// Derived part; no base of its own.
template <class Base, class Derived>
struct Inherited {
  // Otherwise the Derived part would answer for Base with a wrong vtable.
  static_assert(std::is_base_of_v<Base, Derived>,
                "Inherited<Base, Derived>: Base is no base of Derived");
};

namespace detail {

// What an entry adds to the class's bases, and how it answers a query.
template <class Entry>
struct EntryTraits {
  using Base = Entry;
  using Part = Entry;
  static const IID& Iid() { return __uuidof(Entry); }
};

template <class Interface, const GUID& kLibrary>
struct EntryTraits<Dual<Interface, kLibrary>> {
  using Base = DualInterface<Interface, kLibrary>;
  using Part = Interface;
  static const IID& Iid() { return __uuidof(Interface); }
};

// Empty: the interface it names is a base through its own entry.
template <class Interface>
struct EntryTraits<DispatchAs<Interface>> {
  using Base = DispatchAs<Interface>;
  using Part = Interface;
  static const IID& Iid() { return IID_IDispatch; }
};

// Empty: Derived is a base through its own entry, and brings Base with it.
template <class BaseInterface, class Derived>
struct EntryTraits<Inherited<BaseInterface, Derived>> {
  using Base = Inherited<BaseInterface, Derived>;
  using Part = Derived;
  static const IID& Iid() { return __uuidof(BaseInterface); }
};

template <class Entry, class T>
IUnknown* Cast(T* object) {
  return static_cast<typename EntryTraits<Entry>::Part*>(object);
}

template <class First, class...>
struct FirstOf {
  using Type = First;
};

}  // namespace detail

template <class... Entries>
class Implements : public detail::EntryTraits<Entries>::Base... {
 public:
  // object is the implementation class that derives from this list.
  template <class T>
  static IUnknown* Identity(T* object) {
    return detail::Cast<typename detail::FirstOf<Entries...>::Type>(object);
  }

  // The interface of object that riid names, with a reference added.
  template <class T>
  static HRESULT QueryInterfaceOf(T* object, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    IUnknown* found = nullptr;
    if (IsEqualIID(riid, IID_IUnknown)) {
      found = Identity(object);
    } else {
      ((IsEqualIID(riid, detail::EntryTraits<Entries>::Iid()) &&
        (found = detail::Cast<Entries>(object))) ||
       ...);
    }
    if (!found) return E_NOINTERFACE;
    found->AddRef();
    *ppv = found;
    return S_OK;
  }

 protected:
  Implements() = default;
  ~Implements() = default;
};

}  // namespace com

// VARIANT arguments that borrow their value for one call: the caller still
// owns the string or the object, so they are never cleared.
#pragma once
#include <windows.h>
#include <oleauto.h>

namespace testsupport {

inline VARIANT Lent(BSTR text) {
  VARIANT v;
  VariantInit(&v);
  V_VT(&v) = VT_BSTR;
  V_BSTR(&v) = text;
  return v;
}

inline VARIANT Lent(IDispatch* object) {
  VARIANT v;
  VariantInit(&v);
  V_VT(&v) = VT_DISPATCH;
  V_DISPATCH(&v) = object;
  return v;
}

// An object as a plain IUnknown, whichever interfaces it has.
inline VARIANT LentUnknown(IUnknown* object) {
  VARIANT v;
  VariantInit(&v);
  V_VT(&v) = VT_UNKNOWN;
  V_UNKNOWN(&v) = object;
  return v;
}

}  // namespace testsupport

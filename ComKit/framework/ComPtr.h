// Helpers for the toolchain's ComPtr.
#pragma once
#include <wrl/client.h>

namespace com {

// Takes over a reference the caller already owns. MinGW's ComPtr::Attach
// adds a reference of its own, so the pointer is put in place directly.
template <class Interface>
Microsoft::WRL::ComPtr<Interface> Adopt(Interface* owned) {
  Microsoft::WRL::ComPtr<Interface> reference;
  *reference.GetAddressOf() = owned;
  return reference;
}

}  // namespace com

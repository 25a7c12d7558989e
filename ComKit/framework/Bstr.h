// Owning wrapper for a BSTR: the string is freed when the wrapper goes.
#pragma once
#include <windows.h>
#include <oleauto.h>

namespace com {

class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(BSTR owned) : m_bstr(owned) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  Bstr(Bstr&& other) noexcept : m_bstr(other.Detach()) {}
  Bstr& operator=(Bstr&& other) noexcept {
    Reset(other.Detach());
    return *this;
  }
  ~Bstr() { SysFreeString(m_bstr); }

  // A copy that ends at the first NUL, as SysAllocString makes it.
  static Bstr CopyOf(const OLECHAR* text) { return Bstr(text ? SysAllocString(text) : nullptr); }

  BSTR Get() const { return m_bstr; }
  UINT Length() const { return SysStringLen(m_bstr); }
  void Reset(BSTR owned = nullptr) {
    if (owned != m_bstr) {
      SysFreeString(m_bstr);
      m_bstr = owned;
    }
  }
  BSTR Detach() {
    BSTR text = m_bstr;
    m_bstr = nullptr;
    return text;
  }
  // The slot for an out-parameter. A wrapper that holds a string hands out
  // null, which the callee refuses with E_POINTER, and keeps its string: a
  // string freed here could still be in use by the caller.
  BSTR* Receive() { return m_bstr ? nullptr : &m_bstr; }

 private:
  BSTR m_bstr = nullptr;
};

}  // namespace com

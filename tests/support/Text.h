// A BSTR made from a literal for one call's arguments, freed at scope end;
// a null text gives a null BSTR.
#pragma once
#include <windows.h>
#include <oleauto.h>

namespace testsupport {

class Text {
 public:
  explicit Text(const wchar_t* text) : m_bstr(SysAllocString(text)) {}
  // The first length characters, embedded NULs included.
  Text(const wchar_t* text, UINT length) : m_bstr(SysAllocStringLen(text, length)) {}
  ~Text() { SysFreeString(m_bstr); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  operator BSTR() const { return m_bstr; }
  BSTR Get() const { return m_bstr; }

 private:
  BSTR m_bstr;
};

}  // namespace testsupport

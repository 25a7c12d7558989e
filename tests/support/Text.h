// A BSTR made from a literal for one call's arguments, freed at scope end.
#pragma once
#include <windows.h>
#include <oleauto.h>

namespace testsupport {

class Text {
 public:
  explicit Text(const wchar_t* text) : m_bstr(SysAllocString(text)) {}
  ~Text() { SysFreeString(m_bstr); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  operator BSTR() const { return m_bstr; }

 private:
  BSTR m_bstr;
};

}  // namespace testsupport

// Error information for the failures the page classes return, so that a
// script's message says what went wrong (and VBScript keeps the code).
#pragma once
#include <windows.h>
#include <oaidl.h>

#include <string>

namespace ctrevt::page {

// Sets the thread's error information (source, the interface, description)
// and returns result.
HRESULT SetError(HRESULT result, REFIID iid, const wchar_t* source,
                 const wchar_t* description) noexcept;

// The same with the text that text() builds. A text that cannot be built is
// dropped: the result still tells the failure.
template <class Text>
HRESULT Fail(HRESULT result, REFIID iid, const wchar_t* source, Text&& text) noexcept {
  try {
    const std::wstring description = text();
    return SetError(result, iid, source, description.c_str());
  } catch (...) {
    return result;
  }
}

// 'name' for a message; a null name reads as ''.
std::wstring Quoted(BSTR name);
// As 0x800704DA.
std::wstring HexCode(HRESULT result);

}  // namespace ctrevt::page

/*
 * Builds COM error information for the calling thread and the text fragments that go into its
 * description. Setting it is best effort: SetError hands back the caller's result even when no
 * error object could be made.
 */
#include "ErrorInfo.h"

#include <cwchar>

#include <wrl/client.h>

using Microsoft::WRL::ComPtr;

namespace ctrevt::page {

HRESULT SetError(HRESULT result, REFIID iid, const wchar_t* source,
                 const wchar_t* description) noexcept {
  ComPtr<ICreateErrorInfo> created;
  if (FAILED(CreateErrorInfo(&created))) return result;
  created->SetGUID(iid);
  created->SetSource(const_cast<LPOLESTR>(source));
  created->SetDescription(const_cast<LPOLESTR>(description));
  ComPtr<IErrorInfo> info;
  if (SUCCEEDED(created.As(&info))) SetErrorInfo(0, info.Get());
  return result;
}

std::wstring Quoted(BSTR name) {
  std::wstring text(L"'");
  if (name) text.append(name, SysStringLen(name));
  text.push_back(L'\'');
  return text;
}

std::wstring HexCode(HRESULT result) {
  wchar_t text[16];
  // "0x", eight digits and the terminator take 11 of the 16 characters.
  swprintf(text, sizeof text / sizeof text[0], L"0x%08lX", static_cast<unsigned long>(result));
  return text;
}

}  // namespace ctrevt::page

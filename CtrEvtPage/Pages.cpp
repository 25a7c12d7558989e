#include "Pages.h"

#include <string>

#include <wrl/client.h>

#include "CtrEvtBrdcstr.h"
#include "ErrorInfo.h"
#include "framework/Result.h"

using Microsoft::WRL::ComPtr;

// Find binds the page's display name, "@", the hub class's ProgID, a
// backslash and the page, the way the COM runtime's parser treats it on
// Windows: the class named by the ProgID parses the whole name
// (IParseDisplayName) into a page moniker, and binding that moniker looks
// the page up in the running object table. It does those steps itself
// rather than through MkParseDisplayName, whose ProgID on Wine ends only at
// ":", so the same road works on both.

namespace ctrevt::page {
namespace {

constexpr wchar_t kSource[] = L"ZVCtrEvtBrdcstr18.Pages";

template <class Text>
HRESULT PagesFailure(HRESULT result, Text&& text) {
  return Fail(result, IID_IPages, kSource, std::forward<Text>(text));
}

struct TaskString {
  ~TaskString() { CoTaskMemFree(text); }
  LPOLESTR text = nullptr;
};

}  // namespace

STDMETHODIMP CPages::Find(BSTR pageID, IDispatch** ppHub) {
  if (!ppHub) return PagesFailure(E_POINTER, [] { return std::wstring(L"Find has no place"); });
  *ppHub = nullptr;
  TaskString progId;
  HRESULT hr = ProgIDFromCLSID(CLSID_EventBroadcaster, &progId.text);
  if (FAILED(hr)) {
    return PagesFailure(hr, [&] {
      return L"pages cannot be found: ZVCtrEvtBrdcstr18.EventBroadcaster is not registered (" +
             HexCode(hr) + L")";
    });
  }
  return com::Boundary([&]() -> HRESULT {
    std::wstring displayName = std::wstring(L"@") + progId.text + L"\\";
    if (pageID) displayName.append(pageID, SysStringLen(pageID));
    ComPtr<IBindCtx> context;
    RETURN_IF_FAILED(CreateBindCtx(0, &context));
    ComPtr<IParseDisplayName> parser;
    hr = CoCreateInstance(CLSID_EventBroadcaster, nullptr, CLSCTX_INPROC_SERVER,
                          IID_PPV_ARGS(&parser));
    ULONG eaten = 0;
    ComPtr<IMoniker> moniker;
    if (SUCCEEDED(hr))
      hr = parser->ParseDisplayName(context.Get(), &displayName[0], &eaten, &moniker);
    if (FAILED(hr)) {
      return PagesFailure(hr, [&] {
        return L"the display name " + displayName + L" could not be parsed (" + HexCode(hr) + L")";
      });
    }
    hr = moniker->BindToObject(context.Get(), nullptr, IID_PPV_ARGS(ppHub));
    if (FAILED(hr)) {
      if (hr == MK_E_UNAVAILABLE) {
        return PagesFailure(hr, [&] {
          return L"no page " + Quoted(pageID) + L" is running (nothing is registered as " +
                 displayName + L")";
        });
      }
      return PagesFailure(hr, [&] {
        return L"the hub of the page " + Quoted(pageID) + L" could not be bound (" + HexCode(hr) +
               L")";
      });
    }
    return S_OK;
  });
}

STDMETHODIMP CPages::InterfaceSupportsErrorInfo(REFIID riid) {
  return IsEqualIID(riid, IID_IPages) ? S_OK : S_FALSE;
}

}  // namespace ctrevt::page

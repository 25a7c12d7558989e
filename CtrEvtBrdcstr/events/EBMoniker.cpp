/*
 * Implements a moniker that identifies a running event hub by name. CreateEBMoniker stores the
 * name before handing the object out, and the methods here only read it afterwards. Binding
 * creates no hub: BindToObject, IsRunning and GetTimeOfLastChange reach the Running Object Table
 * through the caller's bind context and pass this moniker as the key. GetComparisonData supplies
 * the bytes by which that table matches monikers, while IsEqual and Hash work on the name
 * directly. GetDisplayName writes the name behind the hub's ProgID, and parsing is handed to a hub
 * object.
 */
#include "events/EBMoniker.h"

#include <cstring>
#include <cwchar>

#include <wrl/client.h>

#include "CtrEvtBrdcstr.h"
#include "events/EventBroadcaster.h"
#include "framework/Objects.h"
#include "framework/Result.h"

using Microsoft::WRL::ComPtr;

namespace ctrevt {
namespace {

// Frees a ProgID from ProgIDFromCLSID.
struct TaskString {
  LPOLESTR text = nullptr;
  // CoTaskMemFree ignores null, so a return before the text is filled in is fine.
  ~TaskString() { CoTaskMemFree(text); }
};

}  // namespace

HRESULT CreateEBMoniker(BSTR name, IMoniker** ppmk) {
  if (!ppmk) return E_POINTER;
  *ppmk = nullptr;
  ComPtr<IMoniker> moniker;
  RETURN_IF_FAILED(com::CreateStandalone<CEBMoniker>(IID_PPV_ARGS(&moniker)));
  com::Bstr copy = com::Bstr::CopyOf(name);
  // A null name gives a null copy and is accepted; only a name that was given but not copied
  // counts as out of memory. The ComPtr then releases the new moniker and *ppmk stays null.
  if (name && !copy.Get()) return E_OUTOFMEMORY;
  // The downcast holds because the line above created exactly this class. The name goes in before
  // Detach passes the one reference to the caller, so nobody sees the moniker without it.
  static_cast<CEBMoniker*>(moniker.Get())->m_bstrName = std::move(copy);
  *ppmk = moniker.Detach();
  return S_OK;
}

// Every moniker object of this module is the one final wrapper class made
// by CreateEBMoniker, so its IMoniker part starts with one and the same
// vtable pointer: this object's own. Reading that pointer is safe on any COM
// interface and calls nothing; a proxy, another module's moniker, or any
// object that merely reports the hub's class has another vtable and is never
// read as ours.
const CEBMoniker* CEBMoniker::OwnObject(IMoniker* other) const {
  const void* ownVtable = *reinterpret_cast<const void* const*>(static_cast<const IMoniker*>(this));
  if (*reinterpret_cast<const void* const*>(other) != ownVtable) return nullptr;
  return static_cast<const CEBMoniker*>(other);
}

HRESULT CEBMoniker::RunningObjectTable(IBindCtx* pbc, IRunningObjectTable** table) {
  *table = nullptr;
  if (!pbc) return E_INVALIDARG;
  HRESULT hr = pbc->GetRunningObjectTable(table);
  // Success without a table becomes a failure, so callers may use the pointer after checking the
  // result alone.
  if (SUCCEEDED(hr) && !*table) hr = E_UNEXPECTED;
  return hr;
}

STDMETHODIMP CEBMoniker::GetClassID(CLSID* pClassID) {
  if (!pClassID) return E_POINTER;
  *pClassID = CLSID_EventBroadcaster;
  return S_OK;
}

STDMETHODIMP CEBMoniker::IsDirty() {
  OutputDebugStringA("CEBMoniker::IsDirty\n");
  return S_FALSE;
}

STDMETHODIMP CEBMoniker::Load(IStream*) {
  OutputDebugStringA("CEBMoniker::Load\n");
  return E_NOTIMPL;
}

STDMETHODIMP CEBMoniker::Save(IStream*, BOOL) {
  OutputDebugStringA("CEBMoniker::Save\n");
  return E_NOTIMPL;
}

STDMETHODIMP CEBMoniker::GetSizeMax(ULARGE_INTEGER*) {
  OutputDebugStringA("CEBMoniker::GetSizeMax\n");
  return E_NOTIMPL;
}

STDMETHODIMP CEBMoniker::BindToObject(IBindCtx* pbc, IMoniker*, REFIID riidResult,
                                      void** ppvResult) {
  if (!ppvResult) return E_POINTER;
  *ppvResult = nullptr;
  ComPtr<IRunningObjectTable> table;
  RETURN_IF_FAILED(RunningObjectTable(pbc, &table));
  ComPtr<IUnknown> object;
  // Only a registered object is found; when there is none, the table's own failure code goes back
  // to the caller. The moniker to the left plays no part.
  RETURN_IF_FAILED(table->GetObject(this, &object));
  if (!object) return E_UNEXPECTED;
  return object->QueryInterface(riidResult, ppvResult);
}

STDMETHODIMP CEBMoniker::BindToStorage(IBindCtx*, IMoniker*, REFIID, void**) {
  OutputDebugStringA("CEBMoniker::BindToStorage\n");
  return E_NOTIMPL;
}

STDMETHODIMP CEBMoniker::Reduce(IBindCtx*, DWORD, IMoniker** ppmkToLeft, IMoniker** ppmkReduced) {
  if (!ppmkReduced) return E_POINTER;
  if (ppmkToLeft) *ppmkToLeft = nullptr;
  *ppmkReduced = this;
  // The caller receives a reference of its own to this same object and must release it.
  // MK_S_REDUCED_TO_SELF is a success code, so SUCCEEDED holds for it.
  static_cast<IMoniker*>(this)->AddRef();
  return MK_S_REDUCED_TO_SELF;
}

STDMETHODIMP CEBMoniker::ComposeWith(IMoniker*, BOOL, IMoniker**) {
  OutputDebugStringA("CEBMoniker::ComposeWith\n");
  return E_NOTIMPL;
}

STDMETHODIMP CEBMoniker::Enum(BOOL, IEnumMoniker** ppenumMoniker) {
  if (!ppenumMoniker) return E_POINTER;
  *ppenumMoniker = nullptr;
  // Success with a null enumerator is how a moniker says that it has no components to list.
  return S_OK;
}

STDMETHODIMP CEBMoniker::IsEqual(IMoniker* pmkOtherMoniker) {
  if (!pmkOtherMoniker) return E_INVALIDARG;
  CLSID clsid;
  if (pmkOtherMoniker->GetClassID(&clsid) != S_OK) return S_FALSE;
  if (!IsEqualCLSID(clsid, CLSID_EventBroadcaster)) return S_FALSE;
  const CEBMoniker* other = OwnObject(pmkOtherMoniker);
  if (!other) return S_FALSE;
  // VarBstrCmp returns a VARCMP code rather than an ordinary HRESULT: VARCMP_EQ is 1, and 0 means
  // less than, so a test against S_OK would be wrong. It treats a null BSTR as an empty one, so
  // unset names need no check.
  return VarBstrCmp(m_bstrName.Get(), other->m_bstrName.Get(), LOCALE_USER_DEFAULT, 0) == VARCMP_EQ
             ? S_OK
             : S_FALSE;
}

STDMETHODIMP CEBMoniker::Hash(DWORD* pdwHash) {
  if (!pdwHash) return E_POINTER;
  DWORD hash = 0;
  const UINT length = m_bstrName.Length();
  // Adds up the UTF-16 code units, wrapping on overflow: "ab" gives 97 + 98 = 195, and so does
  // "ba". Equal hashes therefore don't prove equal names. With length 0 the loop never touches the
  // pointer, which may be null.
  for (UINT i = 0; i < length; ++i) hash += static_cast<unsigned short>(m_bstrName.Get()[i]);
  *pdwHash = hash;
  return S_OK;
}

STDMETHODIMP CEBMoniker::IsRunning(IBindCtx* pbc, IMoniker*, IMoniker*) {
  ComPtr<IRunningObjectTable> table;
  RETURN_IF_FAILED(RunningObjectTable(pbc, &table));
  return table->IsRunning(this);
}

STDMETHODIMP CEBMoniker::GetTimeOfLastChange(IBindCtx* pbc, IMoniker*, FILETIME* pFileTime) {
  if (!pFileTime) return E_POINTER;
  ComPtr<IRunningObjectTable> table;
  RETURN_IF_FAILED(RunningObjectTable(pbc, &table));
  return table->GetTimeOfLastChange(this, pFileTime);
}

STDMETHODIMP CEBMoniker::Inverse(IMoniker** ppmk) {
  if (!ppmk) return E_POINTER;
  return CreateAntiMoniker(ppmk);
}

STDMETHODIMP CEBMoniker::CommonPrefixWith(IMoniker*, IMoniker**) {
  OutputDebugStringA("CEBMoniker::CommonPrefixWith\n");
  return E_NOTIMPL;
}

STDMETHODIMP CEBMoniker::RelativePathTo(IMoniker*, IMoniker**) {
  OutputDebugStringA("CEBMoniker::RelativePathTo\n");
  return E_NOTIMPL;
}

STDMETHODIMP CEBMoniker::GetDisplayName(IBindCtx*, IMoniker*, LPOLESTR* ppszDisplayName) {
  if (!ppszDisplayName) return E_POINTER;
  TaskString progId;
  RETURN_IF_FAILED(ProgIDFromCLSID(CLSID_EventBroadcaster, &progId.text));
  if (!progId.text) return E_UNEXPECTED;
  ComPtr<IMalloc> allocator;
  // The text comes from the COM task allocator because the caller has to free it with
  // CoTaskMemFree.
  RETURN_IF_FAILED(CoGetMalloc(1, &allocator));

  const size_t progIdLength = wcslen(progId.text);
  const size_t nameLength = m_bstrName.Length();
  // The 6 bytes hold three more code units: the '@', the backslash and the closing NUL. A ProgID
  // of 5 units and a name of 3 take 8 * 2 + 6 = 22 bytes, or 11 units.
  const size_t bytes = (progIdLength + nameLength) * sizeof(OLECHAR) + 6;
  auto* text = static_cast<OLECHAR*>(allocator->Alloc(static_cast<SIZE_T>(bytes)));
  *ppszDisplayName = text;
  if (!text) return E_OUTOFMEMORY;
  // Nothing is escaped: the page name goes in code unit for code unit.
  *text++ = L'@';
  std::memcpy(text, progId.text, progIdLength * sizeof(OLECHAR));
  text += progIdLength;
  *text++ = L'\\';
  // An unset name has a null pointer, which must not reach memcpy even for zero bytes.
  if (nameLength) std::memcpy(text, m_bstrName.Get(), nameLength * sizeof(OLECHAR));
  text[nameLength] = L'\0';
  return S_OK;
}

STDMETHODIMP CEBMoniker::ParseDisplayName(IBindCtx* pbc, IMoniker*, LPOLESTR pszDisplayName,
                                          ULONG* pchEaten, IMoniker** ppmkOut) {
  if (!pchEaten || !ppmkOut) return E_POINTER;
  // A fresh hub parses: it is never initialized and holds no events, so its
  // release revokes nothing and calls nobody.
  ComPtr<IParseDisplayName> parser;
  RETURN_IF_FAILED(com::CreateStandalone<CEventBroadcaster>(IID_PPV_ARGS(&parser)));
  // On success the result belongs to the caller; the temporary hub is released on return.
  return parser->ParseDisplayName(pbc, pszDisplayName, pchEaten, ppmkOut);
}

STDMETHODIMP CEBMoniker::IsSystemMoniker(DWORD* pdwMksys) {
  if (!pdwMksys) return E_POINTER;
  *pdwMksys = MKSYS_NONE;
  return S_FALSE;
}

STDMETHODIMP CEBMoniker::GetComparisonData(byte* pbData, ULONG cbMax, ULONG* pcbData) {
  if (!pbData || !pcbData) return E_POINTER;
  // A buffer under 32 bytes is refused whatever the name's length, before anything is measured.
  if (cbMax < 32) return E_FAIL;
  const wchar_t* name = m_bstrName.Get() ? m_bstrName.Get() : L"";
  // Bytes of the name in the process code page, with its NUL.
  int nameBytes = WideCharToMultiByte(CP_ACP, 0, name, -1, nullptr, 0, nullptr, nullptr);
  if (nameBytes <= 0) return E_FAIL;
  // The data is the 16-byte class id followed by the converted name. In a single-byte code page
  // "ab" takes 3 bytes with its NUL, so the total is 19.
  const ULONG total = sizeof(CLSID) + static_cast<ULONG>(nameBytes);
  if (total > cbMax) return E_FAIL;
  std::memcpy(pbData, &CLSID_EventBroadcaster, sizeof(CLSID));
  // The conversion must write exactly the number of bytes measured before; *pcbData is set only
  // after that, so a failure leaves it untouched.
  if (WideCharToMultiByte(CP_ACP, 0, name, -1, reinterpret_cast<char*>(pbData) + sizeof(CLSID),
                          nameBytes, nullptr, nullptr) != nameBytes) {
    return E_FAIL;
  }
  *pcbData = total;
  return S_OK;
}

}  // namespace ctrevt

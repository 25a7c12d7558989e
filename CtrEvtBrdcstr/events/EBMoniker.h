// The moniker under which a page's hub stands in the running object table.
#pragma once
#include <windows.h>
#include <objidl.h>

#include "framework/Bstr.h"
#include "framework/Implements.h"
#include "framework/ObjectRoot.h"

namespace ctrevt {

// Makes a page moniker carrying a copy of name; *ppmk is null unless S_OK.
HRESULT CreateEBMoniker(BSTR name, IMoniker** ppmk);

// IROTData is implemented, but the running object table is not offered it.
class CEBMoniker : public com::ObjectRoot, public com::Implements<IMoniker>, public IROTData {
 public:
  // IPersist
  STDMETHODIMP GetClassID(CLSID* pClassID) override;
  // IPersistStream
  STDMETHODIMP IsDirty() override;
  STDMETHODIMP Load(IStream* pStm) override;
  STDMETHODIMP Save(IStream* pStm, BOOL fClearDirty) override;
  STDMETHODIMP GetSizeMax(ULARGE_INTEGER* pcbSize) override;
  // IMoniker
  STDMETHODIMP BindToObject(IBindCtx* pbc, IMoniker* pmkToLeft, REFIID riidResult,
                            void** ppvResult) override;
  STDMETHODIMP BindToStorage(IBindCtx* pbc, IMoniker* pmkToLeft, REFIID riid,
                             void** ppvObj) override;
  STDMETHODIMP Reduce(IBindCtx* pbc, DWORD dwReduceHowFar, IMoniker** ppmkToLeft,
                      IMoniker** ppmkReduced) override;
  STDMETHODIMP ComposeWith(IMoniker* pmkRight, BOOL fOnlyIfNotGeneric,
                           IMoniker** ppmkComposite) override;
  STDMETHODIMP Enum(BOOL fForward, IEnumMoniker** ppenumMoniker) override;
  STDMETHODIMP IsEqual(IMoniker* pmkOtherMoniker) override;
  STDMETHODIMP Hash(DWORD* pdwHash) override;
  STDMETHODIMP IsRunning(IBindCtx* pbc, IMoniker* pmkToLeft, IMoniker* pmkNewlyRunning) override;
  STDMETHODIMP GetTimeOfLastChange(IBindCtx* pbc, IMoniker* pmkToLeft,
                                   FILETIME* pFileTime) override;
  STDMETHODIMP Inverse(IMoniker** ppmk) override;
  STDMETHODIMP CommonPrefixWith(IMoniker* pmkOther, IMoniker** ppmkPrefix) override;
  STDMETHODIMP RelativePathTo(IMoniker* pmkOther, IMoniker** ppmkRelPath) override;
  STDMETHODIMP GetDisplayName(IBindCtx* pbc, IMoniker* pmkToLeft,
                              LPOLESTR* ppszDisplayName) override;
  STDMETHODIMP ParseDisplayName(IBindCtx* pbc, IMoniker* pmkToLeft, LPOLESTR pszDisplayName,
                                ULONG* pchEaten, IMoniker** ppmkOut) override;
  STDMETHODIMP IsSystemMoniker(DWORD* pdwMksys) override;

  // IROTData
  STDMETHODIMP GetComparisonData(byte* pbData, ULONG cbMax, ULONG* pcbData) override;

 protected:
  CEBMoniker() = default;
  ~CEBMoniker() = default;

 private:
  friend HRESULT CreateEBMoniker(BSTR name, IMoniker** ppmk);

  // This module's moniker object behind other, or null for any other object.
  const CEBMoniker* OwnObject(IMoniker* other) const;
  HRESULT RunningObjectTable(IBindCtx* pbc, IRunningObjectTable** table);

  com::Bstr m_bstrName;
};

}  // namespace ctrevt

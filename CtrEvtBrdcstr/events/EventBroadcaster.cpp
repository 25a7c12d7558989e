#include "events/EventBroadcaster.h"

namespace {

const com::InterfaceEntry kInterfaces[] = {
    {&IID_IEventBroadcaster, &com::CastTo<CEventBroadcaster, IEventBroadcaster>},
    {&IID_IParseDisplayName, &com::CastTo<CEventBroadcaster, IParseDisplayName>},
    {&IID_IDispatch, &com::CastTo<CEventBroadcaster, IEventBroadcaster>},
    {nullptr, nullptr},
};

}  // namespace

const com::InterfaceEntry* CEventBroadcaster::InterfaceTable() { return kInterfaces; }

STDMETHODIMP CEventBroadcaster::ParseDisplayName(IBindCtx*, LPOLESTR, ULONG*, IMoniker**) { return E_NOTIMPL; }
HRESULT CEventBroadcaster::CreateBroadcaster(BSTR, BSTR, IBroadcast**) { return E_NOTIMPL; }
STDMETHODIMP CEventBroadcaster::RegisterBroadcaster(BSTR, BSTR, IBroadcast**) { return E_NOTIMPL; }
STDMETHODIMP CEventBroadcaster::RegisterListener(BSTR, IListener*) { return E_NOTIMPL; }
STDMETHODIMP CEventBroadcaster::UnregisterBroadcaster(BSTR, IBroadcast*) { return E_NOTIMPL; }
STDMETHODIMP CEventBroadcaster::UnregisterListener(BSTR, IListener*) { return E_NOTIMPL; }
STDMETHODIMP CEventBroadcaster::Initialize(BSTR) { return E_NOTIMPL; }
STDMETHODIMP CEventBroadcaster::AboutToTerminate() { return S_OK; }
void CEventBroadcaster::FinalRelease() { AboutToTerminate(); }

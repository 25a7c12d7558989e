#include "events/EventBroadcaster.h"

#include <cwchar>
#include <new>
#include <string>

#include "ResultCodes.h"
#include "events/Broadcaster.h"
#include "events/EBMoniker.h"
#include "framework/Objects.h"
#include "framework/Result.h"

using Microsoft::WRL::ComPtr;

// Callbacks into the hub. A broadcaster calls its listeners, and a listener
// may call the hub back on the same thread from any of those calls. The rules:
// - Every operation that calls a broadcaster holds a reference on the hub for
//   its whole length, so a listener that drops the last client reference
//   only starts the hub's destruction once that operation is done. (Not while
//   the hub is already being destroyed: its count is then guarded, and an
//   outer object that aggregates the hub must not be revived.)
// - An entry's broadcaster reference is taken out of the table before the
//   node goes and released afterwards, so whatever its release sets off never
//   meets a half-changed table.
// - Lookups are redone after every call into a broadcaster; no iterator is
//   kept across one, except by a release walk (see AboutToTerminate).

namespace ctrevt {
namespace {

// The key for a name, ending at its first NUL; a null name gives a null key.
HRESULT CopyName(BSTR name, com::Bstr& key) {
  key = com::Bstr::CopyOf(name);
  return name && !key.Get() ? E_OUTOFMEMORY : S_OK;
}

// The page name of a display name: what follows its first backslash, after
// a round trip through the thread's ANSI code page. A name with a backslash
// is eaten whole.
HRESULT PageNameOf(LPOLESTR displayName, com::Bstr& page, ULONG* eaten) {
  using com::LastErrorResult;
  int size = WideCharToMultiByte(CP_THREAD_ACP, 0, displayName, -1, nullptr, 0, nullptr, nullptr);
  RETURN_HR_IF(LastErrorResult(), size <= 0);
  std::string text(static_cast<size_t>(size), '\0');
  RETURN_HR_IF(LastErrorResult(), WideCharToMultiByte(CP_THREAD_ACP, 0, displayName, -1, &text[0],
                                                      size, nullptr, nullptr) != size);
  text.resize(static_cast<size_t>(size) - 1);  // without the NUL
  size_t backslash = text.find('\\');
  RETURN_HR_IF(E_FAIL, backslash == std::string::npos);
  *eaten = static_cast<ULONG>(wcslen(displayName));

  const char* rest = text.data() + backslash + 1;
  int restLength = static_cast<int>(text.size() - backslash - 1);
  int length = restLength ? MultiByteToWideChar(CP_THREAD_ACP, 0, rest, restLength, nullptr, 0) : 0;
  RETURN_HR_IF(LastErrorResult(), restLength && length <= 0);
  page.Reset(SysAllocStringLen(nullptr, static_cast<UINT>(length)));
  RETURN_HR_IF(E_OUTOFMEMORY, !page.Get());
  RETURN_HR_IF(LastErrorResult(), length && MultiByteToWideChar(CP_THREAD_ACP, 0, rest, restLength,
                                                                page.Get(), length) != length);
  return S_OK;
}

}  // namespace

// The event of name. Most names arrive spelled exactly as the stored key,
// and are found without a copy or a locale comparison; any other spelling
// the locale finds equal goes through the ordered table. For an event that
// is not there, key receives the copy of name that its new entry takes
// over; a found event leaves no copy behind.
HRESULT CEventBroadcaster::Lookup(BSTR name, BroadcasterTable::iterator& entry, com::Bstr& key) {
  if (m_byExactName.Find(ExactName(name), entry)) return S_OK;
  com::Bstr copy;
  RETURN_IF_FAILED(CopyName(name, copy));
  entry = m_broadcasters.find(copy);
  if (entry == m_broadcasters.end()) key = std::move(copy);
  return S_OK;
}

HRESULT CEventBroadcaster::FindEvent(BSTR name, ComPtr<IBroadcaster>& broadcaster) {
  broadcaster.Reset();
  com::Bstr key;
  BroadcasterTable::iterator entry;
  RETURN_IF_FAILED(Lookup(name, entry, key));
  if (entry != m_broadcasters.end()) broadcaster = entry->second;
  return S_OK;
}

// Room is made for this entry beside every other one reserved and not yet
// added: a callback between reservation and addition may reserve and add
// entries of its own. Throws std::bad_alloc.
CEventBroadcaster::ReservedEntry CEventBroadcaster::ReserveEntry(com::Bstr&& key) {
  BroadcasterTable spare;
  spare.emplace(std::move(key), nullptr);
  if (!m_byExactName.Reserve(m_broadcasters.size() + m_reservedEntries + 1)) {
    throw std::bad_alloc();
  }
  return ReservedEntry(spare.extract(spare.begin()), m_reservedEntries);
}

bool CEventBroadcaster::AddEntry(ReservedEntry& reserved, const ComPtr<IBroadcaster>& broadcaster,
                                 BroadcasterTable::iterator& entry) {
  reserved.node.mapped() = broadcaster;
  auto made = m_broadcasters.insert(std::move(reserved.node));
  entry = made.position;
  if (made.inserted) m_byExactName.Insert(entry);
  return made.inserted;
}

ComPtr<IBroadcaster> CEventBroadcaster::RemoveEntry(BroadcasterTable::iterator entry) {
  m_byExactName.Erase(entry);
  for (ReleaseWalk* walk = m_walks; walk; walk = walk->outer) {
    if (!walk->removed && walk->entry == entry) walk->removed = true;
  }
  ComPtr<IBroadcaster> broadcaster = std::move(entry->second);
  m_broadcasters.erase(entry);
  return broadcaster;
}

STDMETHODIMP CEventBroadcaster::ParseDisplayName(IBindCtx*, LPOLESTR pszDisplayName,
                                                 ULONG* pchEaten, IMoniker** ppmkOut) {
  if (!ppmkOut || !pchEaten) {
    if (ppmkOut) *ppmkOut = nullptr;
    if (pchEaten) *pchEaten = 0;
    return E_POINTER;
  }
  *ppmkOut = nullptr;
  *pchEaten = 0;
  if (!pszDisplayName) return E_INVALIDARG;
  return com::Boundary([&] {
    com::Bstr page;
    RETURN_IF_FAILED(PageNameOf(pszDisplayName, page, pchEaten));
    return CreateEBMoniker(page.Get(), ppmkOut);
  });
}

// A broadcaster whose name could not be stored would stand in the table
// under the empty name, so that failure fails the creation like any other.
HRESULT CEventBroadcaster::CreateBroadcaster(BSTR widgetID, BSTR EventName, IBroadcast** pBC) {
  if (!pBC) return E_POINTER;
  *pBC = nullptr;
  ComPtr<IBroadcast> broadcast;
  RETURN_IF_FAILED(com::CreateStandalone<CBroadcaster>(IID_PPV_ARGS(&broadcast)));
  ComPtr<IBroadcaster> broadcaster;
  RETURN_IF_FAILED(broadcast.As(&broadcaster));
  RETURN_IF_FAILED(broadcaster->put_EventName(EventName));
  RETURN_IF_FAILED(broadcaster->put_Owner(widgetID));
  *pBC = broadcast.Detach();
  return S_OK;
}

// A new event's broadcaster, through the overridable CreateBroadcaster, and
// both of its interfaces.
HRESULT CEventBroadcaster::MakeBroadcaster(BSTR owner, BSTR name, ComPtr<IBroadcast>& broadcast,
                                           ComPtr<IBroadcaster>& broadcaster) {
  RETURN_IF_FAILED(CreateBroadcaster(owner, name, &broadcast));
  RETURN_HR_IF(E_UNEXPECTED, !broadcast);
  return broadcast.As(&broadcaster);
}

// An event whose owner cannot be read counts as owned. The broadcaster comes
// with a reference of its own, which outlasts its entry if a call removes it.
HRESULT CEventBroadcaster::ClaimOwnerless(ComPtr<IBroadcaster> broadcaster, BSTR widgetID,
                                          IBroadcast** pBC) {
  com::Bstr owner;
  if (FAILED(broadcaster->get_Owner(owner.Receive()))) {
    owner.Detach();  // a failed call hands out nothing
    return E_ALREADY_REGISTERED;
  }
  RETURN_HR_IF(E_ALREADY_REGISTERED, owner.Length() > 0);
  // Other results of put_Owner are ignored; a claim whose owner could not
  // be stored would hand out an event that still reads as ownerless.
  RETURN_HR_IF(E_OUTOFMEMORY, broadcaster->put_Owner(widgetID) == E_OUTOFMEMORY);
  return broadcaster->QueryInterface(IID_IBroadcast, reinterpret_cast<void**>(pBC));
}

STDMETHODIMP CEventBroadcaster::RegisterBroadcaster(BSTR widgetID, BSTR EventName,
                                                    IBroadcast** pBC) {
  if (!pBC) return E_POINTER;
  *pBC = nullptr;
  return com::Boundary([&]() -> HRESULT {
    BroadcasterTable::iterator entry;
    com::Bstr key;
    RETURN_IF_FAILED(Lookup(EventName, entry, key));
    auto keepAlive = KeepAlive();
    if (entry != m_broadcasters.end()) return ClaimOwnerless(entry->second, widgetID, pBC);

    ComPtr<IBroadcast> broadcast;
    ComPtr<IBroadcaster> broadcaster;
    RETURN_IF_FAILED(MakeBroadcaster(widgetID, EventName, broadcast, broadcaster));
    ReservedEntry reserved = ReserveEntry(std::move(key));
    // A derived hub's broadcaster may have called back and named the event meanwhile.
    RETURN_HR_IF(E_ALREADY_REGISTERED, !AddEntry(reserved, broadcaster, entry));
    *pBC = broadcast.Detach();
    return S_OK;
  });
}

STDMETHODIMP CEventBroadcaster::RegisterListener(BSTR EventName, IListener* pLS) {
  if (!pLS) return E_INVALIDARG;
  return com::Boundary([&]() -> HRESULT {
    BroadcasterTable::iterator entry;
    com::Bstr key;
    RETURN_IF_FAILED(Lookup(EventName, entry, key));
    auto keepAlive = KeepAlive();
    // The hub's working reference: a callback may unregister the listener and
    // drop every other reference to it while the hub still passes pLS on.
    const ComPtr<IListener> workingReference(pLS);
    if (entry == m_broadcasters.end()) return ListenToNewEvent(EventName, std::move(key), pLS);
    const ComPtr<IBroadcaster> broadcaster = entry->second;
    return broadcaster->AddListener(pLS);
  });
}

// The first party to name the event is a listener: an ownerless broadcaster
// takes it, and the event enters the table only once the listener is in.
HRESULT CEventBroadcaster::ListenToNewEvent(BSTR name, com::Bstr&& key, IListener* listener) {
  com::Bstr noOwner(SysAllocString(L""));
  RETURN_HR_IF(E_OUTOFMEMORY, !noOwner.Get());
  ComPtr<IBroadcast> broadcast;
  ComPtr<IBroadcaster> broadcaster;
  RETURN_IF_FAILED(MakeBroadcaster(noOwner.Get(), name, broadcast, broadcaster));
  // Before the listener hears of the event: once told, nothing may fail for
  // want of memory.
  ReservedEntry reserved = ReserveEntry(std::move(key));
  const HRESULT added = broadcaster->AddListener(listener);
  RETURN_IF_FAILED(added);
  BroadcasterTable::iterator entry;
  if (AddEntry(reserved, broadcaster, entry)) return added;
  // The listener's callback named the event meanwhile: the listener moves
  // to the broadcaster the table keeps rather than stay with one nobody holds.
  const ComPtr<IBroadcaster> kept = entry->second;
  broadcaster->RemoveListener(listener);
  return kept->AddListener(listener);
}

STDMETHODIMP CEventBroadcaster::UnregisterBroadcaster(BSTR, IBroadcast* pBC) {
  if (!pBC) return E_INVALIDARG;
  com::Bstr name;
  if (FAILED(pBC->get_EventName(name.Receive()))) name.Detach();
  auto keepAlive = KeepAlive();
  ComPtr<IBroadcaster> removed;
  return RemoveEvent(name.Get(), removed);
}

HRESULT CEventBroadcaster::RemoveEvent(BSTR name, ComPtr<IBroadcaster>& removed) {
  com::Bstr key;
  BroadcasterTable::iterator entry;
  RETURN_IF_FAILED(Lookup(name, entry, key));
  RETURN_HR_IF(E_NOT_REGISTERED, entry == m_broadcasters.end());
  removed = RemoveEntry(entry);
  return S_OK;
}

STDMETHODIMP CEventBroadcaster::UnregisterListener(BSTR EventName, IListener* pLS) {
  if (!pLS) return E_INVALIDARG;
  com::Bstr key;
  BroadcasterTable::iterator entry;
  RETURN_IF_FAILED(Lookup(EventName, entry, key));
  RETURN_HR_IF(E_NOT_REGISTERED, entry == m_broadcasters.end());
  auto keepAlive = KeepAlive();
  const ComPtr<IListener> workingReference(pLS);  // as in RegisterListener
  const ComPtr<IBroadcaster> broadcaster = entry->second;
  return broadcaster->RemoveListener(pLS);
}

STDMETHODIMP CEventBroadcaster::Initialize(BSTR pageID) {
  // A listener warned during destruction must not register the hub again:
  // the table's references could not keep it, and the entry would dangle.
  if (IsBeingDestroyed()) return E_UNEXPECTED;
  return com::Boundary([&]() -> HRESULT {
    ComPtr<IRunningObjectTable> table;
    RETURN_IF_FAILED(GetRunningObjectTable(0, &table));
    ComPtr<IMoniker> moniker;
    RETURN_IF_FAILED(CreateEBMoniker(pageID, &moniker));
    ComPtr<IUnknown> identity;
    RETURN_IF_FAILED(
        static_cast<IEventBroadcaster*>(this)->QueryInterface(IID_PPV_ARGS(&identity)));
    // Every cookie is kept: a registration whose cookie is lost could never
    // be revoked, and the table would keep the hub, and the module, alive for
    // good. So the room for one more is made before the registration.
    m_earlierRegistrations.reserve(m_earlierRegistrations.size() + 1);
    DWORD cookie = 0;
    const HRESULT hr =
        table->Register(ROTFLAGS_REGISTRATIONKEEPSALIVE, identity.Get(), moniker.Get(), &cookie);
    if (SUCCEEDED(hr)) {
      if (m_dwRegister) m_earlierRegistrations.push_back(m_dwRegister);
      m_dwRegister = cookie;
    }
    return hr;
  });
}

// Revokes every registration, newest first. Each cookie leaves the hub's
// records before its Revoke, which may release the hub's last table reference.
void CEventBroadcaster::Revoke() {
  if (!m_dwRegister) return;
  ComPtr<IRunningObjectTable> table;
  if (FAILED(GetRunningObjectTable(0, &table))) return;
  DWORD cookie = m_dwRegister;
  m_dwRegister = 0;
  table->Revoke(cookie);
  while (!m_earlierRegistrations.empty()) {
    cookie = m_earlierRegistrations.back();
    m_earlierRegistrations.pop_back();
    table->Revoke(cookie);
  }
}

STDMETHODIMP CEventBroadcaster::AboutToTerminate() {
  auto keepAlive = KeepAlive();
  Revoke();
  // The walk releases the smallest event while it is still in the table, so
  // its listeners can unregister from it. A listener may also unregister this
  // or any other event, run AboutToTerminate again, or register events:
  // - an entry removed by a callback is only flagged to the walk, which then
  //   leaves it alone (never removed or used twice);
  // - an event removed before its turn is not released by this walk: its
  //   listeners stay with its broadcaster, as after any UnregisterBroadcaster;
  // - events added meanwhile are released in their turn, so the hub ends empty;
  // - a nested run releases what is left, and the outer run finds it gone.
  while (!m_broadcasters.empty()) {
    ReleaseWalk walk{m_broadcasters.begin(), false, m_walks};
    m_walks = &walk;
    ComPtr<IBroadcaster> broadcaster = walk.entry->second;
    broadcaster->ReleaseListeners();
    m_walks = walk.outer;
    if (!walk.removed) RemoveEntry(walk.entry).Reset();
  }
  return S_OK;
}

void CEventBroadcaster::FinalRelease() { AboutToTerminate(); }

}  // namespace ctrevt

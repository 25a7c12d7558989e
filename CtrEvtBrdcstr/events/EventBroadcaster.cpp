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
// the locale finds equal goes through the ordered table, with key, a copy
// of name that a new entry can take over.
HRESULT CEventBroadcaster::Lookup(BSTR name, BroadcasterTable::iterator& entry, com::Bstr& key) {
  if (m_byExactName.Find(ExactName(name), entry)) return S_OK;
  RETURN_IF_FAILED(CopyName(name, key));
  entry = m_broadcasters.find(key);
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

// As emplace, and the index follows; throws std::bad_alloc as emplace does.
std::pair<CEventBroadcaster::BroadcasterTable::iterator, bool> CEventBroadcaster::AddEntry(
    com::Bstr&& key, const ComPtr<IBroadcaster>& broadcaster) {
  if (!m_byExactName.Reserve(m_broadcasters.size() + 1)) throw std::bad_alloc();
  auto made = m_broadcasters.emplace(std::move(key), broadcaster);
  if (made.second) m_byExactName.Insert(made.first);
  return made;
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

STDMETHODIMP CEventBroadcaster::RegisterBroadcaster(BSTR widgetID, BSTR EventName,
                                                    IBroadcast** pBC) {
  if (!pBC) return E_POINTER;
  *pBC = nullptr;
  return com::Boundary([&]() -> HRESULT {
    com::Bstr key;
    BroadcasterTable::iterator entry;
    RETURN_IF_FAILED(Lookup(EventName, entry, key));
    auto keepAlive = KeepAlive();

    if (entry != m_broadcasters.end()) {
      ComPtr<IBroadcaster> broadcaster = entry->second;
      key.Reset();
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

    ComPtr<IBroadcast> broadcast;
    RETURN_IF_FAILED(CreateBroadcaster(widgetID, EventName, &broadcast));
    RETURN_HR_IF(E_UNEXPECTED, !broadcast);
    ComPtr<IBroadcaster> broadcaster;
    RETURN_IF_FAILED(broadcast.As(&broadcaster));
    // A derived hub's broadcaster may have called back and named the event meanwhile.
    RETURN_HR_IF(E_ALREADY_REGISTERED, !AddEntry(std::move(key), broadcaster).second);
    *pBC = broadcast.Detach();
    return S_OK;
  });
}

STDMETHODIMP CEventBroadcaster::RegisterListener(BSTR EventName, IListener* pLS) {
  if (!pLS) return E_INVALIDARG;
  return com::Boundary([&]() -> HRESULT {
    com::Bstr key;
    BroadcasterTable::iterator entry;
    RETURN_IF_FAILED(Lookup(EventName, entry, key));
    auto keepAlive = KeepAlive();
    ComPtr<IListener> listener(pLS);

    if (entry != m_broadcasters.end()) {
      ComPtr<IBroadcaster> broadcaster = entry->second;
      key.Reset();
      return broadcaster->AddListener(pLS);
    }

    com::Bstr noOwner(SysAllocString(L""));
    RETURN_HR_IF(E_OUTOFMEMORY, !noOwner.Get());
    ComPtr<IBroadcast> broadcast;
    RETURN_IF_FAILED(CreateBroadcaster(noOwner.Get(), EventName, &broadcast));
    RETURN_HR_IF(E_UNEXPECTED, !broadcast);
    ComPtr<IBroadcaster> broadcaster;
    RETURN_IF_FAILED(broadcast.As(&broadcaster));
    // The entry's node is made before the listener hears of it: once told,
    // nothing may fail for want of memory.
    BroadcasterTable spare;
    spare.emplace(std::move(key), nullptr);
    BroadcasterTable::node_type node = spare.extract(spare.begin());
    RETURN_HR_IF(E_OUTOFMEMORY, !m_byExactName.Reserve(m_broadcasters.size() + 1));
    const HRESULT added = broadcaster->AddListener(pLS);
    RETURN_IF_FAILED(added);

    node.mapped() = broadcaster;
    auto made = m_broadcasters.insert(std::move(node));
    if (made.inserted) {
      m_byExactName.Insert(made.position);  // room was made before the listener was told
      return added;
    }
    // The listener's callback named the event meanwhile: the listener moves
    // to the broadcaster the table keeps rather than stay with one nobody holds.
    ComPtr<IBroadcaster> kept = made.position->second;
    broadcaster->RemoveListener(pLS);
    return kept->AddListener(pLS);
  });
}

STDMETHODIMP CEventBroadcaster::UnregisterBroadcaster(BSTR, IBroadcast* pBC) {
  if (!pBC) return E_INVALIDARG;
  com::Bstr name;
  if (FAILED(pBC->get_EventName(name.Receive()))) name.Detach();
  com::Bstr key;
  BroadcasterTable::iterator entry;
  RETURN_IF_FAILED(Lookup(name.Get(), entry, key));
  auto keepAlive = KeepAlive();
  RETURN_HR_IF(E_NOT_REGISTERED, entry == m_broadcasters.end());
  RemoveEntry(entry).Reset();
  return S_OK;
}

STDMETHODIMP CEventBroadcaster::UnregisterListener(BSTR EventName, IListener* pLS) {
  if (!pLS) return E_INVALIDARG;
  com::Bstr key;
  BroadcasterTable::iterator entry;
  RETURN_IF_FAILED(Lookup(EventName, entry, key));
  RETURN_HR_IF(E_NOT_REGISTERED, entry == m_broadcasters.end());
  auto keepAlive = KeepAlive();
  ComPtr<IListener> listener(pLS);
  ComPtr<IBroadcaster> broadcaster = entry->second;
  key.Reset();
  return broadcaster->RemoveListener(pLS);
}

STDMETHODIMP CEventBroadcaster::Initialize(BSTR pageID) {
  // A listener warned during destruction must not register the hub again:
  // the table's references could not keep it, and the entry would dangle.
  if (IsBeingDestroyed()) return E_UNEXPECTED;
  ComPtr<IRunningObjectTable> table;
  RETURN_IF_FAILED(GetRunningObjectTable(0, &table));
  ComPtr<IMoniker> moniker;
  RETURN_IF_FAILED(CreateEBMoniker(pageID, &moniker));
  ComPtr<IUnknown> identity;
  RETURN_IF_FAILED(static_cast<IEventBroadcaster*>(this)->QueryInterface(IID_PPV_ARGS(&identity)));
  RETURN_IF_FAILED(com::Boundary([&] {
    m_earlierRegistrations.reserve(m_earlierRegistrations.size() + 1);
    return S_OK;
  }));
  // Every cookie is kept: a registration whose cookie is lost could never be
  // revoked, and the table would keep the hub, and the module, alive for good.
  DWORD cookie = 0;
  const HRESULT hr =
      table->Register(ROTFLAGS_REGISTRATIONKEEPSALIVE, identity.Get(), moniker.Get(), &cookie);
  if (SUCCEEDED(hr)) {
    if (m_dwRegister) m_earlierRegistrations.push_back(m_dwRegister);
    m_dwRegister = cookie;
  }
  return hr;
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

// The event hub of one page: one broadcaster per event name.
#pragma once
#include <windows.h>
#include <objidl.h>

#include <cstddef>
#include <map>
#include <utility>
#include <vector>

#include <wrl/client.h>

#include "CtrEvtBrdcstr.h"
#include "events/ExactNameIndex.h"
#include "framework/Bstr.h"
#include "framework/Implements.h"
#include "framework/ObjectRoot.h"

namespace ctrevt {

// The order of event names: the user locale's case-sensitive comparison.
struct EventNameLess {
  bool operator()(const com::Bstr& a, const com::Bstr& b) const {
    return VarBstrCmp(a.Get(), b.Get(), LOCALE_USER_DEFAULT, 0) == VARCMP_LT;
  }
};

class CEventBroadcaster
    : public com::ObjectRoot,
      public com::Implements<com::Dual<IEventBroadcaster, LIBID_ZVCtrEvtBrdcstrLib>,
                             IParseDisplayName, com::DispatchAs<IEventBroadcaster>> {
 public:
  // IParseDisplayName
  STDMETHODIMP ParseDisplayName(IBindCtx* pbc, LPOLESTR pszDisplayName, ULONG* pchEaten,
                                IMoniker** ppmkOut) override;

  // Makes the broadcaster the hub keeps for a new event.
  virtual HRESULT CreateBroadcaster(BSTR widgetID, BSTR EventName, IBroadcast** pBC);

  // IEventBroadcaster
  STDMETHODIMP RegisterBroadcaster(BSTR widgetID, BSTR EventName, IBroadcast** pBC) override;
  STDMETHODIMP RegisterListener(BSTR EventName, IListener* pLS) override;
  STDMETHODIMP UnregisterBroadcaster(BSTR widetID, IBroadcast* pBC) override;
  STDMETHODIMP UnregisterListener(BSTR EventName, IListener* pLS) override;
  STDMETHODIMP Initialize(BSTR pageID) override;
  STDMETHODIMP AboutToTerminate() override;

  void FinalRelease();

 protected:
  CEventBroadcaster() = default;
  ~CEventBroadcaster() = default;

  // For a derived hub that shows its page: every event in the table's order
  // (the order termination follows), as visit(name, broadcaster).
  template <class Visit>
  void ForEachEvent(Visit&& visit) const {
    for (const auto& entry : m_broadcasters) visit(entry.first.Get(), entry.second.Get());
  }
  // The broadcaster of the event of name; null when the hub has no such event.
  HRESULT FindEvent(BSTR name, Microsoft::WRL::ComPtr<IBroadcaster>& broadcaster);
  // UnregisterBroadcaster's work once the name is read: the event of name
  // leaves the table, and its broadcaster is handed to the caller, who lets
  // it go (E_NOT_REGISTERED when the hub has no such event).
  HRESULT RemoveEvent(BSTR name, Microsoft::WRL::ComPtr<IBroadcaster>& removed);

 private:
  using BroadcasterTable = std::map<com::Bstr, Microsoft::WRL::ComPtr<IBroadcaster>, EventNameLess>;

  // A running release of one entry; removal of that entry tells it so.
  struct ReleaseWalk {
    BroadcasterTable::iterator entry;
    bool removed;
    ReleaseWalk* outer;
  };

  // A new event's entry made ahead of the calls that may call back, so that
  // adding it needs no memory: its node, which holds the key, and room in
  // the index, counted in m_reservedEntries while it is held.
  struct ReservedEntry {
    ReservedEntry(BroadcasterTable::node_type made, std::size_t& count)
        : node(std::move(made)), reservedEntries(count) {
      ++reservedEntries;
    }
    ~ReservedEntry() { --reservedEntries; }
    ReservedEntry(const ReservedEntry&) = delete;
    ReservedEntry& operator=(const ReservedEntry&) = delete;
    BroadcasterTable::node_type node;
    std::size_t& reservedEntries;
  };

  static BSTR NameOf(const BroadcasterTable::iterator& entry) { return entry->first.Get(); }

  HRESULT Lookup(BSTR name, BroadcasterTable::iterator& entry, com::Bstr& key);
  ReservedEntry ReserveEntry(com::Bstr&& key);
  // Adds the reserved entry, calling nothing and allocating nothing. False
  // when a callback has entered the event meanwhile: entry is then that one.
  bool AddEntry(ReservedEntry& reserved, const Microsoft::WRL::ComPtr<IBroadcaster>& broadcaster,
                BroadcasterTable::iterator& entry);
  Microsoft::WRL::ComPtr<IBroadcaster> RemoveEntry(BroadcasterTable::iterator entry);
  HRESULT MakeBroadcaster(BSTR owner, BSTR name, Microsoft::WRL::ComPtr<IBroadcast>& broadcast,
                          Microsoft::WRL::ComPtr<IBroadcaster>& broadcaster);
  HRESULT ClaimOwnerless(Microsoft::WRL::ComPtr<IBroadcaster> broadcaster, BSTR widgetID,
                         IBroadcast** pBC);
  HRESULT ListenToNewEvent(BSTR name, com::Bstr&& key, IListener* listener);
  void Revoke();

  BroadcasterTable m_broadcasters;
  // Every entry of m_broadcasters, found by the exact code units of its name.
  ExactNameIndex<BroadcasterTable::iterator, &CEventBroadcaster::NameOf> m_byExactName;
  std::size_t m_reservedEntries = 0;  // ReservedEntry objects alive
  DWORD m_dwRegister = 0;
  // Cookies of earlier registrations still held, oldest first.
  std::vector<DWORD> m_earlierRegistrations;
  ReleaseWalk* m_walks = nullptr;  // innermost first
};

}  // namespace ctrevt

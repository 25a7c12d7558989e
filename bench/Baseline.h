// The baselines and peers that FireEvent, AddListener + RemoveListener and
// the hub are measured against. Their code lives in Baseline.cpp and
// Signals2Peer.cpp, apart from BenchListener's: where GCC can see that final
// class, it devirtualises a call speculatively (compares the vtable slot and
// inlines the counter increment), and a baseline would time no call at all.
#pragma once
#include <windows.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "CtrEvtBrdcstr.h"

namespace bench {

// EventFired called directly on each listener of a contiguous array, results
// ignored as FireEvent ignores them; out of line, so neither loop is inlined.
void CallDirect(IListener* const* listeners, std::size_t count, BSTR name, BSTR data);

// The same calls made by a std::vector<std::function<void()>>, one function
// per listener; the event name and the data are the process's one payload.
using FunctionList = std::vector<std::function<void()>>;
extern BSTR g_payloadName;
extern BSTR g_payloadData;
void FillFunctions(FunctionList& functions, IListener* const* listeners, std::size_t count);
void CallFunctions(const FunctionList& functions);

// One element added to and taken from a std::set<void*> per pool entry.
void SetChurn(std::set<void*>& set, void* const* pool, std::size_t count);

// The calls AddListener and RemoveListener make on each pool listener, with
// no table: the part of a pair that a std::set of pointers never pays.
void ListenerCallsOfPairs(IDispatch* const* pool, std::size_t count);

// A hub a client could write with an ordinal std::map from event name to
// broadcaster: the figure the hub's lookups are held against.
class OrdinalHub {
 public:
  void Add(BSTR name, IBroadcaster* broadcaster);
  // For each name: look it up, AddListener; look it up, RemoveListener.
  // Returns the number of calls that failed.
  long RegisterAndUnregister(const BSTR* names, std::size_t count, IDispatch* listener);

 private:
  std::map<std::wstring, IBroadcaster*, std::less<>> m_broadcasters;
};

// Boost.Signals2 as a peer: one slot per listener that calls its EventFired.
class Signals2Peer {
 public:
  Signals2Peer();
  ~Signals2Peer();
  Signals2Peer(const Signals2Peer&) = delete;
  Signals2Peer& operator=(const Signals2Peer&) = delete;

  void Connect(IListener* const* listeners, std::size_t count);
  void Emit();
  // For each pool listener: connect a slot, disconnect it again.
  void ConnectDisconnect(IListener* const* pool, std::size_t count);

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace bench

// The baseline loops, each out of line and apart from the code that fills
// what it walks.
#include "Baseline.h"

namespace bench {

__attribute__((noinline)) void CallDirect(IListener* const* listeners, std::size_t count, BSTR name,
                                          BSTR data) {
  for (std::size_t i = 0; i < count; ++i) listeners[i]->EventFired(name, data);
}

__attribute__((noinline)) void CallFunctions(const FunctionList& functions) {
  for (const auto& function : functions) function();
}

__attribute__((noinline)) void SetChurn(std::set<void*>& set, void* const* pool,
                                        std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    set.insert(pool[i]);
    set.erase(pool[i]);
  }
}

// Each side asks for IListener, tells the listener whether a broadcaster is
// there and lets go of its own reference; the table's is taken and given back.
__attribute__((noinline)) void ListenerCallsOfPairs(IDispatch* const* pool, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    IListener* listener = nullptr;
    if (FAILED(pool[i]->QueryInterface(IID_IListener, reinterpret_cast<void**>(&listener)))) {
      continue;
    }
    listener->AddRef();
    listener->put_BroadcasterAvailable(VARIANT_FALSE);
    listener->Release();
    if (FAILED(pool[i]->QueryInterface(IID_IListener, reinterpret_cast<void**>(&listener)))) {
      continue;
    }
    listener->put_BroadcasterAvailable(VARIANT_FALSE);
    listener->Release();
    listener->Release();
  }
}

__attribute__((noinline)) long OrdinalHub::RegisterAndUnregister(const BSTR* names,
                                                                 std::size_t count,
                                                                 IDispatch* listener) {
  long failures = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::wstring_view name(names[i], SysStringLen(names[i]));
    auto entry = m_broadcasters.find(name);
    failures += entry == m_broadcasters.end() || entry->second->AddListener(listener) != S_OK;
    entry = m_broadcasters.find(name);
    failures += entry == m_broadcasters.end() || entry->second->RemoveListener(listener) != S_OK;
  }
  return failures;
}

}  // namespace bench

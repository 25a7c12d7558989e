// Fills the peers' containers. Kept apart from the loops that call them
// (Baseline.cpp, Signals2Peer.cpp), so that no loop sees what it calls.
#include "Signals2Impl.h"

namespace bench {

BSTR g_payloadName = nullptr;
BSTR g_payloadData = nullptr;

// Each lambda holds one pointer, so std::function keeps it in place.
void FillFunctions(FunctionList& functions, IListener* const* listeners, std::size_t count) {
  functions.clear();
  functions.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    IListener* listener = listeners[i];
    functions.emplace_back([listener] { listener->EventFired(g_payloadName, g_payloadData); });
  }
}

void OrdinalHub::Add(BSTR name, IBroadcaster* broadcaster) {
  m_broadcasters.emplace(std::wstring(name, SysStringLen(name)), broadcaster);
}

void Signals2Peer::Connect(IListener* const* listeners, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    IListener* listener = listeners[i];
    m_impl->signal.connect([listener] { listener->EventFired(g_payloadName, g_payloadData); });
  }
}

}  // namespace bench

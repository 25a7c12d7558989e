// The timed side of the Boost.Signals2 peer; its slots are connected in
// Fillers.cpp, so nothing here knows what they call.
#include "Signals2Impl.h"

namespace bench {

Signals2Peer::Signals2Peer() : m_impl(new Impl) {}
Signals2Peer::~Signals2Peer() = default;

__attribute__((noinline)) void Signals2Peer::Emit() { m_impl->signal(); }

__attribute__((noinline)) void Signals2Peer::ConnectDisconnect(IListener* const* pool,
                                                               std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    IListener* listener = pool[i];
    m_impl->signal.connect([listener] { listener->EventFired(g_payloadName, g_payloadData); })
        .disconnect();
  }
}

}  // namespace bench

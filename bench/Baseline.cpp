// The baseline loop lives apart from BenchListener's code: where GCC can see
// that final class, it devirtualises the call speculatively (compares the
// vtable slot and inlines the counter increment), and the baseline would
// time no call at all.
#include <cstddef>

#include "CtrEvtBrdcstr.h"

namespace bench {

void CallDirect(IListener* const* listeners, std::size_t count, BSTR name, BSTR data);

__attribute__((noinline)) void CallDirect(IListener* const* listeners, std::size_t count, BSTR name,
                                          BSTR data) {
  for (std::size_t i = 0; i < count; ++i) listeners[i]->EventFired(name, data);
}

}  // namespace bench

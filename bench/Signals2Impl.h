// The Boost.Signals2 peer's state, shared by the file that fills it and the
// file that times it.
#pragma once
#include <boost/signals2.hpp>

#include "Baseline.h"

namespace bench {

struct Signals2Peer::Impl {
  boost::signals2::signal<void()> signal;
};

}  // namespace bench

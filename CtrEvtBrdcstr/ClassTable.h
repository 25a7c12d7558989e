// The module's creatable classes, in registration order.
#pragma once
#include "framework/ClassEntry.h"

namespace ctrevt {

// The class table, ending with a null entry.
com::ClassEntry* ClassTable();

}  // namespace ctrevt

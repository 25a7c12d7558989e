// The companion module's one creatable class.
#pragma once
#include "framework/ClassEntry.h"

namespace ctrevt::script {

// The class table, ending with a null entry.
com::ClassEntry* ClassTable();

}  // namespace ctrevt::script

// The module built for the other bitness, as its registration shows in the
// other registry view. Both builds register the same classes, ProgIDs,
// interfaces and type library; some of those keys are shared by the views,
// and unregistering one build must leave what the other still needs.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include <string>
#include <vector>

namespace com::otherbuild {

// The ProgIDs that the other build's class key names (versioned and
// version-independent); empty when that class is not registered there.
std::vector<std::string> ProgIds(const CLSID& clsid);

// Whether the other build's type library registration (its system kind's
// subkey of the library's version and locale) remains.
bool TypeLibRegistered(const TLIBATTR& library);

// Removes only this build's system-kind subkey of the library's
// registration, leaving the shared keys for the other build.
HRESULT RemoveOwnTypeLibSubkey(const TLIBATTR& library);

// Removes, in both views, the interface keys of the library's interfaces
// that still name the library: the last build to go leaves none behind.
// Wine 8's UnRegisterTypeLib already removes them from both views; a runtime
// that removes only its own view's is assumed, not observed. On Wine this
// shows only where the runtime's unregistration gives up (the registered
// library file cannot be loaded) and leaves them all.
void RemoveInterfaceKeys(ITypeLib* library, const GUID& libid);

}  // namespace com::otherbuild

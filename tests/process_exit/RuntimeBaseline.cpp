// A DLL built and linked as the modules are (C++, static runtime and thread
// library, exceptions, a static object with a destructor) and doing nothing
// of its own: what the process
// exit observer sees it call at process termination is the runtime's own
// work on every detach, which the modules' own code adds nothing to.
#include <windows.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace {

struct Static {
  std::atomic<long> uses{0};
  ~Static() { uses.store(0); }
} g_static;

std::mutex g_mutex;

}  // namespace

// Throws and catches once, as the modules' entry points can.
extern "C" __declspec(dllexport) long BaselineUse() {
  std::lock_guard<std::mutex> guard(g_mutex);
  try {
    if (++g_static.uses > 0) throw std::runtime_error("used");
  } catch (const std::exception&) {
    return g_static.uses;
  }
  return 0;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
  return TRUE;
}

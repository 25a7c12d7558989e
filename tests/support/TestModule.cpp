/*
 * Gets the test process ready and gives tests the built DLLs from the program's own folder.
 * Starting the watcher combines two counters: a temporary hook on the CreateThread import shows
 * whether a thread was created, and a TLS callback shows when one has attached. Modules are loaded
 * by full path, their exports looked up by name, and objects then created through the class
 * factory without CoCreateInstance.
 */
#include "support/TestModule.h"

#include "support/ImportPatch.h"

namespace {

// Threads that have attached to the process, counted by the program's own
// TLS callback, which runs in each new thread once it is set up.
volatile LONG g_threadsAttached = 0;

void NTAPI OnThreadEvent(PVOID, DWORD reason, PVOID) {
  if (reason == DLL_THREAD_ATTACH) InterlockedIncrement(&g_threadsAttached);
}

extern "C" {
// The linker sorts .CRT$XL sections by suffix, which places this pointer in the TLS callback
// array; without "used" the compiler could drop it, as nothing refers to it.
__attribute__((section(".CRT$XLY"), used)) const PIMAGE_TLS_CALLBACK ctrevt_test_thread_callback =
    OnThreadEvent;
}

// Threads the program creates, counted through its own import of
// CreateThread while the watcher is started.
using CreateThreadFunction = decltype(&CreateThread);
CreateThreadFunction g_createThread = nullptr;
volatile LONG g_threadsCreated = 0;

HANDLE WINAPI CountingCreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack,
                                   LPTHREAD_START_ROUTINE start, LPVOID argument, DWORD flags,
                                   LPDWORD id) {
  InterlockedIncrement(&g_threadsCreated);
  return g_createThread(security, stack, start, argument, flags, id);
}

}  // namespace

namespace testsupport {

void StartGoogleTestWatcher() {
  HMODULE program = GetModuleHandleW(nullptr);
  g_createThread = reinterpret_cast<CreateThreadFunction>(PatchImport(
      program, "kernel32.dll", "CreateThread", reinterpret_cast<void*>(&CountingCreateThread)));
  ASSERT_NE(g_createThread, nullptr) << "the program imports no CreateThread";
  // Read before the watcher can start: a thread that attached before this reading would be missed,
  // and the loop below would run to its limit.
  const LONG attachedBefore = g_threadsAttached;
  { SCOPED_TRACE("starts the watcher of this thread's GoogleTest values"); }
  // Puts the real function back, so threads created later are not counted.
  PatchImport(program, "kernel32.dll", "CreateThread", reinterpret_cast<void*>(g_createThread));
  // No new thread: the watcher was running already.
  if (g_threadsCreated == 0) return;
  for (int waited = 0; g_threadsAttached == attachedBefore; ++waited) {
    if (waited == 10000) {
      ADD_FAILURE() << "GoogleTest's watcher thread did not attach within 10 s";
      return;
    }
    Sleep(1);
  }
}

std::wstring ProgramDirectory() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring directory(path);
  // "C:\t\a.exe" has its last separator at 4, so 5 characters remain: "C:\t\". With no separator,
  // npos + 1 wraps to 0 and the result is empty.
  return directory.substr(0, directory.find_last_of(L"\\/") + 1);
}

std::wstring ModulePath() { return ProgramDirectory() + L"CtrEvtBrdcstr.dll"; }

std::wstring ScriptModulePath() { return ProgramDirectory() + L"CtrEvtScript.dll"; }

template <class Function>
static void Resolve(HMODULE module, const char* name, Function& function) {
  // An export that is not found leaves a null pointer.
  function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

LoadedModule::LoadedModule() : LoadedModule(ModulePath()) {}

LoadedModule::LoadedModule(const std::wstring& path) : m_module(LoadLibraryW(path.c_str())) {
  // After a failed load the handle and all four function pointers stay null, so check Handle()
  // before calling an export.
  if (!m_module) return;
  Resolve(m_module, "DllCanUnloadNow", m_canUnloadNow);
  Resolve(m_module, "DllGetClassObject", m_getClassObject);
  Resolve(m_module, "DllRegisterServer", m_registerServer);
  Resolve(m_module, "DllUnregisterServer", m_unregisterServer);
}

LoadedModule::~LoadedModule() {
  if (m_module) FreeLibrary(m_module);
}

HRESULT LoadedModule::CreateInstance(REFCLSID clsid, IUnknown* outer, REFIID iid,
                                     void** ppv) const {
  Microsoft::WRL::ComPtr<IClassFactory> factory;
  HRESULT hr = GetClassObject(clsid, IID_PPV_ARGS(&factory));
  if (FAILED(hr)) return hr;
  return factory->CreateInstance(outer, iid, ppv);
}

const LoadedModule& Module() {
  // Loaded at the first call and freed during static destruction, so objects from it must be
  // released before then.
  static LoadedModule module;
  return module;
}

const LoadedModule& ScriptModule() {
  static LoadedModule module(ScriptModulePath());
  return module;
}

}  // namespace testsupport

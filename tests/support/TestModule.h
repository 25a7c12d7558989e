// Helpers for tests that use the built module as a client would: the COM
// apartment, the DLL loaded by path, its entry points, its registration.
#pragma once
#include <windows.h>
#include <objbase.h>

#include <string>

#include <gtest/gtest.h>
#include <wrl/client.h>

namespace testsupport {

// GoogleTest keeps its per-thread values (the SCOPED_TRACE stack, the result
// reporter) in a registry that starts a watcher thread for each thread that
// has one. Started by the last test, it can still be starting when the
// process exits, and Wine's 32-bit signal handling then faults: a thread
// that gets the termination signal before its segment register is set
// dies in the handler (status 139 after every test passed). So the main
// thread's watcher starts before the first test, and this waits until it
// has attached.
void StartGoogleTestWatcher();

// Every test program runs its tests in one single-threaded apartment.
class ComEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    StartGoogleTestWatcher();
    ASSERT_HRESULT_SUCCEEDED(CoInitialize(nullptr));
  }
  void TearDown() override { CoUninitialize(); }
};
inline const bool kComEnvironmentAdded =
    (::testing::AddGlobalTestEnvironment(new ComEnvironment), true);

// The folder of the running program, with a trailing backslash.
std::wstring ProgramDirectory();
// Full path of the built module; it sits beside the test programs.
std::wstring ModulePath();
// Full path of the script-listener companion module, beside it.
std::wstring ScriptModulePath();

// The module loaded with LoadLibrary, and its four exports.
class LoadedModule {
 public:
  LoadedModule();  // the main module
  explicit LoadedModule(const std::wstring& path);
  ~LoadedModule();
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  HMODULE Handle() const { return m_module; }
  HRESULT CanUnloadNow() const { return m_canUnloadNow(); }
  HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** ppv) const {
    return m_getClassObject(clsid, iid, ppv);
  }
  HRESULT RegisterServer() const { return m_registerServer(); }
  HRESULT UnregisterServer() const { return m_unregisterServer(); }

  // Through the class object, as CoCreateInstance would.
  HRESULT CreateInstance(REFCLSID clsid, IUnknown* outer, REFIID iid, void** ppv) const;

 private:
  HMODULE m_module = nullptr;
  HRESULT(STDAPICALLTYPE* m_canUnloadNow)() = nullptr;
  HRESULT(STDAPICALLTYPE* m_getClassObject)(REFCLSID, REFIID, void**) = nullptr;
  HRESULT(STDAPICALLTYPE* m_registerServer)() = nullptr;
  HRESULT(STDAPICALLTYPE* m_unregisterServer)() = nullptr;
};

// The one loaded module of the test program.
const LoadedModule& Module();
// The companion, loaded on first use.
const LoadedModule& ScriptModule();

}  // namespace testsupport

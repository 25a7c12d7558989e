// Child process of process_exit_tests: loads both modules by path, counts
// every call they make through their imports, and uses them until their
// class objects and type information are cached.
//   exit_child exit <report>    ends the process with both modules loaded;
//                               the exit observer writes what they called
//   exit_child unload <report>  unloads both with FreeLibrary and writes
//                               what they called, and whether they gave
//                               back their type information
// Exit code 0, or 42 when it could not set itself up (reason on stderr).
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstdio>
#include <string>

#include "CtrEvtBrdcstr.h"
#include "CtrEvtScript.h"
#include "support/CountingImports.h"

using testsupport::CountingThunk;

extern "C" __declspec(dllimport) void ObserveExit(CountingThunk* const* thunks, int count,
                                                  const wchar_t* reportPath);

namespace {

constexpr int kSetupFailed = 42;
constexpr int kCapacity = 1024;
CountingThunk* g_thunks[kCapacity];

int Fail(const char* what, HRESULT hr = S_OK) {
  std::fprintf(stderr, "exit_child: %s (0x%08lX)\n", what, static_cast<unsigned long>(hr));
  return kSetupFailed;
}

std::wstring ProgramDirectory() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring directory(path);
  return directory.substr(0, directory.find_last_of(L"\\/") + 1);
}

using GetClassObjectFunction = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
using CanUnloadNowFunction = HRESULT(STDAPICALLTYPE*)();

template <class Function>
Function Export(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Makes an object of the class through its class object (which stays
// cached) and looks up a name through its IDispatch (which loads and caches
// the type information). Returns the type information, with a reference.
HRESULT UseClass(HMODULE module, REFCLSID clsid, const wchar_t* member, ITypeInfo** typeInfo) {
  IClassFactory* factory = nullptr;
  HRESULT hr = Export<GetClassObjectFunction>(module, "DllGetClassObject")(
      clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  IDispatch* object = nullptr;
  hr = factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&object));
  factory->Release();
  if (FAILED(hr)) return hr;
  LPOLESTR names[] = {const_cast<LPOLESTR>(member)};
  DISPID id = DISPID_UNKNOWN;
  hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (SUCCEEDED(hr)) hr = object->GetTypeInfo(0, LOCALE_USER_DEFAULT, typeInfo);
  object->Release();
  return hr;
}

ULONG CountOf(IUnknown* object) {
  object->AddRef();
  return object->Release();
}

LONG Calls(int count) {
  LONG total = 0;
  for (int i = 0; i < count; ++i) total += g_thunks[i]->count;
  return total;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return Fail("usage: exit_child exit|unload <report>");
  const std::wstring mode = argv[1];
  if (FAILED(CoInitialize(nullptr))) return Fail("CoInitialize");
  // Kept loaded by the child itself: the type information it holds lives
  // there, and the modules' unloading would take it along otherwise.
  if (!LoadLibraryW(L"oleaut32.dll")) return Fail("LoadLibrary oleaut32");
  const std::wstring directory = ProgramDirectory();
  HMODULE main = LoadLibraryW((directory + L"CtrEvtBrdcstr.dll").c_str());
  HMODULE script = LoadLibraryW((directory + L"CtrEvtScript.dll").c_str());
  HMODULE baseline = LoadLibraryW((directory + L"runtime_baseline.dll").c_str());
  if (!main || !script || !baseline) return Fail("LoadLibrary");
  int count = testsupport::CountEveryImport(main, "CtrEvtBrdcstr", g_thunks, kCapacity);
  count +=
      testsupport::CountEveryImport(script, "CtrEvtScript", g_thunks + count, kCapacity - count);
  count += testsupport::CountEveryImport(baseline, "baseline", g_thunks + count, kCapacity - count);
  using BaselineUse = long(__cdecl*)();
  Export<BaselineUse>(baseline, "BaselineUse")();

  struct Use {
    HMODULE module;
    const CLSID* clsid;
    const wchar_t* member;
  } const uses[] = {{main, &CLSID_EventBroadcaster, L"RegisterListener"},
                    {main, &CLSID_Broadcaster, L"FireEvent"},
                    {main, &CLSID_Listener, L"EventFired"},
                    {script, &CLSID_ScriptListener, L"OnEvent"}};
  ITypeInfo* typeInfos[4] = {};
  for (int i = 0; i < 4; ++i) {
    const HRESULT hr = UseClass(uses[i].module, *uses[i].clsid, uses[i].member, &typeInfos[i]);
    if (FAILED(hr)) return Fail("a class of the modules could not be used", hr);
  }
  // The thunks are in the modules' way: what the modules did so far was
  // counted.
  if (Calls(count) == 0) return Fail("no call of the modules was counted");

  if (mode == L"exit") {
    // Our own references stay: the type information the modules cached is
    // still alive at exit, as in a host that ends with pages open.
    ObserveExit(g_thunks, count, argv[2]);
    ExitProcess(0);
  }
  if (mode != L"unload") return Fail("unknown mode");

  ULONG before[4];
  for (int i = 0; i < 4; ++i) before[i] = CountOf(typeInfos[i]);
  if (Export<CanUnloadNowFunction>(main, "DllCanUnloadNow")() != S_OK ||
      Export<CanUnloadNowFunction>(script, "DllCanUnloadNow")() != S_OK) {
    return Fail("a module holds something after its objects are gone");
  }
  for (int i = 0; i < count; ++i) InterlockedExchange(&g_thunks[i]->count, 0);
  FreeLibrary(script);
  FreeLibrary(main);

  FILE* report = _wfopen(argv[2], L"w");
  if (!report) return Fail("cannot write the report");
  std::fprintf(report, "detach unload\n");
  std::fprintf(report, "unloaded %d\n",
               !GetModuleHandleW(L"CtrEvtBrdcstr.dll") && !GetModuleHandleW(L"CtrEvtScript.dll"));
  for (int i = 0; i < count; ++i) {
    if (g_thunks[i]->count != 0) {
      std::fprintf(report, "call %s %ld\n", g_thunks[i]->label, g_thunks[i]->count);
    }
  }
  for (int i = 0; i < 4; ++i) {
    std::fprintf(report, "typeinfo %d %lu %lu\n", i, before[i], CountOf(typeInfos[i]));
    typeInfos[i]->Release();
  }
  std::fprintf(report, "end\n");
  std::fclose(report);
  CoUninitialize();
  return 0;
}

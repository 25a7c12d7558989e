// Child process of module_tests: loads the module on its own, has each class
// object made and lets its own references go, then unloads the module and
// checks that termination freed the class objects the table cached. The
// module's calls to free() are watched through its import table.
// Exit code 0: as expected; see module_tests.cpp for the others.
#include <windows.h>
#include <unknwn.h>

#include <cstring>

#include "CtrEvtBrdcstr.h"

namespace {

enum ExitCode : int {
  kOk = 0,
  kNoModule = 10,
  kNoFreeImport = 11,
  kNoClassObject = 12,
  kFreedWhileCached = 13,
  kLockedByCache = 14,
  kStillLoaded = 15,
  kNotFreed = 16,
};

using FreeFunction = void(__cdecl*)(void*);
FreeFunction g_free = nullptr;

constexpr int kClassCount = 3;
void* g_watched[kClassCount] = {};
bool g_freed[kClassCount] = {};

void __cdecl WatchingFree(void* block) {
  for (int i = 0; i < kClassCount; ++i)
    if (block && block == g_watched[i]) g_freed[i] = true;
  g_free(block);
}

// Points the module's import of msvcrt's free() at WatchingFree.
bool WatchFree(HMODULE module) {
  auto* base = reinterpret_cast<BYTE*>(module);
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& directory =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (auto* entry = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
       entry->Name != 0; ++entry) {
    if (lstrcmpiA(reinterpret_cast<const char*>(base + entry->Name), "msvcrt.dll") != 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(byName->Name), "free") != 0) continue;
      DWORD protection = 0;
      if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE,
                          &protection))
        return false;
      g_free = reinterpret_cast<FreeFunction>(slots->u1.Function);
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(&WatchingFree);
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
      return true;
    }
  }
  return false;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return kNoModule;
  HMODULE module = LoadLibraryW(argv[1]);
  if (!module) return kNoModule;
  if (!WatchFree(module)) return kNoFreeImport;

  using GetClassObjectFunction = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
  using CanUnloadNowFunction = HRESULT(STDAPICALLTYPE*)();
  auto getClassObject = reinterpret_cast<GetClassObjectFunction>(
      reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
  auto canUnloadNow = reinterpret_cast<CanUnloadNowFunction>(
      reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
  if (!getClassObject || !canUnloadNow) return kNoModule;

  const CLSID* classes[kClassCount] = {&CLSID_EventBroadcaster, &CLSID_Broadcaster,
                                       &CLSID_Listener};
  for (int i = 0; i < kClassCount; ++i) {
    IUnknown* classObject = nullptr;
    if (getClassObject(*classes[i], IID_IUnknown, reinterpret_cast<void**>(&classObject)) != S_OK ||
        !classObject)
      return kNoClassObject;
    // A class object is a single-interface object: its IUnknown is the
    // start of its allocation.
    g_watched[i] = classObject;
    classObject->Release();
  }
  for (bool freed : g_freed)
    if (freed) return kFreedWhileCached;
  if (canUnloadNow() != S_OK) return kLockedByCache;

  FreeLibrary(module);
  if (GetModuleHandleW(argv[1])) return kStillLoaded;
  for (bool freed : g_freed)
    if (!freed) return kNotFreed;
  return kOk;
}

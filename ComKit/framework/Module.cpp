#include "framework/Module.h"

#include <new>

#include "framework/ClassEntry.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace com {
namespace {

struct TerminationNode {
  Module::TerminationCallback callback;
  void* argument;
  TerminationNode* next;
};

struct ModuleState {
  volatile LONG lockCount = 0;
  const GUID* libraryId = &GUID_NULL;
  ClassEntry* classTable = nullptr;
  CriticalSection classTableLock;
  CriticalSection typeInfoLock;
  TerminationNode* terminationList = nullptr;
  bool terminated = false;

  ~ModuleState() { Module::Terminate(); }
};

ModuleState g_module;

}  // namespace

void Module::Lock() { InterlockedIncrement(&g_module.lockCount); }
void Module::Unlock() { InterlockedDecrement(&g_module.lockCount); }
LONG Module::LockCount() { return InterlockedCompareExchange(&g_module.lockCount, 0, 0); }

HINSTANCE Module::Instance() { return reinterpret_cast<HINSTANCE>(&__ImageBase); }
const GUID& Module::LibraryId() { return *g_module.libraryId; }

ClassEntry* Module::ClassTable() { return g_module.classTable; }
CriticalSection& Module::ClassTableLock() { return g_module.classTableLock; }
CriticalSection& Module::TypeInfoLock() { return g_module.typeInfoLock; }

HRESULT Module::AddTerminationCallback(TerminationCallback callback, void* argument) {
  auto* node = new (std::nothrow) TerminationNode{callback, argument, nullptr};
  if (!node) return E_OUTOFMEMORY;
  CriticalSectionGuard guard(g_module.typeInfoLock);
  node->next = g_module.terminationList;
  g_module.terminationList = node;
  return S_OK;
}

void Module::Attach(const GUID& libraryId, ClassEntry* classTable) {
  g_module.libraryId = &libraryId;
  g_module.classTable = classTable;
}

void Module::OnProcessEvent(HINSTANCE instance, DWORD reason, const GUID& libraryId,
                            ClassEntry* classTable) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      Attach(libraryId, classTable);
      DisableThreadLibraryCalls(instance);
      break;
    case DLL_PROCESS_DETACH: Terminate(); break;
    default: break;
  }
}

void Module::Terminate() {
  if (g_module.terminated) return;
  g_module.terminated = true;

  // The table's own reference never holds the module, so releasing it
  // destroys the class object without touching the lock count.
  for (ClassEntry* entry = g_module.classTable; entry && entry->clsid; ++entry) {
    if (IUnknown* classObject = entry->classObject.exchange(nullptr)) classObject->Release();
  }

  CriticalSectionGuard guard(g_module.typeInfoLock);
  while (TerminationNode* node = g_module.terminationList) {
    g_module.terminationList = node->next;
    node->callback(node->argument);
    delete node;
  }
}

}  // namespace com

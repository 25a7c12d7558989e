/*
 * Keeps the module-wide state in raw static storage, so that its destruction can be skipped when
 * the process ends. Static initialisation builds the state, process attach fills in the library
 * and class table, and detach either terminates or abandons it. The static destructor then
 * finishes the job: it destroys the state after an unload and leaves it alone after an abandon.
 */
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
  // Points at a real GUID from the start, so LibraryId can dereference it even before Attach.
  const GUID* libraryId = &GUID_NULL;
  ClassEntry* classTable = nullptr;
  CriticalSection classTableLock;
  CriticalSection typeInfoLock;
  TerminationNode* terminationList = nullptr;
  bool terminated = false;
  bool abandoned = false;
};

// Built by static initialisation, destroyed by static destruction only when
// the module is unloaded: at process termination even the locks are left
// to the process, as DeleteCriticalSection is a call out of the module.
alignas(ModuleState) unsigned char g_storage[sizeof(ModuleState)];

// Usable only between the constructor and destructor of g_owner. The launder is needed because the
// object was created by placement new in a byte array.
ModuleState& State() { return *std::launder(reinterpret_cast<ModuleState*>(g_storage)); }

struct ModuleStateOwner {
  ModuleStateOwner() { new (g_storage) ModuleState; }
  ~ModuleStateOwner() {
    if (State().abandoned) return;
    // Does nothing if process detach has already terminated the module; otherwise the cleanup
    // happens here, while the locks still exist.
    Module::Terminate();
    State().~ModuleState();
  }
  ModuleStateOwner(const ModuleStateOwner&) = delete;
  ModuleStateOwner& operator=(const ModuleStateOwner&) = delete;
} g_owner;

}  // namespace

void Module::Lock() { InterlockedIncrement(&State().lockCount); }
void Module::Unlock() { InterlockedDecrement(&State().lockCount); }
// An atomic read: the exchange writes 0 only where 0 already stands.
LONG Module::LockCount() { return InterlockedCompareExchange(&State().lockCount, 0, 0); }

// The linker places __ImageBase at the start of the loaded image, and that address is the module
// handle.
HINSTANCE Module::Instance() { return reinterpret_cast<HINSTANCE>(&__ImageBase); }
const GUID& Module::LibraryId() { return *State().libraryId; }

ClassEntry* Module::ClassTable() { return State().classTable; }
CriticalSection& Module::ClassTableLock() { return State().classTableLock; }
CriticalSection& Module::TypeInfoLock() { return State().typeInfoLock; }

HRESULT Module::AddTerminationCallback(TerminationCallback callback, void* argument) {
  auto* node = new (std::nothrow) TerminationNode{callback, argument, nullptr};
  if (!node) return E_OUTOFMEMORY;
  // TypeInfoHolder calls this with the same lock already held, which works because a critical
  // section can be re-entered by its owner.
  CriticalSectionGuard guard(State().typeInfoLock);
  node->next = State().terminationList;
  State().terminationList = node;
  return S_OK;
}

void Module::Attach(const GUID& libraryId, ClassEntry* classTable) {
  State().libraryId = &libraryId;
  State().classTable = classTable;
}

void Module::OnProcessEvent(HINSTANCE instance, DWORD reason, LPVOID reserved,
                            const GUID& libraryId, ClassEntry* classTable) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      Attach(libraryId, classTable);
      DisableThreadLibraryCalls(instance);
      break;
    case DLL_PROCESS_DETACH:
      if (reserved) {
        Abandon();
      } else {
        Terminate();
      }
      break;
    default: break;
  }
}

void Module::Abandon() {
  State().abandoned = true;
  // Also turns any later Terminate call into a no-op.
  State().terminated = true;
}

void Module::Terminate() {
  if (State().terminated) return;
  // Set before the work, so a nested call made during the releases or callbacks returns at once.
  State().terminated = true;

  // The table's own reference never holds the module, so releasing it
  // destroys the class object without touching the lock count.
  for (ClassEntry* entry = State().classTable; entry && entry->clsid; ++entry) {
    if (IUnknown* classObject = entry->classObject.exchange(nullptr)) classObject->Release();
  }

  CriticalSectionGuard guard(State().typeInfoLock);
  while (TerminationNode* node = State().terminationList) {
    // The node is unlinked before its callback runs, and the head is read afresh each round, so a
    // callback added meanwhile is run too.
    State().terminationList = node->next;
    node->callback(node->argument);
    delete node;
  }
}

}  // namespace com

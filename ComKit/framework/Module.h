// Module-wide state: the lock count that decides unloading, the two module
// locks, and the list of callbacks run at module termination.
#pragma once
#include <windows.h>

#include "framework/Locks.h"

namespace com {

struct ClassEntry;

// What a module built with the kit tells the kit's entry points: its type
// library and its class table. Each module defines ThisModule() once.
struct ModuleDefinition {
  const GUID* libraryId;
  ClassEntry* classTable;  // ends with an entry whose class identifier is null
};
const ModuleDefinition& ThisModule();

class Module {
 public:
  using TerminationCallback = void (*)(void* argument);

  // Every live object, outside class-object reference and LockServer balance
  // counts once.
  static void Lock();
  static void Unlock();
  static LONG LockCount();

  static HINSTANCE Instance();
  static const GUID& LibraryId();

  // The class table, ending with an entry whose class identifier is null.
  static ClassEntry* ClassTable();
  static CriticalSection& ClassTableLock();
  static CriticalSection& TypeInfoLock();

  // Runs newest first at termination. Guarded by the type-information lock.
  static HRESULT AddTerminationCallback(TerminationCallback callback, void* argument);

  // Process attach: records the library and the class table.
  static void Attach(const GUID& libraryId, ClassEntry* classTable);
  // Unloading by FreeLibrary: releases cached class objects, runs the
  // termination callbacks. A second call does nothing.
  static void Terminate();
  // Process termination: the other modules may be gone already, so nothing
  // is released and nothing outside the module is called, now or by the
  // static destructors; the process takes everything back.
  static void Abandon();

  // A module's DllMain: attach on process attach; on detach, terminate when
  // unloaded (reserved null), abandon when the process ends (reserved set).
  static void OnProcessEvent(HINSTANCE instance, DWORD reason, LPVOID reserved,
                             const GUID& libraryId, ClassEntry* classTable);
  // A module's DllCanUnloadNow.
  static HRESULT CanUnloadNow() { return LockCount() == 0 ? S_OK : S_FALSE; }
};

}  // namespace com

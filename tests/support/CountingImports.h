// Counts every call a loaded module makes through its imports: each import
// slot that names a function is pointed at a small thunk that adds one to
// its counter and jumps on to the function, whatever its signature and
// calling convention. The thunks live in memory of their own that stays
// valid to the end of the process, so they can be read even while the
// process ends.
#pragma once
#include <windows.h>

#include <cstddef>
#include <cstring>

namespace testsupport {

struct CountingThunk {
  unsigned char code[16];
  volatile LONG count;
  LONG unused;
  void* original;
  char label[96];  // "<module>: <dll>!<function>"
};

// Points every by-name function import of the module at a counting thunk.
// Returns how many were written to thunks (at most capacity); data imports
// (whose target is not executable) are left alone.
inline int CountEveryImport(HMODULE module, const char* moduleLabel, CountingThunk** thunks,
                            int capacity) {
  auto* base = reinterpret_cast<BYTE*>(module);
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& directory =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  int made = 0;
  for (auto* entry = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
       entry->Name != 0 && made < capacity; ++entry) {
    const char* dll = reinterpret_cast<const char*>(base + entry->Name);
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
    for (; names->u1.AddressOfData != 0 && made < capacity; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      void* target = reinterpret_cast<void*>(slots->u1.Function);
      MEMORY_BASIC_INFORMATION memory = {};
      if (!VirtualQuery(target, &memory, sizeof memory)) continue;
      const DWORD executable =
          PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
      if (!(memory.Protect & executable)) continue;

      auto* thunk = static_cast<CountingThunk*>(VirtualAlloc(
          nullptr, sizeof(CountingThunk), MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
      if (!thunk) return made;
      thunk->count = 0;
      thunk->original = target;
      lstrcpynA(thunk->label, moduleLabel, 40);
      lstrcatA(thunk->label, ": ");
      const int used = lstrlenA(thunk->label);
      lstrcpynA(thunk->label + used, dll, 24);
      lstrcatA(thunk->label, "!");
      const int named = lstrlenA(thunk->label);
      lstrcpynA(thunk->label + named, reinterpret_cast<const char*>(byName->Name),
                static_cast<int>(sizeof thunk->label) - named);
      unsigned char* code = thunk->code;
#if defined(_WIN64)
      // lock inc dword [rip+count]; jmp qword [rip+original]
      const LONG toCount = static_cast<LONG>(offsetof(CountingThunk, count)) - 7;
      const LONG toOriginal = static_cast<LONG>(offsetof(CountingThunk, original)) - 13;
      const unsigned char inc[] = {0xF0, 0xFF, 0x05};
      const unsigned char jmp[] = {0xFF, 0x25};
      std::memcpy(code, inc, 3);
      std::memcpy(code + 3, &toCount, 4);
      std::memcpy(code + 7, jmp, 2);
      std::memcpy(code + 9, &toOriginal, 4);
#else
      // lock inc dword [count]; jmp dword [original]
      const void* countAddress = const_cast<LONG*>(&thunk->count);
      const void* originalAddress = &thunk->original;
      const unsigned char inc[] = {0xF0, 0xFF, 0x05};
      const unsigned char jmp[] = {0xFF, 0x25};
      std::memcpy(code, inc, 3);
      std::memcpy(code + 3, &countAddress, 4);
      std::memcpy(code + 7, jmp, 2);
      std::memcpy(code + 9, &originalAddress, 4);
#endif
      FlushInstructionCache(GetCurrentProcess(), thunk, sizeof(CountingThunk));

      DWORD protection = 0;
      if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE,
                          &protection)) {
        VirtualFree(thunk, 0, MEM_RELEASE);
        continue;
      }
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(thunk->code);
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
      thunks[made++] = thunk;
    }
  }
  return made;
}

}  // namespace testsupport

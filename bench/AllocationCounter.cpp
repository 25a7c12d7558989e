/*
 * Counts allocations and frees by channel under two scopes, the program and a module.
 * InstallAllocationHooks patches a module's import table so that its calls reach the hooks, which
 * add to shared counters and pass on to the saved originals; a malloc spy and the replaced
 * operator new and delete feed the same counters. A caller installs the hooks and registers the
 * spy, takes CountsNow before and after the work, and subtracts the two. Calls made before their
 * slot is redirected go uncounted, but operator new counts from the start.
 */
#include "AllocationCounter.h"

#include <objbase.h>
#include <oleauto.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace bench {
namespace {

// Single-threaded program, but the spy may be called from any thread.
volatile LONG g_allocations[kScopeCount][kChannelCount];
volatile LONG g_frees[kScopeCount][kChannelCount];
// Net bytes of malloc and operator new together: a block weighed when taken adds its size, one
// weighed when freed subtracts it.
long long g_crtBytes[kScopeCount];
bool g_counted[kScopeCount][kChannelCount] = {{true}};  // operator new is always replaced

// Only the spy needs an interlocked count; the rest stay plain, so that a
// peer that allocates (std::set) is not charged a locked instruction each time.
void CountAllocation(Scope s, Channel c) {
  if (c == kTaskSpy) {
    InterlockedIncrement(&g_allocations[s][c]);
  } else {
    g_allocations[s][c] = g_allocations[s][c] + 1;
  }
}
void CountFree(Scope s, Channel c) {
  if (c == kTaskSpy) {
    InterlockedIncrement(&g_frees[s][c]);
  } else {
    g_frees[s][c] = g_frees[s][c] + 1;
  }
}

// The originals, filled in when the first import slot is redirected; both
// scopes import the same functions.
void*(__cdecl* g_malloc)(size_t) = nullptr;
void*(__cdecl* g_calloc)(size_t, size_t) = nullptr;
void*(__cdecl* g_realloc)(void*, size_t) = nullptr;
void(__cdecl* g_free)(void*) = nullptr;
char*(__cdecl* g_strdup)(const char*) = nullptr;
wchar_t*(__cdecl* g_wcsdup)(const wchar_t*) = nullptr;
// Looked up but not hooked; until it is set, SizeOf gives 0.
size_t(__cdecl* g_msize)(void*) = nullptr;
LPVOID(WINAPI* g_HeapAlloc)(HANDLE, DWORD, SIZE_T) = nullptr;
LPVOID(WINAPI* g_HeapReAlloc)(HANDLE, DWORD, LPVOID, SIZE_T) = nullptr;
BOOL(WINAPI* g_HeapFree)(HANDLE, DWORD, LPVOID) = nullptr;
HLOCAL(WINAPI* g_LocalAlloc)(UINT, SIZE_T) = nullptr;
HGLOBAL(WINAPI* g_GlobalAlloc)(UINT, SIZE_T) = nullptr;
LPVOID(WINAPI* g_VirtualAlloc)(LPVOID, SIZE_T, DWORD, DWORD) = nullptr;
BSTR(WINAPI* g_SysAllocString)(const OLECHAR*) = nullptr;
BSTR(WINAPI* g_SysAllocStringLen)(const OLECHAR*, UINT) = nullptr;
BSTR(WINAPI* g_SysAllocStringByteLen)(LPCSTR, UINT) = nullptr;
INT(WINAPI* g_SysReAllocString)(BSTR*, const OLECHAR*) = nullptr;
INT(WINAPI* g_SysReAllocStringLen)(BSTR*, const OLECHAR*, UINT) = nullptr;
void(WINAPI* g_SysFreeString)(BSTR) = nullptr;
LPVOID(WINAPI* g_CoTaskMemAlloc)(SIZE_T) = nullptr;
LPVOID(WINAPI* g_CoTaskMemRealloc)(LPVOID, SIZE_T) = nullptr;
void(WINAPI* g_CoTaskMemFree)(LPVOID) = nullptr;

// Asking the heap for a block's size costs more than the allocation itself,
// so bytes are weighed only while a caller asks for it.
bool g_weighing = false;

// Gives 0 for null, so callers need no check of their own. A block taken before weighing starts
// and freed during it is only subtracted, so g_crtBytes can fall below zero: 64 bytes freed that
// way count as -64.
long long SizeOf(void* p) {
  return g_weighing && p && g_msize ? static_cast<long long>(g_msize(p)) : 0;
}

// An import slot holds a bare function address with no room for a scope, so the scope is a
// template argument and each hook exists once per scope. Signature and calling convention must
// match the original's. The count rises before the call, so a failed request counts too.
template <Scope S>
void* __cdecl HookMalloc(size_t n) {
  CountAllocation(S, kCrtHeap);
  void* p = g_malloc(n);
  g_crtBytes[S] += SizeOf(p);
  return p;
}
template <Scope S>
void* __cdecl HookCalloc(size_t n, size_t s) {
  CountAllocation(S, kCrtHeap);
  void* p = g_calloc(n, s);
  g_crtBytes[S] += SizeOf(p);
  return p;
}
template <Scope S>
void* __cdecl HookRealloc(void* old, size_t n) {
  CountAllocation(S, kCrtHeap);
  // Measured before the call, since realloc may free the old block. A block weighed at 32 bytes
  // that grows to 80 adds 48.
  const long long before = SizeOf(old);
  void* p = g_realloc(old, n);
  // Null with n above zero is a failure that leaves the old block in place, so the bytes stay as
  // they are; with n == 0 the old size comes off.
  if (p || n == 0) g_crtBytes[S] += SizeOf(p) - before;
  return p;
}
template <Scope S>
void __cdecl HookFree(void* p) {
  // Freeing null releases nothing, so it is not counted.
  if (p) CountFree(S, kCrtHeap);
  // Must come before g_free: a freed block cannot be asked for its size.
  g_crtBytes[S] -= SizeOf(p);
  g_free(p);
}
template <Scope S>
char* __cdecl HookStrdup(const char* s) {
  CountAllocation(S, kCrtHeap);
  char* p = g_strdup(s);
  g_crtBytes[S] += SizeOf(p);
  return p;
}
template <Scope S>
wchar_t* __cdecl HookWcsdup(const wchar_t* s) {
  CountAllocation(S, kCrtHeap);
  wchar_t* p = g_wcsdup(s);
  g_crtBytes[S] += SizeOf(p);
  return p;
}
template <Scope S>
LPVOID WINAPI HookHeapAlloc(HANDLE h, DWORD f, SIZE_T n) {
  CountAllocation(S, kWin32Heap);
  return g_HeapAlloc(h, f, n);
}
// Resizing counts as an allocation and not as a free, so allocations minus frees is not the number
// of live blocks: one HeapAlloc, one HeapReAlloc and one HeapFree give 2 and 1 with nothing left.
template <Scope S>
LPVOID WINAPI HookHeapReAlloc(HANDLE h, DWORD f, LPVOID p, SIZE_T n) {
  CountAllocation(S, kWin32Heap);
  return g_HeapReAlloc(h, f, p, n);
}
template <Scope S>
BOOL WINAPI HookHeapFree(HANDLE h, DWORD f, LPVOID p) {
  if (p) CountFree(S, kWin32Heap);
  return g_HeapFree(h, f, p);
}
// Blocks from LocalAlloc, GlobalAlloc and VirtualAlloc count only when taken; the table has no row
// for their frees.
template <Scope S>
HLOCAL WINAPI HookLocalAlloc(UINT f, SIZE_T n) {
  CountAllocation(S, kWin32Heap);
  return g_LocalAlloc(f, n);
}
template <Scope S>
HGLOBAL WINAPI HookGlobalAlloc(UINT f, SIZE_T n) {
  CountAllocation(S, kWin32Heap);
  return g_GlobalAlloc(f, n);
}
template <Scope S>
LPVOID WINAPI HookVirtualAlloc(LPVOID a, SIZE_T n, DWORD t, DWORD p) {
  CountAllocation(S, kWin32Heap);
  return g_VirtualAlloc(a, n, t, p);
}
template <Scope S>
BSTR WINAPI HookSysAllocString(const OLECHAR* s) {
  CountAllocation(S, kBstr);
  return g_SysAllocString(s);
}
template <Scope S>
BSTR WINAPI HookSysAllocStringLen(const OLECHAR* s, UINT n) {
  CountAllocation(S, kBstr);
  return g_SysAllocStringLen(s, n);
}
template <Scope S>
BSTR WINAPI HookSysAllocStringByteLen(LPCSTR s, UINT n) {
  CountAllocation(S, kBstr);
  return g_SysAllocStringByteLen(s, n);
}
template <Scope S>
INT WINAPI HookSysReAllocString(BSTR* b, const OLECHAR* s) {
  CountAllocation(S, kBstr);
  return g_SysReAllocString(b, s);
}
template <Scope S>
INT WINAPI HookSysReAllocStringLen(BSTR* b, const OLECHAR* s, UINT n) {
  CountAllocation(S, kBstr);
  return g_SysReAllocStringLen(b, s, n);
}
template <Scope S>
void WINAPI HookSysFreeString(BSTR b) {
  if (b) CountFree(S, kBstr);
  g_SysFreeString(b);
}
template <Scope S>
LPVOID WINAPI HookCoTaskMemAlloc(SIZE_T n) {
  CountAllocation(S, kTaskImports);
  return g_CoTaskMemAlloc(n);
}
template <Scope S>
LPVOID WINAPI HookCoTaskMemRealloc(LPVOID p, SIZE_T n) {
  CountAllocation(S, kTaskImports);
  return g_CoTaskMemRealloc(p, n);
}
template <Scope S>
void WINAPI HookCoTaskMemFree(LPVOID p) {
  if (p) CountFree(S, kTaskImports);
  g_CoTaskMemFree(p);
}

// One redirected function. replacement is indexed by scope, while original points at the g_
// variable that both scopes share.
struct Hook {
  Channel channel;
  const char* dll;
  const char* name;
  void* replacement[kScopeCount];
  void** original;
};

// Pastes fn onto g_ to find the variable for the original, and instantiates hook for both scopes.
// The order kProgram, kModule must match the enumerators' values, because RedirectImport uses the
// scope as the index.
#define HOOK(channel, dll, name, fn, hook)                                                   \
  {                                                                                          \
    channel, dll, name,                                                                      \
        {reinterpret_cast<void*>(&hook<kProgram>), reinterpret_cast<void*>(&hook<kModule>)}, \
        reinterpret_cast<void**>(&g_##fn)                                                    \
  }
// A row takes effect only for a module that imports the function by name from that very DLL; a
// module on another C runtime matches none of the msvcrt rows.
const Hook kHooks[] = {
    HOOK(kCrtHeap, "msvcrt.dll", "malloc", malloc, HookMalloc),
    HOOK(kCrtHeap, "msvcrt.dll", "calloc", calloc, HookCalloc),
    HOOK(kCrtHeap, "msvcrt.dll", "realloc", realloc, HookRealloc),
    HOOK(kCrtHeap, "msvcrt.dll", "free", free, HookFree),
    HOOK(kCrtHeap, "msvcrt.dll", "_strdup", strdup, HookStrdup),
    HOOK(kCrtHeap, "msvcrt.dll", "_wcsdup", wcsdup, HookWcsdup),
    HOOK(kWin32Heap, "kernel32.dll", "HeapAlloc", HeapAlloc, HookHeapAlloc),
    HOOK(kWin32Heap, "kernel32.dll", "HeapReAlloc", HeapReAlloc, HookHeapReAlloc),
    HOOK(kWin32Heap, "kernel32.dll", "HeapFree", HeapFree, HookHeapFree),
    HOOK(kWin32Heap, "kernel32.dll", "LocalAlloc", LocalAlloc, HookLocalAlloc),
    HOOK(kWin32Heap, "kernel32.dll", "GlobalAlloc", GlobalAlloc, HookGlobalAlloc),
    HOOK(kWin32Heap, "kernel32.dll", "VirtualAlloc", VirtualAlloc, HookVirtualAlloc),
    HOOK(kBstr, "oleaut32.dll", "SysAllocString", SysAllocString, HookSysAllocString),
    HOOK(kBstr, "oleaut32.dll", "SysAllocStringLen", SysAllocStringLen, HookSysAllocStringLen),
    HOOK(kBstr, "oleaut32.dll", "SysAllocStringByteLen", SysAllocStringByteLen,
         HookSysAllocStringByteLen),
    HOOK(kBstr, "oleaut32.dll", "SysReAllocString", SysReAllocString, HookSysReAllocString),
    HOOK(kBstr, "oleaut32.dll", "SysReAllocStringLen", SysReAllocStringLen,
         HookSysReAllocStringLen),
    HOOK(kBstr, "oleaut32.dll", "SysFreeString", SysFreeString, HookSysFreeString),
    HOOK(kTaskImports, "ole32.dll", "CoTaskMemAlloc", CoTaskMemAlloc, HookCoTaskMemAlloc),
    HOOK(kTaskImports, "ole32.dll", "CoTaskMemRealloc", CoTaskMemRealloc, HookCoTaskMemRealloc),
    HOOK(kTaskImports, "ole32.dll", "CoTaskMemFree", CoTaskMemFree, HookCoTaskMemFree),
};
#undef HOOK

// Points every import slot of dll!name in module at replacement.
bool RedirectImport(HMODULE module, const Hook& hook, Scope scope) {
  // A loaded module's handle is its base address, and the offsets in its headers count from there.
  auto* base = reinterpret_cast<BYTE*>(module);
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (!dir.VirtualAddress) return false;
  bool found = false;
  for (auto* imp = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); imp->Name;
       ++imp) {
    // DLL names are compared without regard to case, function names below exactly. The search goes
    // on after a match, so a DLL listed twice is handled both times.
    if (_stricmp(reinterpret_cast<const char*>(base + imp->Name), hook.dll) != 0) continue;
    DWORD namesRva = imp->OriginalFirstThunk ? imp->OriginalFirstThunk : imp->FirstThunk;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + namesRva);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->FirstThunk);
    // The two arrays run in step: an entry in names tells which function's address stands in the
    // same entry of slots. A zero entry ends them.
    for (; names->u1.AddressOfData; ++names, ++slots) {
      // An import by ordinal carries no name to compare.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(byName->Name), hook.name) != 0) continue;
      DWORD old = 0;
      // Import slots may lie in read-only memory. One that cannot be made writable keeps its
      // function and does not count as found.
      if (!VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), PAGE_READWRITE, &old))
        continue;
      // Saved before the slot changes, so that a hook has its original from its first call. Saved
      // only once, because on a second install the slot may already hold a hook, which would then
      // call itself.
      if (!*hook.original) *hook.original = reinterpret_cast<void*>(slots->u1.Function);
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(hook.replacement[scope]);
      VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), old, &old);
      found = true;
    }
  }
  return found;
}

// Passes blocks and sizes through unchanged and counts under the program's scope, whichever module
// made the call.
class CountingSpy final : public IMallocSpy {
 public:
  // No AddRef on the pointer handed out: the reference count is a constant.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMallocSpy)) {
      *ppv = static_cast<IMallocSpy*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // Static lifetime: the runtime may keep it past revocation.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }

  // The runtime allocates the size returned here, so it must be the size asked for.
  STDMETHODIMP_(SIZE_T) PreAlloc(SIZE_T cbRequest) override {
    CountAllocation(kProgram, kTaskSpy);
    return cbRequest;
  }
  STDMETHODIMP_(void*) PostAlloc(void* pActual) override { return pActual; }
  STDMETHODIMP_(void*) PreFree(void* pRequest, BOOL) override {
    if (pRequest) CountFree(kProgram, kTaskSpy);
    return pRequest;
  }
  STDMETHODIMP_(void) PostFree(BOOL) override {}
  STDMETHODIMP_(SIZE_T)
  PreRealloc(void* pRequest, SIZE_T cbRequest, void** ppNewRequest, BOOL) override {
    // One allocation and no free, as in the realloc hooks. The block to resize must be handed back
    // through ppNewRequest.
    CountAllocation(kProgram, kTaskSpy);
    *ppNewRequest = pRequest;
    return cbRequest;
  }
  STDMETHODIMP_(void*) PostRealloc(void* pActual, BOOL) override { return pActual; }
  STDMETHODIMP_(void*) PreGetSize(void* pRequest, BOOL) override { return pRequest; }
  STDMETHODIMP_(SIZE_T) PostGetSize(SIZE_T cbActual, BOOL) override { return cbActual; }
  STDMETHODIMP_(void*) PreDidAlloc(void* pRequest, BOOL) override { return pRequest; }
  STDMETHODIMP_(int) PostDidAlloc(void*, BOOL, int fActual) override { return fActual; }
  STDMETHODIMP_(void) PreHeapMinimize() override {}
  STDMETHODIMP_(void) PostHeapMinimize() override {}
};

CountingSpy g_spy;

}  // namespace

void* RawAllocate(size_t n) {
  // malloc(0) may return null, which operator new would take for exhausted memory.
  if (n == 0) n = 1;
  // Once the program's slot is redirected, std::malloc would lead into HookMalloc and add a second
  // count; before that there is no saved original to call.
  return g_malloc ? g_malloc(n) : std::malloc(n);
}

void RawFree(void* p) {
  if (g_free) {
    g_free(p);
  } else {
    std::free(p);
  }
}

void CountNew(void* p) {
  CountAllocation(kProgram, kOperatorNew);
  g_crtBytes[kProgram] += SizeOf(p);
}
// Call it while p is still allocated, since SizeOf looks at the block.
void CountDelete(void* p) {
  CountFree(kProgram, kOperatorNew);
  g_crtBytes[kProgram] -= SizeOf(p);
}

// channel must lie between 0 and kChannelCount - 1; it is used as an index unchecked.
const char* ChannelName(int channel) {
  static const char* const kNames[kChannelCount] = {"new",  "malloc",    "Win32 heap",
                                                    "BSTR", "CoTaskMem", "IMallocSpy"};
  return kNames[channel];
}

// Sums across the channels. With the spy registered, a CoTaskMemAlloc through a redirected slot
// counts on both the import and the spy channel, so it adds 2 here.
long AllocationCounts::TotalAllocations() const {
  long total = 0;
  for (long n : allocations) total += n;
  return total;
}

long AllocationCounts::TotalFrees() const {
  long total = 0;
  for (long n : frees) total += n;
  return total;
}

// Snapshots of the two scopes carry the same spy figures, so adding them together would count
// those twice.
AllocationCounts CountsNow(Scope scope) {
  AllocationCounts counts;
  for (int c = 0; c < kChannelCount; ++c) {
    // The spy sees the whole process: it counts under the program's scope.
    const Scope from = c == kTaskSpy ? kProgram : scope;
    counts.allocations[c] = g_allocations[from][c];
    counts.frees[c] = g_frees[from][c];
  }
  counts.crtBytes = g_crtBytes[scope];
  return counts;
}

// The counters only grow, so the difference is what happened in between: 120 allocations after and
// 100 before give 20. The bytes can come out negative when more was freed than taken.
AllocationCounts operator-(const AllocationCounts& after, const AllocationCounts& before) {
  AllocationCounts d;
  for (int c = 0; c < kChannelCount; ++c) {
    d.allocations[c] = after.allocations[c] - before.allocations[c];
    d.frees[c] = after.frees[c] - before.frees[c];
  }
  d.crtBytes = after.crtBytes - before.crtBytes;
  return d;
}

// Returns the names of the redirected functions in table order, joined by spaces, or an empty
// string when none was found.
std::string InstallAllocationHooks(Scope scope, HMODULE module) {
  // Fetched before the first slot changes, so weighing works from the first hooked call.
  if (!g_msize) {
    g_msize = reinterpret_cast<size_t(__cdecl*)(void*)>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"msvcrt.dll"), "_msize")));
  }
  std::string found;
  for (const Hook& hook : kHooks) {
    if (RedirectImport(module, hook, scope)) {
      // One redirected function is enough to mark its whole channel as counted.
      g_counted[scope][hook.channel] = true;
      if (!found.empty()) found += ' ';
      found += hook.name;
    }
  }
  return found;
}

// COM takes one spy at a time, so this can fail. The result goes to both scopes, because both read
// the same spy counters.
bool RegisterMallocSpy() {
  const bool registered = SUCCEEDED(CoRegisterMallocSpy(&g_spy));
  for (auto& scope : g_counted) scope[kTaskSpy] = registered;
  return registered;
}

bool ChannelCounted(Scope scope, int channel) {
  // The program replaces operator new; the module's own is its private copy,
  // which allocates through its malloc import.
  if (channel == kOperatorNew) return scope == kProgram;
  return g_counted[scope][channel];
}

void RevokeMallocSpy() { CoRevokeMallocSpy(); }

// A flag and not a depth: when an inner Weighing ends, weighing stops for an outer one too.
Weighing::Weighing() { g_weighing = true; }
Weighing::~Weighing() { g_weighing = false; }

}  // namespace bench

// The global allocation functions, counted apart from malloc: they call the
// original malloc so that one allocation counts once.
void* operator new(size_t n) {
  void* p = bench::RawAllocate(n);
  if (!p) throw std::bad_alloc();
  // Counted after the null check, so a failed request leaves the counters alone, unlike in the
  // hooks.
  bench::CountNew(p);
  return p;
}
// The array forms forward to the scalar ones, which keeps the counting in one place and at one
// count per block.
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  void* p = bench::RawAllocate(n);
  if (p) bench::CountNew(p);
  return p;
}
void* operator new[](size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p) noexcept {
  if (!p) return;
  // Count first, free second: the size is read from the live block.
  bench::CountDelete(p);
  bench::RawFree(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
// The size and the nothrow tag are ignored; these forms all end in the one delete that counts.
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }

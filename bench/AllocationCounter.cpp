#include "AllocationCounter.h"

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace bench {
namespace {

// Single-threaded program, but the spy may be called from any thread.
volatile LONG g_allocations[kChannelCount];
volatile LONG g_frees[kChannelCount];

void CountAllocation(Channel c) { InterlockedIncrement(&g_allocations[c]); }
void CountFree(Channel c) { InterlockedIncrement(&g_frees[c]); }

// The originals, filled in when the import slots are redirected.
void*(__cdecl* g_malloc)(size_t) = nullptr;
void*(__cdecl* g_calloc)(size_t, size_t) = nullptr;
void*(__cdecl* g_realloc)(void*, size_t) = nullptr;
void(__cdecl* g_free)(void*) = nullptr;
char*(__cdecl* g_strdup)(const char*) = nullptr;
wchar_t*(__cdecl* g_wcsdup)(const wchar_t*) = nullptr;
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

void* __cdecl HookMalloc(size_t n) {
  CountAllocation(kCrtHeap);
  return g_malloc(n);
}
void* __cdecl HookCalloc(size_t n, size_t s) {
  CountAllocation(kCrtHeap);
  return g_calloc(n, s);
}
void* __cdecl HookRealloc(void* p, size_t n) {
  CountAllocation(kCrtHeap);
  return g_realloc(p, n);
}
void __cdecl HookFree(void* p) {
  if (p) CountFree(kCrtHeap);
  g_free(p);
}
char* __cdecl HookStrdup(const char* s) {
  CountAllocation(kCrtHeap);
  return g_strdup(s);
}
wchar_t* __cdecl HookWcsdup(const wchar_t* s) {
  CountAllocation(kCrtHeap);
  return g_wcsdup(s);
}
LPVOID WINAPI HookHeapAlloc(HANDLE h, DWORD f, SIZE_T n) {
  CountAllocation(kWin32Heap);
  return g_HeapAlloc(h, f, n);
}
LPVOID WINAPI HookHeapReAlloc(HANDLE h, DWORD f, LPVOID p, SIZE_T n) {
  CountAllocation(kWin32Heap);
  return g_HeapReAlloc(h, f, p, n);
}
BOOL WINAPI HookHeapFree(HANDLE h, DWORD f, LPVOID p) {
  if (p) CountFree(kWin32Heap);
  return g_HeapFree(h, f, p);
}
HLOCAL WINAPI HookLocalAlloc(UINT f, SIZE_T n) {
  CountAllocation(kWin32Heap);
  return g_LocalAlloc(f, n);
}
HGLOBAL WINAPI HookGlobalAlloc(UINT f, SIZE_T n) {
  CountAllocation(kWin32Heap);
  return g_GlobalAlloc(f, n);
}
LPVOID WINAPI HookVirtualAlloc(LPVOID a, SIZE_T n, DWORD t, DWORD p) {
  CountAllocation(kWin32Heap);
  return g_VirtualAlloc(a, n, t, p);
}
BSTR WINAPI HookSysAllocString(const OLECHAR* s) {
  CountAllocation(kBstr);
  return g_SysAllocString(s);
}
BSTR WINAPI HookSysAllocStringLen(const OLECHAR* s, UINT n) {
  CountAllocation(kBstr);
  return g_SysAllocStringLen(s, n);
}
BSTR WINAPI HookSysAllocStringByteLen(LPCSTR s, UINT n) {
  CountAllocation(kBstr);
  return g_SysAllocStringByteLen(s, n);
}
INT WINAPI HookSysReAllocString(BSTR* b, const OLECHAR* s) {
  CountAllocation(kBstr);
  return g_SysReAllocString(b, s);
}
INT WINAPI HookSysReAllocStringLen(BSTR* b, const OLECHAR* s, UINT n) {
  CountAllocation(kBstr);
  return g_SysReAllocStringLen(b, s, n);
}
void WINAPI HookSysFreeString(BSTR b) {
  if (b) CountFree(kBstr);
  g_SysFreeString(b);
}
LPVOID WINAPI HookCoTaskMemAlloc(SIZE_T n) {
  CountAllocation(kTaskImports);
  return g_CoTaskMemAlloc(n);
}
LPVOID WINAPI HookCoTaskMemRealloc(LPVOID p, SIZE_T n) {
  CountAllocation(kTaskImports);
  return g_CoTaskMemRealloc(p, n);
}
void WINAPI HookCoTaskMemFree(LPVOID p) {
  if (p) CountFree(kTaskImports);
  g_CoTaskMemFree(p);
}

struct Hook {
  Channel channel;
  const char* dll;
  const char* name;
  void* replacement;
  void** original;
};

#define HOOK(channel, dll, fn, hook) \
  { channel, dll, #fn, reinterpret_cast<void*>(&hook), reinterpret_cast<void**>(&g_##fn) }
const Hook kHooks[] = {
    {kCrtHeap, "msvcrt.dll", "malloc", reinterpret_cast<void*>(&HookMalloc),
     reinterpret_cast<void**>(&g_malloc)},
    {kCrtHeap, "msvcrt.dll", "calloc", reinterpret_cast<void*>(&HookCalloc),
     reinterpret_cast<void**>(&g_calloc)},
    {kCrtHeap, "msvcrt.dll", "realloc", reinterpret_cast<void*>(&HookRealloc),
     reinterpret_cast<void**>(&g_realloc)},
    {kCrtHeap, "msvcrt.dll", "free", reinterpret_cast<void*>(&HookFree),
     reinterpret_cast<void**>(&g_free)},
    {kCrtHeap, "msvcrt.dll", "_strdup", reinterpret_cast<void*>(&HookStrdup),
     reinterpret_cast<void**>(&g_strdup)},
    {kCrtHeap, "msvcrt.dll", "_wcsdup", reinterpret_cast<void*>(&HookWcsdup),
     reinterpret_cast<void**>(&g_wcsdup)},
    HOOK(kWin32Heap, "kernel32.dll", HeapAlloc, HookHeapAlloc),
    HOOK(kWin32Heap, "kernel32.dll", HeapReAlloc, HookHeapReAlloc),
    HOOK(kWin32Heap, "kernel32.dll", HeapFree, HookHeapFree),
    HOOK(kWin32Heap, "kernel32.dll", LocalAlloc, HookLocalAlloc),
    HOOK(kWin32Heap, "kernel32.dll", GlobalAlloc, HookGlobalAlloc),
    HOOK(kWin32Heap, "kernel32.dll", VirtualAlloc, HookVirtualAlloc),
    HOOK(kBstr, "oleaut32.dll", SysAllocString, HookSysAllocString),
    HOOK(kBstr, "oleaut32.dll", SysAllocStringLen, HookSysAllocStringLen),
    HOOK(kBstr, "oleaut32.dll", SysAllocStringByteLen, HookSysAllocStringByteLen),
    HOOK(kBstr, "oleaut32.dll", SysReAllocString, HookSysReAllocString),
    HOOK(kBstr, "oleaut32.dll", SysReAllocStringLen, HookSysReAllocStringLen),
    HOOK(kBstr, "oleaut32.dll", SysFreeString, HookSysFreeString),
    HOOK(kTaskImports, "ole32.dll", CoTaskMemAlloc, HookCoTaskMemAlloc),
    HOOK(kTaskImports, "ole32.dll", CoTaskMemRealloc, HookCoTaskMemRealloc),
    HOOK(kTaskImports, "ole32.dll", CoTaskMemFree, HookCoTaskMemFree),
};
#undef HOOK

// Points every import slot of dll!name in this program at replacement.
bool RedirectImport(const Hook& hook) {
  auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (!dir.VirtualAddress) return false;
  bool found = false;
  for (auto* imp = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); imp->Name;
       ++imp) {
    if (_stricmp(reinterpret_cast<const char*>(base + imp->Name), hook.dll) != 0) continue;
    DWORD namesRva = imp->OriginalFirstThunk ? imp->OriginalFirstThunk : imp->FirstThunk;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + namesRva);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(byName->Name), hook.name) != 0) continue;
      DWORD old = 0;
      if (!VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), PAGE_READWRITE, &old))
        continue;
      if (!*hook.original) *hook.original = reinterpret_cast<void*>(slots->u1.Function);
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(hook.replacement);
      VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), old, &old);
      found = true;
    }
  }
  return found;
}

class CountingSpy final : public IMallocSpy {
 public:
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

  STDMETHODIMP_(SIZE_T) PreAlloc(SIZE_T cbRequest) override {
    CountAllocation(kTaskSpy);
    return cbRequest;
  }
  STDMETHODIMP_(void*) PostAlloc(void* pActual) override { return pActual; }
  STDMETHODIMP_(void*) PreFree(void* pRequest, BOOL) override {
    if (pRequest) CountFree(kTaskSpy);
    return pRequest;
  }
  STDMETHODIMP_(void) PostFree(BOOL) override {}
  STDMETHODIMP_(SIZE_T)
  PreRealloc(void* pRequest, SIZE_T cbRequest, void** ppNewRequest, BOOL) override {
    CountAllocation(kTaskSpy);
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
bool g_counted[kChannelCount] = {true};  // operator new is always replaced

void* RawAllocate(size_t n) {
  if (n == 0) n = 1;
  void* p = g_malloc ? g_malloc(n) : std::malloc(n);
  return p;
}

void RawFree(void* p) {
  if (g_free) {
    g_free(p);
  } else {
    std::free(p);
  }
}

}  // namespace

const char* ChannelName(int channel) {
  static const char* const kNames[kChannelCount] = {"new",  "malloc",    "Win32 heap",
                                                    "BSTR", "CoTaskMem", "IMallocSpy"};
  return kNames[channel];
}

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

AllocationCounts CountsNow() {
  AllocationCounts counts;
  for (int c = 0; c < kChannelCount; ++c) {
    counts.allocations[c] = g_allocations[c];
    counts.frees[c] = g_frees[c];
  }
  return counts;
}

AllocationCounts operator-(const AllocationCounts& after, const AllocationCounts& before) {
  AllocationCounts d;
  for (int c = 0; c < kChannelCount; ++c) {
    d.allocations[c] = after.allocations[c] - before.allocations[c];
    d.frees[c] = after.frees[c] - before.frees[c];
  }
  return d;
}

std::string InstallAllocationHooks() {
  std::string found;
  for (const Hook& hook : kHooks) {
    if (RedirectImport(hook)) {
      g_counted[hook.channel] = true;
      if (!found.empty()) found += ' ';
      found += hook.name;
    }
  }
  return found;
}

bool RegisterMallocSpy() {
  g_counted[kTaskSpy] = SUCCEEDED(CoRegisterMallocSpy(&g_spy));
  return g_counted[kTaskSpy];
}

bool ChannelCounted(int channel) { return g_counted[channel]; }
void RevokeMallocSpy() { CoRevokeMallocSpy(); }

}  // namespace bench

// The global allocation functions, counted apart from malloc: they call the
// original malloc so that one allocation counts once.
void* operator new(size_t n) {
  bench::CountAllocation(bench::kOperatorNew);
  void* p = bench::RawAllocate(n);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  bench::CountAllocation(bench::kOperatorNew);
  return bench::RawAllocate(n);
}
void* operator new[](size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p) noexcept {
  if (!p) return;
  bench::CountFree(bench::kOperatorNew);
  bench::RawFree(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }

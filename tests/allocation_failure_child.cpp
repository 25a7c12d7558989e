// Child process of allocation_failure_tests: loads the module (or the page
// module, for the sequences named page-...) on its own,
// points every allocator the module imports at a counting stand-in, and runs
// one sequence of operations in which the k-th allocation fails.
//   allocation_failure_child <module> <sequence> <k> <report file>
// Every step must return its normal result, or, when the failure met it, the
// result the contract gives for exhausted memory; a failed step is made once
// more and must then succeed, so nothing half-done stays behind. At the end
// everything is released: listeners hold only their own reference, the
// module can unload and does, and gives back every reference it took on the
// type information.
// Exit code 0: the failure was met and handled; 40: the sequence made fewer
// than k allocations; 41: a check failed (written to the report file); 42:
// the child could not set itself up; 43: a check failed although no
// allocation failed. (An abort exits with 3.)
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "CtrEvtBrdcstr.h"
#include "CtrEvtPage.h"
#include "ResultCodes.h"
#include "support/HubProgId.h"
#include "support/ImportPatch.h"
#include "support/PageWatcherBase.h"
#include "support/RecordingListener.h"
#include "support/Variants.h"
#include "support/Text.h"

using testsupport::Journal;
using testsupport::Lent;
using testsupport::RecordingListener;

namespace {

enum ExitCode : int {
  kHandled = 0,
  kNotReached = 40,
  kCheckFailed = 41,
  kSetupFailed = 42,
  kCheckFailedNotReached = 43,
};

// ---- The counting allocators ----

long g_countdown = 0;  // the allocation that fails, counted down
bool g_injected = false;
std::string g_site;  // which allocator failed

bool FailHere(const char* site) {
  if (g_countdown <= 0 || --g_countdown != 0) return false;
  g_injected = true;
  g_site = site;
  return true;
}

using Malloc = void*(__cdecl*)(size_t);
using Calloc = void*(__cdecl*)(size_t, size_t);
using Realloc = void*(__cdecl*)(void*, size_t);
using Strdup = char*(__cdecl*)(const char*);
using AllocString = BSTR(WINAPI*)(const OLECHAR*);
using AllocStringLen = BSTR(WINAPI*)(const OLECHAR*, UINT);
using AllocStringByteLen = BSTR(WINAPI*)(LPCSTR, UINT);
using CreateVector = SAFEARRAY*(WINAPI*)(VARTYPE, LONG, ULONG);
using GetMalloc = HRESULT(WINAPI*)(DWORD, IMalloc**);
using testsupport::Text;

Malloc g_malloc;
Calloc g_calloc;
Realloc g_realloc;
Strdup g_strdup;
AllocString g_allocString;
AllocStringLen g_allocStringLen;
AllocStringByteLen g_allocStringByteLen;
CreateVector g_createVector;
GetMalloc g_getMalloc;

void* __cdecl CountingMalloc(size_t size) { return FailHere("malloc") ? nullptr : g_malloc(size); }
void* __cdecl CountingCalloc(size_t count, size_t size) {
  return FailHere("calloc") ? nullptr : g_calloc(count, size);
}
// A failed realloc leaves the block as it was.
void* __cdecl CountingRealloc(void* block, size_t size) {
  return FailHere("realloc") ? nullptr : g_realloc(block, size);
}
char* __cdecl CountingStrdup(const char* text) {
  return FailHere("_strdup") ? nullptr : g_strdup(text);
}
// SysAllocString of null allocates nothing and gives null anyway.
BSTR WINAPI CountingAllocString(const OLECHAR* text) {
  return text && FailHere("SysAllocString") ? nullptr : g_allocString(text);
}
BSTR WINAPI CountingAllocStringLen(const OLECHAR* text, UINT length) {
  return FailHere("SysAllocStringLen") ? nullptr : g_allocStringLen(text, length);
}
BSTR WINAPI CountingAllocStringByteLen(LPCSTR text, UINT length) {
  return FailHere("SysAllocStringByteLen") ? nullptr : g_allocStringByteLen(text, length);
}
SAFEARRAY* WINAPI CountingCreateVector(VARTYPE type, LONG lower, ULONG count) {
  return FailHere("SafeArrayCreateVector") ? nullptr : g_createVector(type, lower, count);
}

// The task allocator as the module sees it: its Alloc and Realloc count too.
class CountingTaskAllocator final : public IMalloc {
 public:
  explicit CountingTaskAllocator(IMalloc* inner) : m_inner(inner) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMalloc)) {
      *ppv = static_cast<IMalloc*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++m_refs); }
  STDMETHODIMP_(ULONG) Release() override {
    const LONG refs = --m_refs;
    if (refs == 0) {
      m_inner->Release();
      delete this;
    }
    return static_cast<ULONG>(refs);
  }
  STDMETHODIMP_(void*) Alloc(SIZE_T size) override {
    return FailHere("IMalloc::Alloc") ? nullptr : m_inner->Alloc(size);
  }
  STDMETHODIMP_(void*) Realloc(void* block, SIZE_T size) override {
    return FailHere("IMalloc::Realloc") ? nullptr : m_inner->Realloc(block, size);
  }
  STDMETHODIMP_(void) Free(void* block) override { m_inner->Free(block); }
  STDMETHODIMP_(SIZE_T) GetSize(void* block) override { return m_inner->GetSize(block); }
  STDMETHODIMP_(int) DidAlloc(void* block) override { return m_inner->DidAlloc(block); }
  STDMETHODIMP_(void) HeapMinimize() override { m_inner->HeapMinimize(); }

 private:
  IMalloc* m_inner;
  LONG m_refs = 1;
};

HRESULT WINAPI CountingGetMalloc(DWORD context, IMalloc** allocator) {
  if (FailHere("CoGetMalloc")) {
    if (allocator) *allocator = nullptr;
    return E_OUTOFMEMORY;
  }
  IMalloc* inner = nullptr;
  HRESULT hr = g_getMalloc(context, &inner);
  if (FAILED(hr)) return hr;
  *allocator = new CountingTaskAllocator(inner);
  return S_OK;
}

struct Import {
  const char* dll;
  const char* name;
  void* replacement;
  void** original;
};

// Every allocator the module imports; each must be found (the page module's
// event list too).
bool PatchAllocators(HMODULE module, bool page) {
  const Import imports[] = {
      {"msvcrt.dll", "malloc", reinterpret_cast<void*>(&CountingMalloc),
       reinterpret_cast<void**>(&g_malloc)},
      {"msvcrt.dll", "calloc", reinterpret_cast<void*>(&CountingCalloc),
       reinterpret_cast<void**>(&g_calloc)},
      {"msvcrt.dll", "realloc", reinterpret_cast<void*>(&CountingRealloc),
       reinterpret_cast<void**>(&g_realloc)},
      {"msvcrt.dll", "_strdup", reinterpret_cast<void*>(&CountingStrdup),
       reinterpret_cast<void**>(&g_strdup)},
      {"OLEAUT32.dll", "SysAllocString", reinterpret_cast<void*>(&CountingAllocString),
       reinterpret_cast<void**>(&g_allocString)},
      {"OLEAUT32.dll", "SysAllocStringLen", reinterpret_cast<void*>(&CountingAllocStringLen),
       reinterpret_cast<void**>(&g_allocStringLen)},
      {"OLEAUT32.dll", "SysAllocStringByteLen",
       reinterpret_cast<void*>(&CountingAllocStringByteLen),
       reinterpret_cast<void**>(&g_allocStringByteLen)},
      {"ole32.dll", "CoGetMalloc", reinterpret_cast<void*>(&CountingGetMalloc),
       reinterpret_cast<void**>(&g_getMalloc)},
  };
  const Import pageImports[] = {
      {"OLEAUT32.dll", "SafeArrayCreateVector", reinterpret_cast<void*>(&CountingCreateVector),
       reinterpret_cast<void**>(&g_createVector)},
  };
  std::vector<Import> all(std::begin(imports), std::end(imports));
  if (page) all.insert(all.end(), std::begin(pageImports), std::end(pageImports));
  for (const Import& import : all) {
    *import.original =
        testsupport::PatchImport(module, import.dll, import.name, import.replacement);
    if (!*import.original) {
      std::fprintf(stderr, "the module imports no %s from %s\n", import.name, import.dll);
      return false;
    }
  }
  return true;
}

// ---- The checks ----

std::string g_report;

void Report(const std::string& what) {
  if (!g_report.empty()) g_report += "\n";
  g_report += what;
}

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

Journal g_journal;
std::string g_failedStep;

// Makes one step. If the injected failure met it, its result must be one of
// onFailure, no listener may have been called when it failed, and the step
// made again must give its normal result.
void Do(const char* what, const std::function<HRESULT()>& call, HRESULT normal,
        std::initializer_list<HRESULT> onFailure = {E_OUTOFMEMORY}, bool mayCallOnFailure = false) {
  const bool before = g_injected;
  const size_t calls = g_journal.calls.size();
  HRESULT hr = call();
  if (before || !g_injected) {
    if (hr != normal) Report(std::string(what) + " gave " + Hex(hr) + " instead of " + Hex(normal));
    return;
  }
  g_failedStep = what;
  bool allowed = false;
  for (HRESULT code : onFailure) allowed = allowed || hr == code;
  if (!allowed) Report(std::string(what) + " gave " + Hex(hr) + " when " + g_site + " failed");
  if (FAILED(hr) && !mayCallOnFailure && g_journal.calls.size() != calls)
    Report(std::string(what) + " called " + g_journal.calls.back() + " and then failed");
  hr = call();
  if (hr != normal)
    Report(std::string(what) + " gave " + Hex(hr) + " when made again after " + g_site +
           " failed, instead of " + Hex(normal));
}

// ---- The module and its objects ----

HMODULE g_module;
HRESULT(STDAPICALLTYPE* g_getClassObject)(REFCLSID, REFIID, void**);
HRESULT(STDAPICALLTYPE* g_canUnloadNow)();

template <class T>
struct Ref {  // a counted reference, released at the end of its scope
  T* p = nullptr;
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Reset(); }
  void Reset() {
    if (p) p->Release();
    p = nullptr;
  }
  void** Out() {
    Reset();
    return reinterpret_cast<void**>(&p);
  }
  T** Put() {
    Reset();
    return &p;
  }
  T* operator->() const { return p; }
};

HRESULT Create(REFCLSID clsid, IUnknown* outer, REFIID iid, void** ppv) {
  Ref<IClassFactory> factory;
  HRESULT hr = g_getClassObject(clsid, IID_IClassFactory, factory.Out());
  if (FAILED(hr)) return hr;
  return factory->CreateInstance(outer, iid, ppv);
}

// A step that creates into out: a retry must not find the first try's object.
std::function<HRESULT()> Making(REFCLSID clsid, REFIID iid, void** out, IUnknown* outer = nullptr) {
  return [&clsid, &iid, out, outer] {
    if (*out) static_cast<IUnknown*>(*out)->Release();
    *out = nullptr;
    return Create(clsid, outer, iid, out);
  };
}

// An outer object for aggregation that only holds the inner IUnknown.
class Outer : public IUnknown {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (IsEqualIID(riid, IID_IUnknown)) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    return inner ? inner->QueryInterface(riid, ppv) : E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs); }
  STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--refs); }
  IUnknown* inner = nullptr;
  LONG refs = 1;
};

// Invoke with positional arguments in call order; a method's failure comes
// back inside DISP_E_EXCEPTION, and its code is what is returned here.
HRESULT Call(IDispatch* object, DISPID id, WORD flags, std::vector<VARIANT> args,
             VARIANT* result = nullptr) {
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS params{reversed.data(), flags == DISPATCH_PROPERTYPUT ? &named : nullptr,
                    static_cast<UINT>(reversed.size()), flags == DISPATCH_PROPERTYPUT ? 1u : 0u};
  EXCEPINFO exception{};
  if (result) VariantInit(result);
  HRESULT hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, &exception,
                              nullptr);
  if (hr == DISP_E_EXCEPTION) {
    hr = exception.scode;
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrHelpFile);
  }
  return hr;
}

HRESULT Names(IDispatch* object, const wchar_t* name, DISPID* id) {
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  return object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, id);
}

// Name lookup and Invoke go on with the type information when only the name
// cache could not be built; that failure is not reported.
const std::initializer_list<HRESULT> kLoadFailure = {E_OUTOFMEMORY, S_OK};

// The four methods of IDispatch on one dual interface, the first of which
// loads its type information.
void DispatchBasics(IDispatch* object, const wchar_t* member, DISPID id) {
  Do(
      "GetTypeInfoCount",
      [&] {
        UINT count = 0;
        HRESULT hr = object->GetTypeInfoCount(&count);
        return hr == S_OK && count != 1 ? E_UNEXPECTED : hr;
      },
      S_OK);
  Do(
      "GetTypeInfo",
      [&] {
        Ref<ITypeInfo> info;
        HRESULT hr = object->GetTypeInfo(0, LOCALE_USER_DEFAULT, info.Put());
        return hr == S_OK && !info.p ? E_UNEXPECTED : hr;
      },
      S_OK, kLoadFailure);
  Do(
      "GetIDsOfNames",
      [&] {
        DISPID got = DISPID_UNKNOWN;
        HRESULT hr = Names(object, member, &got);
        return hr == S_OK && got != id ? E_UNEXPECTED : hr;
      },
      S_OK, kLoadFailure);
}

// ---- The sequences ----

constexpr int kManyListeners = 80;
constexpr HRESULT kIllegalMethodCall = static_cast<HRESULT>(0x8000000EL);  // a cancelled scope

struct Listeners {
  std::vector<std::unique_ptr<RecordingListener>> all;
  explicit Listeners(int count) {
    for (int i = 0; i < count; ++i)
      all.push_back(std::make_unique<RecordingListener>("L" + std::to_string(i), &g_journal));
  }
  RecordingListener& operator[](int i) { return *all[i]; }
};

void ClassObjects(Listeners&) {
  const CLSID* classes[] = {&CLSID_EventBroadcaster, &CLSID_Broadcaster, &CLSID_Listener};
  for (const CLSID* clsid : classes) {
    Ref<IClassFactory> factory;
    Do(
        "DllGetClassObject",
        [&] { return g_getClassObject(*clsid, IID_IClassFactory, factory.Out()); }, S_OK);
    if (!factory.p) return Report("no class object");
    Ref<IUnknown> object;
    Do(
        "CreateInstance",
        [&] { return factory->CreateInstance(nullptr, IID_IUnknown, object.Out()); }, S_OK);
    Outer outer;
    Do(
        "CreateInstance aggregated",
        [&] {
          if (outer.inner) outer.inner->Release();
          outer.inner = nullptr;
          return factory->CreateInstance(&outer, IID_IUnknown,
                                         reinterpret_cast<void**>(&outer.inner));
        },
        S_OK);
    if (outer.inner) outer.inner->Release();
    Do(
        "LockServer", [&] { return factory->LockServer(TRUE); }, S_OK);
    Do(
        "LockServer", [&] { return factory->LockServer(FALSE); }, S_OK);
    if (outer.refs != 1) Report("the aggregate kept a reference on its outer object");
  }
}

void BroadcasterProperties(Listeners& listeners) {
  Ref<IBroadcaster> admin;
  Do("create Broadcaster", Making(CLSID_Broadcaster, IID_IBroadcaster, admin.Out()), S_OK);
  if (!admin.p) return;
  Ref<IBroadcast> firing;
  Do(
      "QueryInterface(IBroadcast)",
      [&] { return admin->QueryInterface(IID_IBroadcast, firing.Out()); }, S_OK);
  Text name(L"Save"), owner(L"Widget1"), data(L"payload");
  Do(
      "put_EventName", [&] { return admin->put_EventName(name); }, S_OK);
  Do(
      "put_Owner", [&] { return admin->put_Owner(owner); }, S_OK);
  Do(
      "get_EventName",
      [&] {
        BSTR got = nullptr;
        HRESULT hr = firing->get_EventName(&got);
        if (hr == S_OK && (!got || wcscmp(got, L"Save") != 0)) hr = E_UNEXPECTED;
        if (FAILED(hr) && got) hr = E_UNEXPECTED;  // a failure hands out nothing
        SysFreeString(got);
        return hr;
      },
      S_OK);
  Do(
      "get_Owner",
      [&] {
        BSTR got = nullptr;
        HRESULT hr = admin->get_Owner(&got);
        if (hr == S_OK && (!got || wcscmp(got, L"Widget1") != 0)) hr = E_UNEXPECTED;
        if (FAILED(hr) && got) hr = E_UNEXPECTED;
        SysFreeString(got);
        return hr;
      },
      S_OK);
  // Enough listeners to split the table's nodes a few times.
  for (int i = 0; i < kManyListeners; ++i)
    Do(
        "AddListener", [&] { return admin->AddListener(listeners[i].AsDispatch()); }, S_OK);
  // Delivery allocates nothing.
  Do("FireEvent", [&] { return firing->FireEvent(data); }, S_OK, {});
  for (int i = 0; i < kManyListeners; i += 2)
    Do(
        "RemoveListener", [&] { return admin->RemoveListener(listeners[i].AsDispatch()); }, S_OK);
  Do("FireEvent", [&] { return firing->FireEvent(data); }, S_OK, {});
  Do("ReleaseListeners", [&] { return admin->ReleaseListeners(); }, S_OK, {});
  for (int i = 0; i < 4; ++i)
    Do(
        "AddListener again", [&] { return admin->AddListener(listeners[i].AsDispatch()); }, S_OK);
  // Names that stop at a NUL, renamed while listeners stay.
  BSTR cut = SysAllocStringLen(L"Op\0en", 5);
  Do(
      "put_EventName with a NUL", [&] { return admin->put_EventName(cut); }, S_OK);
  SysFreeString(cut);
  Do(
      "put_EventName null", [&] { return admin->put_EventName(nullptr); }, S_OK);
  Do(
      "put_Owner empty",
      [&] {
        Text empty(L"");
        return admin->put_Owner(empty);
      },
      S_OK);
}

void Hub(Listeners& listeners) {
  Ref<IEventBroadcaster> hub;
  Do("create EventBroadcaster", Making(CLSID_EventBroadcaster, IID_IEventBroadcaster, hub.Out()),
     S_OK);
  if (!hub.p) return;
  Text w1(L"W1"), w2(L"W2"), w3(L"W3"), save(L"Save"), open(L"Open"), data(L"payload");
  Ref<IBroadcast> saveBc, openBc;
  Do(
      "RegisterBroadcaster new event",
      [&] { return hub->RegisterBroadcaster(w1, save, saveBc.Put()); }, S_OK);
  Do(
      "RegisterListener", [&] { return hub->RegisterListener(save, &listeners[0]); }, S_OK);
  Do(
      "RegisterListener new event", [&] { return hub->RegisterListener(open, &listeners[1]); },
      S_OK);
  // An owner that cannot be read counts as present.
  Do("RegisterBroadcaster claims", [&] { return hub->RegisterBroadcaster(w2, open, openBc.Put()); },
     S_OK, {E_OUTOFMEMORY, ctrevt::E_ALREADY_REGISTERED});
  Do("RegisterBroadcaster owned",
     [&] {
       Ref<IBroadcast> refused;
       HRESULT hr = hub->RegisterBroadcaster(w3, save, refused.Put());
       return hr != S_OK && refused.p ? E_UNEXPECTED : hr;
     },
     ctrevt::E_ALREADY_REGISTERED, {E_OUTOFMEMORY, ctrevt::E_ALREADY_REGISTERED});
  if (!saveBc.p || !openBc.p) return Report("no broadcasters to fire");
  Do("FireEvent", [&] { return saveBc->FireEvent(data); }, S_OK, {});
  Do("FireEvent", [&] { return openBc->FireEvent(data); }, S_OK, {});
  Do(
      "UnregisterListener", [&] { return hub->UnregisterListener(save, &listeners[0]); }, S_OK);
  Do(
      "RegisterListener again", [&] { return hub->RegisterListener(save, &listeners[0]); }, S_OK);
  // A name that cannot be read is the empty name, which no event has here.
  Do("UnregisterBroadcaster", [&] { return hub->UnregisterBroadcaster(w1, saveBc.p); }, S_OK,
     {E_OUTOFMEMORY, ctrevt::E_NOT_REGISTERED});
  // Enough events to grow the hub's table.
  for (int i = 0; i < 30; ++i) {
    const std::wstring text = L"event" + std::to_wstring(i);
    Text name(text.c_str());
    Do(
        "RegisterListener many", [&] { return hub->RegisterListener(name, &listeners[2 + i % 8]); },
        S_OK);
  }
  Do("AboutToTerminate", [&] { return hub->AboutToTerminate(); }, S_OK, {});
  Do(
      "RegisterListener after termination",
      [&] { return hub->RegisterListener(save, &listeners[0]); }, S_OK);
  // Its destruction warns and releases the rest.
}

// Measured on Wine 8: the running object table registers the hub even when
// the moniker's GetDisplayName fails for want of memory, and the hub is then
// found all the same; the module's own result for it is checked in
// DisplayNames.
const std::initializer_list<HRESULT> kRegistration = {E_OUTOFMEMORY, S_OK};

void Initialize(Listeners& listeners) {
  Ref<IEventBroadcaster> hub;
  Do("create EventBroadcaster", Making(CLSID_EventBroadcaster, IID_IEventBroadcaster, hub.Out()),
     S_OK);
  if (!hub.p) return;
  // Children run side by side: each registers pages of its own.
  const std::wstring own = L"AllocationPage" + std::to_wstring(GetCurrentProcessId());
  Text page(own.c_str()), name(L"Save");
  Do(
      "RegisterListener", [&] { return hub->RegisterListener(name, &listeners[0]); }, S_OK);
  Do(
      "Initialize",
      [&] {
        HRESULT hr = hub->Initialize(page);
        if (hr == MK_S_MONIKERALREADYREGISTERED) hr = S_OK;  // a retry registers again
        return hr;
      },
      S_OK, kRegistration);
  Ref<IBindCtx> context;
  if (FAILED(CreateBindCtx(0, context.Put()))) return Report("no bind context");
  Ref<IParseDisplayName> parser;
  Do(
      "QueryInterface(IParseDisplayName)",
      [&] { return hub->QueryInterface(IID_IParseDisplayName, parser.Out()); }, S_OK);
  std::wstring display = std::wstring(L"@") + testsupport::kHubProgId + L"\\" + own;
  Ref<IMoniker> moniker;
  Do(
      "ParseDisplayName",
      [&] {
        ULONG eaten = 0;
        return parser->ParseDisplayName(context.p, &display[0], &eaten, moniker.Put());
      },
      S_OK);
  if (!moniker.p) return;
  Do(
      "BindToObject",
      [&] {
        Ref<IEventBroadcaster> bound;
        HRESULT hr = moniker->BindToObject(context.p, nullptr, IID_IEventBroadcaster, bound.Out());
        return hr == S_OK && bound.p != hub.p ? E_UNEXPECTED : hr;
      },
      S_OK);
  Do("AboutToTerminate", [&] { return hub->AboutToTerminate(); }, S_OK, {});
  Do("BindToObject after termination",
     [&] {
       Ref<IUnknown> bound;
       HRESULT hr = moniker->BindToObject(context.p, nullptr, IID_IUnknown, bound.Out());
       return SUCCEEDED(hr) ? E_UNEXPECTED : S_OK;
     },
     S_OK, {S_OK});
  Do(
      "Initialize again",
      [&] {
        HRESULT hr = hub->Initialize(page);
        if (hr == MK_S_MONIKERALREADYREGISTERED) hr = S_OK;
        return hr;
      },
      S_OK, kRegistration);
  Do(
      "Initialize a second page",
      [&] {
        Text other((own + L"b").c_str());
        HRESULT hr = hub->Initialize(other);
        if (hr == MK_S_MONIKERALREADYREGISTERED) hr = S_OK;
        return hr;
      },
      S_OK, kRegistration);
  Do("AboutToTerminate", [&] { return hub->AboutToTerminate(); }, S_OK, {});
}

void DisplayNames(Listeners&) {
  Ref<IParseDisplayName> parser;
  Do("create EventBroadcaster", Making(CLSID_EventBroadcaster, IID_IParseDisplayName, parser.Out()),
     S_OK);
  if (!parser.p) return;
  Ref<IBindCtx> context;
  if (FAILED(CreateBindCtx(0, context.Put()))) return Report("no bind context");
  wchar_t display[] = L"@" TESTSUPPORT_HUB_PROGID ".1\\P1";
  wchar_t other[] = L"anything\\P1\\deeper";
  wchar_t none[] = L"no separator";
  Ref<IMoniker> moniker, again;
  auto parse = [&](wchar_t* text, Ref<IMoniker>& out, ULONG want) {
    return [&, text, want] {
      ULONG eaten = 12345;
      HRESULT hr = parser->ParseDisplayName(context.p, text, &eaten, out.Put());
      if (FAILED(hr) && out.p) return E_UNEXPECTED;  // a failure hands out nothing
      if (hr == S_OK && eaten != want) return E_UNEXPECTED;
      return hr;
    };
  };
  Do("ParseDisplayName", parse(display, moniker, 40), S_OK);
  Do(
      "ParseDisplayName without a backslash",
      [&] {
        Ref<IMoniker> refused;
        ULONG eaten = 1;
        HRESULT hr = parser->ParseDisplayName(context.p, none, &eaten, refused.Put());
        return refused.p || eaten != 0 ? E_UNEXPECTED : hr;
      },
      E_FAIL);
  if (!moniker.p) return;
  Do(
      "GetDisplayName",
      [&] {
        LPOLESTR name = nullptr;
        HRESULT hr = moniker->GetDisplayName(context.p, nullptr, &name);
        if (hr == S_OK && (!name || wcscmp(name, display) != 0)) hr = E_UNEXPECTED;
        if (FAILED(hr) && name) hr = E_UNEXPECTED;
        CoTaskMemFree(name);
        return hr;
      },
      S_OK);
  Do(
      "moniker ParseDisplayName",
      [&] {
        ULONG eaten = 0;
        return moniker->ParseDisplayName(context.p, nullptr, other, &eaten, again.Put());
      },
      S_OK);
  if (!again.p) return;
  Do("IsEqual", [&] { return moniker->IsEqual(again.p); }, S_FALSE, {});
  Do("Hash",
     [&] {
       DWORD hash = 0;
       HRESULT hr = moniker->Hash(&hash);
       return hr == S_OK && hash != 'P' + '1' ? E_UNEXPECTED : hr;
     },
     S_OK, {});
  Do("Reduce",
     [&] {
       Ref<IMoniker> reduced;
       return moniker->Reduce(context.p, MKRREDUCE_ALL, nullptr, reduced.Put());
     },
     MK_S_REDUCED_TO_SELF, {});
  Do(
      "Inverse",
      [&] {
        Ref<IMoniker> inverse;
        return moniker->Inverse(inverse.Put());
      },
      S_OK);
  Do("GetClassID",
     [&] {
       CLSID clsid;
       return moniker->GetClassID(&clsid);
     },
     S_OK, {});
}

// IBroadcast through the object's IDispatch, loaded by its first lookup.
void DispatchBroadcast(Listeners& listeners) {
  Ref<IDispatch> object;
  Do("create Broadcaster", Making(CLSID_Broadcaster, IID_IDispatch, object.Out()), S_OK);
  if (!object.p) return;
  DispatchBasics(object.p, L"FireEvent", 1);
  Ref<IBroadcaster> admin;
  object->QueryInterface(IID_IBroadcaster, admin.Out());
  Text name(L"Save"), data(L"payload");
  Do(
      "put_EventName", [&] { return admin->put_EventName(name); }, S_OK);
  Do(
      "AddListener", [&] { return admin->AddListener(listeners[0].AsDispatch()); }, S_OK);
  Do(
      "Invoke FireEvent", [&] { return Call(object.p, 1, DISPATCH_METHOD, {Lent(data)}); }, S_OK,
      {}, true);
  Do(
      "Invoke EventName",
      [&] {
        VARIANT result;
        HRESULT hr = Call(object.p, 2, DISPATCH_PROPERTYGET, {}, &result);
        if (hr == S_OK && (result.vt != VT_BSTR || wcscmp(result.bstrVal, L"Save") != 0))
          hr = E_UNEXPECTED;
        VariantClear(&result);
        return hr;
      },
      S_OK);
}

// IBroadcaster, whose first call is Invoke.
void DispatchBroadcaster(Listeners& listeners) {
  Ref<IBroadcaster> admin;
  Do("create Broadcaster", Making(CLSID_Broadcaster, IID_IBroadcaster, admin.Out()), S_OK);
  if (!admin.p) return;
  Text owner(L"W1");
  Do(
      "Invoke put Owner", [&] { return Call(admin.p, 4, DISPATCH_PROPERTYPUT, {Lent(owner)}); },
      S_OK, kLoadFailure);
  Do(
      "Invoke AddListener",
      [&] {
        HRESULT hr = Call(admin.p, 1, DISPATCH_METHOD, {Lent(listeners[0].AsDispatch())});
        if (hr == ctrevt::E_ALREADY_REGISTERED) hr = S_OK;  // the retry meets the first try's entry
        return hr;
      },
      S_OK, {E_OUTOFMEMORY}, true);
  Do(
      "Invoke get Owner",
      [&] {
        VARIANT result;
        HRESULT hr = Call(admin.p, 4, DISPATCH_PROPERTYGET, {}, &result);
        if (hr == S_OK && (result.vt != VT_BSTR || wcscmp(result.bstrVal, L"W1") != 0))
          hr = E_UNEXPECTED;
        VariantClear(&result);
        return hr;
      },
      S_OK);
  Do("Invoke ReleaseListeners", [&] { return Call(admin.p, 5, DISPATCH_METHOD, {}); }, S_OK, {});
  DispatchBasics(admin.p, L"ReleaseListeners", 5);
}

// IEventBroadcaster: a registration made by name, then Initialize.
void DispatchHub(Listeners& listeners) {
  Ref<IEventBroadcaster> hub;
  Do("create EventBroadcaster", Making(CLSID_EventBroadcaster, IID_IEventBroadcaster, hub.Out()),
     S_OK);
  if (!hub.p) return;
  DispatchBasics(hub.p, L"RegisterListener", 2);
  const std::wstring own = L"DispatchPage" + std::to_wstring(GetCurrentProcessId());
  Text name(L"Save"), widget(L"W1"), page(own.c_str());
  Do(
      "Invoke RegisterListener",
      [&] {
        HRESULT hr = Call(hub.p, 2, DISPATCH_METHOD, {Lent(name), Lent(&listeners[0])});
        if (hr == ctrevt::E_ALREADY_REGISTERED) hr = S_OK;
        return hr;
      },
      S_OK, {E_OUTOFMEMORY}, true);
  Do("Invoke RegisterBroadcaster",
     [&] {
       VARIANT result;
       HRESULT hr = Call(hub.p, 1, DISPATCH_METHOD, {Lent(widget), Lent(name)}, &result);
       if (hr == S_OK && (result.vt != VT_DISPATCH || !result.pdispVal)) hr = E_UNEXPECTED;
       VariantClear(&result);
       return hr;
     },
     S_OK, {E_OUTOFMEMORY, ctrevt::E_ALREADY_REGISTERED});
  Do(
      "Invoke Initialize",
      [&] {
        HRESULT hr = Call(hub.p, 5, DISPATCH_METHOD, {Lent(page)});
        if (hr == MK_S_MONIKERALREADYREGISTERED) hr = S_OK;
        return hr;
      },
      S_OK, kRegistration);
  Do("Invoke AboutToTerminate", [&] { return Call(hub.p, 6, DISPATCH_METHOD, {}); }, S_OK, {});
}

// The inert listener's IListener, called by name.
void DispatchListener(Listeners&) {
  Ref<IDispatch> listener;
  Do("create Listener", Making(CLSID_Listener, IID_IDispatch, listener.Out()), S_OK);
  if (!listener.p) return;
  Text name(L"Save"), data(L"payload");
  Do(
      "Invoke EventFired",
      [&] {
        return Call(listener.p, 1, DISPATCH_METHOD, {Lent(name), Lent(data)});
      },
      S_OK, kLoadFailure);
  VARIANT yes;
  VariantInit(&yes);
  yes.vt = VT_BOOL;
  yes.boolVal = VARIANT_TRUE;
  Do(
      "Invoke put BroadcasterAvailable",
      [&] { return Call(listener.p, 2, DISPATCH_PROPERTYPUT, {yes}); }, S_OK, kLoadFailure);
  Do(
      "Invoke AboutToTerminate", [&] { return Call(listener.p, 3, DISPATCH_METHOD, {}); }, S_OK,
      kLoadFailure);
  DispatchBasics(listener.p, L"AboutToTerminate", 3);
}

// ---- The page module's subscriptions and watches ----

// A check between the steps: nothing fails, and nothing is counted, in it.
template <class Check>
void Unfailing(Check&& check) {
  const long saved = g_countdown;
  g_countdown = 0;
  check();
  g_countdown = saved;
}

std::string Narrow(const wchar_t* text) { return std::string(text, text + wcslen(text)); }

// Describe's count of the event's active subscriptions, as it must be.
void ExpectSubscriptions(IPageHub* hub, const wchar_t* event, long want, const char* after) {
  Unfailing([&] {
    Text name(event);
    Ref<IEventInfo> info;
    long count = -1;
    if (FAILED(hub->Describe(name, info.Put())) || FAILED(info->get_SubscriptionCount(&count)) ||
        count != want) {
      Report(std::string("after ") + after + ", " + Narrow(event) + " counts " +
             std::to_string(count) + " subscriptions instead of " + std::to_string(want));
    }
  });
}

// The calls the listeners heard since mark, as they must be.
void ExpectHeard(size_t& mark, const std::vector<std::string>& want, const char* after) {
  std::vector<std::string> heard(g_journal.calls.begin() + mark, g_journal.calls.end());
  mark = g_journal.calls.size();
  if (heard == want) return;
  std::string text = std::string("after ") + after + " the listeners heard:";
  for (const std::string& call : heard) text += " " + call;
  Report(text);
}

// A Subscribe (of the page, or of a scope) with a listener as its handler;
// a failure hands out nothing.
std::function<HRESULT()> Subscribing(IPageHub* hub, ISubscriptionScope* scope, Text& name,
                                     RecordingListener& listener, long flags,
                                     Ref<ISubscription>& out) {
  return [hub, scope, &name, &listener, flags, &out] {
    const VARIANT handler = testsupport::LentUnknown(static_cast<IListener*>(&listener));
    HRESULT hr = scope ? scope->Subscribe(name, handler, flags, out.Put())
                       : hub->Subscribe(name, handler, flags, out.Put());
    return FAILED(hr) && out.p ? E_UNEXPECTED : hr;
  };
}

// Subscribe as a listener, with presence, once, on a second event; then
// the calls that allocate nothing: fire, pause, resume, cancel.
void PageSubscribe(Listeners& listeners) {
  Ref<IPageHub> hub;
  Do("create PageHub", Making(CLSID_PageHub, IID_IPageHub, hub.Out()), S_OK);
  if (!hub.p) return;
  Text w1(L"W1"), w2(L"W2"), save(L"Save"), open(L"Open"), data(L"x");
  Ref<IBroadcast> saveBc, openBc;
  Do(
      "RegisterBroadcaster", [&] { return hub->RegisterBroadcaster(w1, save, saveBc.Put()); },
      S_OK);
  Do(
      "RegisterBroadcaster", [&] { return hub->RegisterBroadcaster(w2, open, openBc.Put()); },
      S_OK);
  if (!saveBc.p || !openBc.p) return Report("no broadcasters to fire");
  size_t mark = g_journal.calls.size();
  Ref<ISubscription> plain, presence, once, second;
  Do("Subscribe", Subscribing(hub.p, nullptr, save, listeners[0], 0, plain), S_OK);
  ExpectSubscriptions(hub.p, L"Save", 1, "Subscribe");
  // Told inside Subscribe; a failed one is told nothing.
  Do("Subscribe with presence", Subscribing(hub.p, nullptr, save, listeners[1], 2, presence), S_OK);
  ExpectSubscriptions(hub.p, L"Save", 2, "Subscribe with presence");
  Do("Subscribe once", Subscribing(hub.p, nullptr, save, listeners[2], 1, once), S_OK);
  Do("Subscribe another event", Subscribing(hub.p, nullptr, open, listeners[3], 0, second), S_OK);
  ExpectSubscriptions(hub.p, L"Save", 3, "Subscribe once");
  ExpectSubscriptions(hub.p, L"Open", 1, "Subscribe another event");
  ExpectHeard(mark, {"L1.put_BroadcasterAvailable(1)"}, "the subscriptions");
  if (!plain.p || !presence.p || !once.p || !second.p) return Report("no subscriptions");
  Do("FireEvent", [&] { return saveBc->FireEvent(data); }, S_OK, {});
  Do("FireEvent", [&] { return openBc->FireEvent(data); }, S_OK, {});
  ExpectHeard(mark,
              {"L0.EventFired(Save,x)", "L1.EventFired(Save,x)", "L2.EventFired(Save,x)",
               "L3.EventFired(Open,x)"},
              "the fires");
  Do("Enabled false", [&] { return presence->put_Enabled(VARIANT_FALSE); }, S_OK, {});
  Do("Cancel", [&] { return plain->Cancel(); }, S_OK, {});
  Do("FireEvent", [&] { return saveBc->FireEvent(data); }, S_OK, {});
  Do("Enabled true", [&] { return presence->put_Enabled(VARIANT_TRUE); }, S_OK, {});
  ExpectHeard(mark, {}, "a pause, a cancel and a fire");
  ExpectSubscriptions(hub.p, L"Save", 1, "the once one's event and a cancel");
  // The presence told after it looks up a name no longer on the page; a
  // lookup that fails for want of memory reads it as absent, which it is.
  // The contract's own read of the name failing leaves the event (it looks
  // for the empty name), as on its hub.
  bool unregistered = false;
  Do(
      "UnregisterBroadcaster",
      [&] {
        HRESULT hr = hub->UnregisterBroadcaster(w1, saveBc.p);
        if (hr == ctrevt::E_NOT_REGISTERED && unregistered) hr = S_OK;  // the first try's
        unregistered = unregistered || hr == S_OK;
        return hr;
      },
      S_OK, {E_OUTOFMEMORY, S_OK, ctrevt::E_NOT_REGISTERED}, true);
  ExpectHeard(mark, {"L1.put_BroadcasterAvailable(0)"}, "UnregisterBroadcaster");
  Do("AboutToTerminate", [&] { return hub->AboutToTerminate(); }, S_OK, {});
  ExpectHeard(mark, {"L3.AboutToTerminate", "L1.AboutToTerminate"}, "AboutToTerminate");
  Do("Cancel after the end", [&] { return second->Cancel(); }, S_FALSE, {});
}

// A watcher that writes each record into the journal.
class JournalWatcher final : public testsupport::PageWatcherBase {
 public:
  STDMETHODIMP OnRegister(BSTR event, BSTR kind, BSTR) override {
    return Note("OnRegister(" + Narrow(event) + "," + Narrow(kind) + ")");
  }
  STDMETHODIMP OnUnregister(BSTR event, BSTR kind, BSTR) override {
    return Note("OnUnregister(" + Narrow(event) + "," + Narrow(kind) + ")");
  }
  STDMETHODIMP OnFire(BSTR event, BSTR, BSTR, long) override {
    return Note("OnFire(" + Narrow(event) + ")");
  }
  STDMETHODIMP OnDeliver(BSTR, long, long) override { return Note("OnDeliver"); }
  STDMETHODIMP OnTerminate(BSTR) override { return Note("OnTerminate"); }
  STDMETHODIMP OnDropped(long) override { return Note("OnDropped"); }

 private:
  static std::string Narrow(BSTR text) { return text ? ::Narrow(text) : ""; }
  static HRESULT Note(const std::string& call) {
    g_journal.calls.push_back("watcher." + call);
    return S_OK;
  }
};

// A scope, its subscriptions, its Cancel and what a cancelled scope refuses;
// a watch of the page, and its Stop.
void PageScopesAndWatch(Listeners& listeners) {
  Ref<IPageHub> hub;
  Do("create PageHub", Making(CLSID_PageHub, IID_IPageHub, hub.Out()), S_OK);
  if (!hub.p) return;
  Text w1(L"W1"), w2(L"W2"), save(L"Save"), close(L"Close"), data(L"x");
  Ref<IBroadcast> saveBc, closeBc;
  Do(
      "RegisterBroadcaster", [&] { return hub->RegisterBroadcaster(w1, save, saveBc.Put()); },
      S_OK);
  Do(
      "RegisterBroadcaster", [&] { return hub->RegisterBroadcaster(w2, close, closeBc.Put()); },
      S_OK);
  if (!saveBc.p || !closeBc.p) return Report("no broadcasters to fire");
  size_t mark = g_journal.calls.size();
  Ref<ISubscriptionScope> scope;
  Do(
      "CreateScope",
      [&] {
        HRESULT hr = hub->CreateScope(scope.Put());
        return FAILED(hr) && scope.p ? E_UNEXPECTED : hr;
      },
      S_OK);
  if (!scope.p) return Report("no scope");
  Ref<ISubscription> first, second, refused;
  Do("scope Subscribe", Subscribing(hub.p, scope.p, save, listeners[0], 0, first), S_OK);
  Do("scope Subscribe with presence", Subscribing(hub.p, scope.p, close, listeners[1], 2, second),
     S_OK);
  ExpectSubscriptions(hub.p, L"Save", 1, "scope Subscribe");
  ExpectSubscriptions(hub.p, L"Close", 1, "scope Subscribe with presence");
  Unfailing([&] {
    long count = -1;
    if (FAILED(scope->get_Count(&count)) || count != 2)
      Report("the scope counts " + std::to_string(count) + " subscriptions instead of 2");
  });
  ExpectHeard(mark, {"L1.put_BroadcasterAvailable(1)"}, "the scope's subscriptions");
  // A watch: records from now on, and none once it stops.
  JournalWatcher watcher;
  Ref<IPageWatch> watch;
  Do(
      "Watch",
      [&] {
        HRESULT hr = hub->Watch(testsupport::LentUnknown(&watcher), watch.Put());
        return FAILED(hr) && watch.p ? E_UNEXPECTED : hr;
      },
      S_OK);
  if (!watch.p) return Report("no watch");
  Unfailing([&] { closeBc->FireEvent(data); });
  ExpectHeard(mark, {"watcher.OnFire(Close)", "L1.EventFired(Close,x)"}, "a watched fire");
  Do("Stop", [&] { return watch->Stop(); }, S_OK, {});
  watch.Reset();
  Do("scope Cancel", [&] { return scope->Cancel(); }, S_OK, {});
  ExpectSubscriptions(hub.p, L"Save", 0, "scope Cancel");
  ExpectSubscriptions(hub.p, L"Close", 0, "scope Cancel");
  Do("scope Subscribe after its Cancel",
     Subscribing(hub.p, scope.p, save, listeners[2], 0, refused), kIllegalMethodCall);
  Do("scope Cancel again", [&] { return scope->Cancel(); }, S_FALSE, {});
  Do("FireEvent", [&] { return saveBc->FireEvent(data); }, S_OK, {});
  ExpectHeard(mark, {}, "the scope's end");
  Do("AboutToTerminate", [&] { return hub->AboutToTerminate(); }, S_OK, {});
  if (watcher.RefCount() != 1) Report("the watcher keeps references of the page module's");
}

// ---- What the module loads of the type library ----

// The type information of the four dual interfaces, held by this process
// itself: each one's reference count shows whether the module holds it too.
struct TypeInfoProbe {
  const IID* iids[4] = {&IID_IListener, &IID_IBroadcast, &IID_IBroadcaster, &IID_IEventBroadcaster};
  ITypeLib* library = nullptr;
  ITypeInfo* infos[4] = {};
  bool Load() {
    if (FAILED(LoadRegTypeLib(LIBID_ZVCtrEvtBrdcstrLib, 1, 0, 0, &library))) return false;
    for (int i = 0; i < 4; ++i) {
      if (FAILED(library->GetTypeInfoOfGuid(*iids[i], &infos[i]))) return false;
    }
    return true;
  }
  std::vector<ULONG> Counts() const {
    std::vector<ULONG> counts;
    for (ITypeInfo* info : infos) {
      counts.push_back(info->AddRef() - 1);
      info->Release();
    }
    return counts;
  }
  ~TypeInfoProbe() {
    for (ITypeInfo* info : infos)
      if (info) info->Release();
    if (library) library->Release();
  }
};

TypeInfoProbe g_probe;
std::vector<ULONG> g_countsBeforeLoad;

// Every interface's type information, loaded by the module; the probe must
// see the module's references, or its check at unload would prove nothing.
void TypeInformation(Listeners&) {
  const struct {
    const CLSID* clsid;
    const IID* iid;
  } duals[] = {{&CLSID_Listener, &IID_IListener},
               {&CLSID_Broadcaster, &IID_IBroadcast},
               {&CLSID_Broadcaster, &IID_IBroadcaster},
               {&CLSID_EventBroadcaster, &IID_IEventBroadcaster}};
  for (const auto& dual : duals) {
    Ref<IDispatch> object;
    Do("create", Making(*dual.clsid, *dual.iid, object.Out()), S_OK);
    if (!object.p) return;
    Do(
        "GetTypeInfo",
        [&] {
          Ref<ITypeInfo> info;
          return object->GetTypeInfo(0, LOCALE_USER_DEFAULT, info.Put());
        },
        S_OK, kLoadFailure);
  }
  const std::vector<ULONG> loaded = g_probe.Counts();
  for (size_t i = 0; i < loaded.size(); ++i) {
    if (loaded[i] <= g_countsBeforeLoad[i])
      Report("the module's reference on type information " + std::to_string(i) + " cannot be seen");
  }
}

struct Sequence {
  const char* name;
  void (*run)(Listeners&);
};

const Sequence kSequences[] = {
    {"class-objects", &ClassObjects},
    {"broadcaster", &BroadcasterProperties},
    {"hub", &Hub},
    {"initialize", &Initialize},
    {"display-names", &DisplayNames},
    {"dispatch-broadcast", &DispatchBroadcast},
    {"dispatch-broadcaster", &DispatchBroadcaster},
    {"dispatch-hub", &DispatchHub},
    {"dispatch-listener", &DispatchListener},
    {"type-information", &TypeInformation},
    {"page-subscribe", &PageSubscribe},
    {"page-scopes-watch", &PageScopesAndWatch},
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 5) return kSetupFailed;
  const Sequence* sequence = nullptr;
  for (const Sequence& s : kSequences) {
    wchar_t wide[64] = {};
    MultiByteToWideChar(CP_ACP, 0, s.name, -1, wide, 64);
    if (wcscmp(wide, argv[2]) == 0) sequence = &s;
  }
  const long k = std::wcstol(argv[3], nullptr, 10);
  if (!sequence || k <= 0) return kSetupFailed;
  if (FAILED(CoInitialize(nullptr))) return kSetupFailed;

  if (!g_probe.Load()) return kSetupFailed;
  g_countsBeforeLoad = g_probe.Counts();
  g_module = LoadLibraryW(argv[1]);
  if (!g_module) return kSetupFailed;
  g_getClassObject = reinterpret_cast<decltype(g_getClassObject)>(
      reinterpret_cast<void*>(GetProcAddress(g_module, "DllGetClassObject")));
  g_canUnloadNow = reinterpret_cast<decltype(g_canUnloadNow)>(
      reinterpret_cast<void*>(GetProcAddress(g_module, "DllCanUnloadNow")));
  const bool page = std::wcsncmp(argv[2], L"page-", 5) == 0;
  if (!g_getClassObject || !g_canUnloadNow || !PatchAllocators(g_module, page)) return kSetupFailed;

  {
    Listeners listeners(kManyListeners);
    g_countdown = k;
    sequence->run(listeners);
    g_countdown = 0;
    for (int i = 0; i < kManyListeners; ++i) {
      if (listeners[i].RefCount() != 1)
        Report(listeners[i].Name() + " keeps " + std::to_string(listeners[i].RefCount() - 1) +
               " references of the module's");
    }
  }
  // The termination runs while the counting allocators are still in place.
  if (g_canUnloadNow() != S_OK) Report("DllCanUnloadNow refuses after everything was released");
  FreeLibrary(g_module);
  if (GetModuleHandleW(argv[1])) Report("the module stayed loaded after FreeLibrary");
  // What it loaded of the type library it gave back.
  if (g_probe.Counts() != g_countsBeforeLoad)
    Report("the module kept references on type information after it was unloaded");
  CoUninitialize();

  if (!g_report.empty()) {
    std::string text = "k=" + std::to_string(k) + ", " + g_site + " failed in \"" + g_failedStep +
                       "\": " + g_report + "\n";
    FILE* file = _wfopen(argv[4], L"w");
    if (file) {
      std::fputs(text.c_str(), file);
      std::fclose(file);
    }
    return g_injected ? kCheckFailed : kCheckFailedNotReached;
  }
  return g_injected ? kHandled : kNotReached;
}

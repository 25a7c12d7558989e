// What subscriptions cost beside the contract's listeners, in the same run.
// First as a client meets them: a page hub from CtrEvtPage.dll beside this
// program (LoadLibrary + DllGetClassObject), FireEvent through a broadcaster
// of the hub to N subscriptions of C++ listeners (IPageHub::Subscribe)
// against FireEvent through another broadcaster of the same hub to the same
// N listeners registered with RegisterListener, in alternating rounds; and a
// Subscribe + Cancel pair against a RegisterListener + UnregisterListener
// pair on an event that already has N of each. Then, for information, the
// engine alone, linked in. Prints figures and a summary naming the target;
// asserts nothing about time, only that every call arrived and was counted
// and that every reference came back. "smoke" runs small sizes only.
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <wrl/client.h>

#include "Baseline.h"
#include "BenchListener.h"
#include "CtrEvtBrdcstr.h"
#include "CtrEvtPage.h"
#include "Subscription.h"
#include "SubscriptionEngine.h"
#include "SubscriptionHandler.h"
#include "Timing.h"
#include "events/Broadcaster.h"
#include "events/EventBroadcaster.h"
#include "framework/Objects.h"

using Microsoft::WRL::ComPtr;

namespace {

// The measurements come in two families with the same shape: build N listeners and N subscriptions
// on the same listener objects, time both kinds by turns, check the counts of calls, tear down,
// and check that each listener's reference count is back at 1. The first family gets its hubs from
// the DLL through g_module, which main sets after a successful Load; the second uses the linked-in
// classes. Check gathers faults in g_failures, which decides the exit status, while a missed time
// target is only printed.
bool g_smoke = false;
int g_failures = 0;
// Applied in the summary to the row of kTargetSize listeners alone; the other sizes are printed
// without a verdict.
constexpr double kFireTarget = 1.2;
constexpr size_t kTargetSize = 1000;

// The caller owns the string and frees it with SysFreeString.
BSTR Text(const wchar_t* text) { return SysAllocString(text); }

// Reports and carries on, so one run can show several faults. It runs outside the timed loops,
// which sum their failures instead.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "wrong: %s\n", what);
    ++g_failures;
  }
}

const char* Verdict(bool met) { return met ? "met" : "MISSED"; }

// ---- through the module ----------------------------------------------------

// The page module beside the program, as a client's runtime loads it.
class PageModule {
 public:
  bool Load(std::string& error) {
    wchar_t program[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, program, MAX_PATH);
    std::wstring path = program;
    // Replaces the program's file name, so C:\\bench\\x.exe leads to C:\\bench\\CtrEvtPage.dll,
    // and the full path makes the loader take that copy. If there were no separator, npos + 1
    // wraps to 0 and the bare DLL name is left.
    path = path.substr(0, path.find_last_of(L"\\/") + 1) + L"CtrEvtPage.dll";
    m_module = LoadLibraryW(path.c_str());
    if (!m_module) {
      error = "LoadLibrary of CtrEvtPage.dll failed with error " + std::to_string(GetLastError());
      return false;
    }
    // The step through void* is there for compilers that warn about a cast straight from FARPROC
    // to another function type.
    m_getClassObject = reinterpret_cast<decltype(m_getClassObject)>(
        reinterpret_cast<void*>(GetProcAddress(m_module, "DllGetClassObject")));
    m_canUnloadNow = reinterpret_cast<decltype(m_canUnloadNow)>(
        reinterpret_cast<void*>(GetProcAddress(m_module, "DllCanUnloadNow")));
    // Both entry points are called later without a test, so Load must have returned true before
    // the other methods are used.
    if (!m_getClassObject || !m_canUnloadNow) {
      error = "CtrEvtPage.dll lacks DllGetClassObject or DllCanUnloadNow";
      return false;
    }
    return true;
  }
  HRESULT CreateHub(ComPtr<IPageHub>& hub) const {
    ComPtr<IClassFactory> factory;
    // Asks the DLL for its class factory directly, so the class need not be registered on the
    // machine.
    const HRESULT hr = m_getClassObject(CLSID_PageHub, IID_PPV_ARGS(&factory));
    if (FAILED(hr)) return hr;
    // ReleaseAndGetAddressOf drops whatever hub the caller's pointer held before it is
    // overwritten.
    return factory->CreateInstance(nullptr, IID_PPV_ARGS(hub.ReleaseAndGetAddressOf()));
  }
  HRESULT CanUnloadNow() const { return m_canUnloadNow(); }

 private:
  // Left loaded: the runtime may still hold pointers into it at exit.
  HMODULE m_module = nullptr;
  HRESULT(STDAPICALLTYPE* m_getClassObject)(REFCLSID, REFIID, void**) = nullptr;
  HRESULT(STDAPICALLTYPE* m_canUnloadNow)() = nullptr;
};

// Points at a local of main, which outlives every measurement. It must be set before a hub is
// made.
const PageModule* g_module = nullptr;

// The VARIANT borrows the listener without AddRef: it must not be cleared, and the listener must
// outlive its use.
VARIANT AsHandler(IListener* listener) {
  VARIANT handler;
  VariantInit(&handler);
  V_VT(&handler) = VT_UNKNOWN;
  V_UNKNOWN(&handler) = listener;
  return handler;
}

// A hub from the module with one event of count listeners and another of
// count subscriptions of the same listeners, each with its broadcaster.
struct ModulePage {
  // The strings are ready by the time the body runs, because their default initializers run before
  // it.
  explicit ModulePage(size_t count) : block(new bench::BenchListener[count]), size(count) {
    Check(SUCCEEDED(g_module->CreateHub(hub)), "no page hub from the module");
    if (!hub) return;
    Check(hub->RegisterBroadcaster(owner, listened, &toListeners) == S_OK, "no broadcaster");
    Check(hub->RegisterBroadcaster(owner, subscribed, &toSubscriptions) == S_OK, "no broadcaster");
    for (size_t i = 0; i < count; ++i) {
      // The same listener object goes on both events, so the two roads end in the same code and
      // differ in what lies before it.
      Check(hub->RegisterListener(listened, &block[i]) == S_OK, "a registration failed");
      ComPtr<ISubscription> handle;
      Check(hub->Subscribe(subscribed, AsHandler(&block[i]), 0, &handle) == S_OK,
            "a subscription failed");
      // The vector's copy takes its own reference, and the local handle gives up the first one at
      // the end of the pass.
      handles.push_back(handle);
    }
  }
  // The page's end ends every subscription (one by one, Cancel would move a
  // large list as often).
  ~ModulePage() {
    handles.clear();
    if (hub) hub->AboutToTerminate();
    toListeners.Reset();
    toSubscriptions.Reset();
    hub.Reset();
    // Read after the hub is gone and while block still exists. A higher count means that the hub
    // or a subscription kept a reference.
    for (size_t i = 0; i < size; ++i) Check(block[i].RefCount() == 1, "references unbalanced");
    SysFreeString(owner);
    SysFreeString(listened);
    SysFreeString(subscribed);
  }
  BSTR owner = Text(L"bench-widget");
  BSTR listened = Text(L"Bench.Listeners");
  BSTR subscribed = Text(L"Bench.Subscriptions");
  std::unique_ptr<bench::BenchListener[]> block;
  size_t size;
  ComPtr<IPageHub> hub;
  ComPtr<IBroadcast> toListeners;
  ComPtr<IBroadcast> toSubscriptions;
  std::vector<ComPtr<ISubscription>> handles;
};

struct ModuleFire {
  size_t size;
  double listenersNs;      // per listener call, FireEvent to RegisterListener's
  double subscriptionsNs;  // per subscription call, FireEvent to Subscribe's
  double Ratio() const { return subscriptionsNs / listenersNs; }
};

ModuleFire MeasureModuleFire(size_t count) {
  ModulePage page(count);
  BSTR data = Text(L"payload");
  const size_t calls = g_smoke ? 20000 : 2000000;
  // Shares the budget of calls among the listeners: 1000 listeners get 2000 fires and 100000 get
  // 20. A count above the budget would give 0, so it becomes 1 and the later divisions by fires
  // hold.
  const size_t fires = calls / count ? calls / count : 1;
  const int rounds = g_smoke ? 3 : 9;
  std::vector<double> listeners, subscriptions;
  // One fire on each road before the clock starts. They are counted by the listeners and are the +
  // 1 in each below.
  page.toListeners->FireEvent(data);  // warm
  page.toSubscriptions->FireEvent(data);
  for (int round = 0; round < rounds; ++round) {
    // Both roads are timed within one round, next to each other, so a change in the machine's
    // speed touches both medians.
    bench::Stopwatch a;
    for (size_t i = 0; i < fires; ++i) page.toListeners->FireEvent(data);
    listeners.push_back(a.Seconds() * 1e9 / static_cast<double>(fires * count));
    bench::Stopwatch b;
    for (size_t i = 0; i < fires; ++i) page.toSubscriptions->FireEvent(data);
    subscriptions.push_back(b.Seconds() * 1e9 / static_cast<double>(fires * count));
  }
  // Calls per road: for 1000 listeners, 2000 * 9 + 1 = 18001. A listener sits on both roads, so it
  // must have counted 36002.
  const long each = static_cast<long>(fires * static_cast<size_t>(rounds) + 1);
  // Each count, or a sample of a large hub's: asking is not what is measured.
  const size_t step = count <= kTargetSize ? 1 : count / kTargetSize;
  for (size_t i = 0; i < count; ++i) {
    Check(page.block[i].Fired() == 2 * each, "a call did not arrive");
    // For 100000 subscriptions the step is 100, so indexes 0, 100, 200 and so on are asked, and
    // the last one as well. The listener's own count above is checked for all.
    if (i % step != 0 && i + 1 != count) continue;
    long delivered = 0;
    page.handles[i]->get_Delivered(&delivered);
    Check(delivered == each, "a subscription's count is wrong");
  }
  SysFreeString(data);
  return {count, bench::Median(listeners), bench::Median(subscriptions)};
}

// Rounds of pairs, a listener's registration pairs and then subscription
// pairs in each round; each pair returns its failures. Medians, ns per pair.
struct PairRounds {
  double listenerNs;
  double subscriptionNs;
  long failed;
};

// The pairs come in as template parameters, so a call to one does not pass through a wrapper such
// as std::function, whose cost would be part of each timed pair.
template <class ListenerPair, class SubscriptionPair>
PairRounds MeasurePairRounds(ListenerPair listenerPair, SubscriptionPair subscriptionPair) {
  const size_t pairs = g_smoke ? 2000 : 200000;
  const int rounds = g_smoke ? 3 : 9;
  std::vector<double> listener, subscribed;
  long failed = 0;
  for (int round = 0; round < rounds; ++round) {
    bench::Stopwatch a;
    // Failures are summed here and checked by the caller after all rounds, which keeps reporting
    // out of the timed loop.
    for (size_t i = 0; i < pairs; ++i) failed += listenerPair();
    listener.push_back(a.Seconds() * 1e9 / static_cast<double>(pairs));
    bench::Stopwatch b;
    for (size_t i = 0; i < pairs; ++i) failed += subscriptionPair();
    subscribed.push_back(b.Seconds() * 1e9 / static_cast<double>(pairs));
  }
  return {bench::Median(listener), bench::Median(subscribed), failed};
}

struct ModulePairs {
  size_t size;
  double listenerNs;      // RegisterListener + UnregisterListener
  double subscriptionNs;  // Subscribe + Cancel + release of the handle
};

// On one event that already has count listeners and count subscriptions.
ModulePairs MeasureModulePairs(size_t count) {
  // One listener more than count: the last one is the extra that the timed pairs add and remove,
  // and it never stays registered.
  std::unique_ptr<bench::BenchListener[]> block(new bench::BenchListener[count + 1]);
  ComPtr<IPageHub> hub;
  Check(SUCCEEDED(g_module->CreateHub(hub)), "no page hub from the module");
  // Without a hub there is nothing to time. The failed Check has already been counted, and zeros
  // are returned as the figures.
  if (!hub) return {count, 0, 0};
  BSTR name = Text(L"Save");
  BSTR owner = Text(L"widget");
  ComPtr<IBroadcast> claimed;
  // Gives the event a broadcaster, held until teardown, so the pairs work on an event that has
  // one.
  hub->RegisterBroadcaster(owner, name, &claimed);
  std::vector<ComPtr<ISubscription>> existing;
  for (size_t i = 0; i < count; ++i) {
    hub->RegisterListener(name, &block[i]);
    ComPtr<ISubscription> handle;
    hub->Subscribe(name, AsHandler(&block[i]), 0, &handle);
    existing.push_back(handle);
  }
  IListener* extra = &block[count];
  // Built once outside the pairs, so filling the VARIANT is not part of the time.
  const VARIANT extraHandler = AsHandler(extra);
  const PairRounds measured = MeasurePairRounds(
      [&] {
        // Adds two tests of 0 or 1, so a pair reports 0 to 2 failures. The listener must be off
        // the event again before the next pair.
        return FAILED(hub->RegisterListener(name, extra)) +
               FAILED(hub->UnregisterListener(name, extra));
      },
      [&] {
        // A raw pointer, released by hand below, so the release of the handle falls within the
        // timed pair.
        ISubscription* handle = nullptr;
        long failed = FAILED(hub->Subscribe(name, extraHandler, 0, &handle));
        // No handle means there is nothing to cancel or release, so the pair returns with what it
        // has counted so far.
        if (!handle) return failed;
        failed += handle->Cancel() != S_OK;
        handle->Release();
        return failed;
      });
  Check(measured.failed == 0, "a registration or a subscription failed");
  // The handles go first, then the page ends and the hub is released, and only then are the
  // reference counts compared.
  existing.clear();
  hub->AboutToTerminate();
  claimed.Reset();
  hub.Reset();
  // Runs up to and including count, so the extra listener is checked as well.
  for (size_t i = 0; i <= count; ++i) Check(block[i].RefCount() == 1, "references unbalanced");
  SysFreeString(name);
  SysFreeString(owner);
  return {count, measured.listenerNs, measured.subscriptionNs};
}

// ---- the engine alone, linked in ---------------------------------------------

struct EngineFire {
  double directNs;        // per call, a loop over the listeners' pointers
  double contractNs;      // per listener call, FireEvent of a linked-in broadcaster
  double subscriptionNs;  // per subscription call, the engine's Fire
};

EngineFire MeasureEngineFire(size_t count) {
  std::unique_ptr<bench::BenchListener[]> block(new bench::BenchListener[count]);
  ComPtr<IBroadcaster> admin;
  ComPtr<IBroadcast> fire;
  com::CreateStandalone<ctrevt::CBroadcaster>(IID_PPV_ARGS(&admin));
  // admin and fire are two interfaces of the same broadcaster: listeners are added through one and
  // the event is fired through the other.
  admin.As(&fire);
  BSTR name = Text(L"Save");
  BSTR data = Text(L"payload");
  admin->put_EventName(name);
  ctrevt::SubscriptionEngine engine;
  std::vector<ctrevt::Subscription*> subscriptions;
  for (size_t i = 0; i < count; ++i) {
    admin->AddListener(&block[i]);
    std::unique_ptr<ctrevt::SubscriptionHandler> handler;
    ctrevt::MakeListenerHandler(&block[i], handler);
    ctrevt::Subscription* s = nullptr;
    // Ownership of the handler moves into the call. The Subscription that comes back carries a
    // reference for this function, which the loop after Terminate releases.
    engine.Subscribe(name, std::move(handler), 0, &s);
    subscriptions.push_back(s);
  }
  const size_t calls = g_smoke ? 20000 : 2000000;
  const size_t fires = calls / count ? calls / count : 1;
  const int rounds = g_smoke ? 3 : 9;
  std::vector<IListener*> pointers;
  // Plain pointers without AddRef; block outlives them. They feed the direct loop, which gives the
  // cost of the calls with no broadcaster in between.
  for (size_t i = 0; i < count; ++i) pointers.push_back(&block[i]);
  std::vector<double> direct, contract, subscribed;
  for (int round = 0; round < rounds; ++round) {
    bench::Stopwatch d;
    for (size_t i = 0; i < fires; ++i) bench::CallDirect(pointers.data(), count, name, data);
    direct.push_back(d.Seconds() * 1e9 / static_cast<double>(fires * count));
    bench::Stopwatch a;
    for (size_t i = 0; i < fires; ++i) fire->FireEvent(data);
    contract.push_back(a.Seconds() * 1e9 / static_cast<double>(fires * count));
    bench::Stopwatch b;
    for (size_t i = 0; i < fires; ++i) engine.Fire(name, data);
    subscribed.push_back(b.Seconds() * 1e9 / static_cast<double>(fires * count));
  }
  // Each listener is reached by all three loops and there is no warm-up fire here: 1000 listeners
  // give 3 * 2000 * 9 = 54000 calls, of which a subscription counts its own 18000.
  const LONG expected = static_cast<LONG>(3 * fires * static_cast<size_t>(rounds));
  for (size_t i = 0; i < count; ++i) {
    Check(block[i].Fired() == expected, "a call did not arrive");
    Check(subscriptions[i]->Delivered() == fires * static_cast<size_t>(rounds),
          "a subscription's count is wrong");
  }
  // engine is still alive when the reference counts are checked below, so its subscriptions have
  // to be ended here and not left to its destructor.
  engine.Terminate();
  for (ctrevt::Subscription* s : subscriptions) s->Release();
  // The contract's side is taken down by hand too: the broadcaster drops its listeners, then both
  // interfaces to it are released before the counts are read.
  admin->ReleaseListeners();
  fire.Reset();
  admin.Reset();
  for (size_t i = 0; i < count; ++i) Check(block[i].RefCount() == 1, "references unbalanced");
  SysFreeString(name);
  SysFreeString(data);
  return {bench::Median(direct), bench::Median(contract), bench::Median(subscribed)};
}

struct EnginePairs {
  double contractNs;      // RegisterListener + UnregisterListener, a linked-in hub
  double subscriptionNs;  // handler + Subscribe + Cancel + release, the engine
};

// On an event that already has count listeners and count subscriptions.
EnginePairs MeasureEnginePairs(size_t count) {
  // As in MeasureModulePairs, the element past count is the extra listener used by the timed
  // pairs.
  std::unique_ptr<bench::BenchListener[]> block(new bench::BenchListener[count + 1]);
  ComPtr<IEventBroadcaster> hub;
  com::CreateStandalone<ctrevt::CEventBroadcaster>(IID_PPV_ARGS(&hub));
  BSTR name = Text(L"Save");
  BSTR widget = Text(L"widget");
  ComPtr<IBroadcast> claimed;
  hub->RegisterBroadcaster(widget, name, &claimed);
  ctrevt::SubscriptionEngine engine;
  std::vector<ctrevt::Subscription*> existing;
  for (size_t i = 0; i < count; ++i) {
    hub->RegisterListener(name, &block[i]);
    std::unique_ptr<ctrevt::SubscriptionHandler> handler;
    ctrevt::MakeListenerHandler(&block[i], handler);
    ctrevt::Subscription* s = nullptr;
    engine.Subscribe(name, std::move(handler), 0, &s);
    // Each pointer kept here is a reference to give back; the loop after Terminate does so.
    existing.push_back(s);
  }
  IListener* extra = &block[count];
  const PairRounds measured = MeasurePairRounds(
      [&] {
        return FAILED(hub->RegisterListener(name, extra)) +
               FAILED(hub->UnregisterListener(name, extra));
      },
      [&] {
        std::unique_ptr<ctrevt::SubscriptionHandler> handler;
        // Making the handler is timed as part of the subscription's pair, and std::move then gives
        // it to the engine, so each pair needs a new one.
        long failed = FAILED(ctrevt::MakeListenerHandler(extra, handler));
        ctrevt::Subscription* s = nullptr;
        failed += FAILED(engine.Subscribe(name, std::move(handler), 0, &s));
        failed += s->Cancel() != S_OK;
        // Cancel does not replace this call: the reference that Subscribe handed out is still this
        // function's to return.
        s->Release();
        return failed;
      });
  Check(measured.failed == 0, "a registration or a subscription failed");
  engine.Terminate();
  for (ctrevt::Subscription* s : existing) s->Release();
  hub->AboutToTerminate();
  claimed.Reset();
  hub.Reset();
  // Includes the extra listener at index count, which shows that the pairs returned all their
  // references.
  for (size_t i = 0; i <= count; ++i) Check(block[i].RefCount() == 1, "references unbalanced");
  SysFreeString(name);
  SysFreeString(widget);
  return {measured.listenerNs, measured.subscriptionNs};
}

void PrintEngineFigures() {
  std::printf("\nThe engine alone, linked in (for information): fire to N, ns per call\n");
  std::printf("  %8s %8s %12s %14s %8s\n", "N", "direct", "FireEvent", "engine Fire", "ratio");
  std::vector<size_t> sizes = {1, 10, 1000, 10000};
  if (g_smoke) sizes = {1, 10, 1000};
  for (size_t n : sizes) {
    const EngineFire f = MeasureEngineFire(n);
    // The ratio compares the engine with FireEvent; the direct figure stands beside them and
    // enters no ratio.
    std::printf("  %8zu %8.2f %12.2f %14.2f %7.2fx\n", n, f.directNs, f.contractNs,
                f.subscriptionNs, f.subscriptionNs / f.contractNs);
  }
  std::printf("  one pair on an event with N of each, ns per pair\n  %8s %14s %16s %8s\n", "N",
              "Register+Unreg", "Subscribe+Cancel", "ratio");
  std::vector<size_t> pairSizes = {10, 1000};
  if (g_smoke) pairSizes = {10};
  for (size_t n : pairSizes) {
    const EnginePairs p = MeasureEnginePairs(n);
    std::printf("  %8zu %14.1f %16.1f %7.2fx\n", n, p.contractNs, p.subscriptionNs,
                p.subscriptionNs / p.contractNs);
  }
}

}  // namespace

int main(int argc, char** argv) {
  g_smoke = argc > 1 && std::strcmp(argv[1], "smoke") == 0;
  CoInitialize(nullptr);
  const unsigned bits = static_cast<unsigned>(sizeof(void*) * 8);
  std::printf("Subscriptions beside the contract's listeners%s, %u-bit\n",
              g_smoke ? " (smoke run)" : "", bits);
  // Lives until main returns, as g_module requires.
  PageModule module;
  std::string error;
  if (!module.Load(error)) {
    std::printf("%s\n", error.c_str());
    CoUninitialize();
    // Without the DLL nothing is measured, not even the linked-in engine. CoUninitialize pairs
    // with the CoInitialize above on this path too.
    return 1;
  }
  g_module = &module;

  std::printf("\nThrough CtrEvtPage.dll: FireEvent to N, ns per call (medians)\n");
  std::printf("  %8s %14s %14s %8s\n", "N", "listeners", "subscriptions", "ratio");
  std::vector<size_t> sizes = {1, 10, kTargetSize, 100000};
  if (g_smoke) sizes = {1, 10, kTargetSize};
  // The results are kept as well as printed, because the summary at the end goes through them
  // again.
  std::vector<ModuleFire> fires;
  for (size_t n : sizes) {
    fires.push_back(MeasureModuleFire(n));
    const ModuleFire& f = fires.back();
    std::printf("  %8zu %14.2f %14.2f %7.2fx\n", n, f.listenersNs, f.subscriptionsNs, f.Ratio());
    // Shows the row at once, also when output goes to a file or pipe, since the next size may take
    // a while.
    std::fflush(stdout);
  }
  std::printf("  one pair on an event with N of each, ns per pair\n  %8s %14s %16s %8s\n", "N",
              "Register+Unreg", "Subscribe+Cancel", "ratio");
  std::vector<size_t> pairSizes = {10, kTargetSize};
  if (g_smoke) pairSizes = {10};
  std::vector<ModulePairs> pairs;
  for (size_t n : pairSizes) {
    pairs.push_back(MeasureModulePairs(n));
    const ModulePairs& p = pairs.back();
    std::printf("  %8zu %14.1f %16.1f %7.2fx\n", n, p.listenerNs, p.subscriptionNs,
                p.subscriptionNs / p.listenerNs);
    std::fflush(stdout);
  }

  PrintEngineFigures();

  // The measurements have released their hubs, broadcasters and handles by now. DllCanUnloadNow
  // answers S_OK when nothing of the module is in use, so any other answer means an object was
  // left over.
  Check(module.CanUnloadNow() == S_OK, "the module holds objects after the run");
  std::printf("\nSummary, subscriptions through the module, %u-bit (ratios in this run)\n", bits);
  for (const ModuleFire& f : fires) {
    // Passes over the other sizes. kTargetSize is in the smoke list too, so a smoke run prints
    // this line as well.
    if (f.size != kTargetSize) continue;
    std::printf("  %-50s %-24s %8.2fx <= %.1fx %s\n", "FireEvent, 1000 subscriptions",
                "1000 listeners, same hub", f.Ratio(), kFireTarget,
                Verdict(f.Ratio() <= kFireTarget));
  }
  for (const ModulePairs& p : pairs) {
    char label[64];
    std::snprintf(label, sizeof label, "Subscribe+Cancel, %zu of each", p.size);
    std::printf("  %-50s %-24s %8.2fx (no target)\n", label, "Register+Unregister",
                p.subscriptionNs / p.listenerNs);
  }
  std::printf("  faults: %d\n", g_failures);
  CoUninitialize();
  // Status 1 reports faults in calls, counts or references; a MISSED verdict does not change it.
  return g_failures ? 1 : 0;
}

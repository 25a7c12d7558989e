// What a page hub costs beside the contract's hub, both from the same code
// linked into this program, measured in the same run in alternating rounds:
// FireEvent through a broadcaster each hub made, the hub's listener and
// broadcaster registration pairs; with no watcher (which must cost what the
// contract's hub costs), and for information with one watcher attached.
//
//   page_bench.exe          full sizes
//   page_bench.exe smoke    small sizes, a few seconds (a test runs it)
//   page_bench.exe fire     only the fires to 1 and 10 listeners
//
// The exit status is 0 unless a delivery or a count went wrong, never on time.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <wrl/client.h>

#include "BenchListener.h"
#include "CtrEvtBrdcstr.h"
#include "CtrEvtPage.h"
#include "PageHub.h"
#include "Timing.h"
#include "events/EventBroadcaster.h"
#include "framework/Module.h"
#include "framework/Objects.h"

using Microsoft::WRL::ComPtr;

namespace {

// Each benchmark packs its work into a round lambda and gives it to Measure, which builds one Page
// per hub kind, runs the round once on each to warm it, then takes turns among the pages and
// returns medians per unit. PrintRow sets the second figure against the first. The rounds reuse a
// Page, so a round has to undo its registrations before it returns. Faults from every stage add up
// in g_failures, which main reads together with the module's lock count to choose the exit status.
bool g_smoke = false;
bool g_fireOnly = false;
// Tests are added to it as 0 or 1 (a FAILED result or a comparison), so it counts faults and the
// run goes on after one.
long g_failures = 0;

// A watcher that only counts what it is told.
class CountingWatcher final : public IPageWatcher {
 public:
  long records = 0;
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    // A null ppv is refused before the write below, and *ppv is cleared before the interface test,
    // so a refused caller is left with null.
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IPageWatcher)) {
      return E_NOINTERFACE;
    }
    *ppv = static_cast<IPageWatcher*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++m_refCount; }
  // Reaching zero deletes nothing: the watcher is a member of Page, and its count serves to show
  // whether the hub gave back what it took.
  STDMETHODIMP_(ULONG) Release() override { return --m_refCount; }
  STDMETHODIMP OnRegister(BSTR, BSTR, BSTR) override { return Count(); }
  STDMETHODIMP OnUnregister(BSTR, BSTR, BSTR) override { return Count(); }
  STDMETHODIMP OnFire(BSTR, BSTR, BSTR, long) override { return Count(); }
  STDMETHODIMP OnDeliver(BSTR, long, long) override { return Count(); }
  STDMETHODIMP OnTerminate(BSTR) override { return Count(); }
  STDMETHODIMP OnDropped(long) override { return Count(); }
  LONG RefCount() const { return m_refCount; }

 private:
  HRESULT Count() {
    ++records;
    return S_OK;
  }
  // The 1 stands for the owning Page, so a count back at 1 means that no one else still holds a
  // reference.
  LONG m_refCount = 1;
};

// The order matters: it indexes kHubNames, and the benchmarks pass the kinds to Measure in this
// order, so ns[0] is the contract's hub, ns[1] the page hub and ns[2] the watched one.
enum class Hub { kContract, kPage, kWatchedPage };
const char* const kHubNames[] = {"EventBroadcaster", "PageHub", "PageHub+watcher"};

// A hub of the kind, with its watch when watched.
struct Page {
  explicit Page(Hub kind) {
    if (kind == Hub::kContract) {
      g_failures += FAILED(com::CreateStandalone<ctrevt::CEventBroadcaster>(IID_PPV_ARGS(&hub)));
    } else {
      ComPtr<IPageHub> page;
      g_failures += FAILED(com::CreateStandalone<ctrevt::page::CPageHub>(IID_PPV_ARGS(&page)));
      // The rounds work through IEventBroadcaster for every kind, so the same calls are timed
      // whichever hub is behind it.
      if (page) page.As(&hub);
      if (page && kind == Hub::kWatchedPage) {
        VARIANT sink;
        VariantInit(&sink);
        V_VT(&sink) = VT_UNKNOWN;
        // The VARIANT borrows the pointer: there is no AddRef here and so no VariantClear after
        // the call, which would release a reference never taken.
        V_UNKNOWN(&sink) = &watcher;
        // The comparison binds tighter than +=, so this adds 0 or 1. A success code other than
        // S_OK counts as a fault too.
        g_failures += page->Watch(sink, &watch) != S_OK;
      }
    }
  }
  ~Page() {
    // The hub is told to end and both pointers are dropped before the count is read; read earlier,
    // it could still include references the hub holds. For the other two kinds the watcher was
    // never handed out and the count is still 1.
    if (hub) hub->AboutToTerminate();
    hub.Reset();
    watch.Reset();
    g_failures += watcher.RefCount() != 1;
  }
  CountingWatcher watcher;
  ComPtr<IEventBroadcaster> hub;
  ComPtr<IPageWatch> watch;
};

// Nanoseconds per unit of each kind, medians of alternating rounds.
std::vector<double> Measure(const std::vector<Hub>& kinds,
                            const std::function<double(Page&)>& round, double units) {
  // Pages are held by pointer because Watch was given the address of a Page's own watcher, so a
  // Page must not move when the vector grows.
  std::vector<Page*> pages;
  for (Hub kind : kinds) pages.push_back(new Page(kind));
  // The time of this round is dropped, but its calls are real, so a round that keeps an expected
  // count has to include it.
  for (Page* page : pages) round(*page);  // warm
  std::vector<std::vector<double>> seconds(kinds.size());
  const int rounds = g_smoke ? 3 : g_fireOnly ? 31 : 11;
  for (int r = 0; r < rounds; ++r) {
    // The inner loop goes over the hubs, so a slow change in the machine's speed falls on all of
    // them and not on one.
    for (size_t i = 0; i < pages.size(); ++i) seconds[i].push_back(round(*pages[i]));
  }
  std::vector<double> ns;
  // The median round is divided by its units: 0.002 s over 200000 units is 10 ns.
  for (auto& s : seconds) ns.push_back(bench::Median(s) / units * 1e9);
  // The destructors do their checks here, before Measure returns, so callers can then expect their
  // listeners' counts to be back at 1.
  for (Page* page : pages) delete page;
  return ns;
}

void PrintRow(const char* what, size_t size, const std::vector<double>& ns) {
  // ns needs at least two entries. With 10.0 and 10.4 ns the ratio is 1.04 and prints ok; with
  // 10.6 it is 1.06 and prints OVER, which leaves g_failures alone.
  const double ratio = ns[1] / ns[0];
  std::printf("  %-34s %9zu %10.2f %10.2f %6.2fx %-8s %-6s", what, size, ns[0], ns[1], ratio,
              "<= 1.05x", ratio <= 1.05 ? "ok" : "OVER");
  if (ns.size() > 2) std::printf(" %12.2f", ns[2]);
  std::printf("\n");
  std::fflush(stdout);
}

void Fire(size_t listeners) {
  // Sized once and never resized, because the hubs are given the addresses of its elements.
  std::vector<bench::BenchListener> block(listeners);
  BSTR name = SysAllocString(L"Bench.Event");
  BSTR owner = SysAllocString(L"bench-widget");
  BSTR data = SysAllocString(L"payload");
  // The budget of deliveries is shared out, so 10 listeners get 20000 fires and 100000 get 2. The
  // max keeps fires at 1 or more should listeners exceed the budget; listeners itself must not be
  // 0.
  const size_t calls = std::max<size_t>(listeners, g_smoke ? 2000 : 200000);
  const size_t fires = calls / listeners;
  long expected = 0;
  auto round = [&](Page& page) {
    ComPtr<IBroadcast> broadcast;
    if (!page.hub || FAILED(page.hub->RegisterBroadcaster(owner, name, &broadcast))) {
      ++g_failures;
      return 0.0;
    }
    // Registration happens before the stopwatch starts, so that only the fires are timed.
    for (auto& listener : block) g_failures += page.hub->RegisterListener(name, &listener) != S_OK;
    bench::Stopwatch watch;
    for (size_t i = 0; i < fires; ++i) broadcast->FireEvent(data);
    const double seconds = watch.Seconds();
    // All the pages fire to the same block, so expected grows over every hub and the warm round.
    // In a smoke run with 1000 listeners that is 2 fires in 4 rounds on 3 hubs, 24 calls per
    // listener.
    expected += static_cast<long>(fires);
    // The next round on this page claims the event and registers the same listeners again, so this
    // round's registrations have to end here, after the clock was read.
    page.hub->AboutToTerminate();
    return seconds;
  };
  std::vector<double> ns = Measure({Hub::kContract, Hub::kPage, Hub::kWatchedPage}, round,
                                   static_cast<double>(fires * listeners));
  for (auto& listener : block)
    g_failures += listener.Fired() != expected || listener.RefCount() != 1;
  PrintRow("FireEvent, ns per listener", listeners, ns);
  SysFreeString(name);
  SysFreeString(owner);
  SysFreeString(data);
}

void ListenerPairs(size_t events) {
  std::vector<BSTR> names;
  for (size_t i = 0; i < events; ++i) {
    wchar_t text[64];
    // The product is cut to 32 bits. As the multiplier is odd, different i give different names,
    // and their numbers do not rise in step with i: 0, 2654435761, 1013904226.
    std::swprintf(text, 64, L"Page.Widget%u.Changed", static_cast<unsigned>(i * 2654435761u));
    names.push_back(SysAllocString(text));
  }
  bench::BenchListener holder, listener;
  const size_t pairs = g_smoke ? 2000 : 100000;
  auto round = [&](Page& page) {
    // The holder keeps one listener on every event, so a timed pair joins and leaves an event that
    // is already in use.
    for (BSTR name : names) page.hub->RegisterListener(name, &holder);
    bench::Stopwatch watch;
    for (size_t i = 0; i < pairs; ++i) {
      // 7919 shares no factor with 10 or 1000, so all names are visited before one repeats; with
      // 10 events the order is 0, 9, 8, 7 and so on.
      BSTR name = names[(i * 7919) % events];
      g_failures += page.hub->RegisterListener(name, &listener) != S_OK;
      g_failures += page.hub->UnregisterListener(name, &listener) != S_OK;
    }
    const double seconds = watch.Seconds();
    page.hub->AboutToTerminate();
    return seconds;
  };
  PrintRow(
      "RegisterListener+Unregister, ns", events,
      Measure({Hub::kContract, Hub::kPage, Hub::kWatchedPage}, round, static_cast<double>(pairs)));
  g_failures += holder.RefCount() != 1 || listener.RefCount() != 1;
  for (BSTR name : names) SysFreeString(name);
}

void BroadcasterPairs() {
  BSTR name = SysAllocString(L"Bench.Event");
  BSTR owner = SysAllocString(L"bench-widget");
  const size_t pairs = g_smoke ? 2000 : 100000;
  auto round = [&](Page& page) {
    bench::Stopwatch watch;
    for (size_t i = 0; i < pairs; ++i) {
      // Declared inside the loop, so the release of the broadcaster belongs to the timed pair.
      // Each pair undoes itself, which is why this round needs no AboutToTerminate.
      ComPtr<IBroadcast> broadcast;
      g_failures += page.hub->RegisterBroadcaster(owner, name, &broadcast) != S_OK;
      g_failures += page.hub->UnregisterBroadcaster(owner, broadcast.Get()) != S_OK;
    }
    return watch.Seconds();
  };
  PrintRow(
      "RegisterBroadcaster+Unregister, ns", 1,
      Measure({Hub::kContract, Hub::kPage, Hub::kWatchedPage}, round, static_cast<double>(pairs)));
  SysFreeString(name);
  SysFreeString(owner);
}

}  // namespace

int main(int argc, char** argv) {
  g_smoke = argc > 1 && std::strcmp(argv[1], "smoke") == 0;
  g_fireOnly = argc > 1 && std::strcmp(argv[1], "fire") == 0;
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  std::printf("\nPage hub vs. the contract's hub%s, %u-bit, both linked in (medians)\n",
              g_smoke ? " (smoke run)" : "", static_cast<unsigned>(8 * sizeof(void*)));
  std::printf("  %-34s %9s %10s %10s %7s %-8s %-6s %12s\n", "operation", "size", kHubNames[0],
              kHubNames[1], "ratio", "target", "", kHubNames[2]);
  const std::vector<size_t> sizes = g_smoke      ? std::vector<size_t>{1, 10, 1000}
                                    : g_fireOnly ? std::vector<size_t>{1, 10}
                                                 : std::vector<size_t>{1, 10, 1000, 100000};
  for (size_t size : sizes) Fire(size);
  if (!g_fireOnly) {
    for (size_t events : {size_t{10}, size_t{1000}}) ListenerPairs(events);
    BroadcasterPairs();
  }
  // Every Page was deleted inside Measure, so a count other than 0 means that some object outlived
  // its hub, and the exit status becomes 1.
  const LONG locks = com::Module::LockCount();
  std::printf("  faults: %ld; lock count after release: %ld\n", g_failures, locks);
  CoUninitialize();
  return g_failures == 0 && locks == 0 ? 0 : 1;
}

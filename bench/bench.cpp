// Measures the broadcaster's hot paths: FireEvent against a plain loop over
// the same listeners, AddListener + RemoveListener as the table grows, and
// the allocations made inside FireEvent. Prints figures, asserts nothing.
#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include <wrl/client.h>

#include "AllocationCounter.h"
#include "BenchListener.h"
#include "CtrEvtBrdcstr.h"
#include "events/Broadcaster.h"
#include "framework/Module.h"
#include "framework/Objects.h"

using bench::BenchListener;
using ctrevt::CBroadcaster;
using Microsoft::WRL::ComPtr;

namespace {

constexpr double kFireTarget1k = 1.5;
constexpr double kFireTarget100k = 3.0;
constexpr double kChurnGrowthTarget = 3.0;

std::mt19937 g_random(20240601);

double g_tickSeconds = 0;

LONGLONG Now() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return t.QuadPart;
}

double SecondsSince(LONGLONG start) { return static_cast<double>(Now() - start) * g_tickSeconds; }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double Best(const std::vector<double>& values) {
  return *std::min_element(values.begin(), values.end());
}

const char* Verdict(bool met) { return met ? "met" : "MISSED"; }

// A broadcaster made from the module's code, with a name and an owner.
struct Broadcaster {
  ComPtr<IBroadcaster> admin;
  ComPtr<IBroadcast> fire;
};

Broadcaster MakeBroadcaster(BSTR name, BSTR owner) {
  Broadcaster b;
  if (FAILED(com::CreateStandalone<CBroadcaster>(
          IID_IBroadcaster, reinterpret_cast<void**>(b.admin.GetAddressOf()))) ||
      FAILED(b.admin.As(&b.fire))) {
    std::fprintf(stderr, "cannot create a broadcaster\n");
    std::exit(2);
  }
  b.admin->put_EventName(name);
  b.admin->put_Owner(owner);
  return b;
}

IDispatch* AsDispatch(BenchListener& l) { return static_cast<IDispatch*>(&l); }

std::vector<size_t> ShuffledIndices(size_t count) {
  std::vector<size_t> order(count);
  for (size_t i = 0; i < count; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), g_random);
  return order;
}

void AddAll(IBroadcaster* admin, BenchListener* block, const std::vector<size_t>& order,
            size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (admin->AddListener(AsDispatch(block[order[i]])) != S_OK) {
      std::fprintf(stderr, "AddListener failed while filling the table\n");
      std::exit(2);
    }
  }
}

// ---------------------------------------------------------------------------
// FireEvent against the baseline loop

struct FireResult {
  size_t listeners;
  double baselineNs;  // per listener, median of the rounds
  double fireNs;
  double baselineBestNs;
  double fireBestNs;
  bool delivered;  // every listener received every call of the run
  double Ratio() const { return fireNs / baselineNs; }
  double BestRatio() const { return fireBestNs / baselineBestNs; }
};

// ascendingFill: listeners added in key order, so the tree's nodes lie in
// memory in the order of the walk; otherwise in random order, as a table
// that grew over time.
FireResult MeasureFire(size_t count, bool ascendingFill, BSTR name, BSTR owner, BSTR data) {
  constexpr size_t kCallsPerRound = 2000000;
  constexpr int kRounds = 15;
  std::unique_ptr<BenchListener[]> block(new BenchListener[count]);
  std::vector<size_t> order = ShuffledIndices(count);
  if (ascendingFill) std::sort(order.begin(), order.end());

  Broadcaster b = MakeBroadcaster(name, owner);
  AddAll(b.admin.Get(), block.get(), order, count);

  // The same listeners in delivery order: ascending signed pointer value.
  std::vector<IListener*> direct(count);
  for (size_t i = 0; i < count; ++i) direct[i] = &block[i];
  std::sort(direct.begin(), direct.end(), [](IListener* a, IListener* c) {
    return reinterpret_cast<std::intptr_t>(a) < reinterpret_cast<std::intptr_t>(c);
  });

  const size_t reps = std::max<size_t>(1, kCallsPerRound / count);
  IBroadcast* fire = b.fire.Get();
  auto runBaseline = [&] {
    LONGLONG start = Now();
    for (size_t r = 0; r < reps; ++r) bench::CallDirect(direct.data(), count, name, data);
    return SecondsSince(start);
  };
  auto runFire = [&] {
    LONGLONG start = Now();
    for (size_t r = 0; r < reps; ++r) fire->FireEvent(data);
    return SecondsSince(start);
  };

  runBaseline();  // warm-up
  runFire();
  std::vector<double> baseline, fired;
  for (int round = 0; round < kRounds; ++round) {
    // Alternate which goes first, so neither always inherits a warm cache.
    if (round % 2) {
      baseline.push_back(runBaseline());
      fired.push_back(runFire());
    } else {
      fired.push_back(runFire());
      baseline.push_back(runBaseline());
    }
  }

  const LONG expected = static_cast<LONG>(2 * (kRounds + 1) * reps);
  bool delivered = true;
  for (size_t i = 0; i < count; ++i) delivered = delivered && block[i].Fired() == expected;

  const double calls = static_cast<double>(reps) * static_cast<double>(count);
  FireResult res;
  res.listeners = count;
  res.baselineNs = Median(baseline) / calls * 1e9;
  res.fireNs = Median(fired) / calls * 1e9;
  res.baselineBestNs = Best(baseline) / calls * 1e9;
  res.fireBestNs = Best(fired) / calls * 1e9;
  res.delivered = delivered;
  return res;
}

// ---------------------------------------------------------------------------
// AddListener + RemoveListener as the table grows

struct ChurnResult {
  size_t tableSize;
  double pairNs;  // one AddListener + one RemoveListener, median of rounds
  double pairBestNs;
  double fillSeconds;
  bool ok;
};

// The table holds tableSize listeners; a pool of other listeners, drawn
// from the same block so that their keys fall all over the tree, is each
// added and removed again in turn. The pool is large enough that the paths
// it touches in a big table do not all stay in cache.
ChurnResult MeasureChurn(size_t tableSize, BSTR name, BSTR owner) {
  constexpr size_t kPool = 50000;
  constexpr int kRounds = 9;
  const size_t total = tableSize + kPool;
  std::unique_ptr<BenchListener[]> block(new BenchListener[total]);
  std::vector<size_t> order = ShuffledIndices(total);

  Broadcaster b = MakeBroadcaster(name, owner);
  IBroadcaster* admin = b.admin.Get();
  LONGLONG fillStart = Now();
  AddAll(admin, block.get(), order, tableSize);
  ChurnResult res;
  res.tableSize = tableSize;
  res.fillSeconds = SecondsSince(fillStart);

  std::vector<IDispatch*> pool(kPool);
  for (size_t i = 0; i < kPool; ++i) pool[i] = AsDispatch(block[order[tableSize + i]]);

  long failures = 0;
  auto runRound = [&] {
    LONGLONG start = Now();
    for (IDispatch* listener : pool) {
      failures += admin->AddListener(listener) != S_OK;
      failures += admin->RemoveListener(listener) != S_OK;
    }
    return SecondsSince(start);
  };

  runRound();  // warm-up
  std::vector<double> times;
  for (int round = 0; round < kRounds; ++round) {
    std::shuffle(pool.begin(), pool.end(), g_random);
    times.push_back(runRound());
  }
  res.pairNs = Median(times) / kPool * 1e9;
  res.pairBestNs = Best(times) / kPool * 1e9;

  // Destruction gives every listener its reference back.
  b = Broadcaster();
  bool balanced = true;
  for (size_t i = 0; i < total; ++i) balanced = balanced && block[i].RefCount() == 1;
  res.ok = failures == 0 && balanced;
  return res;
}

// ---------------------------------------------------------------------------
// Allocations

void* volatile g_sink;

// Each counted channel, shown one known allocation, must see it; otherwise a
// zero below would prove nothing.
void PrintAllocationRow(const char* label, const bench::AllocationCounts& d) {
  std::printf("  %-40s", label);
  for (int c = 0; c < bench::kChannelCount; ++c) {
    if (bench::ChannelCounted(c)) {
      std::printf(" %5ld/%-5ld", d.allocations[c], d.frees[c]);
    } else {
      std::printf("     -/-    ");
    }
  }
  std::printf("\n");
}

long MeasureAllocations(BSTR name, BSTR owner, BSTR data, BSTR bigData) {
  std::printf(
      "\nAllocations (allocations/frees per channel; -/- = not imported, nothing can call it)\n  "
      "%-40s",
      "");
  for (int c = 0; c < bench::kChannelCount; ++c) std::printf(" %-11s", bench::ChannelName(c));
  std::printf("\n");

  long fireAllocations = 0;
  const size_t sizes[] = {1, 1000, 100000};
  for (size_t count : sizes) {
    std::unique_ptr<BenchListener[]> block(new BenchListener[count]);
    Broadcaster b = MakeBroadcaster(name, owner);
    AddAll(b.admin.Get(), block.get(), ShuffledIndices(count), count);
    b.fire->FireEvent(data);

    constexpr int kCalls = 10;
    bench::AllocationCounts before = bench::CountsNow();
    for (int i = 0; i < kCalls; ++i) {
      b.fire->FireEvent(data);
      b.fire->FireEvent(nullptr);
      b.fire->FireEvent(bigData);
    }
    bench::AllocationCounts d = bench::CountsNow() - before;
    fireAllocations += d.TotalAllocations() + d.TotalFrees();
    char label[64];
    std::snprintf(label, sizeof label, "FireEvent x%d, %zu listener%s", 3 * kCalls, count,
                  count == 1 ? "" : "s");
    PrintAllocationRow(label, d);
  }

  // Controls: each counter sees what it must.
  {
    BenchListener extra;
    Broadcaster b = MakeBroadcaster(name, owner);
    bench::AllocationCounts before = bench::CountsNow();
    b.admin->AddListener(AsDispatch(extra));
    b.admin->RemoveListener(AsDispatch(extra));
    PrintAllocationRow("control: AddListener+RemoveListener", bench::CountsNow() - before);
  }
  {
    bench::AllocationCounts before = bench::CountsNow();
    void* p = std::malloc(24);
    g_sink = p;
    std::free(p);
    PrintAllocationRow("control: malloc+free", bench::CountsNow() - before);
  }
  {
    bench::AllocationCounts before = bench::CountsNow();
    BSTR s = SysAllocString(L"control");
    SysFreeString(s);
    PrintAllocationRow("control: SysAllocString+SysFreeString", bench::CountsNow() - before);
  }
  {
    bench::AllocationCounts before = bench::CountsNow();
    void* p = CoTaskMemAlloc(24);
    g_sink = p;
    CoTaskMemFree(p);
    PrintAllocationRow("control: CoTaskMemAlloc+CoTaskMemFree", bench::CountsNow() - before);
  }
  return fireAllocations;
}

}  // namespace

int main() {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  const std::string hooked = bench::InstallAllocationHooks();
  const bool spy = bench::RegisterMallocSpy();

  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  g_tickSeconds = 1.0 / static_cast<double>(frequency.QuadPart);

  BSTR name = SysAllocString(L"Bench.Event");
  BSTR owner = SysAllocString(L"bench-widget");
  BSTR data = SysAllocString(L"payload");
  std::vector<wchar_t> big(1 << 16, L'x');
  BSTR bigData = SysAllocStringLen(big.data(), static_cast<UINT>(big.size()));

  std::printf("CtrEvtBrdcstr broadcaster benchmark\n");
  std::printf(
      "  CBroadcaster from the module's code (ctrevt_core), made with com::CreateStandalone\n");
  std::printf(
      "  timer: QueryPerformanceCounter, %lld Hz; figures are medians of rounds (best in "
      "brackets)\n",
      static_cast<long long>(frequency.QuadPart));
  std::printf("  counted imports: %s\n", hooked.c_str());
  std::printf("  task allocator spy: %s\n", spy ? "registered" : "NOT registered");

  LONGLONG start = Now();

  std::printf("\nFireEvent vs. a direct loop over the same listeners (ns per listener)\n");
  std::printf("  %-10s %-14s %-18s %-18s %-16s %-8s %s\n", "listeners", "table fill", "baseline",
              "FireEvent", "ratio", "target", "delivered");
  std::vector<FireResult> fires;
  const size_t fireSizes[] = {1, 1000, 100000};
  for (bool ascending : {false, true}) {
    for (size_t count : fireSizes) {
      FireResult r = MeasureFire(count, ascending, name, owner, data);
      const char* target = count == 1000 ? "<= 1.5x" : count == 100000 ? "<= 3x" : "-";
      std::printf("  %-10zu %-14s %6.2f (%6.2f)    %6.2f (%6.2f)    %5.2fx (%5.2fx)  %-8s %s\n",
                  count, ascending ? "ascending" : "random", r.baselineNs, r.baselineBestNs,
                  r.fireNs, r.fireBestNs, r.Ratio(), r.BestRatio(), target,
                  r.delivered ? "yes" : "NO");
      if (!ascending) fires.push_back(r);
    }
  }

  std::printf(
      "\nAddListener + RemoveListener of one more listener, pool of 50,000 distinct ones\n");
  std::printf("  %-12s %-22s %s\n", "table size", "ns per Add+Remove", "fill time");
  std::vector<ChurnResult> churns;
  const size_t churnSizes[] = {1000, 100000, 1000000};
  for (size_t size : churnSizes) {
    ChurnResult r = MeasureChurn(size, name, owner);
    std::printf("  %-12zu %8.1f (%8.1f)    %.3f s%s\n", size, r.pairNs, r.pairBestNs, r.fillSeconds,
                r.ok ? "" : "  (failures or unbalanced references!)");
    churns.push_back(r);
  }
  const double growth = churns.back().pairNs / churns.front().pairNs;
  std::printf("  growth 1,000 -> 1,000,000: %.2fx\n", growth);

  const long fireAllocations = MeasureAllocations(name, owner, data, bigData);
  const double seconds = SecondsSince(start);

  const double ratio1k = fires[1].Ratio();
  const double ratio100k = fires[2].Ratio();
  std::printf("\nSummary (random fill; medians)\n");
  std::printf("  %-46s %-10s %-9s %s\n", "figure", "measured", "target", "");
  std::printf("  %-46s %6.2fx    %-9s %s\n", "FireEvent / baseline, 1 listener", fires[0].Ratio(),
              "-", "");
  std::printf("  %-46s %6.2fx    %-9s %s\n", "FireEvent / baseline, 1,000 listeners", ratio1k,
              "<= 1.5x", Verdict(ratio1k <= kFireTarget1k));
  std::printf("  %-46s %6.2fx    %-9s %s\n", "FireEvent / baseline, 100,000 listeners", ratio100k,
              "<= 3x", Verdict(ratio100k <= kFireTarget100k));
  std::printf("  %-46s %6.2fx    %-9s %s\n", "Add+Remove cost, 1,000,000 / 1,000 listeners", growth,
              "<= 3x", Verdict(growth <= kChurnGrowthTarget));
  std::printf("  %-46s %6ld     %-9s %s\n", "allocations + frees inside FireEvent", fireAllocations,
              "0", Verdict(fireAllocations == 0));
  std::printf("  module lock count after release: %ld; measuring took %.1f s\n",
              static_cast<long>(com::Module::LockCount()), seconds);

  SysFreeString(bigData);
  SysFreeString(data);
  SysFreeString(owner);
  SysFreeString(name);
  if (spy) bench::RevokeMallocSpy();
  CoUninitialize();
  return 0;
}

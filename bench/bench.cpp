// Measures the broadcaster's and the hub's hot paths, on objects from the
// built module (LoadLibrary + DllGetClassObject, as a client's runtime gets
// them) and from the module's code linked into this program, against
// baselines and peers measured in the same run. Prints figures, ratios,
// targets and whether each is met; asserts nothing.
//
//   bench.exe                 every target, objects from the module, a few minutes
//   bench.exe full            also 10,000,000 listeners, the module's code linked
//                             in, larger hubs and more rounds
//   bench.exe smoke           a few small sizes, to see that it still runs
//   bench.exe small           FireEvent alone, up to 1,000 listeners
//   bench.exe fire|churn|hub  that part alone
// The exit code is 1 when a delivery, a reference count or the module's
// unload state is wrong, whatever the timings.
#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <wrl/client.h>

#include "AllocationCounter.h"
#include "Baseline.h"
#include "BenchListener.h"
#include "CtrEvtBrdcstr.h"
#include "ObjectSource.h"
#include "Timing.h"

using bench::BenchListener;
using bench::ObjectSource;
using Microsoft::WRL::ComPtr;

namespace {

// main sets at most one of these three flags, because each compares the same argv[1] with a
// different word. With no argument they all stay false and the default sizes and rounds apply.
bool g_smoke = false;
bool g_small = false;
bool g_full = false;
const char* g_only = nullptr;  // one part alone: "fire", "churn" or "hub"

// A null g_only lets each part through. "small" is no part name here: main maps it to "fire" and
// leaves g_small to cut the sizes.
bool Runs(const char* part) { return !g_only || std::strcmp(g_only, part) == 0; }
// The seed is a constant, so the same command draws the same fill and churn orders on each run.
// The draws come from one shared sequence, so adding a shuffle early in a run changes the orders
// of the parts after it.
std::mt19937 g_random(20240601);

struct Strings {
  BSTR name, owner, data, bigData;
};
Strings g_strings;

// Ends the process with code 2, which keeps a benchmark that could not be set up apart from the 1
// that main returns for wrong results. It goes through std::exit, so destructors of the callers'
// locals do not run.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "bench: %s\n", what);
  std::fflush(stdout);
  std::exit(2);
}

const char* Verdict(bool met) { return met ? "met" : "MISSED"; }

// A broadcaster from the source, with a name and an owner.
struct Broadcaster {
  ComPtr<IBroadcaster> admin;
  ComPtr<IBroadcast> fire;
};

Broadcaster MakeBroadcaster(const ObjectSource& source) {
  Broadcaster b;
  // The || stops at a failed Create, so As is called only once admin holds an object. Both
  // pointers then refer to the same broadcaster: admin fills the table and fire delivers to it.
  if (FAILED(source.Create(CLSID_Broadcaster, IID_IBroadcaster,
                           reinterpret_cast<void**>(b.admin.GetAddressOf()))) ||
      FAILED(b.admin.As(&b.fire))) {
    Fail("cannot create a broadcaster");
  }
  b.admin->put_EventName(g_strings.name);
  b.admin->put_Owner(g_strings.owner);
  return b;
}

// Adding and removing both go through this one conversion, so a listener is presented with the
// same IDispatch pointer each time.
IDispatch* AsDispatch(BenchListener& l) { return static_cast<IDispatch*>(&l); }

// Returns the indices 0 to count-1, each once. Within one array a higher index is a higher
// address, so the unshuffled order feeds the table keys that are already sorted, while the
// shuffled order scatters the insertions.
std::vector<size_t> FillOrder(size_t count, bool ascending) {
  std::vector<size_t> order(count);
  for (size_t i = 0; i < count; ++i) order[i] = i;
  if (!ascending) std::shuffle(order.begin(), order.end(), g_random);
  return order;
}

// Takes only the first count entries of order, which may be longer: MeasureChurn passes table and
// pool indices in one vector and keeps the tail for the pool. Anything but S_OK ends the run,
// success codes such as S_FALSE included, since a table of another size would spoil the
// per-listener figures.
void AddAll(IBroadcaster* admin, BenchListener* block, const std::vector<size_t>& order,
            size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (admin->AddListener(AsDispatch(block[order[i]])) != S_OK) {
      Fail("AddListener failed while filling the table");
    }
  }
}

// The listeners in delivery order: ascending signed pointer value.
std::vector<IListener*> DeliveryOrder(BenchListener* block, size_t count) {
  std::vector<IListener*> direct(count);
  for (size_t i = 0; i < count; ++i) direct[i] = &block[i];
  // The block's elements already ascend as unsigned addresses, so the sort matters only where the
  // signed reading differs: in a 32-bit process 0x80000000 is negative and comes before
  // 0x7FFF0000. Walking memory in the same order as the broadcaster keeps cache effects out of the
  // comparison.
  std::sort(direct.begin(), direct.end(), [](IListener* a, IListener* c) {
    return reinterpret_cast<std::intptr_t>(a) < reinterpret_cast<std::intptr_t>(c);
  });
  return direct;
}

// ---------------------------------------------------------------------------
// FireEvent against the direct loop, with the peers

struct FireRow {
  // MeasureFire fills the first three fields by position in a braced initializer, so their order
  // must stay as it is.
  const char* source;
  size_t listeners;
  bool ascending;
  double directNs = 0, fireNs = 0;  // per listener, medians
  // Negative means not measured. PrintPeer prints a dash for it, and the ratio to std::function is
  // worked out only when functionNs is above zero.
  double functionNs = -1, signalsNs = -1;
  double bytesPerEntry = 0;
  long fireAllocations = 0;
  bool delivered = false;
  double Ratio() const { return fireNs / directNs; }
};

// Keeps the number of deliveries in one timed run about equal whatever the table size: 1 listener
// gets 2,000,000 calls and 1,000 listeners get 2,000. For 10,000,000 the division gives 0, which
// max raises to 1 so that the table is still fired once.
size_t RepsFor(size_t count) {
  const size_t calls = g_smoke ? 20000 : 2000000;
  return std::max<size_t>(1, calls / count);
}

// Each count is odd, so the median has a single middle round. From 1,000,000 listeners on, fewer
// rounds keep the run's length bearable.
int RoundsFor(size_t count) {
  if (g_smoke) return 3;
  if (g_full) return count >= 1000000 ? 11 : 25;
  return count >= 1000000 ? 7 : 15;
}

// Times FireEvent and the direct loop over the same listeners in alternate
// rounds, so that neither always inherits a warm cache; the peers are timed
// over the same listeners once the table is gone.
FireRow MeasureFire(const ObjectSource& source, size_t count, bool ascending, bool peers,
                    bool signals) {
  FireRow row{source.Label(), count, ascending};
  std::unique_ptr<BenchListener[]> block(new BenchListener[count]);
  const std::vector<IListener*> direct = DeliveryOrder(block.get(), count);
  const size_t reps = RepsFor(count);
  const int rounds = RoundsFor(count);
  // Deliveries in one timed run, the divisor that turns seconds into nanoseconds per listener. It
  // is computed in double, so the product cannot overflow an integer.
  const double calls = static_cast<double>(reps) * static_cast<double>(count);
  BSTR name = g_strings.name;
  BSTR data = g_strings.data;
  auto runDirect = [&] {
    bench::Stopwatch watch;
    for (size_t r = 0; r < reps; ++r) bench::CallDirect(direct.data(), count, name, data);
    return watch.Seconds();
  };
  LONG expected = 0;
  {
    // The scope lets go of the broadcaster, and with it the table, before the peers are timed. The
    // listeners live in block outside it and are shared by every measurement.
    const bench::Scope scope = source.AllocationScope();
    const std::vector<size_t> order = FillOrder(count, ascending);
    Broadcaster b = MakeBroadcaster(source);
    {
      // Lives just for the fill, so it is gone before any timed loop starts. The broadcaster
      // already exists when beforeFill is taken, which leaves its own creation out of the bytes
      // per entry.
      bench::Weighing weighing;
      const bench::AllocationCounts beforeFill = bench::CountsNow(scope);
      AddAll(b.admin.Get(), block.get(), order, count);
      row.bytesPerEntry = static_cast<double>((bench::CountsNow(scope) - beforeFill).crtBytes) /
                          static_cast<double>(count);
    }

    IBroadcast* fire = b.fire.Get();
    auto runFire = [&] {
      // The counters are read outside the stopwatch, so reading them costs the timing nothing.
      // Allocations and frees are summed, so a block taken and given back inside FireEvent counts
      // as 2 instead of cancelling out. The warm-up run is counted too.
      const bench::AllocationCounts before = bench::CountsNow(scope);
      bench::Stopwatch watch;
      for (size_t r = 0; r < reps; ++r) fire->FireEvent(data);
      const double seconds = watch.Seconds();
      const bench::AllocationCounts d = bench::CountsNow(scope) - before;
      row.fireAllocations += d.TotalAllocations() + d.TotalFrees();
      return seconds;
    };
    runDirect();  // warm-up
    runFire();
    std::vector<double> directTimes, fireTimes;
    directTimes.reserve(rounds);
    fireTimes.reserve(rounds);
    for (int round = 0; round < rounds; ++round) {
      // Even rounds time FireEvent first and odd rounds the direct loop, so each follows the other
      // about equally often.
      if (round % 2) {
        directTimes.push_back(runDirect());
        fireTimes.push_back(runFire());
      } else {
        fireTimes.push_back(runFire());
        directTimes.push_back(runDirect());
      }
    }
    // Each round calls every listener reps times directly and reps times through FireEvent, and
    // the warm-up adds one more such round. With 1,000 listeners in a default run that is 2 * (15
    // + 1) * 2,000 = 64,000 calls per listener. A change to the warm-up or the rounds must change
    // this formula with it.
    expected = static_cast<LONG>(2 * (rounds + 1) * reps);
    // A median of 0.004 s over 2,000,000 deliveries becomes 2 ns per listener.
    row.directNs = bench::Median(directTimes) / calls * 1e9;
    row.fireNs = bench::Median(fireTimes) / calls * 1e9;
  }
  bool delivered = true;
  // The comparison is for equality, so a listener called too often fails as surely as one that was
  // missed. It has to come before the peers, which call the same listeners and would raise the
  // counts past expected.
  for (size_t i = 0; i < count; ++i) delivered = delivered && block[i].Fired() == expected;
  row.delivered = delivered;

  if (peers) {
    // CallFunctions and Emit take no payload arguments, so the name and data reach the peers'
    // callbacks through these globals, which must be set before the first call.
    bench::g_payloadName = name;
    bench::g_payloadData = data;
    {
      bench::FunctionList functions;
      bench::FillFunctions(functions, direct.data(), count);
      auto runFunctions = [&] {
        bench::Stopwatch watch;
        for (size_t r = 0; r < reps; ++r) bench::CallFunctions(functions);
        return watch.Seconds();
      };
      // An untimed warm-up, as the direct loop and FireEvent had, so the peer's first timed round
      // does not start cold.
      runFunctions();
      std::vector<double> times;
      for (int round = 0; round < rounds; ++round) times.push_back(runFunctions());
      row.functionNs = bench::Median(times) / calls * 1e9;
    }
    // Signals2 keeps about 170 bytes a slot: the largest tables would not fit.
    if (signals && count <= 100000) {
      bench::Signals2Peer signal;
      signal.Connect(direct.data(), count);
      auto runSignal = [&] {
        bench::Stopwatch watch;
        for (size_t r = 0; r < reps; ++r) signal.Emit();
        return watch.Seconds();
      };
      runSignal();
      std::vector<double> times;
      for (int round = 0; round < rounds; ++round) times.push_back(runSignal());
      row.signalsNs = bench::Median(times) / calls * 1e9;
    }
  }
  return row;
}

// Against the direct loop, only at one listener: the fixed cost of a delivery.
const char* FireTarget(size_t count, bool, double* target) {
  *target = count == 1 ? 1.5 : 0;
  // A target of 0 stands for no target: RunFire then leaves the verdict column blank, and the text
  // is a dash. Only a count of 1 gives 1.5 and "<= 1.5x".
  return *target ? "<= 1.5x" : "-";
}

// The second argument is whatever the ratio is taken against. RunFire passes the direct loop's
// time, but RunChurn passes the broadcaster's own add and remove pair, so there the ratio reads as
// Signals2 over the broadcaster.
void PrintPeer(double ns, double directNs) {
  if (ns < 0) {
    std::printf(" %17s", "-");
  } else {
    std::printf(" %7.2f (%5.2fx)", ns, ns / directNs);
  }
}

// ---------------------------------------------------------------------------
// AddListener + RemoveListener as the table grows, against std::set

struct ChurnRow {
  const char* source;
  size_t tableSize;
  double pairNs = 0;
  double setNs = 0;
  double callsNs = 0;  // the pair's calls on its listener alone
  double signalsNs = -1;
  bool ok = false;
};

// The table holds tableSize listeners; a pool of other listeners, drawn
// from the same block so that their keys fall all over the tree, is each
// added and removed again in turn. The std::set holds the same pointers and
// churns the same pool.
ChurnRow MeasureChurn(const ObjectSource& source, size_t tableSize, bool signals) {
  const size_t pool = g_smoke ? 2000 : 50000;
  const int rounds = g_smoke ? 3 : g_full ? 15 : 9;
  const size_t total = tableSize + pool;
  std::unique_ptr<BenchListener[]> block(new BenchListener[total]);
  // One shuffle deals out both groups: the first tableSize indices form the standing table and the
  // rest the pool. In a smoke run with a table of 1,000, order[0] to order[999] are the table and
  // order[1000] to order[2999] the pool, so no pool listener is in the table when its turn comes.
  std::vector<size_t> order = FillOrder(total, false);
  ChurnRow row{source.Label(), tableSize};

  std::vector<IDispatch*> poolListeners(pool);
  std::vector<void*> poolPointers(pool);
  std::vector<IListener*> poolIListeners(pool);
  for (size_t i = 0; i < pool; ++i) {
    BenchListener& l = block[order[tableSize + i]];
    // The same pool in three pointer types, one for each interface under test: the broadcaster
    // takes IDispatch, the std::set holds raw addresses and Signals2 takes IListener.
    poolListeners[i] = AsDispatch(l);
    poolPointers[i] = &l;
    poolIListeners[i] = &l;
  }

  long failures = 0;
  {
    Broadcaster b = MakeBroadcaster(source);
    IBroadcaster* admin = b.admin.Get();
    AddAll(admin, block.get(), order, tableSize);
    std::set<void*> set;
    for (size_t i = 0; i < tableSize; ++i) set.insert(&block[order[i]]);

    auto runPairs = [&] {
      bench::Stopwatch watch;
      for (IDispatch* listener : poolListeners) {
        // A comparison yields 0 or 1, so failures counts the calls that did not return S_OK. Each
        // pair leaves the table as it found it, so every timed add meets exactly tableSize
        // entries.
        failures += admin->AddListener(listener) != S_OK;
        failures += admin->RemoveListener(listener) != S_OK;
      }
      return watch.Seconds();
    };
    auto runSet = [&] {
      bench::Stopwatch watch;
      bench::SetChurn(set, poolPointers.data(), pool);
      return watch.Seconds();
    };
    auto runCalls = [&] {
      bench::Stopwatch watch;
      bench::ListenerCallsOfPairs(poolListeners.data(), pool);
      return watch.Seconds();
    };
    runPairs();
    runSet();
    std::vector<double> pairs, sets, calls;
    for (int round = 0; round < rounds; ++round) {
      // A fresh order each round keeps the pairs from repeating one path through the tree. The two
      // vectors are shuffled separately, so in a given round the broadcaster and the set see the
      // same listeners in different orders.
      std::shuffle(poolListeners.begin(), poolListeners.end(), g_random);
      std::shuffle(poolPointers.begin(), poolPointers.end(), g_random);
      pairs.push_back(runPairs());
      sets.push_back(runSet());
      // Run with the order the broadcaster has just used, this gives the part of pairNs that is
      // spent inside the listener and that no change to the table could save.
      calls.push_back(runCalls());
    }
    row.pairNs = bench::Median(pairs) / static_cast<double>(pool) * 1e9;
    row.setNs = bench::Median(sets) / static_cast<double>(pool) * 1e9;
    row.callsNs = bench::Median(calls) / static_cast<double>(pool) * 1e9;
  }
  if (signals) {
    bench::Signals2Peer signal;
    std::vector<IListener*> table(tableSize);
    for (size_t i = 0; i < tableSize; ++i) table[i] = &block[order[i]];
    signal.Connect(table.data(), tableSize);
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
      bench::Stopwatch watch;
      signal.ConnectDisconnect(poolIListeners.data(), pool);
      times.push_back(watch.Seconds());
    }
    row.signalsNs = bench::Median(times) / static_cast<double>(pool) * 1e9;
  }
  // The broadcaster's destruction gave every listener its reference back.
  bool balanced = true;
  // This must stay after the blocks above. While the broadcaster lives, its table may still hold
  // references, and a count other than 1 would then be no error.
  for (size_t i = 0; i < total; ++i) balanced = balanced && block[i].RefCount() == 1;
  row.ok = failures == 0 && balanced;
  return row;
}

// ---------------------------------------------------------------------------
// The hub: RegisterListener + UnregisterListener of an existing event

struct HubRow {
  const char* source;
  size_t names;
  double hubNs = 0;
  double mapNs = 0;
  bool ok = false;
  double Ratio() const { return hubNs / mapNs; }
};

// Names alike in their first characters, as a page's event names are.
std::vector<std::wstring> EventNames(size_t count) {
  std::vector<std::wstring> names;
  names.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    wchar_t text[64];
    // Scatters the numbers so that the names do not arrive in sorted order. The multiplier is odd,
    // so modulo 2^32 different indices give different names: 0 gives Widget0, 1 gives
    // Widget2654435761 and 2 gives Widget1013904226. Names that repeated would make the hub and
    // the map hold fewer events than count.
    std::swprintf(text, 64, L"Page.Widget%u.Changed", static_cast<unsigned>(i * 2654435761u));
    names.emplace_back(text);
  }
  return names;
}

HubRow MeasureHub(const ObjectSource& source, size_t count) {
  const int rounds = g_smoke ? 3 : 9;
  HubRow row{source.Label(), count};
  std::vector<std::wstring> text = EventNames(count);
  // The caller's names are its own strings, not the ones the hub stored.
  std::vector<BSTR> stored(count), asked(count);
  // Two separate copies of each name mean that a lookup with asked[i] cannot succeed by comparing
  // pointers with the string given at registration. It has to compare the characters, as with a
  // real caller's string.
  for (size_t i = 0; i < count; ++i) {
    stored[i] = SysAllocString(text[i].c_str());
    asked[i] = SysAllocString(text[i].c_str());
  }
  // holder stays registered under every name for the whole measurement, so the timed pair finds an
  // event that already exists and still has a listener after the unregistering. Only listener
  // comes and goes.
  BenchListener holder, listener;
  long failures = 0;
  {
    ComPtr<IEventBroadcaster> hub;
    if (FAILED(source.Create(CLSID_EventBroadcaster, IID_IEventBroadcaster,
                             reinterpret_cast<void**>(hub.GetAddressOf())))) {
      Fail("cannot create a hub");
    }
    bench::OrdinalHub ordinal;
    std::vector<Broadcaster> broadcasters;
    broadcasters.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      failures += hub->RegisterListener(stored[i], &holder) != S_OK;
      broadcasters.push_back(MakeBroadcaster(source));
      // The map gets a broadcaster of its own for each name, made by the same source as the hub.
      // The vector keeps those objects alive while the pairs are timed.
      ordinal.Add(stored[i], broadcasters.back().admin.Get());
    }
    std::vector<size_t> order = FillOrder(count, false);
    // Rounds the work to whole passes over the names, up to a limit of 20,000 pairs. For 10 names
    // that is 10 * 2,000 and for 1,000 names 1,000 * 20, both 20,000. For 100,000 names the inner
    // division gives 0, max makes it one pass, and the limit cuts that to 20,000.
    const size_t perRound = std::min<size_t>(count * std::max<size_t>(1, 20000 / count), 20000);
    std::vector<BSTR> sequence(perRound);
    // The modulo repeats the shuffled order when there are fewer names than pairs. With more names
    // than pairs, just the first 20,000 of the shuffle are looked up, though the hub and map still
    // hold all of them.
    for (size_t i = 0; i < perRound; ++i) sequence[i] = asked[order[i % count]];
    IListener* pLS = &listener;
    IDispatch* dispatch = AsDispatch(listener);
    auto runHub = [&] {
      bench::Stopwatch watch;
      for (BSTR name : sequence) {
        failures += hub->RegisterListener(name, pLS) != S_OK;
        failures += hub->UnregisterListener(name, pLS) != S_OK;
      }
      return watch.Seconds();
    };
    auto runMap = [&] {
      bench::Stopwatch watch;
      // The map's failed calls go into the same tally as the hub's, so a baseline that did not do
      // its work also marks the row as wrong.
      failures += ordinal.RegisterAndUnregister(sequence.data(), perRound, dispatch);
      return watch.Seconds();
    };
    runHub();
    runMap();
    std::vector<double> hubs, maps;
    for (int round = 0; round < rounds; ++round) {
      hubs.push_back(runHub());
      maps.push_back(runMap());
    }
    row.hubNs = bench::Median(hubs) / static_cast<double>(perRound) * 1e9;
    row.mapNs = bench::Median(maps) / static_cast<double>(perRound) * 1e9;
  }
  // The strings are freed after the scope above has closed, when the hub, the map and the sequence
  // that were given these pointers are gone.
  for (size_t i = 0; i < count; ++i) {
    SysFreeString(stored[i]);
    SysFreeString(asked[i]);
  }
  // Both listeners are locals and outlive the hub, so by now each must be back at a count of 1. A
  // higher count means a reference was kept, a lower one that too many were released.
  row.ok = failures == 0 && holder.RefCount() == 1 && listener.RefCount() == 1;
  return row;
}

// ---------------------------------------------------------------------------
// Memory per entry of the peers, through this program's allocator

double SetBytesPerEntry(size_t count) {
  bench::Weighing weighing;
  const bench::AllocationCounts before = bench::CountsNow(bench::kProgram);
  double bytes = 0;
  {
    std::set<void*> set;
    // The keys are made-up addresses 16, 32, 48 and so on, which the set compares but does not
    // dereference. They differ from one another, so every insert adds a node and the division by
    // count is exact. Adding 1 keeps null out.
    for (size_t i = 0; i < count; ++i) set.insert(reinterpret_cast<void*>((i + 1) * 16));
    // Read while the set still holds its nodes, so the figure is taken before its destructor frees
    // them.
    bytes = static_cast<double>((bench::CountsNow(bench::kProgram) - before).crtBytes);
  }
  return bytes / static_cast<double>(count);
}

double SignalsBytesPerSlot(size_t count) {
  // The block and the pointer list are built before the first reading, so their memory is not
  // charged to the signal's slots.
  std::unique_ptr<BenchListener[]> block(new BenchListener[count]);
  std::vector<IListener*> listeners = DeliveryOrder(block.get(), count);
  bench::Weighing weighing;
  const bench::AllocationCounts before = bench::CountsNow(bench::kProgram);
  double bytes = 0;
  {
    bench::Signals2Peer signal;
    signal.Connect(listeners.data(), count);
    bytes = static_cast<double>((bench::CountsNow(bench::kProgram) - before).crtBytes);
  }
  return bytes / static_cast<double>(count);
}

// ---------------------------------------------------------------------------
// Allocations, with controls that show each counted channel works

void PrintAllocationRow(bench::Scope scope, const char* label, const bench::AllocationCounts& d) {
  std::printf("  %-44s", label);
  for (int c = 0; c < bench::kChannelCount; ++c) {
    // A dash says that the channel is not watched in this scope, which is a different result from
    // a watched channel with 0 allocations.
    if (bench::ChannelCounted(scope, c)) {
      std::printf(" %5ld/%-5ld", d.allocations[c], d.frees[c]);
    } else {
      std::printf("     -/-    ");
    }
  }
  std::printf("\n");
}

// Storing the pointer in a volatile object is a visible effect. Without it the compiler may remove
// a malloc whose block is freed unused, and the control would show 0 for a channel that works.
void* volatile g_sink;

// Returns allocations plus frees of the FireEvent rows only. The controls further down are meant
// to allocate, so they are printed but kept out of the total that is checked against 0.
long MeasureAllocations(const ObjectSource& source) {
  const bench::Scope scope = source.AllocationScope();
  std::printf(
      "\nAllocations, objects: %s (allocations/frees through their imports; -/- = not imported)\n",
      source.Label());
  std::printf("  %-44s", "");
  for (int c = 0; c < bench::kChannelCount; ++c) std::printf(" %-11s", bench::ChannelName(c));
  std::printf("\n");

  long fireAllocations = 0;
  for (size_t count : {size_t(1), size_t(1000), size_t(100000)}) {
    std::unique_ptr<BenchListener[]> block(new BenchListener[count]);
    Broadcaster b = MakeBroadcaster(source);
    // The temporary order vector dies at the end of this statement, before the first reading, so
    // its release cannot show up in the FireEvent row when the program's own imports are being
    // counted.
    AddAll(b.admin.Get(), block.get(), FillOrder(count, false), count);
    // One delivery ahead of the first reading keeps anything done just once, on first use, out of
    // the count.
    b.fire->FireEvent(g_strings.data);
    const bench::AllocationCounts before = bench::CountsNow(scope);
    // Three deliveries per turn, with a short string, a null and 65,536 characters, make the 30
    // named in the label. The long string would reveal a copy of the payload that a small one
    // might hide.
    for (int i = 0; i < 10; ++i) {
      b.fire->FireEvent(g_strings.data);
      b.fire->FireEvent(nullptr);
      b.fire->FireEvent(g_strings.bigData);
    }
    const bench::AllocationCounts d = bench::CountsNow(scope) - before;
    fireAllocations += d.TotalAllocations() + d.TotalFrees();
    char label[64];
    std::snprintf(label, sizeof label, "FireEvent x30, %zu listener%s", count,
                  count == 1 ? "" : "s");
    PrintAllocationRow(scope, label, d);
  }
  {
    BenchListener extra;
    Broadcaster b = MakeBroadcaster(source);
    const bench::AllocationCounts before = bench::CountsNow(scope);
    b.admin->AddListener(AsDispatch(extra));
    b.admin->RemoveListener(AsDispatch(extra));
    PrintAllocationRow(scope, "control: AddListener+RemoveListener",
                       bench::CountsNow(scope) - before);
  }
  {
    Broadcaster b = MakeBroadcaster(source);
    const bench::AllocationCounts before = bench::CountsNow(scope);
    BSTR copy = nullptr;
    b.fire->get_EventName(&copy);
    PrintAllocationRow(scope, "control: get_EventName", bench::CountsNow(scope) - before);
    // The row is printed first, so the caller's own release of the string is not counted as a free
    // by the broadcaster.
    SysFreeString(copy);
  }
  return fireAllocations;
}

void ProgramControls() {
  std::printf("\nControls through this program's imports\n");
  {
    const bench::AllocationCounts before = bench::CountsNow(bench::kProgram);
    void* p = std::malloc(24);
    g_sink = p;
    std::free(p);
    PrintAllocationRow(bench::kProgram, "control: malloc+free",
                       bench::CountsNow(bench::kProgram) - before);
  }
  {
    const bench::AllocationCounts before = bench::CountsNow(bench::kProgram);
    void* p = CoTaskMemAlloc(24);
    g_sink = p;
    CoTaskMemFree(p);
    PrintAllocationRow(bench::kProgram, "control: CoTaskMemAlloc+CoTaskMemFree",
                       bench::CountsNow(bench::kProgram) - before);
  }
}

// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// The fixed cost of FireEvent: a delivery to nobody against the most trivial
// call into the same object (get_EventName with no out-pointer, which only
// checks its argument), both through the vtable of the module's object.

struct FixedRow {
  const char* source;
  double trivialNs = 0, emptyFireNs = 0;
  // Both figures contain the same loop and the same kind of call through the vtable, so
  // subtracting leaves what FireEvent does beyond entering and leaving a method.
  double Fixed() const { return emptyFireNs - trivialNs; }
};

// Kept out of line, like EmptyFires, so that the two loops are compiled as separate functions of
// the same shape and the call under test is their main difference.
__attribute__((noinline)) void TrivialCalls(IBroadcast* fire, size_t count) {
  for (size_t i = 0; i < count; ++i) fire->get_EventName(nullptr);
}

__attribute__((noinline)) void EmptyFires(IBroadcast* fire, BSTR data, size_t count) {
  for (size_t i = 0; i < count; ++i) fire->FireEvent(data);
}

FixedRow MeasureFixed(const ObjectSource& source) {
  FixedRow row{source.Label()};
  const size_t calls = g_smoke ? 20000 : 2000000;
  const int rounds = g_smoke ? 3 : g_full ? 31 : 15;
  Broadcaster b = MakeBroadcaster(source);
  IBroadcast* fire = b.fire.Get();
  auto time = [&](bool empty) {
    bench::Stopwatch watch;
    if (empty) {
      EmptyFires(fire, g_strings.data, calls);
    } else {
      TrivialCalls(fire, calls);
    }
    return watch.Seconds() / static_cast<double>(calls) * 1e9;
  };
  // The first two calls warm up both paths and their results are dropped.
  time(false);
  time(true);
  std::vector<double> trivial, empty;
  for (int round = 0; round < rounds; ++round) {
    trivial.push_back(time(false));
    empty.push_back(time(true));
  }
  row.trivialNs = bench::Median(trivial);
  row.emptyFireNs = bench::Median(empty);
  return row;
}

// ---------------------------------------------------------------------------

struct Summary {
  std::vector<FireRow> fires;
  std::vector<ChurnRow> churns;
  std::vector<HubRow> hubs;
  std::vector<FixedRow> fixed;
  long fireAllocations = 0;
  double setBytes = 0, signalsBytes = 0;
  // Every listener got every call, and every count came back.
  bool Faultless() const {
    // Parts that did not run have empty vectors and pass. The fixed-cost rows carry no check, and
    // fireAllocations is left to main.
    for (const FireRow& r : fires) {
      if (!r.delivered) return false;
    }
    for (const ChurnRow& r : churns) {
      if (!r.ok) return false;
    }
    for (const HubRow& r : hubs) {
      if (!r.ok) return false;
    }
    return true;
  }
};

void RunFixed(const std::vector<const ObjectSource*>& sources, Summary& summary) {
  std::printf(
      "\nFireEvent to no listener vs. a trivial call into the same object"
      " (get_EventName(NULL); ns per call, medians)\n");
  std::printf("  %-9s %9s %9s %9s\n", "source", "trivial", "Fire", "fixed");
  for (const ObjectSource* source : sources) {
    FixedRow r = MeasureFixed(*source);
    std::printf("  %-9s %9.2f %9.2f %9.2f\n", r.source, r.trivialNs, r.emptyFireNs, r.Fixed());
    summary.fixed.push_back(r);
  }
}

void RunFire(const std::vector<const ObjectSource*>& sources, Summary& summary) {
  std::vector<size_t> sizes = {1, 10, 1000, 100000, 1000000};
  if (g_full) sizes.push_back(10000000);
  // Replaces the list instead of shortening it, so it must follow the line that adds 10,000,000.
  if (g_smoke || g_small) sizes = {1, 10, 1000};
  std::printf(
      "\nFireEvent vs. a direct loop and a std::function loop over the same listeners"
      " (ns per listener, medians; ratios to the direct loop)\n");
  std::printf("  %-9s %-9s %-9s %8s %8s %7s %-8s %-6s %8s %17s %6s %17s %s\n", "source",
              "listeners", "fill", "direct", "Fire", "ratio", "target", "", "B/entry",
              "std::function", "F/fn", "Signals2", "delivered");
  for (bool ascending : {false, true}) {
    for (size_t count : sizes) {
      bool first = true;
      for (const ObjectSource* source : sources) {
        // The peers do not depend on where the broadcaster came from, so they are timed for the
        // first source alone. Signals2 is limited further to the random fill, because its
        // connection order is the sorted one in both fills.
        FireRow r = MeasureFire(*source, count, ascending, first, first && !ascending);
        first = false;
        double target = 0;
        const char* targetText = FireTarget(count, ascending, &target);
        std::printf("  %-9s %-9zu %-9s %8.2f %8.2f %6.2fx %-8s %-6s %8.2f", r.source, count,
                    ascending ? "ascending" : "random", r.directNs, r.fireNs, r.Ratio(), targetText,
                    target ? Verdict(r.Ratio() <= target) : "", r.bytesPerEntry);
        PrintPeer(r.functionNs, r.directNs);
        if (r.functionNs > 0) {
          std::printf(" %5.2fx", r.fireNs / r.functionNs);
        } else {
          std::printf(" %6s", "-");
        }
        PrintPeer(r.signalsNs, r.directNs);
        std::printf(" %s\n", r.delivered ? "yes" : "NO");
        // Flushed after every row so that progress shows at once when the output goes to a pipe or
        // file, since the large sizes take a while.
        std::fflush(stdout);
        summary.fireAllocations += r.fireAllocations;
        summary.fires.push_back(r);
      }
    }
  }
}

void RunChurn(const std::vector<const ObjectSource*>& sources, Summary& summary) {
  std::vector<size_t> sizes = {1000, 100000, 1000000};
  if (g_smoke) sizes = {1000};
  std::printf(
      "\nAddListener + RemoveListener of one more listener vs. std::set<void*> insert+erase"
      " (ns per pair)\n");
  std::printf("  (calls: the pair's own calls on its listener, with no table)\n");
  std::printf("  %-9s %-10s %9s %9s %7s %-8s %-6s %9s %17s\n", "source", "table", "pair", "set",
              "ratio", "target", "", "calls", "Signals2 conn+disc");
  for (size_t size : sizes) {
    bool first = true;
    for (const ObjectSource* source : sources) {
      // The Signals2 comparison runs once, for the first source and the smallest table.
      ChurnRow r = MeasureChurn(*source, size, first && size == 1000);
      first = false;
      const double ratio = r.pairNs / r.setNs;
      std::printf("  %-9s %-10zu %9.1f %9.1f %6.2fx %-8s %-6s %9.1f", r.source, size, r.pairNs,
                  r.setNs, ratio, "<= 1.0x", Verdict(ratio <= 1.0), r.callsNs);
      PrintPeer(r.signalsNs, r.pairNs);
      std::printf("%s\n", r.ok ? "" : "  (failures or unbalanced references!)");
      std::fflush(stdout);
      summary.churns.push_back(r);
    }
  }
}

void RunHub(const std::vector<const ObjectSource*>& sources, Summary& summary) {
  std::vector<size_t> sizes = {10, 1000};
  if (g_full) sizes.push_back(100000);
  std::printf(
      "\nHub RegisterListener + UnregisterListener of an existing event vs. an ordinal"
      " std::map (ns per pair)\n");
  std::printf("  %-9s %-8s %10s %10s %7s %-7s %s\n", "source", "names", "hub", "map", "ratio",
              "target", "");
  for (size_t count : sizes) {
    for (const ObjectSource* source : sources) {
      HubRow r = MeasureHub(*source, count);
      std::printf("  %-9s %-8zu %10.1f %10.1f %6.2fx %-7s %s%s\n", r.source, count, r.hubNs,
                  r.mapNs, r.Ratio(), "<= 3x", Verdict(r.Ratio() <= 3.0),
                  r.ok ? "" : "  (failures or unbalanced references!)");
      std::fflush(stdout);
      summary.hubs.push_back(r);
    }
  }
}

void SummaryLine(const char* figure, const char* peer, double measured, const char* unit,
                 const char* target, bool met) {
  std::printf("  %-50s %-24s %8.2f%-2s %-9s %s\n", figure, peer, measured, unit, target,
              Verdict(met));
}

void PrintSummary(const Summary& s, const char* source) {
  std::printf("\nSummary, objects: %s (ratios in this run)\n", source);
  std::printf("  %-50s %-24s %10s %-9s %s\n", "figure", "peer", "measured", "target", "");
  for (const FixedRow& r : s.fixed) {
    if (std::strcmp(r.source, source) != 0) continue;
    SummaryLine("FireEvent fixed cost (no listener)", "trivial call, same obj", r.Fixed(), "ns",
                "<= 1.5 ns", r.Fixed() <= 1.5);
  }
  for (const FireRow& r : s.fires) {
    if (std::strcmp(r.source, source) != 0) continue;
    char label[96];
    if (r.listeners == 1) {
      std::snprintf(label, sizeof label, "FireEvent, 1 listener, %s fill",
                    r.ascending ? "ascending" : "random");
      SummaryLine(label, "direct loop", r.Ratio(), "x", "<= 1.5x", r.Ratio() <= 1.5);
    }
    // Only the first source has a std::function time, so the summary of a second source leaves out
    // these lines.
    if (r.functionNs > 0) {
      const double ratio = r.fireNs / r.functionNs;
      std::snprintf(label, sizeof label, "FireEvent, %zu listener%s, %s fill", r.listeners,
                    r.listeners == 1 ? "" : "s", r.ascending ? "ascending" : "random");
      SummaryLine(label, "std::function loop", ratio, "x", "<= 1.0x", ratio <= 1.0);
    }
  }
  const ChurnRow* small = nullptr;
  const ChurnRow* large = nullptr;
  for (const ChurnRow& r : s.churns) {
    if (std::strcmp(r.source, source) != 0) continue;
    if (r.tableSize == 1000) small = &r;
    if (r.tableSize == 1000000) large = &r;
    char label[96];
    std::snprintf(label, sizeof label, "Add+Remove, %zu listeners", r.tableSize);
    const double ratio = r.pairNs / r.setNs;
    SummaryLine(label, "std::set insert+erase", ratio, "x", "<= 1.0x", ratio <= 1.0);
  }
  // Growth needs both table sizes from the same source. A smoke run measures only 1,000, so large
  // stays null and the line is left out. For example, 200 ns at 1,000 and 460 ns at 1,000,000 give
  // 2.30x, which meets the target.
  if (small && large) {
    const double growth = large->pairNs / small->pairNs;
    SummaryLine("Add+Remove growth, 1,000 -> 1,000,000", "(itself)", growth, "x", "<= 2.5x",
                growth <= 2.5);
  }
  for (const HubRow& r : s.hubs) {
    if (std::strcmp(r.source, source) != 0) continue;
    char label[96];
    std::snprintf(label, sizeof label, "hub Register+Unregister, %zu names", r.names);
    SummaryLine(label, "ordinal std::map", r.Ratio(), "x", "<= 3x", r.Ratio() <= 3.0);
  }
  double worstBytes = 0;
  for (const FireRow& r : s.fires) {
    // Smaller tables are left out because a first allocation spread over 1 or 10 entries says
    // little about the cost of an entry. Both fills are included and the higher figure counts.
    if (std::strcmp(r.source, source) == 0 && r.listeners >= 1000) {
      worstBytes = std::max(worstBytes, r.bytesPerEntry);
    }
  }
  // Expresses the bytes in pointers so that one target fits both bitnesses: 12 bytes per entry are
  // 1.5 p in a 64-bit build, and 6 bytes are 1.5 p in a 32-bit one.
  const double pointers = worstBytes / sizeof(void*);
  char label[96];
  std::snprintf(label, sizeof label, "memory per entry, worst fill (%.1f bytes)", worstBytes);
  char peer[64];
  std::snprintf(peer, sizeof peer, "std::set %.1f B", s.setBytes);
  SummaryLine(label, peer, pointers, "p", "<= 1.5 p", pointers <= 1.5);
  // The page hub's own figures beside the contract hub's come from
  // page_bench, which ./scripts/bench runs after this program.
  std::printf("  %-50s %-24s %10s %-9s %s\n", "PageHub, no watcher/subscription, every figure",
              "EventBroadcaster", "-", "<= 1.05x", "see page_bench");
}

}  // namespace

int main(int argc, char** argv) {
  g_smoke = argc > 1 && std::strcmp(argv[1], "smoke") == 0;
  g_small = argc > 1 && std::strcmp(argv[1], "small") == 0;
  g_full = argc > 1 && std::strcmp(argv[1], "full") == 0;
  if (g_small) g_only = "fire";
  for (const char* part : {"fire", "churn", "hub"}) {
    // Any other word, "smoke" and "full" included, leaves g_only null, so every part runs.
    if (argc > 1 && std::strcmp(argv[1], part) == 0) g_only = part;
  }
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // The program's hooks go in before any object is made. The module's follow once it is loaded,
  // because they need its handle.
  const std::string programHooks =
      bench::InstallAllocationHooks(bench::kProgram, GetModuleHandleW(nullptr));
  const bool spy = bench::RegisterMallocSpy();

  std::wstring modulePath;
  std::string error;
  std::unique_ptr<ObjectSource> module = bench::LoadModule(modulePath, error);
  if (!module) Fail(error.c_str());
  const std::string moduleHooks = bench::InstallAllocationHooks(bench::kModule, module->Handle());
  std::unique_ptr<ObjectSource> linked = bench::LinkedIn();
  // The targets are the module's; its code linked in shows what the module's
  // boundary costs, in a full run.
  std::vector<const ObjectSource*> sources = {module.get()};
  if (g_full) sources.push_back(linked.get());

  g_strings.name = SysAllocString(L"Bench.Event");
  g_strings.owner = SysAllocString(L"bench-widget");
  g_strings.data = SysAllocString(L"payload");
  // 65,536 characters, which is 128 KiB of UTF-16.
  std::vector<wchar_t> big(1 << 16, L'x');
  g_strings.bigData = SysAllocStringLen(big.data(), static_cast<UINT>(big.size()));

  std::printf("CtrEvtBrdcstr benchmark%s, %u-bit\n",
              g_smoke  ? " (smoke run)"
              : g_full ? " (full run)"
                       : "",
              static_cast<unsigned>(8 * sizeof(void*)));
  std::printf("  module: %ls, objects from DllGetClassObject + CreateInstance\n",
              modulePath.c_str());
  std::printf("  linked in: the module's code in this program, objects made directly\n");
  std::printf("  timer: QueryPerformanceCounter, %.0f Hz\n", bench::TimerFrequency());
  std::printf("  counted imports of the module: %s\n", moduleHooks.c_str());
  std::printf("  counted imports of this program: %s\n", programHooks.c_str());
  std::printf("  task allocator spy: %s\n", spy ? "registered" : "NOT registered");
  bench::Stopwatch total;

  Summary summary;
  if (Runs("fire")) RunFixed(sources, summary);
  if (Runs("fire")) RunFire(sources, summary);
  if (Runs("churn")) RunChurn(sources, summary);
  if (Runs("hub")) RunHub(sources, summary);
  // A run of one part is judged on deliveries and reference counts alone. The allocation tables,
  // peer memory, summary and unload check below belong to runs of every part.
  if (g_only) return summary.Faultless() ? 0 : 1;
  for (const ObjectSource* source : sources) {
    summary.fireAllocations += MeasureAllocations(*source);
  }
  ProgramControls();
  const size_t memorySize = g_smoke ? 1000 : 100000;
  summary.setBytes = SetBytesPerEntry(memorySize);
  summary.signalsBytes = SignalsBytesPerSlot(memorySize);
  std::printf(
      "\nPeers' memory: std::set<void*> %.1f bytes per entry, Signals2 %.1f bytes per slot"
      " (%zu entries, through this program's allocator)\n",
      summary.setBytes, summary.signalsBytes, memorySize);

  for (const ObjectSource* source : sources) PrintSummary(summary, source->Label());
  std::printf("  %-56s %8ld   %-9s %s\n", "allocations + frees inside FireEvent, every source",
              summary.fireAllocations, "0", Verdict(summary.fireAllocations == 0));
  // The broadcasters and hubs were locals of the measuring functions and are released by now, so
  // an answer other than S_OK means that something still keeps the module or the linked-in code in
  // use.
  std::printf("  module DllCanUnloadNow after release: %s; linked-in lock count: %s\n",
              module->CanUnloadNow() == S_OK ? "S_OK" : "S_FALSE",
              linked->CanUnloadNow() == S_OK ? "0" : "not 0");
  std::printf("  measuring took %.1f s\n", total.Seconds());
  // Timings and missed targets are absent on purpose. A single allocation or free inside FireEvent
  // does count as a fault here, although its row in the tables above carries no mark.
  const bool faultless = summary.Faultless() && summary.fireAllocations == 0 &&
                         module->CanUnloadNow() == S_OK && linked->CanUnloadNow() == S_OK;
  if (!faultless) std::printf("  SOMETHING WENT WRONG: see the rows marked above\n");

  SysFreeString(g_strings.bigData);
  SysFreeString(g_strings.data);
  SysFreeString(g_strings.owner);
  SysFreeString(g_strings.name);
  // The spy is withdrawn only if its registration succeeded, and while COM is still initialized.
  if (spy) bench::RevokeMallocSpy();
  CoUninitialize();
  // Timings decide nothing here; a wrong delivery, count or leak does.
  return faultless ? 0 : 1;
}

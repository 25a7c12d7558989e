// What subscriptions cost beside the contract's listeners, in the same run:
// a fire to N subscriptions of C++ listeners against FireEvent to the same
// N listeners registered on a broadcaster, and a Subscribe + Cancel pair
// against a RegisterListener + UnregisterListener pair on a hub whose event
// already has N of each. Prints figures and targets, asserts nothing except
// that every call arrived. "smoke" runs small sizes only.
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <wrl/client.h>

#include "Baseline.h"
#include "BenchListener.h"
#include "CtrEvtBrdcstr.h"
#include "Subscription.h"
#include "SubscriptionEngine.h"
#include "SubscriptionHandler.h"
#include "Timing.h"
#include "events/Broadcaster.h"
#include "events/EventBroadcaster.h"
#include "framework/Objects.h"

using Microsoft::WRL::ComPtr;

namespace {

bool g_smoke = false;
int g_failures = 0;

BSTR Text(const wchar_t* text) { return SysAllocString(text); }

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "wrong: %s\n", what);
    ++g_failures;
  }
}

struct FireFigures {
  double directNs;        // per call, a loop over the listeners' pointers
  double contractNs;      // per listener call, FireEvent
  double subscriptionNs;  // per subscription call
};

FireFigures MeasureFire(size_t count) {
  std::unique_ptr<bench::BenchListener[]> block(new bench::BenchListener[count]);
  ComPtr<IBroadcaster> admin;
  ComPtr<IBroadcast> fire;
  com::CreateStandalone<ctrevt::CBroadcaster>(IID_PPV_ARGS(&admin));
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
    engine.Subscribe(name, std::move(handler), 0, &s);
    subscriptions.push_back(s);
  }
  const size_t calls = g_smoke ? 20000 : 2000000;
  const size_t fires = calls / count ? calls / count : 1;
  const int rounds = g_smoke ? 3 : 9;
  std::vector<IListener*> pointers;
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
  const LONG expected = static_cast<LONG>(3 * fires * static_cast<size_t>(rounds));
  for (size_t i = 0; i < count; ++i) Check(block[i].Fired() == expected, "a call did not arrive");
  engine.Terminate();
  for (ctrevt::Subscription* s : subscriptions) s->Release();
  admin->ReleaseListeners();
  fire.Reset();
  admin.Reset();
  for (size_t i = 0; i < count; ++i) Check(block[i].RefCount() == 1, "references unbalanced");
  SysFreeString(name);
  SysFreeString(data);
  return {bench::Median(direct), bench::Median(contract), bench::Median(subscribed)};
}

struct PairFigures {
  double contractNs;      // RegisterListener + UnregisterListener
  double subscriptionNs;  // handler + Subscribe + Cancel + release of the handle
};

// On an event that already has count listeners and count subscriptions.
PairFigures MeasurePairs(size_t count) {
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
    existing.push_back(s);
  }
  IListener* extra = &block[count];
  const size_t pairs = g_smoke ? 2000 : 200000;
  const int rounds = g_smoke ? 3 : 9;
  std::vector<double> contract, subscribed;
  long failed = 0;
  for (int round = 0; round < rounds; ++round) {
    bench::Stopwatch a;
    for (size_t i = 0; i < pairs; ++i) {
      failed += FAILED(hub->RegisterListener(name, extra));
      failed += FAILED(hub->UnregisterListener(name, extra));
    }
    contract.push_back(a.Seconds() * 1e9 / static_cast<double>(pairs));
    bench::Stopwatch b;
    for (size_t i = 0; i < pairs; ++i) {
      std::unique_ptr<ctrevt::SubscriptionHandler> handler;
      failed += FAILED(ctrevt::MakeListenerHandler(extra, handler));
      ctrevt::Subscription* s = nullptr;
      failed += FAILED(engine.Subscribe(name, std::move(handler), 0, &s));
      failed += s->Cancel() != S_OK;
      s->Release();
    }
    subscribed.push_back(b.Seconds() * 1e9 / static_cast<double>(pairs));
  }
  Check(failed == 0, "a registration or a subscription failed");
  engine.Terminate();
  for (ctrevt::Subscription* s : existing) s->Release();
  hub->AboutToTerminate();
  claimed.Reset();
  hub.Reset();
  for (size_t i = 0; i <= count; ++i) Check(block[i].RefCount() == 1, "references unbalanced");
  SysFreeString(name);
  SysFreeString(widget);
  return {bench::Median(contract), bench::Median(subscribed)};
}

}  // namespace

int main(int argc, char** argv) {
  g_smoke = argc > 1 && std::strcmp(argv[1], "smoke") == 0;
  CoInitialize(nullptr);
  std::printf("Subscriptions beside the contract's listeners%s, %u-bit\n",
              g_smoke ? " (smoke run)" : "", static_cast<unsigned>(sizeof(void*) * 8));
  std::printf("\nFire to N: ns per call\n  %8s %8s %12s %14s %8s  %s\n", "N", "direct", "FireEvent",
              "subscriptions", "ratio", "target");
  std::vector<size_t> sizes = {1, 10, 1000, 10000};
  if (g_smoke) sizes = {1, 10, 1000};
  for (size_t n : sizes) {
    const FireFigures f = MeasureFire(n);
    const double ratio = f.subscriptionNs / f.contractNs;
    std::printf("  %8zu %8.2f %12.2f %14.2f %7.2fx  %s\n", n, f.directNs, f.contractNs,
                f.subscriptionNs, ratio,
                n == 1000 ? (ratio <= 1.2 ? "<= 1.2x met" : "<= 1.2x NOT MET") : "");
  }
  std::printf("\nOne pair on an event with N of each: ns per pair\n  %8s %14s %16s %8s\n", "N",
              "Register+Unreg", "Subscribe+Cancel", "ratio");
  std::vector<size_t> pairSizes = {10, 1000};
  if (g_smoke) pairSizes = {10};
  for (size_t n : pairSizes) {
    const PairFigures p = MeasurePairs(n);
    std::printf("  %8zu %14.1f %16.1f %7.2fx\n", n, p.contractNs, p.subscriptionNs,
                p.subscriptionNs / p.contractNs);
  }
  CoUninitialize();
  if (g_failures) std::printf("\n%d check(s) failed\n", g_failures);
  return g_failures ? 1 : 0;
}

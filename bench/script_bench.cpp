// Measures what the script-listener companion adds to a delivery: FireEvent
// over listeners that are script listeners with a counting handler, against
// FireEvent over plain C++ listeners that count, in the same run. The script
// engine's own cost is left out: the handlers are C++ objects. Prints
// figures, asserts nothing.
#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include <wrl/client.h>

#include "BenchListener.h"
#include "CtrEvtBrdcstr.h"
#include "CtrEvtScript.h"
#include "ScriptHandler.h"
#include "ScriptListener.h"
#include "events/Broadcaster.h"
#include "framework/Objects.h"

using Microsoft::WRL::ComPtr;

namespace {

// Each measurement makes its own broadcaster, adds kListeners listeners to it and lets TimeFire
// time the fires, then checks that every listener or handler counted all the calls and has the
// broadcaster drop its listeners. main must set g_tickSeconds first, because TimeFire turns
// counter ticks into seconds with it. The plain C++ figure is the divisor for the two script
// figures, and a missed call makes the exit status 1.
constexpr size_t kListeners = 100;
constexpr int kFires = 20000;
constexpr int kRounds = 9;

double g_tickSeconds = 0;

LONGLONG Now() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return t.QuadPart;
}

// Takes a copy, so the caller's order is kept. The values must not be empty; for 9 rounds it
// returns index 4, the middle one.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Hands out two interfaces of one object: admin to set it up and manage its listeners, the
// returned one to fire it.
ComPtr<IBroadcast> NewBroadcaster(ComPtr<IBroadcaster>& admin) {
  ComPtr<IBroadcast> fire;
  if (FAILED(com::CreateStandalone<ctrevt::CBroadcaster>(
          IID_IBroadcaster, reinterpret_cast<void**>(admin.GetAddressOf()))) ||
      FAILED(admin.As(&fire))) {
    std::fprintf(stderr, "cannot create a broadcaster\n");
    // Status 2 tells a failed setup from the 1 that main returns for missed calls.
    std::exit(2);
  }
  BSTR name = SysAllocString(L"Save");
  BSTR owner = SysAllocString(L"widget");
  admin->put_EventName(name);
  admin->put_Owner(owner);
  SysFreeString(name);
  SysFreeString(owner);
  return fire;
}

// Nanoseconds per listener and event, the median of the rounds.
double TimeFire(IBroadcast* fire, BSTR data) {
  // This call reaches the listeners too and is the 1 in the expected count 1 + kRounds * kFires.
  fire->FireEvent(data);  // warm-up
  std::vector<double> rounds;
  for (int round = 0; round < kRounds; ++round) {
    const LONGLONG start = Now();
    for (int i = 0; i < kFires; ++i) fire->FireEvent(data);
    rounds.push_back(static_cast<double>(Now() - start) * g_tickSeconds);
  }
  // A round makes 20000 * 100 = 2000000 calls, so a median of 0.02 s gives 10 ns.
  return Median(rounds) / (static_cast<double>(kFires) * kListeners) * 1e9;
}

enum class Road { Function, HandlerObject };

double MeasureScriptListeners(Road road, BSTR data, bool& delivered) {
  ComPtr<IBroadcaster> admin;
  ComPtr<IBroadcast> fire = NewBroadcaster(admin);
  // Declared before listeners and so destroyed after them, since the script listeners are given
  // pointers into this array.
  std::unique_ptr<bench::ScriptHandler[]> handlers(new bench::ScriptHandler[kListeners]);
  std::vector<ComPtr<IScriptListener>> listeners(kListeners);
  for (size_t i = 0; i < kListeners; ++i) {
    com::CreateStandalone<ctrevt::script::CScriptListener>(
        IID_IScriptListener, reinterpret_cast<void**>(listeners[i].GetAddressOf()));
    VARIANT handler;
    V_VT(&handler) = VT_DISPATCH;
    // The pointer is lent without AddRef, so the VARIANT must not be cleared afterwards.
    V_DISPATCH(&handler) = &handlers[i];
    if (road == Road::Function) {
      listeners[i]->put_OnEvent(handler);
    } else {
      listeners[i]->put_Handler(handler);
    }
    admin->AddListener(listeners[i].Get());
  }
  const double ns = TimeFire(fire.Get(), data);
  delivered = true;
  for (size_t i = 0; i < kListeners; ++i) {
    // The expected count is 1 + 9 * 20000 = 180001 for each handler.
    delivered = delivered && handlers[i].Calls() == 1 + kRounds * kFires;
  }
  // admin was declared before handlers and is destroyed after them, so the broadcaster has to let
  // go of its listeners while the handlers they point to still exist.
  admin->ReleaseListeners();
  return ns;
}

double MeasurePlainListeners(BSTR data, bool& delivered) {
  ComPtr<IBroadcaster> admin;
  ComPtr<IBroadcast> fire = NewBroadcaster(admin);
  std::unique_ptr<bench::BenchListener[]> block(new bench::BenchListener[kListeners]);
  for (size_t i = 0; i < kListeners; ++i) admin->AddListener(&block[i]);
  const double ns = TimeFire(fire.Get(), data);
  delivered = true;
  for (size_t i = 0; i < kListeners; ++i) {
    delivered = delivered && block[i].Fired() == 1 + kRounds * kFires;
  }
  // As above, the block goes before the broadcaster does, so the broadcaster must drop its
  // pointers into it here.
  admin->ReleaseListeners();
  return ns;
}

}  // namespace

int main() {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  g_tickSeconds = 1.0 / static_cast<double>(frequency.QuadPart);
  CoInitialize(nullptr);
  BSTR data = SysAllocString(L"a payload of some forty characters, say.");
  bool plainOk = false, functionOk = false, objectOk = false;
  const double plain = MeasurePlainListeners(data, plainOk);
  const double function = MeasureScriptListeners(Road::Function, data, functionOk);
  const double object = MeasureScriptListeners(Road::HandlerObject, data, objectOk);
  SysFreeString(data);
  std::printf("Script listener delivery, %zu listeners, ns per listener and event (median):\n",
              kListeners);
  std::printf("  C++ listener (baseline)        %8.1f%s\n", plain,
              plainOk ? "" : "  NOT DELIVERED");
  std::printf("  script listener, function      %8.1f  x%.1f%s\n", function, function / plain,
              functionOk ? "" : "  NOT DELIVERED");
  std::printf("  script listener, handler obj.  %8.1f  x%.1f%s\n", object, object / plain,
              objectOk ? "" : "  NOT DELIVERED");
  CoUninitialize();
  return plainOk && functionOk && objectOk ? 0 : 1;
}

// Seeded random operations on hubs and broadcasters of the built module, a
// good share of them issued from inside the callbacks that other operations
// set off, nested a few levels deep. Every step is checked against a model
// that knows only the rules and the results the module reports:
// - each callback is the one the model expects next (listener, kind, value,
//   event name, payload), so nobody is reached, warned or told twice, and
//   nobody is called through an entry that is gone;
// - every result is the one the model predicts;
// - after each top-level step the references that listeners, broadcasters
//   and hubs count equal what the model's tables hold;
// - a quiet delivery now and then reaches exactly the model's listeners;
// - at the end everything is released and the module can unload.
// Listeners live on both sides of 2 GB, so keys of both signs meet, and are
// now and then added or removed through a second IDispatch of their own.
#include <windows.h>
#include <objbase.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CtrEvtBrdcstr.h"
#include "ResultCodes.h"
#include "support/FakeDispatch.h"
#include "support/Bitness.h"
#include "support/DelegatingDispatch.h"
#include "support/ModuleRegistration.h"
#include "support/TestModule.h"

namespace {

using Key = LONG_PTR;
constexpr HRESULT kAlready = ctrevt::E_ALREADY_REGISTERED;
constexpr HRESULT kNotFound = ctrevt::E_NOT_REGISTERED;
constexpr int kListeners = 12;  // half below 2 GB, half above
constexpr int kHubs = 2;
constexpr int kMaxDepth = 3;

// A string that may be null, as the module keeps them.
struct Text {
  bool null = true;
  std::wstring text;
  static Text Of(BSTR b) { return b ? Text{false, std::wstring(b, SysStringLen(b))} : Text{}; }
  bool Matches(BSTR b) const {
    if (!b) return null;
    return !null && text.size() == SysStringLen(b) && wmemcmp(text.data(), b, text.size()) == 0;
  }
  // The hub's key: null and empty are one event.
  const std::wstring& AsKey() const { return text; }
};

const Text kNames[] = {
    {true, L""}, {false, L""}, {false, L"alpha"}, {false, L"beta"}, {false, L"gamma"}};
const Text kWidgets[] = {{true, L""}, {false, L""}, {false, L"w1"}, {false, L"w2"}};
const Text kPayloads[] = {{true, L""}, {false, L"p"}, {false, L"payload"}};

BSTR Make(const Text& t) {
  return t.null ? nullptr : SysAllocStringLen(t.text.data(), t.text.size());
}

std::string Narrow(const Text& t) {
  if (t.null) return "<null>";
  std::string s;
  for (wchar_t c : t.text) s += c < 128 ? static_cast<char>(c) : '?';
  return "\"" + s + "\"";
}

enum class Call { None, Available, EventFired, Terminate };
const char* CallName(Call c) {
  switch (c) {
    case Call::Available: return "put_BroadcasterAvailable";
    case Call::EventFired: return "EventFired";
    case Call::Terminate: return "AboutToTerminate";
    default: return "nothing";
  }
}

class World;

// A listener that hands every call to the world, which checks it against the
// model and may issue more operations from inside it.
class TortureListener final : public testsupport::NoDispatch<IListener> {
 public:
  TortureListener(World* world, int index) : m_world(world), m_index(index) {
    m_second.owner = this;
  }
  LONG refs = 1;  // the test's own
  bool retired = false;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP EventFired(BSTR name, BSTR data) override;
  STDMETHODIMP get_BroadcasterAvailable(VARIANT_BOOL*) override;
  STDMETHODIMP put_BroadcasterAvailable(VARIANT_BOOL value) override;
  STDMETHODIMP AboutToTerminate() override;

  // Another IDispatch of the same object: its query for IListener gives the
  // same pointer, so it names the same listener.
  IDispatch* SecondDispatch() { return &m_second; }

 private:
  World* m_world;
  int m_index;
  testsupport::DelegatingDispatch m_second;
};

// ---- The model ----

struct Entry {
  int listener;
  bool leaving = false;  // being told that no broadcaster is available
  bool warned = false;   // told AboutToTerminate by a release run
};

struct Broadcaster {
  Text name, owner;
  std::map<Key, Entry> table;       // ascending signed key: the order of delivery
  IBroadcast* broadcast = nullptr;  // known once the module handed it out
  IBroadcaster* admin = nullptr;
  int hubRefs = 0, testRefs = 0, frameRefs = 0;
  bool alive = true;
};

struct HubEntry {
  int broadcaster;
  std::uint64_t id;
};

struct Hub {
  IEventBroadcaster* hub = nullptr;
  std::map<std::wstring, HubEntry> table;  // wide-string order is the locale order for these names
  int registrations = 0;
  int rotRefs = 0;  // what the running object table holds for them
  int testRefs = 0;
  bool destroying = false;
  std::wstring page;
};

enum class Kind { Quiet, Add, Remove, Fire, Release, HubTerminate, RegisterNew };

// One operation in progress inside the module, as the model sees it: what it
// waits for next, and what it returns.
struct Frame {
  Kind kind = Kind::Quiet;
  bool root = false;  // issued by the test, not by the module itself
  int b = -1, listener = -1, hub = -1;
  Call expect = Call::None;
  int expectListener = -1;
  VARIANT_BOOL expectValue = 0;
  bool waiting = false, inCallback = false, done = false;
  HRESULT result = S_OK;
  int phase = 0;
  // Fire
  bool haveLast = false;
  Key last = 0;
  Text data;
  // Release
  int current = -1;
  // HubTerminate
  std::uint64_t walkEntry = 0;
  bool walkRemoved = false;
  // RegisterNew
  int kept = -1;
  std::wstring key;
};

enum class Op {
  Add,
  Remove,
  Fire,
  Release,
  PutName,
  PutOwner,
  GetName,
  GetOwner,
  TakeRef,
  DropRef,
  RegisterBroadcaster,
  RegisterListener,
  UnregisterBroadcaster,
  UnregisterListener,
  Initialize,
  Terminate,
  TakeHubRef,
  DropHubRef,
  ReplaceHub,
  Retire,
  Revive,
  Count
};
const char* const kOpNames[] = {
    "AddListener",           "RemoveListener",      "FireEvent",
    "ReleaseListeners",      "put_EventName",       "put_Owner",
    "get_EventName",         "get_Owner",           "AddRef(broadcaster)",
    "Release(broadcaster)",  "RegisterBroadcaster", "RegisterListener",
    "UnregisterBroadcaster", "UnregisterListener",  "Initialize",
    "AboutToTerminate",      "AddRef(hub)",         "Release(hub)",
    "replace hub",           "retire listener",     "revive listener"};
const int kWeights[] = {12, 10, 8, 3, 3, 3, 2, 2, 2, 3, 6, 10, 3, 8, 0, 1, 1, 1, 0, 0, 0};
static_assert(sizeof kWeights / sizeof kWeights[0] == static_cast<int>(Op::Count), "");

struct LoggedOp {
  int depth;
  Op op;
  int b, hub, listener, arg;
};

class World {
 public:
  explicit World(unsigned seed) : m_random(seed), m_seed(seed) {}
  ~World() {
    for (int i = 0; i < kListeners; ++i) m_listeners[i]->~TortureListener();
    VirtualFree(m_low, 0, MEM_RELEASE);
    VirtualFree(m_high, 0, MEM_RELEASE);
  }

  bool Setup();
  void Run(long long targetOps);
  void Finish();
  const std::string& Failure() const { return m_failure; }
  // Each operation's count at each depth, for the log.
  std::string Counts() const {
    std::string text;
    for (int op = 0; op < static_cast<int>(Op::Count); ++op) {
      text += "  ";
      text += kOpNames[op];
      for (long long n : m_opCounts[op]) text += " " + std::to_string(n);
      text += "\n";
    }
    return text;
  }
  long long Ops() const { return m_ops; }
  long long Callbacks() const { return m_callbacks; }
  int HighListeners() const {
    int n = 0;
    for (auto* l : m_listeners) n += Key(static_cast<IListener*>(l)) < 0;
    return n;
  }

  HRESULT OnCall(int listener, Call call, BSTR name, BSTR data, VARIANT_BOOL value);
  void Fail(const std::string& what);

 private:
  // Model steps
  Frame* Top() { return m_frames.empty() ? nullptr : m_frames.back().get(); }
  Frame* Push(std::unique_ptr<Frame> frame);
  void Start(Frame& f);
  void Advance();
  void HandlerDone(Frame& f);
  void ChildDone(Frame& parent, const Frame& child);
  void Pop();
  void Expect(Frame& f, Call call, int listener, VARIANT_BOOL value = 0) {
    f.expect = call;
    f.expectListener = listener;
    f.expectValue = value;
    f.waiting = true;
  }
  void Finish(Frame& f, HRESULT hr) {
    f.done = true;
    f.result = hr;
  }
  void FireNext(Frame& f);
  void ReleasePick(Frame& f);
  void HubTerminateNext(Frame& f);
  void Insert(int b, int listener) {
    if (!m_model[b].alive) Fail("the model added to a broadcaster that is gone");
    m_model[b].table[KeyOf(listener)] = Entry{listener};
    ++m_memberships[listener];
  }
  void Erase(int b, std::map<Key, Entry>::iterator it) {
    --m_memberships[it->second.listener];
    m_model[b].table.erase(it);
  }
  void RemoveHubEntry(int hub, std::map<std::wstring, HubEntry>::iterator it);
  void CheckDeath(int b);
  int NewBroadcaster(const Text& name, const Text& owner);
  void SetTestRefs(int b, int delta);
  VARIANT_BOOL Availability(int b) const { return m_model[b].owner.text.empty() ? 0 : 1; }
  Key KeyOf(int listener) const { return Key(static_cast<IListener*>(m_listeners[listener])); }
  bool ListenerInFlight(int listener) const;
  bool HubInFlight(int hub) const;

  // Operations
  void RandomOp(int calledListener, int frameB);
  void DoOp(Op op, int calledListener, int frameB, bool forceB = false);
  int PickListener(int called);
  int PickHeld(int frameB);
  int PickHub();
  void CheckQuiet();
  void QuietDeliveries();
  bool CreateHub(int slot);
  std::unique_ptr<Frame> NewFrame(Kind kind, int b = -1, int listener = -1, int hub = -1) {
    auto f = std::make_unique<Frame>();
    f->kind = kind;
    f->b = b;
    f->listener = listener;
    f->hub = hub;
    return f;
  }
  void Log(Op op, int b, int hub, int listener, int arg) {
    ++m_opCounts[static_cast<int>(op)][m_depth];
    if (m_log.size() == 40) m_log.pop_front();
    m_log.push_back({m_depth, op, b, hub, listener, arg});
  }
  unsigned Rand(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(m_random); }

  std::mt19937 m_random;
  unsigned m_seed;
  void* m_low = nullptr;
  void* m_high = nullptr;
  TortureListener* m_listeners[kListeners] = {};
  int m_memberships[kListeners] = {};
  std::vector<Broadcaster> m_model;
  std::map<IBroadcast*, int> m_byPointer;
  std::vector<int> m_held;  // broadcasters the test holds references to
  Hub m_hubs[kHubs];
  std::uint64_t m_nextEntryId = 1;
  std::vector<std::unique_ptr<Frame>> m_frames;
  int m_depth = 0;
  bool m_nesting = true;
  // The running object table's references on a hub for a registration, and
  // for one more under a moniker it holds already (Wine keeps none for that).
  int m_rotRefs = 0, m_rotRefsAgain = 0;
  long long m_ops = 0, m_callbacks = 0;
  std::deque<LoggedOp> m_log;
  long long m_opCounts[static_cast<int>(Op::Count)][kMaxDepth + 1] = {};
  std::string m_failure;
};

// ---- The listener ----

STDMETHODIMP TortureListener::QueryInterface(REFIID riid, void** ppv) {
  if (retired) m_world->Fail("QueryInterface on a retired listener");
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ||
      IsEqualIID(riid, IID_IListener)) {
    *ppv = static_cast<IListener*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}
STDMETHODIMP_(ULONG) TortureListener::AddRef() {
  if (retired) m_world->Fail("AddRef on a retired listener");
  return static_cast<ULONG>(++refs);
}
STDMETHODIMP_(ULONG) TortureListener::Release() {
  if (retired) m_world->Fail("Release on a retired listener");
  if (refs <= 1) m_world->Fail("a listener released more often than referenced");
  return static_cast<ULONG>(--refs);
}
STDMETHODIMP TortureListener::EventFired(BSTR name, BSTR data) {
  return m_world->OnCall(m_index, Call::EventFired, name, data, 0);
}
STDMETHODIMP TortureListener::get_BroadcasterAvailable(VARIANT_BOOL*) {
  m_world->Fail("the module read BroadcasterAvailable back");
  return E_NOTIMPL;
}
STDMETHODIMP TortureListener::put_BroadcasterAvailable(VARIANT_BOOL value) {
  return m_world->OnCall(m_index, Call::Available, nullptr, nullptr, value);
}
STDMETHODIMP TortureListener::AboutToTerminate() {
  return m_world->OnCall(m_index, Call::Terminate, nullptr, nullptr, 0);
}

// ---- World ----

void World::Fail(const std::string& what) {
  if (!m_failure.empty()) return;
  char head[128];
  std::snprintf(head, sizeof head, "seed %u, after %lld operations: ", m_seed, m_ops);
  m_failure = head + what + "\nlast operations (depth: operation broadcaster hub listener arg):";
  for (const LoggedOp& op : m_log) {
    char line[160];
    std::snprintf(line, sizeof line, "\n  %d: %s b%d h%d L%d %d", op.depth,
                  kOpNames[static_cast<int>(op.op)], op.b, op.hub, op.listener, op.arg);
    m_failure += line;
  }
}

bool World::Setup() {
  const SIZE_T half = sizeof(TortureListener) * (kListeners / 2);
  m_low = VirtualAlloc(nullptr, half, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  m_high = VirtualAlloc(nullptr, half, MEM_COMMIT | MEM_RESERVE | MEM_TOP_DOWN, PAGE_READWRITE);
  if (!m_low || !m_high) return false;
  for (int i = 0; i < kListeners; ++i) {
    void* place = static_cast<TortureListener*>(i % 2 ? m_high : m_low) + i / 2;
    m_listeners[i] = new (place) TortureListener(this, i);
  }
  for (int h = 0; h < kHubs; ++h) {
    if (!CreateHub(h)) return false;
  }
  // The running object table's own references on a registered hub.
  IEventBroadcaster* hub = m_hubs[0].hub;
  const ULONG before = hub->AddRef();
  hub->Release();
  const std::wstring calibration = L"calibration-" + std::to_wstring(GetCurrentProcessId());
  BSTR page = SysAllocString(calibration.c_str());
  const HRESULT first = hub->Initialize(page);
  const ULONG after = hub->AddRef();
  hub->Release();
  const HRESULT second = hub->Initialize(page);
  const ULONG again = hub->AddRef();
  hub->Release();
  SysFreeString(page);
  hub->AboutToTerminate();
  if (first != S_OK || second != MK_S_MONIKERALREADYREGISTERED) return false;
  m_rotRefs = static_cast<int>(after - before);
  m_rotRefsAgain = static_cast<int>(again - after);
  // Two broadcasters of the test's own, outside any hub.
  for (int i = 0; i < 2; ++i) {
    IBroadcast* broadcast = nullptr;
    if (FAILED(testsupport::Module().CreateInstance(CLSID_Broadcaster, nullptr, IID_IBroadcast,
                                                    reinterpret_cast<void**>(&broadcast))))
      return false;
    int b = NewBroadcaster(Text{}, Text{});
    Broadcaster& model = m_model[b];
    model.broadcast = broadcast;
    broadcast->QueryInterface(IID_IBroadcaster, reinterpret_cast<void**>(&model.admin));
    model.admin->Release();
    m_byPointer[broadcast] = b;
    SetTestRefs(b, 1);
  }
  return true;
}

bool World::CreateHub(int slot) {
  Hub& hub = m_hubs[slot];
  hub = Hub{};
  if (FAILED(testsupport::Module().CreateInstance(CLSID_EventBroadcaster, nullptr,
                                                  IID_IEventBroadcaster,
                                                  reinterpret_cast<void**>(&hub.hub))))
    return false;
  hub.testRefs = 1;
  hub.page =
      L"torture-page-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(slot);
  return true;
}

int World::NewBroadcaster(const Text& name, const Text& owner) {
  Broadcaster b;
  b.name = name;
  b.owner = owner;
  m_model.push_back(std::move(b));
  return static_cast<int>(m_model.size()) - 1;
}

void World::SetTestRefs(int b, int delta) {
  Broadcaster& model = m_model[b];
  const bool was = model.testRefs > 0;
  model.testRefs += delta;
  const bool is = model.testRefs > 0;
  if (!was && is) m_held.push_back(b);
  if (was && !is) {
    for (size_t i = 0; i < m_held.size(); ++i) {
      if (m_held[i] == b) {
        m_held[i] = m_held.back();
        m_held.pop_back();
        break;
      }
    }
  }
  CheckDeath(b);
}

// The broadcaster's last reference is gone: its table lets every listener
// go without calling it.
void World::CheckDeath(int b) {
  Broadcaster& model = m_model[b];
  if (!model.alive || model.hubRefs + model.testRefs + model.frameRefs > 0) return;
  model.alive = false;
  for (auto& [key, entry] : model.table) --m_memberships[entry.listener];
  model.table.clear();
  if (model.broadcast) m_byPointer.erase(model.broadcast);
}

bool World::ListenerInFlight(int listener) const {
  for (const auto& f : m_frames) {
    if (f->listener == listener || f->expectListener == listener || f->current == listener)
      return true;
  }
  return false;
}

bool World::HubInFlight(int hub) const {
  for (const auto& f : m_frames) {
    if (f->hub == hub) return true;
  }
  return m_hubs[hub].destroying;
}

Frame* World::Push(std::unique_ptr<Frame> frame) {
  Frame* f = frame.get();
  if (f->b >= 0) ++m_model[f->b].frameRefs;
  m_frames.push_back(std::move(frame));
  Start(*f);
  return f;
}

void World::Pop() {
  std::unique_ptr<Frame> f = std::move(m_frames.back());
  m_frames.pop_back();
  if (f->kept >= 0) {
    --m_model[f->kept].frameRefs;
    CheckDeath(f->kept);
  }
  if (f->b >= 0) {
    --m_model[f->b].frameRefs;
    CheckDeath(f->b);
  }
}

void World::Start(Frame& f) {
  switch (f.kind) {
    case Kind::Quiet: f.done = true; break;
    case Kind::Add: {
      if (m_model[f.b].table.count(KeyOf(f.listener))) return Finish(f, kAlready);
      // The entry is in the table before the listener hears of it.
      Insert(f.b, f.listener);
      Expect(f, Call::Available, f.listener, Availability(f.b));
      break;
    }
    case Kind::Remove: {
      auto& table = m_model[f.b].table;
      auto it = table.find(KeyOf(f.listener));
      if (it == table.end()) return Finish(f, kNotFound);
      if (it->second.leaving) {
        // An outer removal is telling it already: it is just taken out.
        Erase(f.b, it);
        return Finish(f, S_OK);
      }
      it->second.leaving = true;
      Expect(f, Call::Available, f.listener, 0);
      break;
    }
    case Kind::Fire: FireNext(f); break;
    case Kind::Release: ReleasePick(f); break;
    case Kind::HubTerminate:
      m_hubs[f.hub].registrations = 0;
      m_hubs[f.hub].rotRefs = 0;
      HubTerminateNext(f);
      break;
    case Kind::RegisterNew: {
      // A new ownerless broadcaster, not yet in the hub's table.
      f.b = NewBroadcaster(f.data, Text{false, L""});
      ++m_model[f.b].frameRefs;
      Push(NewFrame(Kind::Add, f.b, f.listener, f.hub));
      break;
    }
  }
}

void World::FireNext(Frame& f) {
  auto& table = m_model[f.b].table;
  auto it = f.haveLast ? table.upper_bound(f.last) : table.begin();
  if (it == table.end()) return Finish(f, S_OK);
  f.current = it->second.listener;
  Expect(f, Call::EventFired, f.current);
}

void World::ReleasePick(Frame& f) {
  f.current = -1;
  for (auto& [key, entry] : m_model[f.b].table) {
    if (entry.warned) continue;
    entry.warned = true;
    f.current = entry.listener;
    f.phase = 1;
    return Expect(f, Call::Terminate, f.current);
  }
  Finish(f, S_OK);
}

void World::HubTerminateNext(Frame& f) {
  Hub& hub = m_hubs[f.hub];
  if (hub.table.empty()) return Finish(f, S_OK);
  const HubEntry& first = hub.table.begin()->second;
  f.walkEntry = first.id;
  f.walkRemoved = false;
  Push(NewFrame(Kind::Release, first.broadcaster, -1, f.hub));
}

void World::RemoveHubEntry(int hub, std::map<std::wstring, HubEntry>::iterator it) {
  const HubEntry entry = it->second;
  m_hubs[hub].table.erase(it);
  for (auto& f : m_frames) {
    if (f->kind == Kind::HubTerminate && f->hub == hub && f->walkEntry == entry.id)
      f->walkRemoved = true;
  }
  --m_model[entry.broadcaster].hubRefs;
  CheckDeath(entry.broadcaster);
}

void World::HandlerDone(Frame& f) {
  switch (f.kind) {
    case Kind::Add: Finish(f, S_OK); break;
    case Kind::Remove: {
      auto& table = m_model[f.b].table;
      auto it = table.find(KeyOf(f.listener));
      if (it != table.end() && it->second.leaving) Erase(f.b, it);
      Finish(f, S_OK);
      break;
    }
    case Kind::Fire:
      f.last = KeyOf(f.current);
      f.haveLast = true;
      FireNext(f);
      break;
    case Kind::Release: {
      auto& table = m_model[f.b].table;
      auto it = table.find(KeyOf(f.current));
      if (f.phase == 1) {
        // A listener that removed itself was told by its own removal.
        if (it == table.end() || it->second.leaving) return ReleasePick(f);
        it->second.leaving = true;
        f.phase = 2;
        return Expect(f, Call::Available, f.current, 0);
      }
      if (it != table.end() && it->second.leaving) Erase(f.b, it);
      ReleasePick(f);
      break;
    }
    default: Fail("a callback reached an operation that makes none itself"); break;
  }
}

void World::ChildDone(Frame& parent, const Frame& child) {
  switch (parent.kind) {
    case Kind::HubTerminate: {
      if (!parent.walkRemoved) {
        Hub& hub = m_hubs[parent.hub];
        for (auto it = hub.table.begin(); it != hub.table.end(); ++it) {
          if (it->second.id == parent.walkEntry) {
            RemoveHubEntry(parent.hub, it);
            break;
          }
        }
      }
      HubTerminateNext(parent);
      break;
    }
    case Kind::RegisterNew: {
      Hub& hub = m_hubs[parent.hub];
      if (parent.phase == 0) {
        auto it = hub.table.find(parent.key);
        if (it == hub.table.end()) {
          hub.table[parent.key] = HubEntry{parent.b, m_nextEntryId++};
          ++m_model[parent.b].hubRefs;
          return Finish(parent, child.result);
        }
        // A callback named the event meanwhile: the listener moves over to
        // the broadcaster the table keeps, which the hub holds until the end.
        parent.kept = it->second.broadcaster;
        ++m_model[parent.kept].frameRefs;
        parent.phase = 1;
        Push(NewFrame(Kind::Remove, parent.b, parent.listener, parent.hub));
        return;
      }
      if (parent.phase == 1) {
        parent.phase = 2;
        Push(NewFrame(Kind::Add, parent.kept, parent.listener, parent.hub));
        return;
      }
      Finish(parent, child.result);
      break;
    }
    default: Fail("an operation finished inside one that calls none"); break;
  }
}

// Runs the model on as far as it goes without a callback.
void World::Advance() {
  while (!m_frames.empty() && m_failure.empty()) {
    Frame* f = Top();
    if (f->waiting || f->inCallback || f->root) return;
    if (!f->done) return Fail("the model stalled");
    std::unique_ptr<Frame> child = std::move(m_frames.back());
    m_frames.pop_back();
    if (child->b >= 0) {
      --m_model[child->b].frameRefs;
      CheckDeath(child->b);
    }
    ChildDone(*Top(), *child);
  }
}

HRESULT World::OnCall(int listener, Call call, BSTR name, BSTR data, VARIANT_BOOL value) {
  if (m_listeners[listener]->retired) Fail("a call to a retired listener");
  if (!m_failure.empty()) return S_OK;
  ++m_callbacks;
  Frame* f = Top();
  if (!f || !f->waiting || f->expect != call || f->expectListener != listener) {
    char what[200];
    std::snprintf(what, sizeof what, "unexpected %s(%d) to L%d; the model waits for %s to L%d",
                  CallName(call), value, listener,
                  f && f->waiting ? CallName(f->expect) : "nothing",
                  f && f->waiting ? f->expectListener : -1);
    Fail(what);
    return S_OK;
  }
  if (call == Call::Available && value != f->expectValue) {
    Fail("availability " + std::to_string(value) + " where " + std::to_string(f->expectValue) +
         " was due");
    return S_OK;
  }
  Text lent;
  if (call == Call::EventFired) {
    const Broadcaster& model = m_model[f->b];
    if (!model.name.Matches(name)) {
      Fail("EventFired with name " + Narrow(Text::Of(name)) + " where " + Narrow(model.name) +
           " is held");
      return S_OK;
    }
    if (!f->data.Matches(data)) {
      Fail("EventFired with payload " + Narrow(Text::Of(data)) + " instead of " + Narrow(f->data));
      return S_OK;
    }
    lent = Text::Of(name);
  }
  f->waiting = false;
  f->inCallback = true;
  if (m_nesting && m_depth < kMaxDepth) {
    ++m_depth;
    for (unsigned n = Rand(3); n > 0 && m_failure.empty(); --n) RandomOp(listener, f->b);
    --m_depth;
  }
  if (!m_failure.empty()) return S_OK;
  // What the call was lent must still be there when it returns.
  if (call == Call::EventFired && !lent.Matches(name)) {
    Fail("the event name lent to EventFired changed under the call");
    return S_OK;
  }
  if (Top() != f) {
    Fail("an operation issued from a callback did not end");
    return S_OK;
  }
  f->inCallback = false;
  HandlerDone(*f);
  Advance();
  return Rand(8) == 0 ? E_FAIL : S_OK;  // results of listeners are ignored
}

int World::PickListener(int called) {
  if (called >= 0 && Rand(2) == 0) return called;
  return static_cast<int>(Rand(kListeners));
}

int World::PickHeld(int frameB) {
  if (frameB >= 0 && m_model[frameB].testRefs > 0 && Rand(2) == 0) return frameB;
  if (m_held.empty()) return -1;
  return m_held[Rand(static_cast<unsigned>(m_held.size()))];
}

int World::PickHub() { return static_cast<int>(Rand(kHubs)); }

void World::RandomOp(int calledListener, int frameB) {
  static const int total = [] {
    int sum = 0;
    for (int w : kWeights) sum += w;
    return sum;
  }();
  // Rare operations: a registration in the running object table, a hub
  // replaced, listeners retired and revived.
  const unsigned rare = Rand(1000);
  if (rare < 3) return DoOp(Op::Initialize, calledListener, frameB);
  if (rare < 5) return DoOp(Op::ReplaceHub, calledListener, frameB);
  if (rare < 10) return DoOp(Op::Retire, calledListener, frameB);
  if (rare < 15) return DoOp(Op::Revive, calledListener, frameB);
  int pick = static_cast<int>(Rand(static_cast<unsigned>(total)));
  int op = 0;
  while (pick >= kWeights[op]) pick -= kWeights[op++];
  // Too many references held by the test: let some go.
  if (m_held.size() > 24 && Rand(2) == 0) op = static_cast<int>(Op::DropRef);
  DoOp(static_cast<Op>(op), calledListener, frameB);
}

void World::DoOp(Op op, int calledListener, int frameB, bool forceB) {
  const int listener = PickListener(calledListener);
  TortureListener* L = m_listeners[listener];
  const int h = PickHub();
  Hub& hub = m_hubs[h];
  const int b = forceB ? frameB : PickHeld(frameB);
  const Text& name = kNames[Rand(5)];
  const Text& widget = kWidgets[Rand(4)];

  auto expectResult = [&](HRESULT got, HRESULT want, const char* what) {
    if (got != want) {
      char text[160];
      std::snprintf(text, sizeof text, "%s returned 0x%08lX where the model expects 0x%08lX", what,
                    static_cast<unsigned long>(got), static_cast<unsigned long>(want));
      Fail(text);
    }
  };
  // Pushes the root frame, makes the call and checks the model reached the
  // same end as the module.
  auto run = [&](std::unique_ptr<Frame> frame, auto&& call) {
    frame->root = true;
    Frame* f = Push(std::move(frame));
    Advance();
    const HRESULT hr = call();
    ++m_ops;
    if (!m_failure.empty()) return hr;
    if (Top() != f) {
      Fail(std::string(kOpNames[static_cast<int>(op)]) + " returned with operations unfinished");
      return hr;
    }
    if (!f->done) {
      Fail(std::string(kOpNames[static_cast<int>(op)]) + " returned while the model waits for " +
           CallName(f->expect) + " to L" + std::to_string(f->expectListener));
      return hr;
    }
    expectResult(hr, f->result, kOpNames[static_cast<int>(op)]);
    Pop();
    return hr;
  };
  auto quiet = [&](HRESULT expected, int frameB2, auto&& call) {
    auto frame = NewFrame(Kind::Quiet, frameB2);
    frame->result = expected;
    return run(std::move(frame), call);
  };

  switch (op) {
    case Op::Add:
    case Op::Remove: {
      if (b < 0 || L->retired) return;
      Log(op, b, -1, listener, 0);
      IBroadcaster* admin = m_model[b].admin;
      run(NewFrame(op == Op::Add ? Kind::Add : Kind::Remove, b, listener), [&] {
        IDispatch* which = Rand(4) == 0 ? L->SecondDispatch() : L;
        return op == Op::Add ? admin->AddListener(which) : admin->RemoveListener(which);
      });
      return;
    }
    case Op::Fire: {
      if (b < 0) return;
      const Text& payload = kPayloads[Rand(3)];
      Log(op, b, -1, -1, 0);
      auto frame = NewFrame(Kind::Fire, b);
      frame->data = payload;
      BSTR data = Make(payload);
      IBroadcast* broadcast = m_model[b].broadcast;
      run(std::move(frame), [&] { return broadcast->FireEvent(data); });
      SysFreeString(data);
      return;
    }
    case Op::Release: {
      if (b < 0) return;
      Log(op, b, -1, -1, 0);
      IBroadcaster* admin = m_model[b].admin;
      run(NewFrame(Kind::Release, b), [&] { return admin->ReleaseListeners(); });
      return;
    }
    case Op::PutName:
    case Op::PutOwner: {
      if (b < 0) return;
      const Text& value = op == Op::PutName ? name : widget;
      Log(op, b, -1, -1, 0);
      BSTR text = Make(value);
      IBroadcaster* admin = m_model[b].admin;
      quiet(S_OK, b, [&] {
        return op == Op::PutName ? admin->put_EventName(text) : admin->put_Owner(text);
      });
      SysFreeString(text);
      if (op == Op::PutName) m_model[b].name = value;
      if (op == Op::PutOwner) m_model[b].owner = value;
      return;
    }
    case Op::GetName:
    case Op::GetOwner: {
      if (b < 0) return;
      Log(op, b, -1, -1, 0);
      BSTR got = nullptr;
      Broadcaster& model = m_model[b];
      quiet(S_OK, b, [&] {
        return op == Op::GetName ? model.broadcast->get_EventName(&got)
                                 : model.admin->get_Owner(&got);
      });
      const Text& want = op == Op::GetName ? model.name : model.owner;
      if (!want.Matches(got))
        Fail(std::string(kOpNames[static_cast<int>(op)]) + " gave " + Narrow(Text::Of(got)) +
             " where the model holds " + Narrow(want));
      SysFreeString(got);
      return;
    }
    case Op::TakeRef:
    case Op::DropRef: {
      if (b < 0) return;
      Log(op, b, -1, -1, 0);
      IBroadcast* broadcast = m_model[b].broadcast;
      // A release destroys the broadcaster when nothing else holds it; its
      // listeners are then released without a call.
      quiet(S_OK, b, [&] {
        if (op == Op::TakeRef)
          broadcast->AddRef();
        else
          broadcast->Release();
        return S_OK;
      });
      SetTestRefs(b, op == Op::TakeRef ? 1 : -1);
      return;
    }
    case Op::RegisterBroadcaster: {
      if (!hub.hub) return;
      Log(op, -1, h, -1, 0);
      auto it = hub.table.find(name.AsKey());
      HRESULT expected = S_OK;
      int target = -1;
      if (it != hub.table.end()) {
        target = it->second.broadcaster;
        if (!m_model[target].owner.text.empty()) expected = kAlready;
      }
      BSTR w = Make(widget), n = Make(name);
      IBroadcast* out = nullptr;
      auto frame = NewFrame(Kind::Quiet, target, -1, h);
      frame->result = expected;
      run(std::move(frame), [&] { return hub.hub->RegisterBroadcaster(w, n, &out); });
      SysFreeString(w);
      SysFreeString(n);
      if (!m_failure.empty()) return;
      if (expected != S_OK) {
        if (out) Fail("a refused RegisterBroadcaster handed out a broadcaster");
        return;
      }
      if (!out) return Fail("RegisterBroadcaster gave S_OK and no broadcaster");
      if (target < 0) {
        if (m_byPointer.count(out)) return Fail("a new event got a broadcaster already in use");
        target = NewBroadcaster(name, widget);
        hub.table[name.AsKey()] = HubEntry{target, m_nextEntryId++};
        ++m_model[target].hubRefs;
      } else {
        m_model[target].owner = widget;
      }
      Broadcaster& model = m_model[target];
      if (!model.broadcast) {
        if (m_byPointer.count(out)) return Fail("an ownerless event's broadcaster is another's");
        model.broadcast = out;
        out->QueryInterface(IID_IBroadcaster, reinterpret_cast<void**>(&model.admin));
        model.admin->Release();
        m_byPointer[out] = target;
      } else if (model.broadcast != out) {
        return Fail("a claimed event handed out another broadcaster than its own");
      }
      SetTestRefs(target, 1);
      return;
    }
    case Op::RegisterListener: {
      if (!hub.hub || L->retired) return;
      Log(op, -1, h, listener, 0);
      BSTR n = Make(name);
      auto it = hub.table.find(name.AsKey());
      std::unique_ptr<Frame> frame;
      if (it != hub.table.end()) {
        frame = NewFrame(Kind::Add, it->second.broadcaster, listener, h);
      } else {
        frame = NewFrame(Kind::RegisterNew, -1, listener, h);
        frame->key = name.AsKey();
        frame->data = name;
      }
      run(std::move(frame), [&] { return hub.hub->RegisterListener(n, L); });
      SysFreeString(n);
      return;
    }
    case Op::UnregisterListener: {
      if (!hub.hub || L->retired) return;
      Log(op, -1, h, listener, 0);
      BSTR n = Make(name);
      auto it = hub.table.find(name.AsKey());
      if (it != hub.table.end()) {
        run(NewFrame(Kind::Remove, it->second.broadcaster, listener, h),
            [&] { return hub.hub->UnregisterListener(n, L); });
      } else {
        auto frame = NewFrame(Kind::Quiet, -1, -1, h);
        frame->result = kNotFound;
        run(std::move(frame), [&] { return hub.hub->UnregisterListener(n, L); });
      }
      SysFreeString(n);
      return;
    }
    case Op::UnregisterBroadcaster: {
      if (!hub.hub || b < 0) return;
      Log(op, b, h, -1, 0);
      auto it = hub.table.find(m_model[b].name.AsKey());
      BSTR w = Make(widget);
      auto frame = NewFrame(Kind::Quiet, b, -1, h);
      frame->result = it == hub.table.end() ? kNotFound : S_OK;
      // The entry goes when the call returns; nothing is called meanwhile.
      run(std::move(frame),
          [&] { return hub.hub->UnregisterBroadcaster(w, m_model[b].broadcast); });
      SysFreeString(w);
      if (m_failure.empty() && it != hub.table.end()) RemoveHubEntry(h, it);
      return;
    }
    case Op::Initialize: {
      if (!hub.hub) return;
      Log(op, -1, h, -1, 0);
      BSTR page = SysAllocString(hub.page.c_str());
      HRESULT got = S_OK;
      auto frame = NewFrame(Kind::Quiet, -1, -1, h);
      frame->root = true;
      Frame* f = Push(std::move(frame));
      got = hub.hub->Initialize(page);
      ++m_ops;
      SysFreeString(page);
      if (Top() != f) return Fail("Initialize called back");
      Pop();
      if (hub.destroying) {
        expectResult(got, E_UNEXPECTED, "Initialize of a hub being destroyed");
      } else if (got == S_OK || got == MK_S_MONIKERALREADYREGISTERED) {
        ++hub.registrations;
        hub.rotRefs += got == S_OK ? m_rotRefs : m_rotRefsAgain;
      } else {
        expectResult(got, S_OK, "Initialize");
      }
      return;
    }
    case Op::Terminate: {
      if (!hub.hub) return;
      Log(op, -1, h, -1, 0);
      run(NewFrame(Kind::HubTerminate, -1, -1, h), [&] { return hub.hub->AboutToTerminate(); });
      return;
    }
    case Op::TakeHubRef:
    case Op::DropHubRef: {
      if (!hub.hub || hub.destroying) return;
      if (op == Op::DropHubRef && hub.testRefs < 2) return;
      Log(op, -1, h, -1, 0);
      quiet(S_OK, -1, [&] {
        if (op == Op::TakeHubRef)
          hub.hub->AddRef();
        else
          hub.hub->Release();
        return S_OK;
      });
      hub.testRefs += op == Op::TakeHubRef ? 1 : -1;
      return;
    }
    case Op::ReplaceHub: {
      // The last reference of a hub that is not registered: its destruction
      // terminates it, with callbacks; then a new hub takes its place.
      if (!hub.hub || hub.registrations > 0 || HubInFlight(h)) return;
      Log(op, -1, h, -1, hub.testRefs);
      IEventBroadcaster* old = hub.hub;
      const int refs = hub.testRefs;
      hub.destroying = true;
      run(NewFrame(Kind::HubTerminate, -1, -1, h), [&] {
        for (int i = 0; i < refs; ++i) old->Release();
        return S_OK;
      });
      if (!m_failure.empty()) return;
      hub.hub = nullptr;
      if (!CreateHub(h)) Fail("a new hub could not be made");
      return;
    }
    case Op::Retire: {
      if (L->retired || m_memberships[listener] != 0 || ListenerInFlight(listener) ||
          listener == calledListener)
        return;
      Log(op, -1, -1, listener, 0);
      if (L->refs != 1) return Fail("a listener in no table holds more than the test's reference");
      L->retired = true;
      return;
    }
    case Op::Revive: {
      Log(op, -1, -1, listener, 0);
      L->retired = false;
      return;
    }
    case Op::Count: return;
  }
}

// References equal what the tables hold, and nobody is left half-done.
void World::CheckQuiet() {
  if (!m_frames.empty()) return Fail("operations left unfinished at the top level");
  for (int i = 0; i < kListeners; ++i) {
    const LONG want = 1 + m_memberships[i];
    if (m_listeners[i]->refs != want)
      return Fail("L" + std::to_string(i) + " holds " + std::to_string(m_listeners[i]->refs) +
                  " references where the tables hold " + std::to_string(want - 1) +
                  " and the test 1");
  }
  for (int b : m_held) {
    const Broadcaster& model = m_model[b];
    const LONG count = static_cast<LONG>(model.broadcast->AddRef()) - 1;
    model.broadcast->Release();
    if (count != model.hubRefs + model.testRefs)
      return Fail("broadcaster b" + std::to_string(b) + " counts " + std::to_string(count) +
                  " references where the hubs hold " + std::to_string(model.hubRefs) +
                  " and the test " + std::to_string(model.testRefs));
  }
  for (int h = 0; h < kHubs; ++h) {
    const Hub& hub = m_hubs[h];
    const LONG count = static_cast<LONG>(hub.hub->AddRef()) - 1;
    hub.hub->Release();
    const LONG want = hub.testRefs + hub.rotRefs;
    if (count != want)
      return Fail("hub h" + std::to_string(h) + " counts " + std::to_string(count) +
                  " references where " + std::to_string(want) + " are held");
  }
}

// A delivery with no callbacks of its own reaches exactly the model's table.
void World::QuietDeliveries() {
  m_nesting = false;
  const std::vector<int> held = m_held;
  for (int b : held) {
    if (!m_failure.empty()) break;
    DoOp(Op::Fire, -1, b, true);
  }
  m_nesting = true;
}

void World::Run(long long targetOps) {
  for (long long step = 0; m_ops < targetOps && m_failure.empty(); ++step) {
    RandomOp(-1, -1);
    if (m_failure.empty()) CheckQuiet();
    if (step % 64 == 63 && m_failure.empty()) QuietDeliveries();
  }
}

void World::Finish() {
  if (!m_failure.empty()) return;
  for (auto* l : m_listeners) l->retired = false;
  for (int h = 0; h < kHubs && m_failure.empty(); ++h) {
    Hub& hub = m_hubs[h];
    m_depth = 0;
    m_nesting = false;
    // Terminate, then let the hub go.
    auto frame = NewFrame(Kind::HubTerminate, -1, -1, h);
    frame->root = true;
    Frame* f = Push(std::move(frame));
    Advance();
    HRESULT hr = hub.hub->AboutToTerminate();
    if (Top() != f || !f->done || hr != S_OK) return Fail("the final AboutToTerminate went astray");
    Pop();
    for (int i = 0; i < hub.testRefs; ++i) hub.hub->Release();
    hub.hub = nullptr;
  }
  while (!m_held.empty()) {
    const int b = m_held.back();
    m_model[b].broadcast->Release();
    SetTestRefs(b, -1);
  }
  for (const Broadcaster& model : m_model) {
    if (model.alive) return Fail("a broadcaster the model let go is still held");
  }
  for (int i = 0; i < kListeners; ++i) {
    if (m_listeners[i]->refs != 1)
      return Fail("L" + std::to_string(i) + " keeps " + std::to_string(m_listeners[i]->refs - 1) +
                  " references after everything was released");
  }
}

class ReentrancyTorture : public ::testing::TestWithParam<unsigned> {
 protected:
  testsupport::ModuleRegistration registration;  // display names for the running object table
};

// About 250,000 operations a seed; four seeds make a million.
TEST_P(ReentrancyTorture, RandomOperationsFromInsideCallbacksMatchTheModel) {
  ASSERT_TRUE(registration.Registered());
  const DWORD started = GetTickCount();
  {
    World world(GetParam());
    ASSERT_TRUE(world.Setup()) << "the world could not be set up";
    // Negative keys exist only in 32-bit processes; 64-bit user-mode
    // pointers never are.
    if (!testsupport::kIs64Bit) {
      ASSERT_GT(world.HighListeners(), 0) << "no listener above 2 GB in this process";
      ASSERT_LT(world.HighListeners(), kListeners) << "no listener below 2 GB in this process";
    }
    world.Run(250000);
    world.Finish();
    ASSERT_EQ(world.Failure(), "");
    std::printf("seed %u: %lld operations, %lld callbacks, %lu ms\n", GetParam(), world.Ops(),
                world.Callbacks(), static_cast<unsigned long>(GetTickCount() - started));
    std::printf("operations at depth 0 1 2 3:\n%s", world.Counts().c_str());
  }
  EXPECT_EQ(testsupport::Module().CanUnloadNow(), S_OK);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ReentrancyTorture, ::testing::Values(1u, 20261223u, 77u, 4242u));

}  // namespace

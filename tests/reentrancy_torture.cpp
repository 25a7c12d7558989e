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
// Two of the hubs are page hubs: the same operations, and subscriptions
// beside them (listeners and handler objects, once, presence, pause,
// scopes, cancel), made, paused and ended from inside every kind of call.
// The model holds each subscription's state, so that one ended is never
// called again, a once one at most once, every handle reads what the model
// holds (EndReason among the five), and each event's SubscriptionCount is
// the number still active.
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
#include "CtrEvtPage.h"
#include "ResultCodes.h"
#include "support/FakeDispatch.h"
#include "support/Bitness.h"
#include "support/DelegatingDispatch.h"
#include "support/ModuleRegistration.h"
#include "support/TestModule.h"

namespace {

using Key = LONG_PTR;
// This is the result the model predicts when a listener is added to a table that already has its
// key, and when RegisterBroadcaster names an event whose owner is not empty.
constexpr HRESULT kAlready = ctrevt::E_ALREADY_REGISTERED;
constexpr HRESULT kNotFound = ctrevt::E_NOT_REGISTERED;
constexpr int kListeners = 12;  // half below 2 GB, half above
constexpr int kHandlerObjects = 4;
constexpr int kHubs = 3;
constexpr int kPageHubs = 2;  // hubs 0 and 1; the last is the contract's own
// A callback issues operations only while m_depth is below this. Operations therefore run at
// depths 0 to 3, and callbacks that arrive during a depth 3 operation are checked but issue
// nothing. m_opCounts has kMaxDepth + 1 columns for that reason, and the test's printed heading "0
// 1 2 3" follows the same number.
constexpr int kMaxDepth = 3;
// Once a new subscription brings the kept handles to 49, a randomly chosen one is dropped. This
// bounds what CheckSubscriptions has to read, while dropped subscriptions stay active in the
// model.
constexpr int kMostHandles = 48;
constexpr int kMostScopes = 6;
// This is the expected result of Subscribe on a scope that was cancelled. It takes precedence over
// the E_INVALIDARG that unknown flags get.
constexpr HRESULT kIllegalMethodCall = static_cast<HRESULT>(0x8000000EL);
constexpr HRESULT kDisconnected = static_cast<HRESULT>(0x80010108L);  // RPC_E_DISCONNECTED
// These are separate bits, so the Rand(4) in the Subscribe operation draws 0 to 3 and covers all
// their combinations. A deliberately refused call uses 4 or 8 instead, which contain neither bit.
constexpr long kOnceFlag = 1, kPresenceFlag = 2;

// A string that may be null, as the module keeps them.
struct Text {
  bool null = true;
  std::wstring text;
  // The length comes from SysStringLen, not from a terminator, so characters after an embedded NUL
  // are kept. A null BSTR gives the default Text, which has an empty text and therefore the same
  // key as an empty string.
  static Text Of(BSTR b) { return b ? Text{false, std::wstring(b, SysStringLen(b))} : Text{}; }
  // This is stricter than comparing keys: a null BSTR matches only a null Text, and an empty BSTR
  // only one that is not null. What a broadcaster stores must come back in the form it was given.
  bool Matches(BSTR b) const {
    if (!b) return null;
    return !null && text.size() == SysStringLen(b) && wmemcmp(text.data(), b, text.size()) == 0;
  }
  // The hub's key: null and empty are one event.
  const std::wstring& AsKey() const { return text; }
};

// The first two entries share the key "", so they name one event in a hub's table, yet they differ
// when a broadcaster's name is read back. DoOp draws an index with Rand(5), so the bound there
// must follow the number of entries here.
const Text kNames[] = {
    {true, L""}, {false, L""}, {false, L"alpha"}, {false, L"beta"}, {false, L"gamma"}};
// The first two entries count as no owner: an event registered with either reads as unavailable
// and can still be claimed. DoOp draws from this table with Rand(4), which must follow its size.
const Text kWidgets[] = {{true, L""}, {false, L""}, {false, L"w1"}, {false, L"w2"}};
const Text kPayloads[] = {{true, L""}, {false, L"p"}, {false, L"payload"}};

// The caller owns the result and frees it with SysFreeString, which accepts the null that a null
// Text gives.
BSTR Make(const Text& t) {
  return t.null ? nullptr : SysAllocStringLen(t.text.data(), t.text.size());
}

// Used for failure text only. Null and empty stay distinguishable, as <null> and "", and
// characters outside ASCII become question marks.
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
  // The object is built by placement new inside memory that World reserves, so its address, and
  // with it the sign of its key, is chosen by World::Setup. The second dispatch points back here
  // and lives exactly as long.
  TortureListener(World* world, int index) : m_world(world), m_index(index) {
    m_second.owner = this;
  }
  // The count never destroys the object. It is compared with the model's tables after a top-level
  // step, so a reference the module leaks or releases twice shows up as a difference.
  LONG refs = 1;  // the test's own
  // While this is set the listener should be unknown to the module, so AddRef, Release,
  // QueryInterface and callbacks each report a failure. The Retire operation sets it only when no
  // table, active subscription or running operation names the listener.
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

// A subscription handler that is no listener: an object whose methods
// EventFired, BroadcasterAvailable and AboutToTerminate are called by name.
class TortureHandler final : public IDispatch {
 public:
  // The index continues after the listeners: handler object 0 is 12, object 3 is 15. OnCall,
  // Sub::who and m_activeByWho use this one numbering for both kinds of handler.
  TortureHandler(World* world, int who) : m_world(world), m_who(who) {}
  LONG refs = 1;  // the test's own

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // IListener is refused, so the module can reach this object only through IDispatch, by name.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch)) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs); }
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP GetTypeInfoCount(UINT* count) override {
    if (count) *count = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  // It accepts one name at a time and compares with case. The ids are position plus one, so
  // EventFired is 1, BroadcasterAvailable 2 and AboutToTerminate 3; the switch in Invoke depends
  // on that order.
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    static const wchar_t* const kMethods[] = {L"EventFired", L"BroadcasterAvailable",
                                              L"AboutToTerminate"};
    if (count != 1) return DISP_E_UNKNOWNNAME;
    for (int i = 0; i < 3; ++i) {
      if (wcscmp(names[0], kMethods[i]) == 0) {
        ids[0] = i + 1;
        return S_OK;
      }
    }
    ids[0] = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                      UINT*) override;

 private:
  World* m_world;
  int m_who;
};

// ---- The model ----

// A subscription as the model holds it.
enum class Reason { None, Cancelled, Scope, Once, Gone, Terminated };
// Indexed by the value of Reason, so both lists must keep the same order. The empty text at index
// 0 is what an active subscription must read.
const wchar_t* const kReasonTexts[] = {L"",     L"cancelled", L"scope",
                                       L"once", L"gone",      L"terminated"};

// One record per Subscribe call that is not refused. Records stay in World::m_subs after the
// subscription ends, because handles can still be read and frames, channels and scopes refer to
// them by index.
struct Sub {
  int hub = -1;
  int who = -1;  // a listener, or kListeners + a handler object
  std::wstring key;
  long flags = 0;
  Reason reason = Reason::None;
  bool enabled = true;
  bool warned = false;  // told AboutToTerminate
  unsigned pauses = 0;  // a walk skips it once this changed since the walk began
  // The availability last told: 0, 1, or -1 before the first telling. Presence walks and Resume
  // compare with it and call only on a change. It is set before the call goes out, so a walk
  // nested in that call already sees the new value.
  int lastTold = -1;
  long delivered = 0, failed = 0;
  int scope = -1;
  ISubscription* handle = nullptr;  // the test's, while it keeps it
  bool Active() const { return reason == Reason::None; }
};

// The count covers the scope's active subscriptions only. EndSub lowers it whatever the reason
// was, and get_Count of the real scope must agree.
struct ScopeModel {
  int hub = -1;
  ISubscriptionScope* object = nullptr;  // the test's, while it keeps it
  bool cancelled = false;
  long count = 0;
};

enum class Walk { Fire, Presence, Terminate };

// Both flags are set before the matching callback and the entry stays in the table during it. A
// nested fire can therefore still reach the listener, and a nested Add still gets kAlready. An
// entry made again after a removal starts with both flags clear.
struct Entry {
  int listener;
  bool leaving = false;  // being told that no broadcaster is available
  bool warned = false;   // told AboutToTerminate by a release run
};

// The model's broadcaster lives while the sum of its four reference counts is above zero. At the
// top level no operation runs, so only hubRefs and testRefs remain, and CheckQuiet compares their
// sum with the real COM count.
struct Broadcaster {
  Text name, owner;
  // LONG_PTR keys sort signed. In a 32-bit process a listener at 0x80010000 has a negative key and
  // is therefore called before one at 0x00400000.
  std::map<Key, Entry> table;       // ascending signed key: the order of delivery
  IBroadcast* broadcast = nullptr;  // known once the module handed it out
  IBroadcaster* admin = nullptr;
  int hubRefs = 0, testRefs = 0, frameRefs = 0;
  int pendingRefs = 0;  // the caller's from a RegisterBroadcaster still running
  bool alive = true;
};

// The id is unique over the whole run. An event that is removed and registered again under the
// same name during a callback gets another id, so a termination in progress does not mistake the
// new entry for the one it was releasing.
struct HubEntry {
  int broadcaster;
  std::uint64_t id;
};

// The expected reference count of a hub is testRefs + rotRefs + scopeRefs. CreateHub resets the
// whole record when a new hub takes the slot.
struct Hub {
  IEventBroadcaster* hub = nullptr;
  IPageHub* pageHub = nullptr;  // the same object, for a page hub; not counted
  // Subscriptions by event name, in the order made; ended ones stay listed.
  std::map<std::wstring, std::vector<int>> channels;
  int contractWalks = 0;                   // terminations releasing the contract's events
  int engineRuns = 0;                      // terminations ending the subscriptions
  int scopeRefs = 0;                       // the scopes the test holds, each holding the hub
  std::map<std::wstring, HubEntry> table;  // wide-string order is the locale order for these names
  int registrations = 0;
  int rotRefs = 0;  // what the running object table holds for them
  int testRefs = 0;
  bool destroying = false;
  std::wstring page;
};

// Each kind is one rule for what the module does next. Add, Remove, Fire, Release, Subscribe,
// Resume and SubWalk wait for callbacks themselves; HubTerminate and RegisterNew only run child
// frames; Quiet allows no callback at all.
enum class Kind {
  Quiet,
  Add,
  Remove,
  Fire,
  Release,
  HubTerminate,
  RegisterNew,
  SubWalk,
  Subscribe,
  Resume
};

// One operation in progress inside the module, as the model sees it: what it
// waits for next, and what it returns.
struct Frame {
  Kind kind = Kind::Quiet;
  bool root = false;  // issued by the test, not by the module itself
  int b = -1, listener = -1, hub = -1;
  Call expect = Call::None;
  int expectListener = -1;
  VARIANT_BOOL expectValue = 0;
  // A frame is in one of these states at a time: waiting for the callback described by the expect
  // fields, inside that callback, or done with its result set. With none of them set, a child
  // frame above it is doing the work.
  bool waiting = false, inCallback = false, done = false;
  HRESULT result = S_OK;
  // The meaning depends on the kind. Fire uses 1 once it has gone on to the subscriptions; Release
  // uses 1 while warning a listener and 2 while telling it 0; RegisterNew uses 1 for leaving the
  // new broadcaster and 2 for joining the kept one.
  int phase = 0;
  // Fire
  bool haveLast = false;
  // The key of the listener called last. The walk continues from the key and not from an iterator,
  // because a callback may remove that entry.
  Key last = 0;
  Text data;
  // Release
  int current = -1;
  // HubTerminate
  std::uint64_t walkEntry = 0;
  // Set by RemoveHubEntry when a nested operation takes away the entry this termination is
  // releasing, so that it is not removed a second time.
  bool walkRemoved = false;
  // RegisterNew
  int kept = -1;
  std::wstring key;
  // Subscriptions: the one called, and the walk's snapshot of its list
  Walk walk = Walk::Fire;
  int sub = -1;
  std::vector<std::pair<int, unsigned>> snapshot;
  size_t next = 0;
  // Used by the terminating walk only: 0 means take the next subscription, 1 that the warning is
  // over or was skipped, 2 that the closing 0 was told.
  int step = 0;
  HRESULT subResult = S_OK;
  bool finalRelease = false;  // a page hub's last release, which ends it until it is empty
};

// The values index kOpNames, kWeights and m_opCounts, so a new operation needs its place in all of
// them, before Count.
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
  Subscribe,
  ScopeSubscribe,
  CreateScope,
  Cancel,
  CancelScope,
  Pause,
  Resume,
  DropHandle,
  DropScope,
  Count
};
const char* const kOpNames[] = {"AddListener",
                                "RemoveListener",
                                "FireEvent",
                                "ReleaseListeners",
                                "put_EventName",
                                "put_Owner",
                                "get_EventName",
                                "get_Owner",
                                "AddRef(broadcaster)",
                                "Release(broadcaster)",
                                "RegisterBroadcaster",
                                "RegisterListener",
                                "UnregisterBroadcaster",
                                "UnregisterListener",
                                "Initialize",
                                "AboutToTerminate",
                                "AddRef(hub)",
                                "Release(hub)",
                                "replace hub",
                                "retire listener",
                                "revive listener",
                                "Subscribe",
                                "scope Subscribe",
                                "CreateScope",
                                "Cancel",
                                "scope Cancel",
                                "Enabled false",
                                "Enabled true",
                                "Release(subscription)",
                                "Release(scope)"};
// The weights add up to 106, so AddListener with 12 is drawn about once in nine times. The four
// zeros belong to Initialize, ReplaceHub, Retire and Revive, which RandomOp draws separately as
// rare operations.
const int kWeights[] = {12, 10, 8, 3, 3, 3, 2, 2, 2, 3, 6, 10, 3, 8, 0,
                        1,  1,  1, 0, 0, 0, 9, 4, 1, 4, 1, 3,  3, 2, 1};
// RandomOp walks the weights without a bounds check, so a missing weight has to stop the build.
static_assert(sizeof kWeights / sizeof kWeights[0] == static_cast<int>(Op::Count), "");

struct LoggedOp {
  int depth;
  Op op;
  int b, hub, listener, arg;
};

// Holds the real objects and the model side by side. DoOp pushes a root frame that says what the
// module must do, then makes the real call. Each callback arrives in OnCall, is checked against
// the top frame, may run further operations, and moves the frame on before it returns. When the
// call returns, the frame must be done with the same result. The first difference is kept in
// m_failure and stops the run.
class World {
 public:
  explicit World(unsigned seed) : m_random(seed), m_seed(seed) {}
  ~World() {
    // The listeners were placed in the two reserved blocks, so they are destroyed in place and the
    // blocks freed whole afterwards. MEM_RELEASE requires the size to be 0.
    for (int i = 0; i < kListeners; ++i) m_listeners[i]->~TortureListener();
    for (TortureHandler* handler : m_handlers) delete handler;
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
    // Converted to a signed LONG_PTR, an address from 0x80000000 up is negative in a 32-bit
    // process, so the sign alone tells which side of 2 GB a listener is on.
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
  // Each table entry stands for one reference the module holds on the listener. m_memberships
  // counts them over all broadcasters, so Insert, Erase and CheckDeath are where it changes.
  void Insert(int b, int listener) {
    if (!m_model[b].alive) Fail("the model added to a broadcaster that is gone");
    m_model[b].table[KeyOf(listener)] = Entry{listener};
    ++m_memberships[listener];
  }
  void Erase(int b, std::map<Key, Entry>::iterator it) {
    // The count is lowered first because the iterator is no longer valid after the erase.
    --m_memberships[it->second.listener];
    m_model[b].table.erase(it);
  }
  void RemoveHubEntry(int hub, std::map<std::wstring, HubEntry>::iterator it);
  // Subscriptions
  static bool IsPage(int hub) { return hub < kPageHubs; }
  // Gives a borrowed pointer; no reference is added. A listener is converted by way of IListener,
  // the same pointer its QueryInterface hands out and KeyOf uses.
  IUnknown* HandlerOf(int who) {
    return who < kListeners ? static_cast<IUnknown*>(static_cast<IListener*>(m_listeners[who]))
                            : static_cast<IUnknown*>(m_handlers[who - kListeners]);
  }
  int NewSub(int hub, const Text& name, int who, long flags, int scope);
  void EndSub(int id, Reason reason);
  void ExpectSub(Frame& f, Call call, int id, VARIANT_BOOL value = 0) {
    f.sub = id;
    Expect(f, call, m_subs[id].who, value);
  }
  void TakeSnapshot(Frame& f);
  void SubNext(Frame& f);
  void Account(Frame& f);
  VARIANT_BOOL SubAvailability(int hub, const std::wstring& key) const;
  bool FireReaches(int b, int& hub, std::wstring& key) const;
  void DropHandle(size_t index);
  void DropScope(size_t index);
  void CheckSubscriptions();
  void PruneChannels();
  void CheckDeath(int b);
  int NewBroadcaster(const Text& name, const Text& owner);
  void SetTestRefs(int b, int delta);
  // Available is told as 1, not as VARIANT_TRUE, and OnCall compares the value exactly.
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
  // The frame does nothing until Push. Giving b makes Push hold that broadcaster for the length of
  // the operation, and giving hub lets HubInFlight find it.
  std::unique_ptr<Frame> NewFrame(Kind kind, int b = -1, int listener = -1, int hub = -1) {
    auto f = std::make_unique<Frame>();
    f->kind = kind;
    f->b = b;
    f->listener = listener;
    f->hub = hub;
    return f;
  }
  // Keeps the latest 40 operations for the failure text. They are logged before the real call, so
  // the one that fails is already among them.
  void Log(Op op, int b, int hub, int listener, int arg) {
    ++m_opCounts[static_cast<int>(op)][m_depth];
    if (m_log.size() == 40) m_log.pop_front();
    m_log.push_back({m_depth, op, b, hub, listener, arg});
  }
  // Gives 0 to n - 1. Callers must not pass 0, since n - 1 would wrap to the largest unsigned
  // value; this is why the empty lists are checked before a pick.
  unsigned Rand(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(m_random); }

  std::mt19937 m_random;
  unsigned m_seed;
  void* m_low = nullptr;
  void* m_high = nullptr;
  TortureListener* m_listeners[kListeners] = {};
  TortureHandler* m_handlers[kHandlerObjects] = {};
  int m_memberships[kListeners] = {};
  // A deque keeps references to its elements valid when more are appended, so a Sub& survives new
  // subscriptions. Nothing is removed, so an index stays good for the whole run.
  std::deque<Sub> m_subs;
  std::vector<int> m_handles;  // subscriptions whose handle the test keeps
  std::vector<ScopeModel> m_scopeModels;
  // Runs parallel to m_scopeModels: the same index gives a scope and the subscriptions made
  // through it.
  std::vector<std::vector<int>> m_scopeMembers;
  std::vector<int> m_liveScopes;  // scopes the test keeps
  // Counts active subscriptions per handler, indexed as Sub::who. Each one stands for one
  // reference that the module holds on the handler.
  int m_activeByWho[kListeners + kHandlerObjects] = {};
  long long m_steps = 0;
  // A vector that grows whenever an operation creates an event, which can happen inside any
  // callback. A Broadcaster& must not be kept across a call that calls back; keep the index, or
  // copy the interface pointer first as DoOp does.
  std::vector<Broadcaster> m_model;
  // Holds only broadcasters that are alive and whose pointer the test has seen. CheckDeath removes
  // the entry, since the allocator may give the same address to a later broadcaster.
  std::map<IBroadcast*, int> m_byPointer;
  std::vector<int> m_held;  // broadcasters the test holds references to
  Hub m_hubs[kHubs];
  std::uint64_t m_nextEntryId = 1;
  // The stack of operations in progress, outermost first. Frames are held by pointer so that a
  // Frame* taken by OnCall or DoOp stays valid while nested operations make the vector grow.
  std::vector<std::unique_ptr<Frame>> m_frames;
  int m_depth = 0;
  // When false, OnCall still checks callbacks but issues no operations from them. QuietDeliveries
  // and the final termination use this.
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
  // All three interfaces give the same pointer, so the identity a caller compares through IUnknown
  // is also the address the model uses as the key.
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
  // One reference is the test's own and is not given back through this method, so a count that
  // would fall below 1 means the module released one it did not hold.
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

STDMETHODIMP_(ULONG) TortureHandler::Release() {
  if (refs <= 1) m_world->Fail("a handler object released more often than referenced");
  return static_cast<ULONG>(--refs);
}

STDMETHODIMP TortureHandler::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*,
                                    EXCEPINFO*, UINT*) {
  if (!params) return E_INVALIDARG;
  // For EventFired(name, data) this puts the payload at index 0 and the name at index 1, which the
  // call below swaps back.
  const VARIANT* args = params->rgvarg;  // last to first
  switch (id) {
    case 1:
      if (params->cArgs != 2 || V_VT(&args[0]) != VT_BSTR || V_VT(&args[1]) != VT_BSTR) break;
      return m_world->OnCall(m_who, Call::EventFired, V_BSTR(&args[1]), V_BSTR(&args[0]), 0);
    case 2:
      // The availability has to arrive as a VT_I2. A wrong count or type leaves the switch and
      // ends in the failure below it, while an unknown id gets the usual DISP_E_MEMBERNOTFOUND.
      if (params->cArgs != 1 || V_VT(&args[0]) != VT_I2) break;
      return m_world->OnCall(m_who, Call::Available, nullptr, nullptr, V_I2(&args[0]));
    case 3:
      if (params->cArgs != 0) break;
      return m_world->OnCall(m_who, Call::Terminate, nullptr, nullptr, 0);
    default: return DISP_E_MEMBERNOTFOUND;
  }
  m_world->Fail("a handler object called by name with other arguments");
  return E_INVALIDARG;
}

// Loaded at first use and shared by all seeds, so the CanUnloadNow at the end of the test asks the
// same module that made the page hubs.
const testsupport::LoadedModule& PageModule() {
  static const testsupport::LoadedModule module(testsupport::ProgramDirectory() +
                                                L"CtrEvtPage.dll");
  return module;
}

// ---- World ----

void World::Fail(const std::string& what) {
  // Only the first failure is kept, because the model no longer matches the module after it. From
  // then on m_failure also serves as the stop sign: callbacks return S_OK without touching the
  // model and the loops end.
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
  // MEM_TOP_DOWN asks for the highest free addresses. In a 32-bit process that can use them this
  // gives a block above 2 GB, and the test asserts that listeners ended up on both sides.
  m_high = VirtualAlloc(nullptr, half, MEM_COMMIT | MEM_RESERVE | MEM_TOP_DOWN, PAGE_READWRITE);
  if (!m_low || !m_high) return false;
  for (int i = 0; i < kListeners; ++i) {
    // Even listeners go to the low block and odd ones to the high block, at slot i / 2: listener 5
    // is the third in the high block.
    void* place = static_cast<TortureListener*>(i % 2 ? m_high : m_low) + i / 2;
    m_listeners[i] = new (place) TortureListener(this, i);
  }
  for (int i = 0; i < kHandlerObjects; ++i)
    m_handlers[i] = new TortureHandler(this, kListeners + i);
  for (int h = 0; h < kHubs; ++h) {
    if (!CreateHub(h)) return false;
  }
  // The running object table's own references on a registered hub.
  IEventBroadcaster* hub = m_hubs[kHubs - 1].hub;  // the contract's own
  // AddRef returns the count including the reference just taken. That extra one is in all three
  // readings, so it cancels out: after - before is what the first registration holds, and again -
  // after what a second one under the same name adds. CheckQuiet needs both numbers later.
  const ULONG before = hub->AddRef();
  hub->Release();
  // The process id keeps the name apart from that of another run on the same machine, which could
  // otherwise already be in the running object table and change the first result.
  const std::wstring calibration = L"calibration-" + std::to_wstring(GetCurrentProcessId());
  BSTR page = SysAllocString(calibration.c_str());
  const HRESULT first = hub->Initialize(page);
  const ULONG after = hub->AddRef();
  hub->Release();
  const HRESULT second = hub->Initialize(page);
  const ULONG again = hub->AddRef();
  hub->Release();
  SysFreeString(page);
  // Takes the calibration name out again, so the hub starts the run unregistered, as its fresh Hub
  // record says.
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
    // Only the reference in broadcast is kept. admin is a borrowed pointer to the same object,
    // valid as long as that reference is, so the model counts one test reference and not two.
    model.admin->Release();
    m_byPointer[broadcast] = b;
    SetTestRefs(b, 1);
  }
  return true;
}

bool World::CreateHub(int slot) {
  Hub& hub = m_hubs[slot];
  // Clears the counts, tables and pointers of the hub that had the slot before. The entry ids go
  // on from m_nextEntryId, so ids of the old hub do not come back.
  hub = Hub{};
  const testsupport::LoadedModule& module = IsPage(slot) ? PageModule() : testsupport::Module();
  if (FAILED(module.CreateInstance(IsPage(slot) ? CLSID_PageHub : CLSID_EventBroadcaster, nullptr,
                                   IID_IEventBroadcaster, reinterpret_cast<void**>(&hub.hub))))
    return false;
  if (IsPage(slot)) {
    if (FAILED(hub.hub->QueryInterface(IID_IPageHub, reinterpret_cast<void**>(&hub.pageHub))))
      return false;
    // Released at once, so that the hub's count stays comparable with testRefs. The pointer lives
    // on the reference in hub.hub.
    hub.pageHub->Release();
  }
  hub.testRefs = 1;
  // A seed of its own: one that failed leaves its pages registered.
  hub.page = L"torture-page-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
             std::to_wstring(m_seed) + L"-" + std::to_wstring(slot);
  return true;
}

int World::NewBroadcaster(const Text& name, const Text& owner) {
  Broadcaster b;
  b.name = name;
  b.owner = owner;
  m_model.push_back(std::move(b));
  return static_cast<int>(m_model.size()) - 1;
}

// Keeps m_held listing each broadcaster once while the test has at least one reference to it.
// Removal moves the last element into the gap, so the order changes; only random picks and whole
// walks use the list.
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
  // The frame and pending counts keep a broadcaster alive while an operation still works on it,
  // even if a callback removed it from its hub and dropped the test's references. Whoever lowers a
  // count calls this afterwards.
  Broadcaster& model = m_model[b];
  if (!model.alive || model.hubRefs + model.testRefs + model.frameRefs + model.pendingRefs > 0)
    return;
  model.alive = false;
  // The real broadcaster gives back its reference on each listener when it is destroyed, so the
  // memberships fall here without an expected callback.
  for (auto& [key, entry] : model.table) --m_memberships[entry.listener];
  model.table.clear();
  if (model.broadcast) m_byPointer.erase(model.broadcast);
}

// A listener named by a running frame may still be called or released by it, even when it is in no
// table any more. Retiring it then would turn a correct call into a failure.
bool World::ListenerInFlight(int listener) const {
  for (const auto& f : m_frames) {
    if (f->listener == listener || f->expectListener == listener || f->current == listener)
      return true;
    if (f->sub >= 0 && m_subs[f->sub].who == listener) return true;
  }
  return false;
}

bool World::HubInFlight(int hub) const {
  for (const auto& f : m_frames) {
    if (f->hub == hub) return true;
  }
  return m_hubs[hub].destroying;
}

// The broadcaster is held before Start runs, because Start may already push child frames. The
// returned pointer is therefore not necessarily the top of the stack.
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
  // kept is set for RegisterNew and for a page's UnregisterBroadcaster. Both are root frames and
  // end here, so Advance, which ends child frames, drops only b.
  if (f->kept >= 0) {
    --m_model[f->kept].frameRefs;
    CheckDeath(f->kept);
  }
  if (f->b >= 0) {
    --m_model[f->b].frameRefs;
    CheckDeath(f->b);
  }
}

// Takes a new frame to its first stop: finished with a result, waiting for a callback, or handing
// over to a child frame. This runs before the real call, or before the module goes on, so the
// expectation is in place when the callback comes.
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
      // The entry is only marked here and leaves the table after the listener returns. Until then
      // a nested Remove finds the mark and takes it out itself, and a nested Add gets kAlready.
      it->second.leaving = true;
      Expect(f, Call::Available, f.listener, 0);
      break;
    }
    case Kind::Fire: FireNext(f); break;
    case Kind::Release: ReleasePick(f); break;
    case Kind::HubTerminate:
      // The names leave the running object table at the start of a termination, so a nested
      // Initialize counts as a new registration and is not cleared again when the outer one ends.
      m_hubs[f.hub].registrations = 0;
      m_hubs[f.hub].rotRefs = 0;
      // A page hub's broadcasters reach no subscription while its
      // contract's events are released.
      if (IsPage(f.hub)) ++m_hubs[f.hub].contractWalks;
      HubTerminateNext(f);
      break;
    case Kind::SubWalk:
      if (f.walk == Walk::Terminate) {
        const auto& channels = m_hubs[f.hub].channels;
        if (channels.empty()) return Finish(f, S_OK);
        // Begins with the first event name; SubNext moves on to the later ones. Presence and fire
        // walks get their one name from whoever made the frame.
        f.key = channels.begin()->first;
      }
      TakeSnapshot(f);
      SubNext(f);
      break;
    case Kind::Subscribe: {
      Sub& s = m_subs[f.sub];
      Hub& hub = m_hubs[s.hub];
      // Made while the page ends its subscriptions: made ended, told nothing.
      if (hub.engineRuns > 0) {
        // The reason is set directly and not through EndSub, because this subscription was not
        // counted yet for its handler or its scope, and EndSub would lower both counts.
        s.reason = Reason::Terminated;
        return Finish(f, S_OK);
      }
      // Listed and counted before its first callback, so an event fired from inside that callback
      // already reaches the new subscription.
      hub.channels[s.key].push_back(f.sub);
      ++m_activeByWho[s.who];
      if (s.scope >= 0) {
        ++m_scopeModels[s.scope].count;
        m_scopeMembers[s.scope].push_back(f.sub);
      }
      if (!(s.flags & kPresenceFlag)) return Finish(f, S_OK);
      s.lastTold = SubAvailability(s.hub, s.key);
      ExpectSub(f, Call::Available, f.sub, static_cast<VARIANT_BOOL>(s.lastTold));
      break;
    }
    case Kind::Resume: {
      // Resuming leaves pauses as it is, so a walk that began before the pause still skips the
      // subscription. A presence subscription hears of it only on a difference: last told 1,
      // paused, the event then removed, it is told 0; had the event been removed and claimed again
      // meanwhile, it hears nothing.
      Sub& s = m_subs[f.sub];
      if (s.enabled) return Finish(f, S_OK);
      s.enabled = true;
      if (!s.Active() || !(s.flags & kPresenceFlag)) return Finish(f, S_OK);
      const VARIANT_BOOL now = SubAvailability(s.hub, s.key);
      if (s.lastTold == now) return Finish(f, S_OK);
      s.lastTold = now;
      ExpectSub(f, Call::Available, f.sub, now);
      break;
    }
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
  // The next listener is the first with a key above the last one called, looked up afresh. With
  // keys 10, 20 and 30, a handler at 10 that removes 20 and adds 15 makes 15 the next; one added
  // at 5 is not reached by this fire.
  auto& table = m_model[f.b].table;
  auto it = f.haveLast ? table.upper_bound(f.last) : table.begin();
  if (it == table.end()) {
    // Then the subscriptions of the page that holds the broadcaster.
    int hub = -1;
    std::wstring key;
    // The page is looked up only after the listeners were called, so their callbacks can still
    // change whether the broadcaster is in a page's table and under which name.
    if (f.phase == 0 && FireReaches(f.b, hub, key)) {
      f.phase = 1;
      auto walk = NewFrame(Kind::SubWalk, -1, -1, hub);
      walk->walk = Walk::Fire;
      walk->key = key;
      walk->data = f.data;
      Push(std::move(walk));
      return;
    }
    return Finish(f, S_OK);
  }
  f.current = it->second.listener;
  Expect(f, Call::EventFired, f.current);
}

void World::ReleasePick(Frame& f) {
  f.current = -1;
  // Each pick starts again at the lowest key and skips entries already warned. A listener added
  // during the run is therefore released too, wherever its key falls, and a nested release run
  // does not warn one twice.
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
  // Takes the first event each time until the table is empty, so events registered by callbacks
  // during the termination are released as well.
  if (hub.table.empty()) {
    if (!IsPage(f.hub)) return Finish(f, S_OK);
    // The contract's listeners were told; now the subscriptions end.
    --hub.contractWalks;
    // From here fires reach the subscriptions again, since contractWalks was lowered, while a new
    // Subscribe is made already ended. Both are counters and not flags because a callback may
    // terminate the same hub again.
    ++hub.engineRuns;
    auto walk = NewFrame(Kind::SubWalk, -1, -1, f.hub);
    walk->walk = Walk::Terminate;
    Push(std::move(walk));
    return;
  }
  const HubEntry& first = hub.table.begin()->second;
  f.walkEntry = first.id;
  f.walkRemoved = false;
  // The child frame holds the broadcaster, so it lives through its release even when a callback
  // takes its entry out of the hub.
  Push(NewFrame(Kind::Release, first.broadcaster, -1, f.hub));
}

void World::RemoveHubEntry(int hub, std::map<std::wstring, HubEntry>::iterator it) {
  // Copied because the erase destroys the entry. The running terminations are told before the
  // reference is dropped, so none of them removes it again.
  const HubEntry entry = it->second;
  m_hubs[hub].table.erase(it);
  for (auto& f : m_frames) {
    if (f->kind == Kind::HubTerminate && f->hub == hub && f->walkEntry == entry.id)
      f->walkRemoved = true;
  }
  --m_model[entry.broadcaster].hubRefs;
  CheckDeath(entry.broadcaster);
}

// Moves the frame on after its callback returned. Nested operations may have changed the tables
// meanwhile, so each case looks its entry up again instead of relying on what it saw before.
void World::HandlerDone(Frame& f) {
  switch (f.kind) {
    case Kind::Add: Finish(f, S_OK); break;
    case Kind::Remove: {
      auto& table = m_model[f.b].table;
      auto it = table.find(KeyOf(f.listener));
      // The entry may be gone, or be a new one: a nested Remove takes the marked entry out and a
      // nested Add puts in a fresh one with leaving false. That one is a new registration and
      // stays.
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
        // The release told the listener AboutToTerminate first; now comes the 0, with the entry
        // marked so that a nested Remove does not announce it a second time.
        return Expect(f, Call::Available, f.current, 0);
      }
      if (it != table.end() && it->second.leaving) Erase(f.b, it);
      ReleasePick(f);
      break;
    }
    case Kind::SubWalk:
      Account(f);
      SubNext(f);
      break;
    case Kind::Subscribe:
    case Kind::Resume:
      Account(f);
      Finish(f, S_OK);
      break;
    default: Fail("a callback reached an operation that makes none itself"); break;
  }
}

// Called with the child already off the stack. It either finishes the parent, passing on the
// child's result where that is the operation's own, or starts the next child.
void World::ChildDone(Frame& parent, const Frame& child) {
  switch (parent.kind) {
    case Kind::Fire: Finish(parent, S_OK); break;
    case Kind::HubTerminate: {
      if (child.kind == Kind::SubWalk) {
        Hub& hub = m_hubs[parent.hub];
        --hub.engineRuns;
        // A page's last release releases what its subscriptions' handlers
        // registered meanwhile, until it is empty (a termination nested in
        // it does not).
        if (parent.finalRelease && !hub.table.empty()) {
          ++hub.contractWalks;
          return HubTerminateNext(parent);
        }
        return Finish(parent, S_OK);
      }
      // Searches by id, not by name, so an event that was removed and registered again under the
      // same name is kept for its own turn in the next round.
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
        // The new broadcaster enters the table only after its listener's first callback has
        // returned. A nested call may have registered the same name by then, and that entry wins.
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
        // The result of this last Add becomes the result of the whole call. If the listener had
        // already joined the kept broadcaster from inside its callback, that is kAlready.
        Push(NewFrame(Kind::Add, parent.kept, parent.listener, parent.hub));
        return;
      }
      Finish(parent, child.result);
      break;
    }
    default: Fail("an operation finished inside one that calls none"); break;
  }
}

// ---- Subscriptions in the model ----

int World::NewSub(int hub, const Text& name, int who, long flags, int scope) {
  Sub s;
  s.hub = hub;
  s.who = who;
  s.key = name.AsKey();
  s.flags = flags;
  s.scope = scope;
  m_subs.push_back(s);
  return static_cast<int>(m_subs.size()) - 1;
}

void World::EndSub(int id, Reason reason) {
  Sub& s = m_subs[id];
  // The first reason stays: cancelling a once subscription inside its single call leaves it at
  // Once. The index remains in the channel and scope lists, where walks skip it until
  // PruneChannels takes it out.
  if (!s.Active()) return;
  s.reason = reason;
  --m_activeByWho[s.who];
  if (s.scope >= 0) --m_scopeModels[s.scope].count;
}

// What a walk of the channel reaches: those listed when it begins, each
// unless it ends or is paused meanwhile.
void World::TakeSnapshot(Frame& f) {
  f.snapshot.clear();
  f.next = 0;
  const auto& channels = m_hubs[f.hub].channels;
  auto it = channels.find(f.key);
  if (it == channels.end()) return;
  // Copying the list fixes who can be reached: a subscription made during the walk is not in it.
  // The pause counter is copied along so that a pause followed by a resume can be noticed too.
  for (int id : it->second) f.snapshot.emplace_back(id, m_subs[id].pauses);
}

void World::SubNext(Frame& f) {
  Hub& hub = m_hubs[f.hub];
  for (;;) {
    if (f.walk == Walk::Terminate && f.step != 0) {
      // Told AboutToTerminate (or not, paused): then the 0 when it was last
      // told 1, then it ends.
      Sub& s = m_subs[f.sub];
      // When the warning was skipped, because of a pause or an earlier warning, step is still 1
      // and this test runs next. An enabled presence subscription last told 1 hears 0; otherwise
      // it ends at once without a call.
      if (f.step == 1 && s.Active() && s.enabled && (s.flags & kPresenceFlag) && s.lastTold == 1) {
        s.lastTold = 0;
        f.step = 2;
        return ExpectSub(f, Call::Available, f.sub, 0);
      }
      f.step = 0;
      EndSub(f.sub, Reason::Terminated);
    }
    if (f.next == f.snapshot.size()) {
      if (f.walk != Walk::Terminate) return Finish(f, S_OK);
      // Events in name order.
      auto it = hub.channels.upper_bound(f.key);
      if (it == hub.channels.end()) return Finish(f, S_OK);
      f.key = it->first;
      TakeSnapshot(f);
      continue;
    }
    const auto [id, pauses] = f.snapshot[f.next++];
    Sub& s = m_subs[id];
    switch (f.walk) {
      case Walk::Terminate:
        if (!s.Active()) continue;
        f.sub = id;
        f.step = 1;
        // Warned once, even when the page ends again inside the warning.
        if (s.enabled && !s.warned) {
          s.warned = true;
          return ExpectSub(f, Call::Terminate, id);
        }
        continue;
      case Walk::Fire:
        // The pause counter catches what enabled cannot. If the snapshot holds 0 and an earlier
        // handler pauses and resumes this subscription, it is enabled again but its counter is 1,
        // so this fire passes it by.
        if (!s.Active() || !s.enabled || s.pauses != pauses) continue;
        // Ended before the call, so a fire nested in its handler does not reach it again, and its
        // handle reads "once" during the call.
        if (s.flags & kOnceFlag) EndSub(id, Reason::Once);  // inactive inside its one call
        return ExpectSub(f, Call::EventFired, id);
      case Walk::Presence: {
        if (!s.Active() || !s.enabled || s.pauses != pauses || !(s.flags & kPresenceFlag)) continue;
        // Computed for each subscription, not once for the walk. If a callback changes the owner
        // again, the nested walk tells the newer value first, and this one then finds nothing left
        // to tell.
        const VARIANT_BOOL now = SubAvailability(f.hub, f.key);
        if (s.lastTold == now) continue;
        s.lastTold = now;
        return ExpectSub(f, Call::Available, id, now);
      }
    }
  }
}

// A call to a subscription's handler returned: counted, and a handler that
// is gone ends its subscription.
void World::Account(Frame& f) {
  Sub& s = m_subs[f.sub];
  // Each kind of call counts as delivered, including the availability and termination calls, and
  // including those that fail; failed is therefore a part of delivered.
  ++s.delivered;
  if (FAILED(f.subResult)) ++s.failed;
  // E_UNEXPECTED ends the subscription only for a handler object. From a listener it is an
  // ordinary failure, while the disconnected result ends both kinds.
  const bool object = s.who >= kListeners;
  if (f.subResult == kDisconnected || (f.subResult == E_UNEXPECTED && object))
    EndSub(f.sub, Reason::Gone);
}

VARIANT_BOOL World::SubAvailability(int hub, const std::wstring& key) const {
  const Hub& h = m_hubs[hub];
  auto it = h.table.find(key);
  // An event that the hub does not hold reads the same as one without an owner, so a subscription
  // can be made before its event exists.
  if (it == h.table.end()) return 0;
  return m_model[it->second.broadcaster].owner.text.empty() ? 0 : 1;
}

// A fire reaches the subscriptions of the event name a page hub holds the
// broadcaster under, unless the page is releasing its events.
bool World::FireReaches(int b, int& hub, std::wstring& key) const {
  // The outputs are written only when the result is true. A broadcaster held by the contract's own
  // hub, or by no hub, has no subscriptions to reach, so the last hub is left out of the loop.
  for (int h = 0; h < kPageHubs; ++h) {
    const Hub& page = m_hubs[h];
    if (!page.hub || page.contractWalks > 0) continue;
    for (const auto& [name, entry] : page.table) {
      if (entry.broadcaster != b) continue;
      hub = h;
      key = name;
      return true;
    }
  }
  return false;
}

void World::DropHandle(size_t index) {
  const int id = m_handles[index];
  m_handles[index] = m_handles.back();
  m_handles.pop_back();
  ISubscription* handle = m_subs[id].handle;
  // The model forgets the handle, not the subscription: it stays listed and is still called, but
  // CheckSubscriptions no longer reads it.
  m_subs[id].handle = nullptr;
  handle->Release();  // ends nothing
}

void World::DropScope(size_t index) {
  const int scope = m_liveScopes[index];
  m_liveScopes[index] = m_liveScopes.back();
  m_liveScopes.pop_back();
  ScopeModel& model = m_scopeModels[scope];
  ISubscriptionScope* object = model.object;
  model.object = nullptr;
  // A scope the test keeps holds one reference on its hub, so the expected count falls together
  // with the release.
  --m_hubs[model.hub].scopeRefs;
  object->Release();  // ends nothing either
}

// Ended subscriptions leave the model's lists once no walk runs.
void World::PruneChannels() {
  // Compacts each list in place and keeps its order, which is the order of delivery. The records
  // in m_subs remain, so the indices held elsewhere stay valid.
  for (Hub& hub : m_hubs) {
    for (auto it = hub.channels.begin(); it != hub.channels.end();) {
      auto& list = it->second;
      size_t kept = 0;
      for (int id : list) {
        if (m_subs[id].Active()) list[kept++] = id;
      }
      list.resize(kept);
      it = list.empty() ? hub.channels.erase(it) : std::next(it);
    }
  }
  for (auto& members : m_scopeMembers) {
    size_t kept = 0;
    for (int id : members) {
      if (m_subs[id].Active()) members[kept++] = id;
    }
    members.resize(kept);
  }
}

// Every handle and scope the test keeps reads what the model holds, and
// each event of a page counts its active subscriptions.
void World::CheckSubscriptions() {
  for (int id : m_handles) {
    const Sub& s = m_subs[id];
    VARIANT_BOOL active = 0, enabled = 0;
    BSTR reason = nullptr;
    // The counts start at -1, which the model does not hold, so a getter that succeeds without
    // writing its result is noticed. reason starts as null so that it can be freed on the failure
    // path too.
    long delivered = -1, failed = -1;
    if (s.handle->get_Active(&active) != S_OK || s.handle->get_Enabled(&enabled) != S_OK ||
        s.handle->get_EndReason(&reason) != S_OK || s.handle->get_Delivered(&delivered) != S_OK ||
        s.handle->get_Failed(&failed) != S_OK) {
      SysFreeString(reason);
      return Fail("a subscription's handle refused a read");
    }
    const std::wstring read = reason ? std::wstring(reason, SysStringLen(reason)) : L"";
    SysFreeString(reason);
    bool known = false;
    for (const wchar_t* text : kReasonTexts) known = known || read == text;
    const std::wstring want = kReasonTexts[static_cast<int>(s.reason)];
    char what[240];
    // The handle may give any nonzero value for true; only its truth is compared. The text must be
    // one of the known reasons as well as the one the model holds.
    if (!known || read != want || (active != 0) != s.Active() || (enabled != 0) != s.enabled ||
        delivered != s.delivered || failed != s.failed) {
      std::snprintf(
          what, sizeof what,
          "subscription %d reads active %d, enabled %d, EndReason \"%ls\", delivered %ld, "
          "failed %ld where the model holds %d, %d, \"%ls\", %ld, %ld",
          id, active != 0, enabled != 0, read.c_str(), delivered, failed, s.Active(), s.enabled,
          want.c_str(), s.delivered, s.failed);
      return Fail(what);
    }
  }
  for (int scope : m_liveScopes) {
    const ScopeModel& model = m_scopeModels[scope];
    long count = -1;
    if (model.object->get_Count(&count) != S_OK || count != model.count)
      return Fail("scope " + std::to_string(scope) + " counts " + std::to_string(count) +
                  " where " + std::to_string(model.count) + " of its subscriptions are active");
  }
  for (int h = 0; h < kPageHubs; ++h) {
    const Hub& hub = m_hubs[h];
    for (const auto& [key, entry] : hub.table) {
      BSTR name = SysAllocStringLen(key.data(), static_cast<UINT>(key.size()));
      IEventInfo* info = nullptr;
      const HRESULT hr = hub.pageHub->Describe(name, &info);
      SysFreeString(name);
      long subscriptions = -1, listeners = -1;
      // The result is tested first, so info is not used when Describe failed.
      if (hr != S_OK || info->get_SubscriptionCount(&subscriptions) != S_OK ||
          info->get_ListenerCount(&listeners) != S_OK) {
        if (info) info->Release();
        return Fail("Describe failed for an event of the page");
      }
      info->Release();
      long active = 0;
      auto channel = hub.channels.find(key);
      if (channel != hub.channels.end()) {
        // The channel may still list ended subscriptions, since pruning comes after this check, so
        // only the active ones are added up.
        for (int id : channel->second) active += m_subs[id].Active();
      }
      const long table = static_cast<long>(m_model[entry.broadcaster].table.size());
      if (subscriptions != active || listeners != table)
        return Fail("Describe of h" + std::to_string(h) + " counts " +
                    std::to_string(subscriptions) + " subscriptions and " +
                    std::to_string(listeners) + " listeners where the model holds " +
                    std::to_string(active) + " and " + std::to_string(table));
    }
  }
}

// Runs the model on as far as it goes without a callback.
void World::Advance() {
  while (!m_frames.empty() && m_failure.empty()) {
    Frame* f = Top();
    // A root frame is left in place even when it is done: the code that made the real call still
    // has to compare its result and pop it. Child frames have no call of their own in the test and
    // are finished here.
    if (f->waiting || f->inCallback || f->root) return;
    // A frame that neither waits nor is done should have a child above it. Finding it on top means
    // a rule of the model ended without saying what comes next.
    if (!f->done) return Fail("the model stalled");
    std::unique_ptr<Frame> child = std::move(m_frames.back());
    m_frames.pop_back();
    if (child->b >= 0) {
      --m_model[child->b].frameRefs;
      CheckDeath(child->b);
    }
    // A child always has its parent below it, as only root frames are pushed on an empty stack.
    // The child was moved out first so that it can still be read while the parent goes on.
    ChildDone(*Top(), *child);
  }
}

// All callbacks come through here. The call must be the one the top frame waits for, with the
// right value, name and payload. Then up to two operations may run inside it, the result is drawn,
// and the model is moved on before the module gets control back.
HRESULT World::OnCall(int listener, Call call, BSTR name, BSTR data, VARIANT_BOOL value) {
  if (listener < kListeners && m_listeners[listener]->retired) Fail("a call to a retired listener");
  if (!m_failure.empty()) return S_OK;
  ++m_callbacks;
  Frame* f = Top();
  // Only the top frame is asked. Calls nest strictly, so an outer operation cannot call anybody
  // until the inner ones have returned.
  if (!f || !f->waiting || f->expect != call || f->expectListener != listener) {
    char what[200];
    std::snprintf(what, sizeof what, "unexpected %s(%d) to L%d; the model waits for %s to L%d",
                  CallName(call), value, listener,
                  f && f->waiting ? CallName(f->expect) : "nothing",
                  f && f->waiting ? f->expectListener : -1);
    std::string detail = what;
    if (f)
      detail += "; top frame kind " + std::to_string(static_cast<int>(f->kind)) + " b" +
                std::to_string(f->b) + " sub " + std::to_string(f->sub);
    for (size_t id = 0; id < m_subs.size(); ++id) {
      const Sub& s = m_subs[id];
      if (s.who == listener && (s.Active() || s.reason == Reason::Once))
        detail += "; s" + std::to_string(id) + " h" + std::to_string(s.hub) + " " +
                  Narrow(Text{false, s.key}) + " flags " + std::to_string(s.flags) + " reason " +
                  std::to_string(static_cast<int>(s.reason)) + (s.warned ? " warned" : "");
    }
    for (int h = 0; h < kPageHubs; ++h) {
      for (const auto& [key, entry] : m_hubs[h].table)
        detail += "; h" + std::to_string(h) + " " + Narrow(Text{false, key}) + "=b" +
                  std::to_string(entry.broadcaster);
    }
    Fail(detail);
    return S_OK;
  }
  if (call == Call::Available && value != f->expectValue) {
    Fail("availability " + std::to_string(value) + " where " + std::to_string(f->expectValue) +
         " was due");
    return S_OK;
  }
  Text lent;
  if (call == Call::EventFired && f->kind == Kind::SubWalk) {
    // A subscription hears the page's name of the event (null and empty are
    // one name).
    const bool named = name ? f->key.size() == SysStringLen(name) &&
                                  wmemcmp(f->key.data(), name, f->key.size()) == 0
                            : f->key.empty();
    if (!named) {
      Fail("subscription " + std::to_string(f->sub) + " heard EventFired with name " +
           Narrow(Text::Of(name)) + " where it subscribed to " + Narrow(Text{false, f->key}));
      return S_OK;
    }
    if (!f->data.Matches(data)) {
      Fail("a subscription heard payload " + Narrow(Text::Of(data)) + " instead of " +
           Narrow(f->data));
      return S_OK;
    }
    lent = Text::Of(name);
  } else if (call == Call::EventFired) {
    // A contract listener hears the name the broadcaster holds now, which put_EventName may have
    // changed since it was registered, and null and empty count as different here.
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
  // Set before the nested operations, so that Advance stops at this frame and a second callback
  // for it is refused as unexpected.
  f->inCallback = true;
  if (m_nesting && m_depth < kMaxDepth) {
    ++m_depth;
    // A handler object is no listener to register.
    const int called = listener < kListeners ? listener : -1;
    // Draws 0, 1 or 2 operations. The listener being called and its broadcaster are passed on, and
    // half of the picks prefer them, which makes operations on the very object in use common.
    for (unsigned n = Rand(3); n > 0 && m_failure.empty(); --n) RandomOp(called, f->b);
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
  // Results of the contract's listeners are ignored; a subscription counts
  // a failure, and one that says its handler is gone ends it.
  HRESULT result = Rand(8) == 0 ? E_FAIL : S_OK;
  if (f->sub >= 0) {
    const unsigned pick = Rand(64);
    // Of the 64 values, 8 give E_FAIL, 1 says disconnected, 1 gives E_UNEXPECTED and 54 succeed.
    // The result is stored in the frame because Account needs it.
    result = pick < 8 ? E_FAIL : pick == 8 ? kDisconnected : pick == 9 ? E_UNEXPECTED : S_OK;
    f->subResult = result;
  }
  f->inCallback = false;
  // The model moves on before the return, since the module may make its next callback, or finish
  // the operation, as soon as it has the result.
  HandlerDone(*f);
  Advance();
  return result;
}

int World::PickListener(int called) {
  if (called >= 0 && Rand(2) == 0) return called;
  return static_cast<int>(Rand(kListeners));
}

int World::PickHeld(int frameB) {
  // The broadcaster in use is preferred only while the test holds a reference to it; otherwise its
  // pointer is not the test's to use. A result of -1 means nothing is held, and the operations
  // that need a broadcaster then do nothing.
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
  // Walks the weights until the pick falls inside one. A pick of 25 loses 12 for AddListener and
  // 10 for RemoveListener, and the 3 left is below the 8 of FireEvent, so op is 2.
  int op = 0;
  while (pick >= kWeights[op]) pick -= kWeights[op++];
  // Too many references held by the test: let some go.
  if (m_held.size() > 24 && Rand(2) == 0) op = static_cast<int>(Op::DropRef);
  DoOp(static_cast<Op>(op), calledListener, frameB);
}

// Carries out one operation on the module and on the model. An operation whose preconditions do
// not hold returns without a call and is not counted. With forceB, frameB is used as it is instead
// of being one of the choices, which lets QuietDeliveries fire a certain broadcaster.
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
    // The frame is pushed before the real call, so the first callback already finds its
    // expectation. Once the call is back, the root frame must be on top again and done, and only
    // then are the results compared.
    Frame* f = Push(std::move(frame));
    Advance();
    const HRESULT hr = call();
    // Counts real calls only. Nested operations pass here as well, so one step of Run can add
    // several.
    ++m_ops;
    if (!m_failure.empty()) return hr;
    if (Top() != f) {
      const Frame* top = Top();
      std::string detail =
          " returned with operations unfinished: frame kind " +
          std::to_string(static_cast<int>(top->kind)) + " h" + std::to_string(top->hub) + " " +
          Narrow(Text{false, top->key}) + " waits for " + CallName(top->expect) + " to L" +
          std::to_string(top->expectListener) + " for s" + std::to_string(top->sub);
      for (int hh = 0; hh < kPageHubs; ++hh) {
        for (const auto& [key, entry] : m_hubs[hh].table)
          detail += "; h" + std::to_string(hh) + " " + Narrow(Text{false, key}) + "=b" +
                    std::to_string(entry.broadcaster) + " named " +
                    Narrow(m_model[entry.broadcaster].name);
      }
      Fail(std::string(kOpNames[static_cast<int>(op)]) + detail);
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
    // A Quiet frame is done as soon as it starts. Since it never waits, any callback during the
    // call is reported as unexpected.
    auto frame = NewFrame(Kind::Quiet, frameB2);
    frame->result = expected;
    return run(std::move(frame), call);
  };

  switch (op) {
    case Op::Add:
    case Op::Remove: {
      if (b < 0 || L->retired) return;
      Log(op, b, -1, listener, 0);
      // Copied out of the model first, because an operation nested in the call may add
      // broadcasters and move the vector's elements. The other cases that call back do the same.
      IBroadcaster* admin = m_model[b].admin;
      run(NewFrame(op == Op::Add ? Kind::Add : Kind::Remove, b, listener), [&] {
        // One call in four passes the second dispatch. The frame names the same listener either
        // way, so the module has to find the same identity behind both.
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
      // Changed after the call returned, which is early enough because no callback can come
      // between.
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
      // The Quiet frame held the broadcaster in the model during the call, so its death, if this
      // was the last reference, is settled here and not while the call runs.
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
        // An event with an owner refuses any claim, even by the same widget. One without an owner,
        // such as an event that a listener registered first, can be taken over.
        if (!m_model[target].owner.text.empty()) expected = kAlready;
      }
      // The hub's table changes before a page's subscriptions hear of it.
      bool fresh = false;
      if (expected == S_OK) {
        if (target < 0) {
          fresh = true;
          target = NewBroadcaster(name, widget);
          hub.table[name.AsKey()] = HubEntry{target, m_nextEntryId++};
          ++m_model[target].hubRefs;
        } else {
          m_model[target].owner = widget;
        }
        ++m_model[target].pendingRefs;  // the caller's, from inside the call on
      }
      BSTR w = Make(widget), n = Make(name);
      IBroadcast* out = nullptr;
      std::unique_ptr<Frame> frame;
      // Only a claim by a named widget turns the availability from 0 to 1. With a null or empty
      // widget it stays 0, so no subscription has anything to hear and the call must be quiet.
      if (expected == S_OK && IsPage(h) && !widget.text.empty()) {
        frame = NewFrame(Kind::SubWalk, target, -1, h);
        frame->walk = Walk::Presence;
        frame->key = name.AsKey();
      } else {
        frame = NewFrame(Kind::Quiet, target, -1, h);
        frame->result = expected;
      }
      run(std::move(frame), [&] { return hub.hub->RegisterBroadcaster(w, n, &out); });
      SysFreeString(w);
      SysFreeString(n);
      if (expected == S_OK) --m_model[target].pendingRefs;
      if (!m_failure.empty()) return;
      if (expected != S_OK) {
        if (out) Fail("a refused RegisterBroadcaster handed out a broadcaster");
        return;
      }
      if (!out) return Fail("RegisterBroadcaster gave S_OK and no broadcaster");
      // A new event must come with a new object. m_byPointer holds the live broadcasters only, so
      // an address reused after a destruction is not mistaken for this.
      if (fresh && m_byPointer.count(out))
        return Fail("a new event got a broadcaster already in use");
      Broadcaster& model = m_model[target];
      // The pointer is still unknown when the event is new or was created by RegisterListener,
      // which hands out no broadcaster. From this first sight on, a later claim must give the same
      // pointer.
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
      // A known event is a plain Add to its broadcaster. An unknown one needs a RegisterNew frame,
      // which creates the broadcaster and settles what happens if a callback registers the same
      // name first.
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
      // The entry is found by the name the passed broadcaster carries now. After a put_EventName,
      // or with a broadcaster of another hub, the entry that goes may hold a different
      // broadcaster, so it is read from the table and not taken to be b. The widget has no
      // influence on the expected result.
      auto it = hub.table.find(m_model[b].name.AsKey());
      BSTR w = Make(widget);
      if (IsPage(h) && it != hub.table.end()) {
        // A page's event goes before its subscriptions hear of it; the hub
        // holds the broadcaster it lets go of until the call returns.
        auto frame = NewFrame(Kind::SubWalk, b, -1, h);
        frame->walk = Walk::Presence;
        frame->key = it->first;
        frame->kept = it->second.broadcaster;
        ++m_model[frame->kept].frameRefs;
        RemoveHubEntry(h, it);
        // The caller keeps what it passes for the length of the call, which
        // now calls out.
        IBroadcast* passed = m_model[b].broadcast;
        passed->AddRef();
        ++m_model[b].pendingRefs;
        run(std::move(frame), [&] { return hub.hub->UnregisterBroadcaster(w, passed); });
        SysFreeString(w);
        --m_model[b].pendingRefs;
        passed->Release();
        CheckDeath(b);
        return;
      }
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
      // Not done through run, because two results are right here: S_OK, or the success code for a
      // name already registered. Which of them came decides how many references the running object
      // table is counted for.
      Frame* f = Push(std::move(frame));
      got = hub.hub->Initialize(page);
      ++m_ops;
      SysFreeString(page);
      if (Top() != f) return Fail("Initialize called back");
      Pop();
      // A hub whose last reference is going must refuse a new name, since the table would
      // otherwise hold an object that is being destroyed.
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
      // The test keeps at least one reference, so this operation never destroys a hub; ReplaceHub
      // does that, with the callbacks it brings.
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
      // The scopes the test keeps hold the page.
      for (size_t i = m_liveScopes.size(); i-- > 0;) {
        // The index runs downwards because DropScope moves the last scope into the freed place,
        // and that one has been looked at already.
        if (m_scopeModels[m_liveScopes[i]].hub == h) DropScope(i);
      }
      Log(op, -1, h, -1, hub.testRefs);
      IEventBroadcaster* old = hub.hub;
      const int refs = hub.testRefs;
      // Set before the releases, so that callbacks of the destruction take no further references,
      // make no scopes or subscriptions on this hub, and do not replace it again.
      hub.destroying = true;
      auto ending = NewFrame(Kind::HubTerminate, -1, -1, h);
      ending->finalRelease = true;
      run(std::move(ending), [&] {
        // Only the last of these releases ends the hub and calls back. The frame is in place from
        // the first, so a hub that ended too early would leave later expectations unmet or go
        // through the wrong calls.
        for (int i = 0; i < refs; ++i) old->Release();
        return S_OK;
      });
      if (!m_failure.empty()) return;
      hub.hub = nullptr;
      if (!CreateHub(h)) Fail("a new hub could not be made");
      return;
    }
    case Op::Retire: {
      if (L->retired || m_memberships[listener] != 0 || m_activeByWho[listener] != 0 ||
          ListenerInFlight(listener) || listener == calledListener)
        return;
      Log(op, -1, -1, listener, 0);
      // In no table and with no active subscription, the listener should be held by the test
      // alone. A higher count at this point is a reference the module forgot to give back.
      if (L->refs != 1) return Fail("a listener in no table holds more than the test's reference");
      L->retired = true;
      return;
    }
    case Op::Revive: {
      Log(op, -1, -1, listener, 0);
      L->retired = false;
      return;
    }
    case Op::Subscribe:
    case Op::ScopeSubscribe: {
      int scope = -1, ph = static_cast<int>(Rand(kPageHubs));
      if (op == Op::ScopeSubscribe) {
        if (m_liveScopes.empty()) return;
        scope = m_liveScopes[Rand(static_cast<unsigned>(m_liveScopes.size()))];
        ph = m_scopeModels[scope].hub;
      }
      Hub& page = m_hubs[ph];
      if (!page.hub || page.destroying) return;
      // One time in three the handler is an object called by name; otherwise it is the listener
      // picked above, which may also be in tables of the contract at the same time.
      const int who =
          Rand(3) == 0 ? kListeners + static_cast<int>(Rand(kHandlerObjects)) : listener;
      if (who < kListeners && m_listeners[who]->retired) return;
      const bool refused = Rand(64) == 0;
      const long flags = refused ? 4L << Rand(2) : static_cast<long>(Rand(4));
      Log(op, -1, ph, who, flags);
      VARIANT handler;
      VariantInit(&handler);
      // The variant only borrows the pointer and is not cleared, so the handler's count changes
      // only by what the module itself takes.
      V_VT(&handler) = who < kListeners ? VT_UNKNOWN : VT_DISPATCH;
      V_UNKNOWN(&handler) = HandlerOf(who);
      ISubscriptionScope* scopeObject = scope >= 0 ? m_scopeModels[scope].object : nullptr;
      IPageHub* pageHub = page.pageHub;
      BSTR n = Make(name);
      ISubscription* handle = nullptr;
      auto subscribe = [&] {
        return scopeObject ? scopeObject->Subscribe(n, handler, flags, &handle)
                           : pageHub->Subscribe(n, handler, flags, &handle);
      };
      if (refused || (scope >= 0 && m_scopeModels[scope].cancelled)) {
        // When the scope is cancelled and the flags are bad as well, the cancelled scope decides
        // the result.
        const bool closed = scope >= 0 && m_scopeModels[scope].cancelled;
        quiet(closed ? kIllegalMethodCall : E_INVALIDARG, -1, subscribe);
        SysFreeString(n);
        if (handle) Fail("a refused Subscribe handed out a subscription");
        return;
      }
      // The record exists before the call, because a presence subscription is called back before
      // Subscribe returns its handle. The handle is stored afterwards, when the subscription may
      // already have ended.
      const int id = NewSub(ph, name, who, flags, scope);
      auto frame = NewFrame(Kind::Subscribe, -1, -1, ph);
      frame->sub = id;
      run(std::move(frame), subscribe);
      SysFreeString(n);
      if (!m_failure.empty()) return;
      if (!handle) return Fail("Subscribe gave S_OK and no subscription");
      m_subs[id].handle = handle;
      m_handles.push_back(id);
      if (m_handles.size() > kMostHandles)
        DropHandle(Rand(static_cast<unsigned>(m_handles.size())));
      return;
    }
    case Op::CreateScope: {
      const int ph = static_cast<int>(Rand(kPageHubs));
      Hub& page = m_hubs[ph];
      if (!page.hub || page.destroying) return;
      if (m_liveScopes.size() >= kMostScopes)
        return DropScope(Rand(static_cast<unsigned>(m_liveScopes.size())));
      Log(op, -1, ph, -1, 0);
      ISubscriptionScope* object = nullptr;
      quiet(S_OK, -1, [&] { return page.pageHub->CreateScope(&object); });
      if (!m_failure.empty()) return;
      if (!object) return Fail("CreateScope gave S_OK and no scope");
      m_scopeModels.push_back(ScopeModel{ph, object, false, 0});
      m_scopeMembers.emplace_back();
      m_liveScopes.push_back(static_cast<int>(m_scopeModels.size()) - 1);
      ++page.scopeRefs;
      return;
    }
    case Op::Cancel:
    case Op::Pause:
    case Op::Resume:
    case Op::DropHandle: {
      if (m_handles.empty()) return;
      const size_t index = Rand(static_cast<unsigned>(m_handles.size()));
      const int id = m_handles[index];
      ISubscription* handle = m_subs[id].handle;
      Log(op, -1, m_subs[id].hub, m_subs[id].who, id);
      if (op == Op::DropHandle) return DropHandle(index);
      if (op == Op::Cancel) {
        // Cancelling an ended subscription gives S_FALSE, and no cancellation calls the handler.
        // Active is read before the call, since the model ends the subscription only after it.
        quiet(m_subs[id].Active() ? S_OK : S_FALSE, -1, [&] { return handle->Cancel(); });
        EndSub(id, Reason::Cancelled);
        return;
      }
      if (op == Op::Pause) {
        quiet(S_OK, -1, [&] { return handle->put_Enabled(VARIANT_FALSE); });
        Sub& sub = m_subs[id];
        // Pausing twice counts once: pauses rises only on a real change from enabled to paused.
        if (sub.enabled) {
          sub.enabled = false;
          ++sub.pauses;
        }
        return;
      }
      auto frame = NewFrame(Kind::Resume, -1, -1, m_subs[id].hub);
      frame->sub = id;
      run(std::move(frame), [&] { return handle->put_Enabled(VARIANT_TRUE); });
      return;
    }
    case Op::CancelScope:
    case Op::DropScope: {
      if (m_liveScopes.empty()) return;
      const size_t index = Rand(static_cast<unsigned>(m_liveScopes.size()));
      const int scope = m_liveScopes[index];
      Log(op, -1, m_scopeModels[scope].hub, -1, scope);
      if (op == Op::DropScope) return DropScope(index);
      ISubscriptionScope* object = m_scopeModels[scope].object;
      quiet(m_scopeModels[scope].cancelled ? S_FALSE : S_OK, -1, [&] { return object->Cancel(); });
      // A cancelled scope stays usable for reading its count but takes no new subscriptions.
      // Members that ended earlier keep their own reason, as EndSub passes over them.
      m_scopeModels[scope].cancelled = true;
      for (int id : m_scopeMembers[scope]) EndSub(id, Reason::Scope);
      return;
    }
    case Op::Count: return;
  }
}

// References equal what the tables hold, and nobody is left half-done.
void World::CheckQuiet() {
  if (!m_frames.empty()) return Fail("operations left unfinished at the top level");
  for (int i = 0; i < kListeners; ++i) {
    // The one is the test's own reference. A listener in two tables with one active subscription
    // must read 1 + 2 + 1 = 4.
    const LONG want = 1 + m_memberships[i] + m_activeByWho[i];
    if (m_listeners[i]->refs != want)
      return Fail("L" + std::to_string(i) + " holds " + std::to_string(m_listeners[i]->refs) +
                  " references where the tables hold " + std::to_string(m_memberships[i]) +
                  ", its subscriptions " + std::to_string(m_activeByWho[i]) + " and the test 1");
  }
  for (int i = 0; i < kHandlerObjects; ++i) {
    const LONG want = 1 + m_activeByWho[kListeners + i];
    if (m_handlers[i]->refs != want)
      return Fail("handler object " + std::to_string(i) + " holds " +
                  std::to_string(m_handlers[i]->refs) +
                  " references where its subscriptions hold " + std::to_string(want - 1) +
                  " and the test 1");
  }
  for (int b : m_held) {
    const Broadcaster& model = m_model[b];
    // AddRef returns the count including the reference it just added, so one is taken off before
    // comparing.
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
    const LONG want = hub.testRefs + hub.rotRefs + hub.scopeRefs;
    if (count != want)
      return Fail("hub h" + std::to_string(h) + " counts " + std::to_string(count) +
                  " references where " + std::to_string(want) + " are held");
  }
}

// A delivery with no callbacks of its own reaches exactly the model's table.
void World::QuietDeliveries() {
  m_nesting = false;
  // A copy, so that the walk does not depend on changes to m_held. With nesting off the callbacks
  // are still checked, and their drawn results can still end a subscription.
  const std::vector<int> held = m_held;
  for (int b : held) {
    if (!m_failure.empty()) break;
    DoOp(Op::Fire, -1, b, true);
  }
  m_nesting = true;
}

void World::Run(long long targetOps) {
  // The bound is on operations, not steps: a step may issue none when its preconditions fail, or
  // several through callbacks. The reference counts are checked after each step, the handles after
  // every eighth, and a quiet delivery follows every 64th.
  for (long long step = 0; m_ops < targetOps && m_failure.empty(); ++step) {
    RandomOp(-1, -1);
    if (m_failure.empty()) CheckQuiet();
    if (++m_steps % 8 == 0 && m_failure.empty()) {
      CheckSubscriptions();
      PruneChannels();
    }
    if (step % 64 == 63 && m_failure.empty()) QuietDeliveries();
  }
}

void World::Finish() {
  if (!m_failure.empty()) return;
  // Retired listeners report any use as a failure. The end of the run no longer needs that, so the
  // marks are cleared before the releases begin.
  for (auto* l : m_listeners) l->retired = false;
  // Letting go of handles and scopes ends no subscription; the pages' ends do.
  while (!m_liveScopes.empty()) DropScope(m_liveScopes.size() - 1);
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
    // The termination emptied the hub's table, and no frame is on the stack any more, so a
    // callback from these releases is reported as unexpected.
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
  // The handles are read once more after their pages are gone: they must still answer, with the
  // reason and counts the model holds.
  CheckSubscriptions();
  for (const Sub& s : m_subs) {
    if (s.Active()) return Fail("a subscription outlived its page");
  }
  while (!m_handles.empty()) DropHandle(m_handles.size() - 1);
  for (int i = 0; i < kHandlerObjects; ++i) {
    if (m_handlers[i]->refs != 1)
      return Fail("handler object " + std::to_string(i) + " keeps " +
                  std::to_string(m_handlers[i]->refs - 1) + " references after its pages ended");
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
  // The inner block ends the world, and with it the last objects of the test, before the modules
  // are asked whether they can unload.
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
  EXPECT_EQ(PageModule().CanUnloadNow(), S_OK);
}

// The seed starts the random draws of its world, goes into the page names so that runs do not
// share them, and stands at the head of a failure text to tell which run to repeat.
INSTANTIATE_TEST_SUITE_P(Seeds, ReentrancyTorture, ::testing::Values(1u, 20261223u, 77u, 4242u));

}  // namespace

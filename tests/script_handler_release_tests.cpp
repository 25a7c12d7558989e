// A script listener calls nothing it has let go of. From inside each of its
// callbacks a handler clears or replaces a handler, or ends the page (the
// hub's termination, or the hub's last reference going); after that, no call
// reaches a handler that is no longer in place, not even the rest of the
// delivery in progress, and each handler's references come back. The
// handlers are the test's own IDispatch objects, counting calls and
// references. DllCanUnloadNow() == S_OK for both modules after each case is
// the leak detector.
#include <windows.h>
#include <oaidl.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wrl/client.h>

#include "CtrEvtBrdcstr.h"
#include "CtrEvtScript.h"
#include "support/TestModule.h"
#include "support/Variants.h"

using Microsoft::WRL::ComPtr;
using testsupport::Lent;
using testsupport::Module;
using testsupport::ScriptModule;

namespace {

constexpr DISPID kEventFired = 7, kBroadcasterAvailable = 8, kAboutToTerminate = 9;

class Handler;

// One call a handler received: who, which member (DISPID_VALUE for a
// function) and, for availability, the value.
struct Call {
  const Handler* who;
  DISPID member;
  int number;
};

// A script function (answers its default member) or a handler object with
// the three methods. Owned by the test; its count starts at the test's 1.
class Handler : public IDispatch {
 public:
  Handler(const char* name, std::vector<Call>* journal, bool object)
      : name(name), m_journal(journal), m_object(object) {}
  virtual ~Handler() = default;

  const char* const name;
  LONG RefCount() const { return m_refCount; }
  // Runs inside a call, after it is recorded.
  std::function<void(DISPID member)> onInvoke;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch)) return E_NOINTERFACE;
    *ppv = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++m_refCount); }
  STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--m_refCount); }
  STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    static const std::map<std::wstring, DISPID> members = {
        {L"EventFired", kEventFired},
        {L"BroadcasterAvailable", kBroadcasterAvailable},
        {L"AboutToTerminate", kAboutToTerminate}};
    if (count != 1) return E_INVALIDARG;
    auto member = members.find(names[0]);
    if (!m_object || member == members.end()) {
      ids[0] = DISPID_UNKNOWN;
      return DISP_E_UNKNOWNNAME;
    }
    ids[0] = member->second;
    return S_OK;
  }
  STDMETHODIMP Invoke(DISPID member, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO*, UINT*) override {
    int number = -1;
    if (params->cArgs == 1 && V_VT(&params->rgvarg[0]) == VT_I2) number = V_I2(&params->rgvarg[0]);
    m_journal->push_back({this, member, number});
    if (result) VariantInit(result);
    if (onInvoke) onInvoke(member);
    return S_OK;
  }

 private:
  std::vector<Call>* m_journal;
  bool m_object;
  LONG m_refCount = 1;
};

// Where the action runs: in which handler, during which callback.
enum class Position {
  OnEvent,
  HandlerEventFired,
  OnAvailability,
  HandlerBroadcasterAvailable,
  OnTerminate,
  HandlerAboutToTerminate
};

enum class Action {
  ClearHandler,
  ReplaceHandler,
  ClearAndPutBackHandler,
  ClearFunctions,
  TerminateHub,
  ReleaseHub
};

struct Case {
  Position position;
  Action action;
};

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  static const char* positions[] = {"OnEvent",        "HandlerEventFired",
                                    "OnAvailability", "HandlerBroadcasterAvailable",
                                    "OnTerminate",    "HandlerAboutToTerminate"};
  static const char* actions[] = {"ClearHandler",   "ReplaceHandler", "ClearAndPutBackHandler",
                                  "ClearFunctions", "TerminateHub",   "ReleaseHub"};
  return std::string(positions[static_cast<int>(info.param.position)]) + "_" +
         actions[static_cast<int>(info.param.action)];
}

bool IsTerminationPosition(Position p) {
  return p == Position::OnTerminate || p == Position::HandlerAboutToTerminate;
}
bool EndsThePage(Action a) { return a == Action::TerminateHub || a == Action::ReleaseHub; }

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (Position p : {Position::OnEvent, Position::HandlerEventFired, Position::OnAvailability,
                     Position::HandlerBroadcasterAvailable, Position::OnTerminate,
                     Position::HandlerAboutToTerminate}) {
    for (Action a : {Action::ClearHandler, Action::ReplaceHandler, Action::ClearAndPutBackHandler,
                     Action::ClearFunctions, Action::TerminateHub, Action::ReleaseHub}) {
      // Ending the page from inside its own termination warning is the
      // hub's re-entry, tested with the hub.
      if (IsTerminationPosition(p) && EndsThePage(a)) continue;
      // Availability comes inside a call to the hub, which its caller holds.
      const bool availability =
          p == Position::OnAvailability || p == Position::HandlerBroadcasterAvailable;
      if (availability && a == Action::ReleaseHub) continue;
      cases.push_back({p, a});
    }
  }
  return cases;
}

class LetGoHandlers : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    ASSERT_NE(Module().Handle(), nullptr);
    ASSERT_NE(ScriptModule().Handle(), nullptr);
    ASSERT_EQ(ScriptModule().CreateInstance(CLSID_ScriptListener, nullptr, IID_PPV_ARGS(&listener)),
              S_OK);
    ASSERT_EQ(listener.As(&asListener), S_OK);
    ASSERT_EQ(Module().CreateInstance(CLSID_EventBroadcaster, nullptr, IID_PPV_ARGS(&hub)), S_OK);
  }
  void TearDown() override {
    listener.Reset();
    asListener.Reset();
    hub.Reset();
    broadcast.Reset();
    for (Handler* h : {&onEvent, &onAvailability, &onTerminate, &object, &replacement}) {
      EXPECT_EQ(h->RefCount(), 1) << h->name << " given back once the listener is gone";
    }
    EXPECT_EQ(ScriptModule().CanUnloadNow(), S_OK) << "the companion still holds something";
    EXPECT_EQ(Module().CanUnloadNow(), S_OK) << "the main module still holds something";
  }

  void PutAll() {
    ASSERT_EQ(listener->put_OnEvent(Lent(&onEvent)), S_OK);
    ASSERT_EQ(listener->put_OnAvailability(Lent(&onAvailability)), S_OK);
    ASSERT_EQ(listener->put_OnTerminate(Lent(&onTerminate)), S_OK);
    ASSERT_EQ(listener->put_Handler(Lent(&object)), S_OK);
  }

  // The handlers the action lets go of (for the rest of the delivery).
  std::vector<const Handler*> LetGoBy(Action action) {
    switch (action) {
      case Action::ClearHandler:
      case Action::ClearAndPutBackHandler: return {&object};
      case Action::ReplaceHandler: return {&object, &replacement};
      case Action::ClearFunctions: return {&onEvent, &onAvailability, &onTerminate};
      default: return {&onEvent, &onAvailability, &onTerminate, &object, &replacement};
    }
  }

  void Act(Action action) {
    VARIANT empty;
    VariantInit(&empty);
    switch (action) {
      case Action::ClearHandler: EXPECT_EQ(listener->put_Handler(empty), S_OK); break;
      case Action::ReplaceHandler:
        EXPECT_EQ(listener->putref_Handler(Lent(&replacement)), S_OK);
        break;
      case Action::ClearAndPutBackHandler:
        EXPECT_EQ(listener->put_Handler(empty), S_OK);
        EXPECT_EQ(listener->put_Handler(Lent(&object)), S_OK);
        break;
      case Action::ClearFunctions:
        EXPECT_EQ(listener->put_OnEvent(empty), S_OK);
        EXPECT_EQ(listener->put_OnAvailability(empty), S_OK);
        EXPECT_EQ(listener->put_OnTerminate(empty), S_OK);
        break;
      case Action::TerminateHub: EXPECT_EQ(hub->AboutToTerminate(), S_OK); break;
      case Action::ReleaseHub: hub.Reset(); break;
    }
  }

  std::vector<Call> journal;
  Handler onEvent{"OnEvent", &journal, false};
  Handler onAvailability{"OnAvailability", &journal, false};
  Handler onTerminate{"OnTerminate", &journal, false};
  Handler object{"Handler", &journal, true};
  Handler replacement{"replacement Handler", &journal, true};
  ComPtr<IScriptListener> listener;
  ComPtr<IListener> asListener;
  ComPtr<IEventBroadcaster> hub;
  ComPtr<IBroadcast> broadcast;
};

TEST_P(LetGoHandlers, NothingLetGoOfIsCalledAgainNotEvenInTheDeliveryInProgress) {
  const Case c = GetParam();
  PutAll();
  BSTR event = SysAllocString(L"Save");
  BSTR widget = SysAllocString(L"widget-1");
  ASSERT_EQ(hub->RegisterBroadcaster(widget, event, &broadcast), S_OK);

  // The action runs once, inside the handler and callback of the position.
  Handler* actor = nullptr;
  DISPID actorMember = DISPID_VALUE;
  switch (c.position) {
    case Position::OnEvent: actor = &onEvent; break;
    case Position::HandlerEventFired: actor = &object, actorMember = kEventFired; break;
    case Position::OnAvailability: actor = &onAvailability; break;
    case Position::HandlerBroadcasterAvailable:
      actor = &object, actorMember = kBroadcasterAvailable;
      break;
    case Position::OnTerminate: actor = &onTerminate; break;
    case Position::HandlerAboutToTerminate: actor = &object, actorMember = kAboutToTerminate; break;
  }
  size_t mark = SIZE_MAX;  // the journal's size when the action returned
  actor->onInvoke = [&](DISPID member) {
    if (member != actorMember || mark != SIZE_MAX) return;
    Act(c.action);
    mark = journal.size();
  };

  // The delivery that runs the action: availability on registration, an
  // event, or the page's termination.
  switch (c.position) {
    case Position::OnAvailability:
    case Position::HandlerBroadcasterAvailable:
      ASSERT_EQ(hub->RegisterListener(event, asListener.Get()), S_OK);
      break;
    case Position::OnEvent:
    case Position::HandlerEventFired:
      ASSERT_EQ(hub->RegisterListener(event, asListener.Get()), S_OK);
      ASSERT_EQ(broadcast->FireEvent(widget), S_OK);
      break;
    case Position::OnTerminate:
    case Position::HandlerAboutToTerminate:
      ASSERT_EQ(hub->RegisterListener(event, asListener.Get()), S_OK);
      ASSERT_EQ(hub->AboutToTerminate(), S_OK);
      break;
  }
  ASSERT_NE(mark, SIZE_MAX) << "the action ran";

  // A handler put in during the delivery misses only its rest: the
  // termination's availability call that follows the warning reaches it.
  const Handler* putIn = c.action == Action::ReplaceHandler           ? &replacement
                         : c.action == Action::ClearAndPutBackHandler ? &object
                                                                      : nullptr;
  const DISPID deliveryMember = actor == &object           ? actorMember
                                : actor == &onEvent        ? kEventFired
                                : actor == &onAvailability ? kBroadcasterAvailable
                                                           : kAboutToTerminate;
  const Handler* deliveryFunction = actor == &object ? nullptr : actor;
  bool putInHeardTheNext = false;
  const std::vector<const Handler*> letGo = LetGoBy(c.action);
  for (size_t i = mark; i < journal.size(); ++i) {
    const bool sameDelivery =
        journal[i].member == deliveryMember || journal[i].who == deliveryFunction;
    if (journal[i].who == putIn && !sameDelivery) putInHeardTheNext = true;
    for (const Handler* gone : letGo) {
      if (gone == putIn && !sameDelivery) continue;
      EXPECT_NE(journal[i].who, gone) << gone->name << " called (member " << journal[i].member
                                      << ") after it was let go of, call " << i;
    }
  }
  if (putIn && IsTerminationPosition(c.position)) {
    EXPECT_TRUE(putInHeardTheNext);
  }
  if (EndsThePage(c.action)) {
    // Inside the action the page's warning and the last availability came,
    // in that order, and were the last calls.
    ASSERT_EQ(journal.size(), mark);
    ASSERT_GE(journal.size(), 2u);
    EXPECT_EQ(journal.back().number, 0) << "the last call is the availability 0";
    bool warned = false;
    for (const Call& call : journal) {
      if (call.who == &onTerminate || call.member == kAboutToTerminate) warned = true;
    }
    EXPECT_TRUE(warned);
  }
  // The delivery is over: what it held for its calls is given back.
  for (const Handler* gone : letGo) {
    const bool putBack = c.action == Action::ClearAndPutBackHandler ||
                         (c.action == Action::ReplaceHandler && gone == &replacement);
    const bool released = EndsThePage(c.action) || IsTerminationPosition(c.position);
    EXPECT_EQ(gone->RefCount(), putBack && !released ? 2 : 1) << gone->name;
  }

  // The next delivery reaches exactly the handlers now in place.
  journal.clear();
  ASSERT_EQ(asListener->EventFired(event, widget), S_OK);
  VARIANT function, handler;
  ASSERT_EQ(listener->get_OnEvent(&function), S_OK);
  ASSERT_EQ(listener->get_Handler(&handler), S_OK);
  std::vector<const void*> expected, heard;
  if (V_DISPATCH(&function)) expected.push_back(V_DISPATCH(&function));
  if (V_DISPATCH(&handler)) expected.push_back(V_DISPATCH(&handler));
  for (const Call& call : journal) heard.push_back(static_cast<const IDispatch*>(call.who));
  EXPECT_EQ(heard, expected);
  if (c.action == Action::ReplaceHandler && !IsTerminationPosition(c.position)) {
    EXPECT_EQ(V_DISPATCH(&handler), static_cast<IDispatch*>(&replacement))
        << "the replacement is in place and hears the next delivery";
  }
  VariantClear(&function);
  VariantClear(&handler);
  SysFreeString(event);
  SysFreeString(widget);
}

INSTANTIATE_TEST_SUITE_P(EveryPosition, LetGoHandlers, ::testing::ValuesIn(AllCases()), CaseName);

}  // namespace

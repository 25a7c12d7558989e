// The broadcaster of one named event: its name, its owner and the listeners
// that want it, called back in ascending order of their IListener pointers.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include <cstddef>
#include <cstdint>

#include <wrl/client.h>

#include "CtrEvtBrdcstr.h"
#include "events/ListenerTable.h"
#include "framework/Bstr.h"
#include "framework/Implements.h"
#include "framework/ObjectRoot.h"

namespace ctrevt {

// IBroadcast comes first, at the object's own address: FireEvent is the call
// made most, and a call through any later interface goes through a thunk
// that moves the object pointer, in 32-bit code on the stack.
class CBroadcaster : public com::ObjectRoot,
                     public com::Implements<com::Dual<IBroadcast, LIBID_ZVCtrEvtBrdcstrLib>,
                                            com::Dual<IBroadcaster, LIBID_ZVCtrEvtBrdcstrLib>,
                                            ISupportErrorInfo, com::DispatchAs<IBroadcast>> {
 public:
  // ISupportErrorInfo
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override;

  // IBroadcast
  STDMETHODIMP FireEvent(BSTR data) override;
  STDMETHODIMP get_EventName(BSTR* pVal) override;

  // IBroadcaster
  STDMETHODIMP AddListener(IDispatch* pListener) override;
  STDMETHODIMP RemoveListener(IDispatch* pListener) override;
  STDMETHODIMP put_EventName(BSTR newVal) override;
  STDMETHODIMP get_Owner(BSTR* newVal) override;
  STDMETHODIMP put_Owner(BSTR newVal) override;
  STDMETHODIMP ReleaseListeners() override;

  // Told of this broadcaster's listeners, and of the fires that ask for it,
  // for a hub that shows its page to watchers. Unset, it costs nothing per
  // fire. Its calls may call back into the broadcaster, as a listener's may.
  class DeliveryObserver {
   public:
    // An observed fire begins; true asks for the result of every call.
    virtual bool Fired(BSTR name, BSTR owner, BSTR data, std::size_t listeners) = 0;
    // A listener call of a fire that asked returned result.
    virtual void Delivered(BSTR name, HRESULT result) = 0;
    // The fire that asked for every call ends.
    virtual void FireEnded() = 0;
    virtual void ListenerJoined(BSTR name, ListenerTable::Key listener) = 0;
    virtual void ListenerLeft(BSTR name, ListenerTable::Key listener) = 0;

   protected:
    ~DeliveryObserver() = default;
  };
  // Not owned: the observer outlives the broadcaster (a derived broadcaster
  // observes itself). Null: none.
  void SetDeliveryObserver(DeliveryObserver* observer) { m_observer = observer; }
  DeliveryObserver* GetDeliveryObserver() const { return m_observer; }
  std::size_t ListenerCount() const { return m_listeners.Size(); }
  // Listener calls that returned a failure, over the broadcaster's life.
  LONG FailedCalls() const { return m_failedCalls; }

  // A release to 0 during a delivery waits for the outermost one to end.
  bool DefersDestruction() {
    if (!m_activeCalls) return false;
    m_destroyDeferred = true;
    return true;
  }

 protected:
  CBroadcaster() = default;
  ~CBroadcaster() = default;

  // The event's name as held, lent: good until the next put_EventName.
  BSTR EventNameLent() const { return m_bstrEventName.Get(); }

  // FireEvent's delivery, then Self's AfterListeners(data) while the
  // broadcaster is still kept whole (a callback may have released it);
  // Self's Observed() tells whether the observer hears of this fire. A
  // derived broadcaster's FireEvent adds its own steps so; the contract's
  // adds none.
  template <class Self>
  HRESULT Fire(BSTR data);
  HRESULT AfterListeners(BSTR) { return S_OK; }
  bool Observed() const { return m_observer != nullptr; }

 private:
  // What a listener's entry carries besides its reference.
  enum : std::uint8_t {
    kLeaving = 1,  // being told that no broadcaster is available
    kWarned = 2,   // told AboutToTerminate by the running release
  };

  // The flags of an entry, kept on the stack of the calls that set them
  // rather than in the table, which then holds nothing but the pointers. An
  // entry has flags only while a call that set them (telling it that it
  // leaves, or warning it) has not returned; the calls link their marks
  // innermost first. An entry's flags are those of every mark that names it
  // and is not spent; its removal spends them, so an entry made again starts
  // with none, as a fresh entry does.
  struct Mark {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"  // the destructor unlinks it
    Mark(Mark*& innermost, IListener* of, std::uint8_t set)
        : head(innermost), outer(innermost), listener(of), flags(set) {
      head = this;
    }
#pragma GCC diagnostic pop
    ~Mark() { head = outer; }
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;
    Mark*& head;
    Mark* outer;
    IListener* listener;
    std::uint8_t flags;
    bool spent = false;
  };

  // One delivery's call in progress, linked innermost first. The outermost
  // delivery's lives in the broadcaster, so that a delivery that nests in
  // none sets up no record of its own; nested ones live on their stack. What
  // the call was lent must outlive it: a listener removed while it is being
  // called hands the table's reference to the outermost such call, and an
  // event name replaced while it is lent goes to the outermost call it was
  // lent to; each gives up what it keeps when its call returns. Every change
  // to the table or the name sets interrupted, so the delivery knows when its
  // position may be gone or it has something to free; a check of a flag is
  // cheaper per call than of a 64-bit counter, and exact where a narrower
  // counter could come round again. What it keeps is held raw and given up
  // by EndCall, so that a delivery that nothing interrupted ends without a
  // call out. A record that no delivery uses holds nothing.
  template <class Self>
  __attribute__((noinline)) HRESULT FireNested(BSTR data, bool observed);
  // FireNested, marked cold so that the compiler lays the walk that calls
  // it out straight past the call.
  template <class Self>
  __attribute__((noinline, cold)) HRESULT FireGeneral(BSTR data, bool observed) {
    return FireNested<Self>(data, observed);
  }
  // A delivery inside another, an observed one, one of an aggregated
  // broadcaster or to a table beyond the cache: FireNested's.
  bool GoesTheGeneralWay(bool observed) const {
    return m_activeCalls != nullptr || observed || m_listeners.Size() >= kPrefetchFrom ||
           IsAggregated();
  }
  // Called as FireEvent is, so that FireEvent can hand over with a jump.
  template <class Self>
  __attribute__((noinline)) HRESULT STDMETHODCALLTYPE FireListeners(BSTR data);
  template <class Self>
  __attribute__((noinline, cold)) HRESULT ResumeOutermost(BSTR data);

  struct ActiveCall {
    ActiveCall* outer = nullptr;
    IListener* callee = nullptr;
    BSTR lentName = nullptr;
    bool interrupted = false;
    IListener* kept = nullptr;  // one reference, owned
    BSTR keptName = nullptr;    // owned
  };

  // Tables from this size on outgrow the nearer caches (a few bytes an
  // entry, and the listeners themselves).
  static constexpr std::size_t kPrefetchFrom = ListenerTable::kLargeTable;

  // A listener's IListener pointer read as a signed number: the table's key
  // and the order of delivery.
  static ListenerTable::Key KeyOf(IListener* listener) { return ListenerTable::KeyOf(listener); }

  void TellActiveCalls();
  void RetireEventName();
  void EraseListener(ListenerTable::Position entry);
  void EndCall(ActiveCall& call);
  std::uint8_t FlagsOf(IListener* listener) const;
  void AddFlags(IListener* listener, std::uint8_t flags);
  ListenerTable::Position FirstUnwarned() const;
  __attribute__((noinline)) ListenerTable::Position Resume(ActiveCall& call);
  void Walk(ActiveCall& call, ListenerTable::Position entry, BSTR data, bool eachCall);
  __attribute__((noinline)) void CallReturned(BSTR name, HRESULT result, bool eachCall);
  void Close(ActiveCall& call);
  __attribute__((noinline)) void CloseOutermost();
  void TellLeaving(ListenerTable::Position entry, IListener* listener);
  VARIANT_BOOL Availability() const;

  com::Bstr m_bstrEventName;
  com::Bstr m_bstrOwner;
  bool m_ownerPresent = false;  // m_bstrOwner has a character
  ListenerTable m_listeners;
  ActiveCall* m_activeCalls = nullptr;
  ActiveCall m_outermost;
  bool m_destroyDeferred = false;  // released to 0 during a delivery
  LONG m_failedCalls = 0;
  Mark* m_marks = nullptr;
  DeliveryObserver* m_observer = nullptr;
};

// Steps through each node's listeners as an array. Until a call is
// interrupted, the table and the name are as they were when the run began,
// so neither is read again between calls.
inline void CBroadcaster::Walk(ActiveCall& call, ListenerTable::Position entry, BSTR data,
                               bool eachCall) {
  // A table that fits in the cache gains nothing from asking ahead.
  const bool prefetch = m_listeners.Size() >= kPrefetchFrom;
  while (entry) {
    if (prefetch) entry.PrefetchNextRuns();
    IListener* const* run = entry.RunStart();
    const unsigned length = entry.RunLength();
    const BSTR name = m_bstrEventName.Get();
    call.lentName = name;
    unsigned index = 0;
    for (; index < length; ++index) {
      IListener* listener = run[index];
      call.callee = listener;
      const HRESULT result = listener->EventFired(name, data);
      if (__builtin_expect(eachCall || FAILED(result), 0)) CallReturned(name, result, eachCall);
      if (call.interrupted) break;
    }
    if (index == length) {
      entry.NextRun();
      continue;
    }
    entry = Resume(call);
  }
  call.callee = nullptr;
  call.lentName = nullptr;
}

// A fire to nobody returns before any frame is set up; one to a few
// listeners nothing else is delivering to walks them straight.
template <class Self>
HRESULT CBroadcaster::Fire(BSTR data) {
  if (__builtin_expect(!m_listeners.Empty(), 1)) return FireListeners<Self>(data);
  // Nobody to call: nothing can re-enter, so nothing needs keeping.
  const bool observed = static_cast<Self*>(this)->Observed();
  if (!GoesTheGeneralWay(observed)) return static_cast<Self*>(this)->AfterListeners(data);
  return FireNested<Self>(data, observed);
}

// The outermost delivery of a standalone broadcaster keeps its record in
// the broadcaster and takes no reference: a release to 0 meanwhile is
// deferred to its end. Deliveries that need more than a walk of a table in
// the cache go the general way. The name is read back from the record at
// each call rather than held in a register that every call would have to
// save; an interrupted walk goes on the general way.
template <class Self>
HRESULT STDMETHODCALLTYPE CBroadcaster::FireListeners(BSTR data) {
  const bool observed = static_cast<Self*>(this)->Observed();
  if (GoesTheGeneralWay(observed)) return FireGeneral<Self>(data, observed);
  ActiveCall& call = m_outermost;
  m_activeCalls = &call;
  auto entry = m_listeners.Begin();
  do {
    IListener* const* run = entry.RunStart();
    IListener* const* const end = run + entry.RunLength();
    call.lentName = m_bstrEventName.Get();
    for (; run != end; ++run) {
      IListener* listener = *run;
      call.callee = listener;
      const HRESULT result = listener->EventFired(call.lentName, data);
      if (__builtin_expect(FAILED(result), 0)) ++m_failedCalls;
      if (__builtin_expect(call.interrupted, 0)) return ResumeOutermost<Self>(data);
    }
    entry.NextRun();
  } while (entry);
  call.callee = nullptr;
  call.lentName = nullptr;
  const HRESULT hr = static_cast<Self*>(this)->AfterListeners(data);
  if (__builtin_expect(call.interrupted || m_destroyDeferred, 0)) {
    CloseOutermost();
  } else {
    m_activeCalls = nullptr;
  }
  return hr;
}

template <class Self>
HRESULT CBroadcaster::ResumeOutermost(BSTR data) {
  Walk(m_outermost, Resume(m_outermost), data, false);
  const HRESULT hr = static_cast<Self*>(this)->AfterListeners(data);
  Close(m_outermost);
  return hr;
}

// A delivery inside another, one its observer is told of, or one of an
// aggregated broadcaster, which holds its outer object: the record of a
// nested one lives on its stack.
template <class Self>
HRESULT CBroadcaster::FireNested(BSTR data, bool observed) {
  auto keepAlive = KeepAlive();
  ActiveCall nested;
  ActiveCall& call = m_activeCalls ? nested : m_outermost;
  call.outer = m_activeCalls;
  m_activeCalls = &call;
  const bool eachCall =
      observed && m_observer &&
      m_observer->Fired(m_bstrEventName.Get(), m_bstrOwner.Get(), data, m_listeners.Size());
  Walk(call, m_listeners.Begin(), data, eachCall);
  if (eachCall) m_observer->FireEnded();
  const HRESULT hr = static_cast<Self*>(this)->AfterListeners(data);
  Close(call);
  return hr;
}

}  // namespace ctrevt

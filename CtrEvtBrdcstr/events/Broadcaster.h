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

class CBroadcaster
    : public com::ObjectRoot,
      public com::Implements<ISupportErrorInfo, com::Dual<IBroadcast, LIBID_ZVCtrEvtBrdcstrLib>,
                             com::Dual<IBroadcaster, LIBID_ZVCtrEvtBrdcstrLib>,
                             com::DispatchAs<IBroadcast>> {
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

  // Told of this broadcaster's fires, listener calls and listeners, for a
  // hub that keeps figures of its page and shows it to watchers. Unset, it
  // costs FireEvent one test per fire and one per failed call. Its calls may
  // call back into the broadcaster, as a listener's may.
  class DeliveryObserver {
   public:
    // A fire begins; true asks for the result of every call of this fire.
    virtual bool Fired(BSTR name, BSTR owner, BSTR data, std::size_t listeners) = 0;
    // A listener call returned result: every call of a fire that asked
    // (each), failed calls of the others.
    virtual void Delivered(BSTR name, HRESULT result, bool each) = 0;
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

 protected:
  CBroadcaster() = default;
  ~CBroadcaster() = default;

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

  // One delivery's call in progress, on the stack of FireEvent and linked
  // innermost first. What the call was lent must outlive it: a listener
  // removed while it is being called hands the table's reference to the
  // outermost such call, and an event name replaced while it is lent goes to
  // the outermost call it was lent to; each gives up what it keeps when its
  // call returns. Every change to the table or the name sets interrupted, so
  // the delivery knows when its position may be gone or it has something to
  // free; a check of a flag is cheaper per call than of a 64-bit counter, and
  // exact where a narrower counter could come round again.
  // What it keeps is held raw and given up by EndCall, so that a delivery
  // that nothing interrupted ends without a call out.
  struct ActiveCall {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"  // the destructor unlinks it
    explicit ActiveCall(ActiveCall*& innermost) : head(innermost), outer(innermost) { head = this; }
#pragma GCC diagnostic pop
    ~ActiveCall() {
      head = outer;
      if (interrupted) GiveUp();
    }
    // Only an interrupted call has kept anything.
    __attribute__((noinline)) void GiveUp() {
      if (kept) kept->Release();
      SysFreeString(keptName);
    }
    ActiveCall(const ActiveCall&) = delete;
    ActiveCall& operator=(const ActiveCall&) = delete;
    ActiveCall*& head;
    ActiveCall* outer;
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
  // Out of line, so that a delivery to nobody sets up none of its frame.
  __attribute__((noinline)) HRESULT Deliver(BSTR data);
  void TellLeaving(ListenerTable::Position entry, IListener* listener);
  VARIANT_BOOL Availability() const;

  com::Bstr m_bstrEventName;
  com::Bstr m_bstrOwner;
  bool m_ownerPresent = false;  // m_bstrOwner has a character
  ListenerTable m_listeners;
  ActiveCall* m_activeCalls = nullptr;
  Mark* m_marks = nullptr;
  DeliveryObserver* m_observer = nullptr;
};

}  // namespace ctrevt

/*
 * Builds a heap listener that counts its own references and, once the count reaches zero, turns
 * its memory into a tripwire. Release hands over to Die, which destroys the members, fills the
 * bytes and puts the vtable pointer of a shared Trap object in front. A later call through an old
 * IListener pointer then lands in Trap, which adds its name to the list that CallsAfterDeath
 * returns.
 */
#include "support/DyingListener.h"

#include <cstring>
#include <new>

namespace testsupport {
namespace {

// One list for the whole process, built on first use and never emptied here, so entries from
// earlier listeners are still in it.
std::vector<std::string>& Trapped() {
  static std::vector<std::string> calls;
  return calls;
}

// What a dead listener's vtable pointer points at: it touches no member.
class Trap : public IListener {
 public:
  STDMETHODIMP QueryInterface(REFIID, void** ppv) override {
    if (ppv) *ppv = nullptr;
    return Hit("QueryInterface", E_NOINTERFACE);
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(Hit("AddRef", 0)); }
  STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(Hit("Release", 0)); }
  STDMETHODIMP GetTypeInfoCount(UINT*) override { return Hit("GetTypeInfoCount", E_UNEXPECTED); }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override {
    return Hit("GetTypeInfo", E_UNEXPECTED);
  }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return Hit("GetIDsOfNames", E_UNEXPECTED);
  }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                      UINT*) override {
    return Hit("Invoke", E_UNEXPECTED);
  }
  STDMETHODIMP EventFired(BSTR, BSTR) override { return Hit("EventFired", E_UNEXPECTED); }
  STDMETHODIMP get_BroadcasterAvailable(VARIANT_BOOL*) override {
    return Hit("get_BroadcasterAvailable", E_UNEXPECTED);
  }
  STDMETHODIMP put_BroadcasterAvailable(VARIANT_BOOL) override {
    return Hit("put_BroadcasterAvailable", E_UNEXPECTED);
  }
  STDMETHODIMP AboutToTerminate() override { return Hit("AboutToTerminate", E_UNEXPECTED); }

 private:
  // Static, because the object a call arrives on is only fill bytes by then; the method name comes
  // from the override.
  static HRESULT Hit(const char* method, HRESULT result) {
    Trapped().push_back(std::string("dead.") + method);
    return result;
  }
};

Trap g_trap;

}  // namespace

DyingListener* DyingListener::Create(std::string name, Journal* journal) {
  return new DyingListener(std::move(name), journal);
}

const std::vector<std::string>& DyingListener::CallsAfterDeath() { return Trapped(); }

// A null journal turns recording off.
void DyingListener::Record(const std::string& call) {
  if (m_journal) m_journal->calls.push_back(m_name + "." + call);
}

// The memory stays allocated, so nothing else is ever placed there.
void DyingListener::Die() {
  // Must precede the destructor, which ends the m_name that Record reads.
  Record("died");
  this->~DyingListener();
  // The fill must come before the copy below, or it would wipe out the trap's vtable pointer.
  std::memset(static_cast<void*>(this), 0xDD, sizeof(DyingListener));
  // Both classes derive singly from IListener, so the vtable pointer comes first and a call
  // reaches the Trap method in the same slot.
  std::memcpy(static_cast<void*>(this), static_cast<const void*>(&g_trap), sizeof(void*));
}

STDMETHODIMP DyingListener::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch) &&
      !IsEqualIID(riid, IID_IListener)) {
    return E_NOINTERFACE;
  }
  *ppv = static_cast<IListener*>(this);
  AddRef();
  return S_OK;
}

STDMETHODIMP_(ULONG) DyingListener::AddRef() { return static_cast<ULONG>(++m_refCount); }

STDMETHODIMP_(ULONG) DyingListener::Release() {
  // Held in a local because Die overwrites m_refCount: from a count of 1, left is 0, Die runs, and
  // 0 is returned without touching the object.
  const LONG left = --m_refCount;
  if (left == 0) Die();
  return static_cast<ULONG>(left);
}

STDMETHODIMP DyingListener::EventFired(BSTR EventName, BSTR data) {
  Record("EventFired(" + Narrow(EventName) + "," + Narrow(data) + ")");
  // A copy: the callback may release the listener's last reference.
  if (auto callback = onEventFired) callback();
  return S_OK;
}

STDMETHODIMP DyingListener::get_BroadcasterAvailable(VARIANT_BOOL* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = 0;
  return S_OK;
}

STDMETHODIMP DyingListener::put_BroadcasterAvailable(VARIANT_BOOL newVal) {
  // VARIANT_TRUE is -1, so setting it is recorded as "put_BroadcasterAvailable(-1)" after the
  // name.
  Record("put_BroadcasterAvailable(" + std::to_string(newVal) + ")");
  if (auto callback = onAvailable) callback(newVal);
  return S_OK;
}

STDMETHODIMP DyingListener::AboutToTerminate() {
  Record("AboutToTerminate");
  if (auto callback = onAboutToTerminate) callback();
  return S_OK;
}

}  // namespace testsupport

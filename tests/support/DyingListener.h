// A listener owned by its reference count, as a client's listener is: it
// deletes itself on its last Release. Its memory is then poisoned and never
// reused, and its vtable pointer points at a trap whose every method records
// the call, so any use of the listener after its last Release is seen (a
// freed object whose memory still holds its old contents would hide it).
#pragma once
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "CtrEvtBrdcstr.h"
#include "support/FakeDispatch.h"
#include "support/RecordingListener.h"

namespace testsupport {

class DyingListener : public NoDispatch<IListener> {
 public:
  // A new listener with a count of 1, the caller's reference. It records its
  // calls, and its death as "name.died", in journal.
  static DyingListener* Create(std::string name, Journal* journal);

  // Calls that reached a dead listener since the program started, such as
  // "dead.AddRef".
  static const std::vector<std::string>& CallsAfterDeath();

  LONG RefCount() const { return m_refCount; }

  // Run inside the matching call, after it is recorded.
  std::function<void()> onEventFired;
  std::function<void(VARIANT_BOOL)> onAvailable;
  std::function<void()> onAboutToTerminate;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP EventFired(BSTR EventName, BSTR data) override;
  STDMETHODIMP get_BroadcasterAvailable(VARIANT_BOOL* pVal) override;
  STDMETHODIMP put_BroadcasterAvailable(VARIANT_BOOL newVal) override;
  STDMETHODIMP AboutToTerminate() override;

 private:
  DyingListener(std::string name, Journal* journal) : m_name(std::move(name)), m_journal(journal) {}
  ~DyingListener() = default;
  void Record(const std::string& call);
  void Die();

  std::string m_name;
  Journal* m_journal;
  LONG m_refCount = 1;
};

}  // namespace testsupport

/*
 * Keeps a group of subscriptions in a doubly linked list threaded through the subscriptions
 * themselves, so joining and leaving allocate nothing. Subscribe passes the request to the engine
 * with this scope attached, and Cancel ends the members from the head. The list holds no
 * references: destroying the scope only detaches what is still in it.
 */
#include "SubscriptionScope.h"

#include "Subscription.h"
#include "SubscriptionEngine.h"

namespace ctrevt {

ULONG SubscriptionScope::Release() {
  const ULONG refs = --m_refs;
  if (refs == 0) delete this;
  return refs;
}

SubscriptionScope::~SubscriptionScope() {
  for (Subscription* member = m_head; member;) {
    // Read before the links are cleared, or the walk would stop at the first member.
    Subscription* next = member->m_scopeNext;
    member->m_scope = nullptr;
    member->m_scopePrev = member->m_scopeNext = nullptr;
    member = next;
  }
  if (!m_engine) return;
  (m_prev ? m_prev->m_next : m_engine->m_scopes) = m_next;
  if (m_next) m_next->m_prev = m_prev;
}

HRESULT SubscriptionScope::Subscribe(BSTR eventName, std::unique_ptr<SubscriptionHandler> handler,
                                     long flags, Subscription** subscription) {
  // Cleared before the check, so a refused call leaves null behind.
  if (subscription) *subscription = nullptr;
  if (m_cancelled || !m_engine) return kIllegalMethodCall;
  return m_engine->Subscribe(eventName, std::move(handler), flags, this, subscription);
}

HRESULT SubscriptionScope::Cancel() {
  if (m_cancelled) return S_FALSE;
  m_cancelled = true;
  AddRef();  // a handler let go of may release the scope
  // Nothing joins once cancelled, so this ends.
  while (m_head) {
    Subscription* member = m_head;
    // Keeps member alive through End, whatever references End drops.
    member->AddRef();
    member->End(EndReason::kScope);
    member->Release();
  }
  Release();
  return S_OK;
}

void SubscriptionScope::Link(Subscription& subscription) {
  subscription.m_scope = this;
  subscription.m_scopePrev = m_tail;
  subscription.m_scopeNext = nullptr;
  (m_tail ? m_tail->m_scopeNext : m_head) = &subscription;
  m_tail = &subscription;
  ++m_count;
}

// At either end the head or tail moves instead of a neighbour's link; removing the sole member
// sets both to null.
void SubscriptionScope::Unlink(Subscription& subscription) {
  (subscription.m_scopePrev ? subscription.m_scopePrev->m_scopeNext : m_head) =
      subscription.m_scopeNext;
  (subscription.m_scopeNext ? subscription.m_scopeNext->m_scopePrev : m_tail) =
      subscription.m_scopePrev;
  subscription.m_scope = nullptr;
  subscription.m_scopePrev = subscription.m_scopeNext = nullptr;
  --m_count;
}

}  // namespace ctrevt

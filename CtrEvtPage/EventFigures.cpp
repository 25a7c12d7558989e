/*
 * Counts an event's fires and failed calls, and passes fires, deliveries and listener changes on
 * to the recorder while the page is watched. Fired opens an index counter for a watched fire,
 * Delivered numbers the calls from it and FireEnded closes it.
 */
#include "EventFigures.h"

#include <cstdint>
#include <cwchar>

#include <wrl/client.h>

#include "framework/Bstr.h"

using Microsoft::WRL::ComPtr;

namespace ctrevt::page {
namespace {

// A listener's key as a watcher sees it: hexadecimal, as wide as a pointer.
com::Bstr KeyText(ListenerTable::Key key) {
  wchar_t text[24];
  // The width is 8 digits in a 32-bit build and 16 in a 64-bit one; with "0x" and the terminator
  // that is at most 19 characters.
  swprintf(text, sizeof text / sizeof text[0], L"0x%0*llX", static_cast<int>(sizeof(void*) * 2),
           static_cast<unsigned long long>(static_cast<std::uintptr_t>(key)));
  return com::Bstr(SysAllocString(text));
}

}  // namespace

STDMETHODIMP EventFigures::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!IsEqualIID(riid, IID_IUnknown)) return E_NOINTERFACE;
  *ppv = static_cast<IUnknown*>(this);
  AddRef();
  return S_OK;
}

STDMETHODIMP_(ULONG) EventFigures::Release() {
  const ULONG count = --m_refCount;
  if (count == 0) delete this;
  return count;
}

// Watchers may drop the broadcaster, and with it these figures, from inside
// their calls: each call that reaches them holds a reference of its own.
bool EventFigures::Fired(BSTR name, BSTR owner, BSTR data, std::size_t listeners) {
  ++m_fires;
  m_lastFired = GetTickCount();
  if (!m_recorder->Watched()) return false;
  try {
    m_watchedFires.push_back(0);
  } catch (...) {
    return false;
  }
  ComPtr<EventFigures> self(this);
  m_recorder->Fire(name, owner, data, static_cast<long>(listeners));
  return true;
}

void EventFigures::Delivered(BSTR name, HRESULT result, bool each) {
  // Failures are counted whether or not anyone watches.
  if (FAILED(result)) ++m_failedCalls;
  if (!each || m_watchedFires.empty()) return;
  // The counter moves on before the call out, as a watcher may fire again and grow the vector.
  // With one call delivered the stack is [1]; a nested fire makes it [1, 0] and numbers its own
  // calls from 0, and once it ends the outer fire goes on with 1.
  const long index = m_watchedFires.back()++;
  ComPtr<EventFigures> self(this);
  m_recorder->Deliver(name, index, result);
}

void EventFigures::FireEnded() {
  if (!m_watchedFires.empty()) m_watchedFires.pop_back();
}

void EventFigures::ListenerJoined(BSTR name, ListenerTable::Key listener) {
  if (!m_recorder->Watched()) return;
  ComPtr<EventFigures> self(this);
  com::Bstr who = KeyText(listener);
  if (who.Get()) m_recorder->Register(name, L"listener", who.Get());
}

void EventFigures::ListenerLeft(BSTR name, ListenerTable::Key listener) {
  if (!m_recorder->Watched()) return;
  ComPtr<EventFigures> self(this);
  com::Bstr who = KeyText(listener);
  if (who.Get()) m_recorder->Unregister(name, L"listener", who.Get());
}

}  // namespace ctrevt::page

// One record of a page for its watchers, with its arguments copied: the
// strings it was made from may change under a watcher that calls back into
// the page, and a queued record outlives the call that made it.
#pragma once
#include <windows.h>

#include "CtrEvtPage.h"
#include "framework/Bstr.h"

namespace ctrevt::page {

struct PageRecord {
  enum class Type { kRegister, kUnregister, kFire, kDeliver, kTerminate, kDropped } type;
  com::Bstr first;   // event name, or the page
  com::Bstr second;  // kind, or owner
  com::Bstr third;   // who, or payload
  long number = 0;   // listeners, listener index, or records dropped
  long result = 0;   // a delivery's result

  // Throws std::bad_alloc when a string cannot be copied.
  PageRecord Clone() const;
};

// The record's call on a C++ watcher.
HRESULT CallWatcher(IPageWatcher* watcher, const PageRecord& record);
// The record's call on a script object, by name: a method it lacks is skipped.
HRESULT CallScript(IDispatch* script, const PageRecord& record);
// A watcher whose apartment or process is gone answers every call so.
bool IsGone(HRESULT result);

}  // namespace ctrevt::page

/*
 * Copies page records and turns each into the matching call on a watcher, through IPageWatcher or
 * by method name on a script object. The recorder sends records through CallWatcher or CallScript
 * and passes the result to IsGone, which decides whether the watch ends. Both calls lend the
 * record's strings, so the record must outlive them.
 */
#include "PageRecord.h"

#include <new>

#include "ScriptCall.h"

namespace ctrevt::page {
namespace {

// Null stays null and an empty string stays empty, so a null result from the allocation can only
// mean a lack of memory.
com::Bstr Copy(const com::Bstr& text) {
  if (!text.Get()) return com::Bstr();
  com::Bstr copy(SysAllocStringLen(text.Get(), text.Length()));
  if (!copy.Get()) throw std::bad_alloc();
  return copy;
}

// The VARIANT borrows the string. It must not be cleared, which would free a string the record
// owns.
VARIANT Text(BSTR text) {
  VARIANT v;
  VariantInit(&v);
  V_VT(&v) = VT_BSTR;
  V_BSTR(&v) = text;
  return v;
}

VARIANT Number(long number) {
  VARIANT v;
  VariantInit(&v);
  V_VT(&v) = VT_I4;
  V_I4(&v) = number;
  return v;
}

}  // namespace

// If a later copy throws, the strings already copied are freed with their temporaries.
PageRecord PageRecord::Clone() const {
  return PageRecord{type, Copy(first), Copy(second), Copy(third), number, result};
}

HRESULT CallWatcher(IPageWatcher* watcher, const PageRecord& r) {
  using Type = PageRecord::Type;
  switch (r.type) {
    case Type::kRegister: return watcher->OnRegister(r.first.Get(), r.second.Get(), r.third.Get());
    case Type::kUnregister:
      return watcher->OnUnregister(r.first.Get(), r.second.Get(), r.third.Get());
    case Type::kFire:
      return watcher->OnFire(r.first.Get(), r.second.Get(), r.third.Get(), r.number);
    case Type::kDeliver: return watcher->OnDeliver(r.first.Get(), r.number, r.result);
    case Type::kTerminate: return watcher->OnTerminate(r.first.Get());
    case Type::kDropped: return watcher->OnDropped(r.number);
  }
  return S_OK;
}

HRESULT CallScript(IDispatch* script, const PageRecord& r) {
  using Type = PageRecord::Type;
  // This layout fits four of the types, which pass the first one, three or four entries. Deliver
  // and dropped overwrite slots: listener index 2 with result 0 becomes event name, 2, 0.
  // Overwriting frees nothing, as the slots only borrow.
  VARIANT args[4] = {Text(r.first.Get()), Text(r.second.Get()), Text(r.third.Get()),
                     Number(r.number)};
  switch (r.type) {
    case Type::kRegister: return script::CallMethod(script, L"OnRegister", args, 3).result;
    case Type::kUnregister: return script::CallMethod(script, L"OnUnregister", args, 3).result;
    case Type::kFire: return script::CallMethod(script, L"OnFire", args, 4).result;
    case Type::kDeliver:
      args[1] = Number(r.number);
      args[2] = Number(r.result);
      return script::CallMethod(script, L"OnDeliver", args, 3).result;
    case Type::kTerminate: return script::CallMethod(script, L"OnTerminate", args, 1).result;
    case Type::kDropped:
      args[0] = Number(r.number);
      return script::CallMethod(script, L"OnDropped", args, 1).result;
  }
  return S_OK;
}

// These codes say the call could not reach the watcher. An error the watcher itself returns, such
// as E_FAIL, is not among them, and its watch goes on.
bool IsGone(HRESULT result) {
  return result == RPC_E_DISCONNECTED || result == RPC_E_SERVER_DIED ||
         result == RPC_E_SERVER_DIED_DNE || result == CO_E_OBJNOTCONNECTED ||
         result == HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) ||
         result == HRESULT_FROM_WIN32(RPC_S_CALL_FAILED) ||
         result == HRESULT_FROM_WIN32(RPC_S_UNKNOWN_IF);  // Wine: the object's apartment ended
}

}  // namespace ctrevt::page

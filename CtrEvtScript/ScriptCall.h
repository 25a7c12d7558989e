// Calls into script code through IDispatch, the way script engines expose
// it: a function through its default member, an object's method by name.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include "framework/Bstr.h"

namespace ctrevt::script {

// The most arguments any callback passes.
constexpr UINT kMaxArguments = 4;

struct CallOutcome {
  bool called = false;    // false: the target has no member of that name
  HRESULT result = S_OK;  // the call's result; a script error's own code
  com::Bstr description;  // the script error's text, when it gave one
};

// function(args...) as DISPID_VALUE with DISPATCH_METHOD. args are in the
// order the script sees them; they are read, not cleared.
// A string argument that lends text for the length of a call (no copy).
inline VARIANT StringArgument(BSTR text) {
  VARIANT argument;
  V_VT(&argument) = VT_BSTR;
  V_BSTR(&argument) = text;
  return argument;
}

CallOutcome CallFunction(IDispatch* function, const VARIANT* args, UINT count);

// target.name(args...) when target has a member of that name.
CallOutcome CallMethod(IDispatch* target, const wchar_t* name, const VARIANT* args, UINT count);

// The identifier of target's member name, for callers that keep it: through
// IDispatchEx where the object has it, else through IDispatch.
HRESULT FindMember(IDispatch* target, const wchar_t* name, DISPID* member);

// target's member (from FindMember) called as a method.
CallOutcome CallMember(IDispatch* target, DISPID member, const VARIANT* args, UINT count);

}  // namespace ctrevt::script

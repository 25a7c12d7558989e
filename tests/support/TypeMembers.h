// The functions a type description lists, with their names, for tests that
// walk a type library.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include <string>
#include <vector>

namespace testsupport {

struct TypeMember {
  std::wstring name;
  MEMBERID id;
  INVOKEKIND kind;
  UINT index;  // of the function description
};

// Every function of info, in its description order (a property's get and
// put are two entries of one name). Empty when its attributes cannot be read.
inline std::vector<TypeMember> Members(ITypeInfo* info) {
  std::vector<TypeMember> members;
  TYPEATTR* attributes = nullptr;
  if (FAILED(info->GetTypeAttr(&attributes))) return members;
  const UINT count = attributes->cFuncs;
  info->ReleaseTypeAttr(attributes);
  for (UINT i = 0; i < count; ++i) {
    FUNCDESC* function = nullptr;
    if (FAILED(info->GetFuncDesc(i, &function))) continue;
    BSTR name = nullptr;
    UINT names = 0;
    info->GetNames(function->memid, &name, 1, &names);
    members.push_back({names ? std::wstring(name, SysStringLen(name)) : std::wstring(),
                       function->memid, function->invkind, i});
    SysFreeString(name);
    info->ReleaseFuncDesc(function);
  }
  return members;
}

}  // namespace testsupport

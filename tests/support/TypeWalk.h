// Walking a type library: the types a description implements, the names of
// types as a client header spells them, and the functions a description
// lists.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include <string>
#include <vector>

#include <wrl/client.h>

namespace testsupport {

// The type a description implements at index; -1 on a dual interface's
// dispatch description gives its vtable description. Null when there is none.
inline Microsoft::WRL::ComPtr<ITypeInfo> ImplementedType(ITypeInfo* info, UINT index) {
  HREFTYPE reference = 0;
  Microsoft::WRL::ComPtr<ITypeInfo> implemented;
  if (SUCCEEDED(info->GetRefTypeOfImplType(index, &reference))) {
    info->GetRefTypeInfo(reference, &implemented);
  }
  return implemented;
}

// The vtable half of a dual interface's dispatch description.
inline Microsoft::WRL::ComPtr<ITypeInfo> VtableHalf(ITypeInfo* dispatchHalf) {
  return ImplementedType(dispatchHalf, static_cast<UINT>(-1));
}

// The name a description gives itself.
inline std::wstring NameOf(ITypeInfo* info) {
  BSTR name = nullptr;
  info->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr);
  std::wstring text = name ? std::wstring(name, SysStringLen(name)) : std::wstring();
  SysFreeString(name);
  return text;
}

// "BSTR", "IBroadcast**", "VARIANT_BOOL", ... as a client header spells it.
inline std::wstring TypeName(ITypeInfo* info, const TYPEDESC& type) {
  switch (type.vt) {
    case VT_PTR: return TypeName(info, *type.lptdesc) + L"*";
    case VT_USERDEFINED: {
      Microsoft::WRL::ComPtr<ITypeInfo> referenced;
      if (FAILED(info->GetRefTypeInfo(type.hreftype, &referenced))) return L"<bad reference>";
      return NameOf(referenced.Get());
    }
    case VT_BSTR: return L"BSTR";
    case VT_BOOL: return L"VARIANT_BOOL";
    case VT_VARIANT: return L"VARIANT";
    case VT_DISPATCH: return L"IDispatch*";
    case VT_UNKNOWN: return L"IUnknown*";
    case VT_HRESULT: return L"HRESULT";
    case VT_VOID: return L"void";
    default: return L"vt" + std::to_wstring(type.vt);
  }
}

struct TypeParameter {
  std::wstring type;
  USHORT flags;
};

struct TypeMember {
  std::wstring name;
  MEMBERID id;
  INVOKEKIND kind;
  UINT index;  // of the function description
  FUNCKIND funcKind;
  CALLCONV callConv;
  SHORT vtableOffset;
  std::wstring returnType;
  std::vector<TypeParameter> parameters;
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
    TypeMember member{names ? std::wstring(name, SysStringLen(name)) : std::wstring(),
                      function->memid,
                      function->invkind,
                      i,
                      function->funckind,
                      function->callconv,
                      function->oVft,
                      TypeName(info, function->elemdescFunc.tdesc),
                      {}};
    SysFreeString(name);
    for (SHORT p = 0; p < function->cParams; ++p) {
      const ELEMDESC& parameter = function->lprgelemdescParam[p];
      member.parameters.push_back(
          {TypeName(info, parameter.tdesc), parameter.paramdesc.wParamFlags});
    }
    members.push_back(std::move(member));
    info->ReleaseFuncDesc(function);
  }
  return members;
}

}  // namespace testsupport

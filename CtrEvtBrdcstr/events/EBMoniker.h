// The moniker under which a page's hub stands in the running object table.
#pragma once
#include <windows.h>
#include <objidl.h>

// Makes a page moniker carrying a copy of name; *ppmk is null unless S_OK.
HRESULT CreateEBMoniker(BSTR name, IMoniker** ppmk);

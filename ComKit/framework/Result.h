// Error plumbing that keeps a method's shape visible: check, work, return.
#pragma once
#include <windows.h>

#include <new>

// Returns the failure of expr from the calling function.
#define RETURN_IF_FAILED(expr)                \
  do {                                        \
    const HRESULT returnIfFailed_hr = (expr); \
    if (FAILED(returnIfFailed_hr)) {          \
      return returnIfFailed_hr;               \
    }                                         \
  } while (0)

// Returns hr from the calling function when condition holds.
#define RETURN_HR_IF(hr, condition) \
  do {                              \
    if (condition) {                \
      return (hr);                  \
    }                               \
  } while (0)

namespace com {

// The boundary between code that may throw (the standard library runs out
// of memory by throwing) and a caller that expects only an HRESULT. It
// stands only at the edges of a module: an export, a class object's method,
// an interface method whose work can throw. Code inside lets the exception
// travel to that edge, or does not throw at all (new (std::nothrow), and
// plain results).
template <class Work>
HRESULT Boundary(Work&& work) noexcept {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

// The HRESULT of the calling thread's last error, never success: a failed
// call that left no error code is still a failure.
inline HRESULT LastErrorResult() {
  const DWORD error = GetLastError();
  return error != ERROR_SUCCESS ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

}  // namespace com

// Starts a child program of a test. Under load Wine now and then fails to
// start a 64-bit process at all (ERROR_INTERNAL_ERROR from CreateProcess,
// no child ever runs): only that failure is tried again, and each retry is
// printed for the test runner ("RETRY: ...").
#pragma once
#include <windows.h>

#include <cstdio>
#include <string>

namespace testsupport {

inline bool StartChild(const std::wstring& program, std::wstring commandLine,
                       PROCESS_INFORMATION* process) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  for (int attempt = 1;; ++attempt) {
    if (CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                       nullptr, &startup, process)) {
      return true;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_INTERNAL_ERROR || attempt == 3) return false;
    std::printf(
        "RETRY: %ls: CreateProcess failed with %lu, Wine did not start the child; "
        "started again\n",
        commandLine.c_str(), static_cast<unsigned long>(error));
    std::fflush(stdout);
  }
}

}  // namespace testsupport

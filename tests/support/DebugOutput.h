// Debugger output of this process, caught for a scope as the exception that
// OutputDebugStringA raises. One catcher at a time.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

#ifndef DBG_PRINTEXCEPTION_C
#define DBG_PRINTEXCEPTION_C 0x40010006L
#endif

namespace testsupport {

class DebugOutput {
 public:
  DebugOutput() : m_handler(AddVectoredExceptionHandler(1, &DebugOutput::Catch)) {
    s_lines = &lines;
  }
  ~DebugOutput() {
    s_lines = nullptr;
    if (m_handler) RemoveVectoredExceptionHandler(m_handler);
  }
  DebugOutput(const DebugOutput&) = delete;
  DebugOutput& operator=(const DebugOutput&) = delete;

  bool Catching() const { return m_handler != nullptr; }

  // Each line as written, its NULs dropped.
  std::vector<std::string> lines;

 private:
  static LONG CALLBACK Catch(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    if (record->ExceptionCode == static_cast<DWORD>(DBG_PRINTEXCEPTION_C) && s_lines &&
        record->NumberParameters >= 2) {
      std::string line(reinterpret_cast<const char*>(record->ExceptionInformation[1]),
                       static_cast<size_t>(record->ExceptionInformation[0]));
      while (!line.empty() && line.back() == '\0') line.pop_back();
      s_lines->push_back(line);
    }
    return EXCEPTION_CONTINUE_SEARCH;
  }

  static inline std::vector<std::string>* s_lines = nullptr;
  PVOID m_handler;
};

}  // namespace testsupport

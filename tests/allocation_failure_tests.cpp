// Exhausted memory at every allocation the module makes: for each sequence
// of operations, a child process (allocation_failure_child.cpp) runs it with
// its k-th allocation failing, for k = 1, 2, ... until the sequence makes
// fewer than k. Each k runs in a fresh process, so first-time work (class
// objects, type information) meets the failure too. Children run side by side.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ModuleRegistration.h"
#include "support/TestModule.h"

namespace {

constexpr DWORD kHandled = 0, kNotReached = 40, kCheckFailed = 41, kCheckFailedNotReached = 43;
constexpr int kMostAllocations = 1000;

struct Child {
  int k;
  std::wstring report;
  PROCESS_INFORMATION process{};
};

std::wstring Widen(const char* text) { return std::wstring(text, text + strlen(text)); }

bool Launch(const std::wstring& sequence, Child& child) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  child.report = std::wstring(temp) + L"allocation_failure_" + sequence + L"_" +
                 std::to_wstring(child.k) + L"_" + std::to_wstring(GetCurrentProcessId()) + L".txt";
  DeleteFileW(child.report.c_str());
  const std::wstring program = testsupport::ProgramDirectory() + L"allocation_failure_child.exe";
  // The page module's sequences load it instead of the main module.
  const std::wstring module = sequence.rfind(L"page-", 0) == 0
                                  ? testsupport::ProgramDirectory() + L"CtrEvtPage.dll"
                                  : testsupport::ModulePath();
  std::wstring commandLine = L"\"" + program + L"\" \"" + module + L"\" " + sequence + L" " +
                             std::to_wstring(child.k) + L" \"" + child.report + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  // Under load Wine now and then fails to start a 64-bit process at all
  // (ERROR_INTERNAL_ERROR from CreateProcess, no child ever runs). Only that
  // failure is tried again, and each retry is printed for the test runner.
  for (int attempt = 1;; ++attempt) {
    if (CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                       nullptr, &startup, &child.process)) {
      return true;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_INTERNAL_ERROR || attempt == 3) return false;
    std::printf(
        "RETRY: allocation_failure_child %ls %d: CreateProcess failed with %lu, "
        "Wine did not start the child; started again\n",
        sequence.c_str(), child.k, static_cast<unsigned long>(error));
    std::fflush(stdout);
  }
}

std::string ReadReport(const std::wstring& path) {
  FILE* file = _wfopen(path.c_str(), L"r");
  if (!file) return "(no report)";
  std::string text;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, file)) text += buffer;
  fclose(file);
  DeleteFileW(path.c_str());
  return text;
}

class AllocationFailure : public ::testing::TestWithParam<const char*> {
 protected:
  testsupport::ModuleRegistration registration;  // type library and ProgIDs for the children
};

TEST_P(AllocationFailure, EachAllocationFailsInTurn) {
  ASSERT_TRUE(registration.Registered());
  const std::wstring sequence = Widen(GetParam());
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  const int parallel = static_cast<int>(std::min<DWORD>(16, 2 * system.dwNumberOfProcessors));

  std::vector<std::string> failures;
  int handled = 0;
  bool ended = false;
  const DWORD started = GetTickCount();
  for (int first = 1; !ended && first <= kMostAllocations; first += parallel) {
    std::vector<Child> batch(parallel);
    for (int i = 0; i < parallel; ++i) {
      batch[i].k = first + i;
      ASSERT_TRUE(Launch(sequence, batch[i])) << "the child could not start: " << GetLastError();
    }
    for (Child& child : batch) {
      WaitForSingleObject(child.process.hProcess, INFINITE);
      DWORD code = 0;
      GetExitCodeProcess(child.process.hProcess, &code);
      CloseHandle(child.process.hThread);
      CloseHandle(child.process.hProcess);
      if (code == kHandled) {
        ++handled;
      } else if (code == kNotReached) {
        ended = true;
      } else if (code == kCheckFailed) {
        failures.push_back(ReadReport(child.report));
      } else if (code == kCheckFailedNotReached) {
        failures.push_back(ReadReport(child.report));
        ended = true;
      } else {
        char text[96];
        std::snprintf(text, sizeof text, "k=%d: the child ended with exit code 0x%08lX\n", child.k,
                      static_cast<unsigned long>(code));
        failures.push_back(text);
      }
      DeleteFileW(child.report.c_str());
    }
  }
  std::printf("%s: %d allocations, each failed in its own process, in %lu ms\n", GetParam(),
              handled, static_cast<unsigned long>(GetTickCount() - started));
  EXPECT_TRUE(ended) << "more than " << kMostAllocations << " allocations";
  EXPECT_GT(handled, 0) << "the sequence allocates nothing through the module's imports";
  std::string all;
  for (const std::string& failure : failures) all += failure;
  EXPECT_EQ(all, "");
}

// With no allocation failing: the module loads the type information of all
// four dual interfaces, and unloading it gives back every reference it took
// (the child compares the counts it sees with those before the module loaded).
class ModuleUnload : public ::testing::Test {
 protected:
  testsupport::ModuleRegistration registration;
};

TEST_F(ModuleUnload, GivesBackTheTypeInformationItLoaded) {
  ASSERT_TRUE(registration.Registered());
  Child child;
  child.k = 1000000;
  ASSERT_TRUE(Launch(L"type-information", child));
  WaitForSingleObject(child.process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(child.process.hProcess, &code);
  CloseHandle(child.process.hThread);
  CloseHandle(child.process.hProcess);
  EXPECT_EQ(code, kNotReached) << ReadReport(child.report);
  DeleteFileW(child.report.c_str());
}

INSTANTIATE_TEST_SUITE_P(Sequences, AllocationFailure,
                         ::testing::Values("class-objects", "broadcaster", "hub", "initialize",
                                           "display-names", "dispatch-broadcast",
                                           "dispatch-broadcaster", "dispatch-hub",
                                           "dispatch-listener", "type-information",
                                           "page-subscribe", "page-scopes-watch"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace

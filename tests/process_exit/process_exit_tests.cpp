// How the modules leave a process. A child process loads both modules, has
// their class objects and type information cached, and counts every call
// they make through their imports (each import slot points at a counting
// thunk, support/CountingImports.h).
//
// Process termination: the child ends with ExitProcess. A small DLL that the
// child loaded before the modules (ExitObserver.cpp) is detached after them,
// so at its own DLL_PROCESS_DETACH it sees everything the modules' DllMain
// and static destructors called, and writes it to the report. Nothing may be
// called: the modules the calls would reach may have been detached already.
//
// Unloading: the child unloads both with FreeLibrary and reports the calls
// they made then, and the references on their type information: they must
// still release all they hold.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ChildProcess.h"
#include "support/ModuleRegistration.h"
#include "support/TestModule.h"

namespace {

struct Outcome {
  DWORD exitCode = 0;
  std::vector<std::string> lines;
  std::vector<std::string> calls;  // "call <module>: <dll>!<function> <count>"
};

Outcome RunChild(const wchar_t* mode) {
  Outcome outcome;
  wchar_t folder[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, folder);
  wchar_t report[MAX_PATH] = {};
  GetTempFileNameW(folder, L"ext", 0, report);
  const std::wstring program = testsupport::ProgramDirectory() + L"exit_child.exe";
  std::wstring commandLine = L"\"" + program + L"\" " + mode + L" \"" + report + L"\"";
  PROCESS_INFORMATION child = {};
  if (!testsupport::StartChild(program, commandLine, &child)) {
    ADD_FAILURE() << "CreateProcess failed with " << GetLastError();
    return outcome;
  }
  EXPECT_EQ(WaitForSingleObject(child.hProcess, 60000), WAIT_OBJECT_0);
  GetExitCodeProcess(child.hProcess, &outcome.exitCode);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  if (FILE* file = _wfopen(report, L"r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, file)) {
      std::string line(buffer);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      outcome.lines.push_back(line);
      if (line.rfind("call ", 0) == 0) outcome.calls.push_back(line);
    }
    fclose(file);
  }
  DeleteFileW(report);
  return outcome;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "\n  " + line;
  return text;
}

// "dll!function" of a "call" line.
std::string FunctionOf(const std::string& line) {
  const size_t bang = line.find('!');
  const size_t space = line.rfind(' ');
  return line.substr(bang + 1, space - bang - 1);
}

// The count of a "call" line whose function is name, from that module.
long CallsOf(const Outcome& outcome, const std::string& module, const std::string& function) {
  for (const std::string& line : outcome.calls) {
    const std::string prefix = "call " + module + ": ";
    const size_t bang = line.find('!');
    const size_t space = line.rfind(' ');
    if (line.rfind(prefix, 0) != 0 || bang == line.npos || space < bang) continue;
    if (line.substr(bang + 1, space - bang - 1) == function) return std::stol(line.substr(space));
  }
  return 0;
}

class ProcessExit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registration.Registered());
    ASSERT_EQ(testsupport::ScriptModule().RegisterServer(), S_OK);
  }
  void TearDown() override { testsupport::ScriptModule().UnregisterServer(); }
  // The type libraries, for the children's dispatch.
  testsupport::ModuleRegistration registration;
};

TEST_F(ProcessExit, ProcessTerminationCallsNothingOutOfEitherModule) {
  const Outcome outcome = RunChild(L"exit");
  ASSERT_EQ(outcome.exitCode, 0u) << Joined(outcome.lines);
  ASSERT_GE(outcome.lines.size(), 2u) << "the observer wrote no report";
  EXPECT_EQ(outcome.lines.front(), "detach process-termination");
  EXPECT_EQ(outcome.lines.back(), "end");
  // The static runtime does a little work on every detach of a DLL that
  // has it (its exit list, thread-key destructors, the thread library's
  // exception handler): a DLL of the same build with no code of its own
  // shows how much. The modules' own code must add nothing to it.
  std::map<std::string, long> runtime;
  for (const std::string& line : outcome.calls) {
    const std::string function = FunctionOf(line);
    if (line.rfind("call baseline: ", 0) == 0)
      runtime[function] = CallsOf(outcome, "baseline", function);
  }
  ASSERT_FALSE(runtime.empty()) << "the baseline saw nothing: is the observer detached last?";
  for (const std::string& line : outcome.calls) {
    if (line.rfind("call baseline: ", 0) == 0) continue;
    const std::string function = FunctionOf(line);
    const std::string module = line.substr(5, line.find(':') - 5);
    EXPECT_LE(CallsOf(outcome, module, function), runtime[function])
        << "called while the process ended, more than the runtime itself does: " << line
        << "\nthe runtime's own:" << Joined(outcome.calls);
  }
}

TEST_F(ProcessExit, FreeLibraryStillReleasesClassObjectsAndTypeInformation) {
  const Outcome outcome = RunChild(L"unload");
  ASSERT_EQ(outcome.exitCode, 0u) << Joined(outcome.lines);
  ASSERT_GE(outcome.lines.size(), 2u);
  EXPECT_EQ(outcome.lines.back(), "end");
  EXPECT_NE(std::find(outcome.lines.begin(), outcome.lines.end(), "unloaded 1"),
            outcome.lines.end())
      << Joined(outcome.lines);
  // Each type information's reference is given back once, and the name
  // caches' strings and the class objects' memory are freed.
  int typeInfos = 0;
  for (const std::string& line : outcome.lines) {
    int index = 0;
    unsigned long before = 0, after = 0;
    if (std::sscanf(line.c_str(), "typeinfo %d %lu %lu", &index, &before, &after) != 3) continue;
    ++typeInfos;
    EXPECT_EQ(after + 1, before) << "type information " << index << " not given back: " << line;
  }
  EXPECT_EQ(typeInfos, 4);
  for (const char* module : {"CtrEvtBrdcstr", "CtrEvtScript"}) {
    EXPECT_GT(CallsOf(outcome, module, "SysFreeString"), 0) << module << Joined(outcome.calls);
    EXPECT_GT(CallsOf(outcome, module, "free"), 0) << module << Joined(outcome.calls);
  }
}

}  // namespace

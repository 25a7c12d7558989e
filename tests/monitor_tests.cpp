// ctrevt-monitor against a page in another process (page_host): the
// snapshot as text and as JSON (parsed here), a plain hub, no page, and the
// uses it refuses. Both modules are registered for the length of the tests:
// the page's interfaces cross processes through their type libraries.
#include <windows.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ModuleRegistration.h"
#include "support/TestModule.h"

namespace {

struct Outcome {
  DWORD exitCode = 0xFFFFFFFF;
  std::string out;
  std::string err;
};

std::string FileText(const std::wstring& path) {
  std::string text;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return text;
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read) text.append(buffer, read);
  CloseHandle(file);
  return text;
}

HANDLE Inheritable(const std::wstring& path) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0,
                     nullptr);
}

// Where page_host.exe comes from: beside this program, or the folder
// CTREVT_PAGE_HOST_DIR names (with its trailing backslash), so the side-by-side
// suite can watch a host of the other bitness.
std::wstring HostDirectory() {
  wchar_t folder[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(L"CTREVT_PAGE_HOST_DIR", folder, MAX_PATH);
  return length && length < MAX_PATH ? std::wstring(folder) : testsupport::ProgramDirectory();
}

// Starts program (from folder) with arguments, its output into files.
PROCESS_INFORMATION Start(const std::wstring& folder, const std::wstring& program,
                          const std::wstring& arguments, const std::wstring& stem) {
  std::wstring command = L"\"" + folder + program + L"\" " + arguments;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = Inheritable(stem + L".out");
  startup.hStdError = Inheritable(stem + L".err");
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    ADD_FAILURE() << "cannot start " << GetLastError();
  }
  CloseHandle(startup.hStdOutput);
  CloseHandle(startup.hStdError);
  return process;
}

Outcome Finish(PROCESS_INFORMATION process, const std::wstring& stem) {
  Outcome outcome;
  if (process.hProcess) {
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process.hProcess, 60000));
    GetExitCodeProcess(process.hProcess, &outcome.exitCode);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
  }
  outcome.out = FileText(stem + L".out");
  outcome.err = FileText(stem + L".err");
  return outcome;
}

Outcome Monitor(const std::wstring& arguments) {
  const std::wstring stem = testsupport::ProgramDirectory() + L"monitor_tests.monitor";
  return Finish(Start(testsupport::ProgramDirectory(), L"ctrevt-monitor.exe", arguments, stem),
                stem);
}

// A live monitor, once it says on standard error that it watches (30 s at most).
PROCESS_INFORMATION StartWatching(const std::wstring& arguments, const std::wstring& stem) {
  PROCESS_INFORMATION monitor =
      Start(testsupport::ProgramDirectory(), L"ctrevt-monitor.exe", arguments, stem);
  for (int i = 0;
       i < 3000 && FileText(stem + L".err").find("watching the page") == std::string::npos; ++i) {
    Sleep(10);
  }
  return monitor;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// A flat JSON object of strings and integers; false when the line is not one.
bool ParseObject(const std::string& line, std::map<std::string, std::string>& fields) {
  size_t at = 0;
  auto skip = [&] {
    while (at < line.size() && line[at] == ' ') ++at;
  };
  auto string = [&](std::string& out) {
    if (at >= line.size() || line[at] != '"') return false;
    for (++at; at < line.size() && line[at] != '"'; ++at) {
      if (line[at] == '\\' && ++at >= line.size()) return false;
      out.push_back(line[at]);
    }
    return at++ < line.size();
  };
  skip();
  if (at >= line.size() || line[at++] != '{') return false;
  for (;;) {
    skip();
    std::string key, value;
    if (!string(key)) return false;
    skip();
    if (at >= line.size() || line[at++] != ':') return false;
    skip();
    if (at < line.size() && line[at] == '"') {
      if (!string(value)) return false;
    } else {
      while (at < line.size() &&
             (isdigit(static_cast<unsigned char>(line[at])) || line[at] == '-')) {
        value.push_back(line[at++]);
      }
      if (value.empty()) return false;
    }
    fields[key] = value;
    skip();
    if (at < line.size() && line[at] == ',') {
      ++at;
      continue;
    }
    return at < line.size() && line[at] == '}' && at + 1 == line.size();
  }
}

// A page host for the length of a scope, ready once constructed.
class PageHost {
 public:
  // mode: "", "--plain" or "--live" (see page_host.cpp).
  PageHost(const std::wstring& page, const std::wstring& mode) : m_page(page) {
    m_ready = CreateEventW(nullptr, TRUE, FALSE, (L"ctrevt-page-host-ready-" + page).c_str());
    m_end = CreateEventW(nullptr, TRUE, FALSE, (L"ctrevt-page-host-end-" + page).c_str());
    m_go = CreateEventW(nullptr, TRUE, FALSE, (L"ctrevt-page-host-go-" + page).c_str());
    m_stem = testsupport::ProgramDirectory() + L"monitor_tests.host";
    m_process = Start(HostDirectory(), L"page_host.exe", L"\"" + page + L"\" " + mode, m_stem);
    HANDLE waits[] = {m_ready, m_process.hProcess};
    ready = WaitForMultipleObjects(2, waits, FALSE, 60000) == WAIT_OBJECT_0;
  }
  ~PageHost() {
    SetEvent(m_end);
    Outcome outcome = Finish(m_process, m_stem);
    if (!m_killed) {
      EXPECT_EQ(0u, outcome.exitCode) << outcome.err;
    }
    for (HANDLE handle : {m_ready, m_end, m_go}) CloseHandle(handle);
  }
  // A live host fires and ends its page now.
  void Go() { SetEvent(m_go); }
  // The host dies as a crashed one would, its page never ended.
  void Kill() { m_killed = TerminateProcess(m_process.hProcess, 9) != FALSE; }
  bool ready = false;

 private:
  bool m_killed = false;
  std::wstring m_page, m_stem;
  HANDLE m_ready, m_end, m_go;
  PROCESS_INFORMATION m_process;
};

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registration.Registered());
    ASSERT_EQ(S_OK, page.RegisterServer());
  }
  void TearDown() override { EXPECT_EQ(S_OK, page.UnregisterServer()); }
  testsupport::ModuleRegistration registration;
  testsupport::LoadedModule page{testsupport::ProgramDirectory() + L"CtrEvtPage.dll"};
};

TEST_F(MonitorTest, SnapshotOfAPageInAnotherProcess) {
  PageHost host(L"monitored page", L"");
  ASSERT_TRUE(host.ready);

  Outcome text = Monitor(L"\"monitored page\" --snapshot");
  EXPECT_EQ(0u, text.exitCode) << text.err;
  std::vector<std::string> lines = Lines(text.out);
  ASSERT_EQ(2u, lines.size()) << text.out;
  // Each line: the time, then the event in the hub's order.
  EXPECT_NE(std::string::npos, lines[0].find("  Open  owner= listeners=1 fires=0 failed=0"))
      << lines[0];
  EXPECT_NE(std::string::npos, lines[1].find("  Save  owner=W1 listeners=1 fires=2 failed=0"))
      << lines[1];

  Outcome json = Monitor(L"\"monitored page\" --snapshot --json");
  EXPECT_EQ(0u, json.exitCode) << json.err;
  lines = Lines(json.out);
  ASSERT_EQ(2u, lines.size()) << json.out;
  const std::map<std::string, std::string> expected[] = {
      {{"type", "event"},
       {"event", "Open"},
       {"owner", ""},
       {"listeners", "1"},
       {"fires", "0"},
       {"failed", "0"}},
      {{"type", "event"},
       {"event", "Save"},
       {"owner", "W1"},
       {"listeners", "1"},
       {"fires", "2"},
       {"failed", "0"}},
  };
  for (size_t i = 0; i < 2; ++i) {
    std::map<std::string, std::string> fields;
    ASSERT_TRUE(ParseObject(lines[i], fields)) << lines[i];
    EXPECT_EQ(19u + 4u, fields["time"].size()) << fields["time"];  // 2026-12-25T18:43:07.123
    fields.erase("time");
    EXPECT_EQ(expected[i], fields) << lines[i];
  }
}

// Attached to a page in another process, the monitor prints each record as
// it comes, payloads cut, and ends with the page.
TEST_F(MonitorTest, LiveRecordsUntilThePageEnds) {
  PageHost host(L"live page", L"--live");
  ASSERT_TRUE(host.ready);
  const std::wstring stem = testsupport::ProgramDirectory() + L"monitor_tests.live";
  PROCESS_INFORMATION monitor = StartWatching(L"\"live page\" --json --payload 10", stem);
  host.Go();
  Outcome live = Finish(monitor, stem);
  EXPECT_EQ(0u, live.exitCode) << live.err;
  const std::vector<std::map<std::string, std::string>> expected = {
      {{"type", "fire"},
       {"event", "Save"},
       {"owner", "W1"},
       {"payload", "payload"},
       {"listeners", "1"}},
      {{"type", "deliver"}, {"event", "Save"}, {"listener", "0"}, {"hresult", "0"}},
      {{"type", "fire"},
       {"event", "Save"},
       {"owner", "W1"},
       {"payload", "yyyyyyyyyy..."},
       {"listeners", "1"}},
      {{"type", "deliver"}, {"event", "Save"}, {"listener", "0"}, {"hresult", "0"}},
      {{"type", "unregister"}, {"event", "Open"}, {"kind", "listener"}},
      {{"type", "unregister"}, {"event", "Save"}, {"kind", "listener"}},
      {{"type", "terminate"}, {"event", ""}, {"page", "live page"}},
  };
  std::vector<std::string> lines = Lines(live.out);
  ASSERT_EQ(expected.size(), lines.size()) << live.out;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::map<std::string, std::string> fields;
    ASSERT_TRUE(ParseObject(lines[i], fields)) << lines[i];
    EXPECT_EQ(23u, fields["time"].size()) << lines[i];
    fields.erase("time");
    if (fields.count("kind") && fields.at("kind") == "listener") {
      EXPECT_EQ(0u, fields["who"].find("0x")) << lines[i];
      fields.erase("who");
    }
    EXPECT_EQ(expected[i], fields) << lines[i];
  }
}

TEST_F(MonitorTest, PlainHubMissingPageAndRefusedUses) {
  PageHost host(L"plain page", L"--plain");
  ASSERT_TRUE(host.ready);
  Outcome plain = Monitor(L"\"plain page\" --snapshot");
  EXPECT_EQ(2u, plain.exitCode);
  EXPECT_EQ(1u, Lines(plain.err).size()) << plain.err;
  EXPECT_NE(std::string::npos, plain.err.find("PageHub")) << plain.err;
  EXPECT_TRUE(plain.out.empty());

  Outcome missing = Monitor(L"nowhere --snapshot");
  EXPECT_EQ(1u, missing.exitCode);
  EXPECT_NE(std::string::npos, missing.err.find("no page 'nowhere' is running")) << missing.err;

  struct Case {
    const wchar_t* arguments;
    DWORD exitCode;
  } cases[] = {{L"", 4u},
               {L"--json", 4u},
               {L"a b --snapshot", 4u},
               {L"x --bogus", 4u},
               {L"x --snapshot --signal e", 4u},
               {L"x --signal", 4u}};
  for (const Case& c : cases) {
    Outcome refused = Monitor(c.arguments);
    EXPECT_EQ(c.exitCode, refused.exitCode);
    EXPECT_NE(std::string::npos, refused.err.find("usage: ctrevt-monitor")) << refused.err;
  }
}

// A program on a console of its own: a pseudo console (conhost without a
// window). Under the test runner on Wine this program has no console to
// send control events in, and the one AllocConsole makes needs a window,
// which a machine without a display cannot make; a pseudo console needs
// none. A ^C written to its input does not become Ctrl+C on Wine (its
// conhost ends its input on it), so the test attaches to the console and
// sends the event itself.
class ConsoleProgram {
 public:
  using Create = HRESULT(WINAPI*)(COORD, HANDLE, HANDLE, DWORD, void**);
  using Close = void(WINAPI*)(void*);

  ConsoleProgram(const std::wstring& program, const std::wstring& arguments,
                 const std::wstring& stem) {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    auto create = reinterpret_cast<Create>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "CreatePseudoConsole")));
    m_close = reinterpret_cast<Close>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "ClosePseudoConsole")));
    HANDLE inputRead = nullptr;
    if (!create || !m_close || !CreatePipe(&inputRead, &m_input, nullptr, 0)) return;
    // What the console shows goes to a file nobody needs to drain.
    HANDLE shown = CreateFileW((stem + L".console").c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                               nullptr, CREATE_ALWAYS, 0, nullptr);
    if (FAILED(create(COORD{80, 25}, inputRead, shown, 0, &m_console))) m_console = nullptr;
    CloseHandle(inputRead);
    CloseHandle(shown);
    if (!m_console) return;

    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> list(size);
    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof startup;
    startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.data());
    if (!InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &size)) return;
    const DWORD_PTR pseudoConsole = 0x00020016;  // PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE
    UpdateProcThreadAttribute(startup.lpAttributeList, 0, pseudoConsole, m_console,
                              sizeof m_console, nullptr, nullptr);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdOutput = Inheritable(stem + L".out");
    startup.StartupInfo.hStdError = Inheritable(stem + L".err");
    std::wstring command = L"\"" + testsupport::ProgramDirectory() + program + L"\" " + arguments;
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT,
                        nullptr, nullptr, &startup.StartupInfo, &process)) {
      process = {};
    }
    DeleteProcThreadAttributeList(startup.lpAttributeList);
    CloseHandle(startup.StartupInfo.hStdOutput);
    CloseHandle(startup.StartupInfo.hStdError);
  }
  ~ConsoleProgram() {
    if (m_input) CloseHandle(m_input);
    if (m_console) m_close(m_console);
  }
  PROCESS_INFORMATION process = {};

 private:
  HANDLE m_input = nullptr;
  void* m_console = nullptr;
  Close m_close = nullptr;
};

// Ctrl+C ends a live monitor cleanly: it stops its watch and exits with 0,
// and the page goes on. The monitor says through a named event when it
// watches.
TEST_F(MonitorTest, CtrlCEndsALiveMonitorCleanly) {
  PageHost host(L"interrupted page", L"");
  ASSERT_TRUE(host.ready);
  HANDLE watching = CreateEventW(nullptr, TRUE, FALSE, L"ctrevt-monitor-tests-watching");
  const std::wstring stem = testsupport::ProgramDirectory() + L"monitor_tests.interrupted";
  ConsoleProgram monitor(L"ctrevt-monitor.exe",
                         L"\"interrupted page\" --signal ctrevt-monitor-tests-watching", stem);
  ASSERT_TRUE(monitor.process.hProcess) << "no pseudo console: " << GetLastError();
  HANDLE waits[] = {watching, monitor.process.hProcess};
  ASSERT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, waits, FALSE, 30000))
      << FileText(stem + L".err");
  // This process joins the monitor's console for a moment and presses
  // Ctrl+C there, ignoring it itself.
  SetConsoleCtrlHandler(nullptr, TRUE);
  FreeConsole();
  const BOOL attached = AttachConsole(monitor.process.dwProcessId);
  const DWORD attachError = GetLastError();
  const BOOL sent = attached && GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  const DWORD sendError = GetLastError();
  FreeConsole();
  EXPECT_TRUE(attached) << attachError;
  EXPECT_TRUE(sent) << sendError;
  const DWORD ended = WaitForSingleObject(monitor.process.hProcess, 30000);
  EXPECT_EQ(WAIT_OBJECT_0, ended) << "Ctrl+C did not end the monitor";
  if (ended != WAIT_OBJECT_0) TerminateProcess(monitor.process.hProcess, 3);
  Outcome outcome = Finish(monitor.process, stem);
  SetConsoleCtrlHandler(nullptr, FALSE);
  EXPECT_EQ(0u, outcome.exitCode) << outcome.err;
  // Wine's own handler also ends a program on Ctrl+C with status 0 (Windows
  // with 0xC000013A): only the monitor's word shows that its handler ran.
  EXPECT_NE(std::string::npos, outcome.err.find("interrupted; the watch is stopped"))
      << outcome.err;
  EXPECT_TRUE(outcome.out.empty()) << outcome.out;
  CloseHandle(watching);
  // The page is still there and served: a snapshot after the monitor left.
  Outcome after = Monitor(L"\"interrupted page\" --snapshot");
  EXPECT_EQ(0u, after.exitCode) << after.err;
  EXPECT_EQ(2u, Lines(after.out).size()) << after.out;
}

// A host that dies under a live monitor never sends the page's end: the
// monitor notices that the watch's side is gone and says so, exit status 3,
// rather than waiting for ever.
TEST_F(MonitorTest, ALiveMonitorEndsWhenThePagesHostDies) {
  PageHost host(L"crashing page", L"--live");
  ASSERT_TRUE(host.ready);
  const std::wstring stem = testsupport::ProgramDirectory() + L"monitor_tests.crash";
  PROCESS_INFORMATION monitor = StartWatching(L"\"crashing page\"", stem);
  host.Kill();
  Outcome outcome = Finish(monitor, stem);
  EXPECT_EQ(3u, outcome.exitCode) << outcome.err;
  // The code is the runtime's for a process that is gone (0x800706BA on Wine).
  EXPECT_NE(std::string::npos, outcome.err.find("the page's host has gone (0x")) << outcome.err;
  EXPECT_NE(std::string::npos, outcome.err.find("without its end reaching the monitor"))
      << outcome.err;
  EXPECT_EQ(std::string::npos, outcome.out.find("terminate")) << outcome.out;
}

// The demo's monitor road: the demo host starts ctrevt-monitor on its page,
// serves calls until the monitor signals that it watches, walks its road and
// prints what the monitor saw once the monitor has ended with the page.
TEST_F(MonitorTest, TheDemoHostShowsWhatItsMonitorSaw) {
  const std::wstring stem = testsupport::ProgramDirectory() + L"monitor_tests.demo";
  Outcome demo =
      Finish(Start(testsupport::ProgramDirectory(), L"demo.exe", L"--monitor", stem), stem);
  EXPECT_EQ(0u, demo.exitCode) << demo.out << demo.err;
  const std::string seen = demo.out.substr(std::min(demo.out.size(), demo.out.find("saw:")));
  const char* expected[] = {
      "host: the monitor watches the page",
      "the monitor (exit status 0) saw:",
      "register   Save listener 0x",
      "register   Save broadcaster W1",
      "fire       Save owner=W1 listeners=2 payload=document 1",
      "deliver    Save listener=1 result=0x00000000",
      "fire       Save owner=W1 listeners=2 payload=document 2",
      "unregister Save listener 0x",
      "terminate   page=Page1",
      "CtrEvtPage.dll may unload now: yes",
  };
  for (const char* line : expected) {
    EXPECT_NE(std::string::npos, demo.out.find(line)) << line << "\n" << demo.out;
  }
  // Records come in the page's order: the second fire after the first's
  // deliveries, the page's end last.
  EXPECT_LT(seen.find("payload=document 1"), seen.find("listener=1 result"));
  EXPECT_LT(seen.find("listener=1 result"), seen.find("payload=document 2"));
  EXPECT_LT(seen.find("unregister"), seen.find("terminate"));
}

}  // namespace

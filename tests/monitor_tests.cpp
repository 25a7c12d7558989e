// ctrevt-monitor against a page in another process (page_host): the
// snapshot as text and as JSON (parsed here), a plain hub, no page, and the
// uses it refuses. Both modules are registered for the length of the tests:
// the page's interfaces cross processes through their type libraries.
#include <windows.h>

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

// Starts program with arguments, its output into files; wait: until it ends.
PROCESS_INFORMATION Start(const std::wstring& program, const std::wstring& arguments,
                          const std::wstring& stem) {
  std::wstring command = L"\"" + testsupport::ProgramDirectory() + program + L"\" " + arguments;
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
  return Finish(Start(L"ctrevt-monitor.exe", arguments, stem), stem);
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
    m_process = Start(L"page_host.exe", L"\"" + page + L"\" " + mode, m_stem);
    HANDLE waits[] = {m_ready, m_process.hProcess};
    ready = WaitForMultipleObjects(2, waits, FALSE, 60000) == WAIT_OBJECT_0;
  }
  ~PageHost() {
    SetEvent(m_end);
    Outcome outcome = Finish(m_process, m_stem);
    EXPECT_EQ(0u, outcome.exitCode) << outcome.err;
    for (HANDLE handle : {m_ready, m_end, m_go}) CloseHandle(handle);
  }
  // A live host fires and ends its page now.
  void Go() { SetEvent(m_go); }
  bool ready = false;

 private:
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
  PROCESS_INFORMATION monitor =
      Start(L"ctrevt-monitor.exe", L"\"live page\" --json --payload 10", stem);
  // It says on standard error once it watches.
  for (int i = 0;
       i < 3000 && FileText(stem + L".err").find("watching the page") == std::string::npos; ++i) {
    Sleep(10);
  }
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
  } cases[] = {{L"", 4u}, {L"--json", 4u}, {L"a b --snapshot", 4u}, {L"x --bogus", 4u}};
  for (const Case& c : cases) {
    Outcome refused = Monitor(c.arguments);
    EXPECT_EQ(c.exitCode, refused.exitCode);
    EXPECT_NE(std::string::npos, refused.err.find("usage: ctrevt-monitor")) << refused.err;
  }
}

}  // namespace

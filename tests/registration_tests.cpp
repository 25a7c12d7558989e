// Self-registration through the built module: its two exports, and
// regsvr32 started as a child process in the same prefix.
#include <gtest/gtest.h>

#include <comcat.h>
#include <objsafe.h>
#include <oleauto.h>

#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "CtrEvtBrdcstr.h"
#include "support/HubProgId.h"
#include "support/Bitness.h"
#include "support/RegistrySnapshot.h"
#include "support/TestModule.h"

using Microsoft::WRL::ComPtr;
using testsupport::RegistryTree;

namespace {

// Spelled as the registry holds it, braces and upper-case digits included, because the tests
// compare it as plain text with a class key's TypeLib value and build "TypeLib\{...}" paths from
// it.
const char kLibId[] = "{6E1B9C42-5A37-4D80-A1F6-2C9E7B304D15}";
// StringFromGUID2 writes upper-case hex in braces, so these two must keep that spelling: the
// category test compares them as strings with its output.
const char kScripting[] = "{7DD95801-9882-11CF-9FA9-00AA006C42C4}";
const char kInitializing[] = "{7DD95802-9882-11CF-9FA9-00AA006C42C4}";

// What the tests expect of one class. The binary id goes to COM calls and the text id into
// registry paths, so clsid and clsidText must denote the same GUID.
struct ClassInfo {
  const char* name;
  const CLSID* clsid;
  const char* clsidText;
  const char* progId;
  const char* independentProgId;
  std::string ClassKey() const { return std::string("CLSID\\") + clsidText; }
  std::string Description() const { return std::string(name) + " Class"; }
};

// The order matters. Index 0 stands for the whole registration in SetUp, the failing-class test
// needs class 0 registered before class 1 and class 2 after it, and the long-path test expects
// class 0 to be unregistered first.
const ClassInfo kClasses[] = {
    {"EventBroadcaster", &CLSID_EventBroadcaster, "{8F3A6D21-47C5-4E92-B0D8-93A1C5E7F264}",
     testsupport::kHubProgIdA, testsupport::kHubIndependentProgIdA},
    {"Broadcaster", &CLSID_Broadcaster, "{2D7E4B90-C163-4A5F-9E28-71B6D0A3C58E}",
     "ZVCtrEvtBrdcstr18.Broadcaster.1", "ZVCtrEvtBrdcstr18.Broadcaster"},
    {"Listener", &CLSID_Listener, "{C4A19E73-0B5D-4F86-A7E2-5D38F9B16C07}",
     "ZVCtrEvtBrdcstr18.Listener.1", "ZVCtrEvtBrdcstr18.Listener"},
};

// The three top keys a class's script writes below HKEY_CLASSES_ROOT.
std::vector<std::string> TopKeys(const ClassInfo& c) {
  return {c.progId, c.independentProgId, c.ClassKey()};
}

// Three classes with three top keys each give nine paths. The type library's key is not among
// them, so Everything adds it separately and the fixture's forced deletion does not reach it.
std::vector<std::string> AllTopKeys() {
  std::vector<std::string> keys;
  for (const ClassInfo& c : kClasses) {
    for (const std::string& key : TopKeys(c)) keys.push_back(key);
  }
  return keys;
}

// A path that does not exist must come back as an empty tree; ExpectNothingOf compares with
// exactly that.
RegistryTree Classes(const std::string& path) {
  return testsupport::Snapshot(HKEY_CLASSES_ROOT, path);
}

// Every key that registration touches, for before/after comparisons.
std::map<std::string, RegistryTree> Everything() {
  // A missing key still gets an entry, holding an empty tree, so comparing two of these maps shows
  // keys that appeared as well as keys that vanished.
  std::map<std::string, RegistryTree> all;
  for (const std::string& key : AllTopKeys()) all[key] = Classes(key);
  all["TypeLib"] = Classes(std::string("TypeLib\\") + kLibId);
  return all;
}

// A tree maps a relative path to "<key>" for a key, and "path|name" to its data for a value, with
// "@" as the name of the default value. The top key has the empty path, so "|@" is its own default
// value and "CLSID|@" that of its CLSID subkey.
RegistryTree ExpectedProgId(const ClassInfo& c) {
  return {{"", "<key>"}, {"|@", c.Description()}, {"CLSID", "<key>"}, {"CLSID|@", c.clsidText}};
}

// The same as the versioned ProgID plus CurVer, which leads from the independent name to the
// versioned one, such as from "ZVCtrEvtBrdcstr18.Listener" to "ZVCtrEvtBrdcstr18.Listener.1".
RegistryTree ExpectedIndependentProgId(const ClassInfo& c) {
  RegistryTree tree = ExpectedProgId(c);
  tree["CurVer"] = "<key>";
  tree["CurVer|@"] = c.progId;
  return tree;
}

// The comparison is for equality, so an additional subkey or value below the class key fails a
// test just as a missing one does. A key listed without a matching "|@" entry must have no default
// value.
RegistryTree ExpectedClassKey(const ClassInfo& c, const std::string& modulePath) {
  return {{"", "<key>"},
          {"|@", c.Description()},
          {"ProgID", "<key>"},
          {"ProgID|@", c.progId},
          {"VersionIndependentProgID", "<key>"},
          {"VersionIndependentProgID|@", c.independentProgId},
          {"Programmable", "<key>"},
          {"InprocServer32", "<key>"},
          {"InprocServer32|@", modulePath},
          {"TypeLib", "<key>"},
          {"TypeLib|@", kLibId},
          {"Implemented Categories", "<key>"},
          {std::string("Implemented Categories\\") + kScripting, "<key>"},
          {std::string("Implemented Categories\\") + kInitializing, "<key>"}};
}

// modulePath is a parameter because some tests register a copy of the module, whose class keys
// must name the copy and not the module loaded by the test program.
void ExpectRegistered(const ClassInfo& c, const std::string& modulePath) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(ExpectedProgId(c), Classes(c.progId));
  EXPECT_EQ(ExpectedIndependentProgId(c), Classes(c.independentProgId));
  const RegistryTree classKey = Classes(c.ClassKey());
  EXPECT_EQ(ExpectedClassKey(c, modulePath), classKey);
  // The tree comparison above already rules this value out; the separate check states the rule by
  // name. COM creates an in-process class without a ThreadingModel in the process's main
  // single-threaded apartment.
  EXPECT_EQ(0u, classKey.count("InprocServer32|ThreadingModel"));
}

void ExpectNothingOf(const ClassInfo& c) {
  SCOPED_TRACE(c.name);
  for (const std::string& key : TopKeys(c)) EXPECT_EQ(RegistryTree(), Classes(key)) << key;
}

// Converts to the ANSI code page, the one GetModuleFileNameA uses, so that wide results can be
// compared with module paths. The length of -1 makes the call convert the terminator too, and the
// buffer holds 4 * 260 = 1040 bytes.
std::string Narrow(const std::wstring& wide) {
  char buffer[4 * MAX_PATH] = {};
  WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, buffer, sizeof buffer, nullptr, nullptr);
  return buffer;
}

// Asks the system for the path instead of using the one the module was loaded by, since the tests
// expect this ANSI form in InprocServer32.
std::string LoadedModulePath() {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(testsupport::Module().Handle(), path, MAX_PATH);
  return path;
}

// Loads the library through its registration, so the result is also false when the registry entry
// exists but the file it names cannot be loaded.
bool TypeLibRegistered() {
  ComPtr<ITypeLib> library;
  return SUCCEEDED(LoadRegTypeLib(LIBID_ZVCtrEvtBrdcstrLib, 1, 0, 0, &library));
}

// regsvr32 in the same prefix, with arguments; its exit code.
DWORD Regsvr32(const std::wstring& arguments) {
  // CreateProcessW may write into the command line it is given, so it has to be a modifiable local
  // string and not a literal. With no application name passed, the first word of this string
  // selects the program.
  std::wstring command = L"regsvr32.exe " + arguments;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    ADD_FAILURE() << "CreateProcess failed: " << GetLastError();
    // Callers take 0 as success, so a child that never started has to yield something else.
    return ~0u;
  }
  CloseHandle(process.hThread);
  DWORD exitCode = ~0u;
  // A generous bound so that a hung child fails the test instead of the run.
  if (WaitForSingleObject(process.hProcess, 60 * 1000) == WAIT_OBJECT_0) {
    GetExitCodeProcess(process.hProcess, &exitCode);
  } else {
    ADD_FAILURE() << "regsvr32 did not finish";
    // exitCode keeps its initial ~0u on this path, so the caller's check against 0 fails as well.
    TerminateProcess(process.hProcess, 1);
  }
  CloseHandle(process.hProcess);
  return exitCode;
}

// Without the quotes a path with spaces would reach regsvr32 as several arguments.
std::wstring Quoted(const std::wstring& path) { return L"\"" + path + L"\""; }

// Each test starts from a module that is not registered and leaves the
// registration as it found it.
class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, testsupport::Module().Handle());
    // Has to be read before the cleanup below deletes this very key. The first class's key stands
    // for the registration as a whole.
    m_wasRegistered = testsupport::KeyExists(HKEY_CLASSES_ROOT, kClasses[0].ClassKey());
    Unregistered();
    m_modulePath = LoadedModulePath();
  }
  // GoogleTest calls this after a failed ASSERT in the test body too, so a test may stop halfway
  // without cleaning the registry itself.
  void TearDown() override {
    Unregistered();
    if (m_wasRegistered) {
      EXPECT_EQ(S_OK, testsupport::Module().RegisterServer());
    }
  }

  // The result is ignored because unregistering a module that is not registered reports an error.
  // Deleting the trees afterwards takes away what the export leaves on purpose, such as keys that
  // hold a foreign subkey.
  static void Unregistered() {
    testsupport::Module().UnregisterServer();
    for (const std::string& key : AllTopKeys()) testsupport::DeleteTree(HKEY_CLASSES_ROOT, key);
  }

  std::string m_modulePath;

 private:
  bool m_wasRegistered = false;
};

TEST_F(Registration, WritesTheExactKeysOfEveryClassWithTheModulePath) {
  ASSERT_EQ(S_OK, testsupport::Module().RegisterServer());
  for (const ClassInfo& c : kClasses) ExpectRegistered(c, m_modulePath);
}

// Reads the categories through the system's component categories manager, as a client would, where
// the previous test looks at the raw keys.
TEST_F(Registration, RegistersBothCategoriesForEveryClass) {
  ASSERT_EQ(S_OK, testsupport::Module().RegisterServer());
  ComPtr<ICatInformation> information;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_PPV_ARGS(&information)));
  for (const ClassInfo& c : kClasses) {
    SCOPED_TRACE(c.name);
    ComPtr<IEnumCATID> categories;
    ASSERT_EQ(S_OK, information->EnumImplCategoriesOfClass(*c.clsid, &categories));
    std::set<std::string> found;
    CATID category;
    ULONG fetched = 0;
    // Next returns S_FALSE once no further category is left, which ends the loop.
    while (categories->Next(1, &category, &fetched) == S_OK && fetched == 1) {
      // A GUID in braces has 38 characters, 39 with the terminator, so 40 is enough.
      wchar_t text[40];
      StringFromGUID2(category, text, 40);
      found.insert(Narrow(text));
    }
    // A set makes the order of enumeration irrelevant, while a third category or a missing one
    // still fails.
    EXPECT_EQ((std::set<std::string>{kScripting, kInitializing}), found);
  }
}

TEST_F(Registration, ClientsFindTheTypeLibraryAndTheClassesByProgId) {
  ASSERT_EQ(S_OK, testsupport::Module().RegisterServer());
  // One registration has to serve clients of different languages, so the lookup is tried with the
  // neutral locale, three specific ones and both system-defined defaults.
  for (LCID locale : {LCID(0), LCID(0x409), LCID(0x407), LCID(0x411), LOCALE_USER_DEFAULT,
                      LOCALE_SYSTEM_DEFAULT}) {
    SCOPED_TRACE(locale);
    ComPtr<ITypeLib> library;
    ASSERT_EQ(S_OK, LoadRegTypeLib(LIBID_ZVCtrEvtBrdcstrLib, 1, 0, locale, &library));
    TLIBATTR* attributes = nullptr;
    ASSERT_EQ(S_OK, library->GetLibAttr(&attributes));
    EXPECT_TRUE(IsEqualGUID(LIBID_ZVCtrEvtBrdcstrLib, attributes->guid));
    // The attributes belong to the library and must go back through it while it is still held;
    // they are not freed with CoTaskMemFree.
    library->ReleaseTLibAttr(attributes);
  }
  BSTR path = nullptr;
  ASSERT_EQ(S_OK, QueryPathOfRegTypeLib(LIBID_ZVCtrEvtBrdcstrLib, 1, 0, 0, &path));
  // The library is carried inside the module, so its registered file is the module itself. A
  // module without that resource is covered by a later test.
  EXPECT_EQ(m_modulePath, Narrow(path));
  SysFreeString(path);

  for (const ClassInfo& c : kClasses) {
    SCOPED_TRACE(c.name);
    LPOLESTR progId = nullptr;
    ASSERT_EQ(S_OK, ProgIDFromCLSID(*c.clsid, &progId));
    // The system hands back the versioned name here, whereas the loop below resolves both names to
    // the same class id.
    EXPECT_EQ(c.progId, Narrow(progId));
    CoTaskMemFree(progId);
    for (const char* name : {c.progId, c.independentProgId}) {
      CLSID found = {};
      // Widens the name one char to one wchar_t, which is right for ASCII names.
      EXPECT_EQ(S_OK, CLSIDFromProgID(std::wstring(name, name + strlen(name)).c_str(), &found));
      EXPECT_TRUE(IsEqualCLSID(*c.clsid, found)) << name;
    }
    // The runtime reaches the class through InprocServer32.
    ComPtr<IUnknown> object;
    EXPECT_EQ(S_OK,
              CoCreateInstance(*c.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&object)));
  }
}

TEST_F(Registration, RegisteringTwiceEqualsRegisteringOnce) {
  ASSERT_EQ(S_OK, testsupport::Module().RegisterServer());
  const auto once = Everything();
  ASSERT_EQ(S_OK, testsupport::Module().RegisterServer());
  EXPECT_EQ(once, Everything());
}

TEST_F(Registration, ReplacesTheClassKeyButKeepsForeignValuesOnProgIds) {
  ASSERT_EQ(S_OK, testsupport::Module().RegisterServer());
  // The two foreign entries written below meet different fates: the second registration rebuilds
  // the class key from nothing but merges into the ProgID key.
  const ClassInfo& c = kClasses[1];
  ASSERT_EQ(ERROR_SUCCESS,
            testsupport::WriteString(HKEY_CLASSES_ROOT, c.ClassKey() + "\\LocalServer32", nullptr,
                                     "C:\\other.exe"));
  ASSERT_EQ(ERROR_SUCCESS,
            testsupport::WriteString(HKEY_CLASSES_ROOT, c.independentProgId, "Foreign", "stays"));
  ASSERT_EQ(S_OK, testsupport::Module().RegisterServer());

  // LocalServer32 is not in the expected tree, so this fails if the second registration left it in
  // place.
  EXPECT_EQ(ExpectedClassKey(c, m_modulePath), Classes(c.ClassKey()));
  RegistryTree expected = ExpectedIndependentProgId(c);
  // The part before the bar is empty, so this is a value named Foreign on the ProgID key itself.
  expected["|Foreign"] = "stays";
  EXPECT_EQ(expected, Classes(c.independentProgId));
}

TEST_F(Registration, UnregisteringRemovesEverythingButTheClsidKey) {
  ASSERT_EQ(S_OK, testsupport::Module().RegisterServer());
  ASSERT_EQ(S_OK, testsupport::Module().UnregisterServer());
  for (const ClassInfo& c : kClasses) ExpectNothingOf(c);
  // The CLSID key is shared by the classes of the whole system, so unregistration may remove what
  // lies below it but never the key.
  EXPECT_TRUE(testsupport::KeyExists(HKEY_CLASSES_ROOT, "CLSID"));
  EXPECT_FALSE(testsupport::KeyExists(HKEY_CLASSES_ROOT, std::string("TypeLib\\") + kLibId));
  ComPtr<ITypeLib> library;
  EXPECT_EQ(TYPE_E_LIBNOTREGISTERED, LoadRegTypeLib(LIBID_ZVCtrEvtBrdcstrLib, 1, 0, 0, &library));
}

// A foreign subkey keeps its key, that key's default value and every key
// above it; everything else the scripts name goes.
TEST_F(Registration, UnregisteringKeepsAKeyThatHoldsAForeignSubkey) {
  // One place for a foreign subkey and the tree that must be left there. The expected tree comes
  // from a plain function pointer, which the lambdas below convert to because they capture
  // nothing.
  struct Case {
    const ClassInfo& cls;
    std::string top;     // the top key that stays
    std::string parent;  // below top, where the foreign subkey goes ("" = top)
    RegistryTree (*expected)(const ClassInfo&, const std::string& modulePath);
  };
  // For a foreign subkey directly below the top key: the top key keeps its description, and its
  // own subkeys, such as CLSID or ProgID, are gone.
  const auto keptWithForeign = [](const ClassInfo& c, const std::string&) {
    return RegistryTree{
        {"", "<key>"}, {"|@", c.Description()}, {"Foreign", "<key>"}, {"Foreign|@", "kept"}};
  };
  const Case cases[] = {
      {kClasses[0], kClasses[0].progId, "", keptWithForeign},
      {kClasses[1], kClasses[1].independentProgId, "", keptWithForeign},
      {kClasses[2], kClasses[2].ClassKey(), "", keptWithForeign},
      {kClasses[2], kClasses[2].ClassKey(), "InprocServer32",
       [](const ClassInfo& c, const std::string& modulePath) {
         return RegistryTree{{"", "<key>"},
                             {"|@", c.Description()},
                             {"InprocServer32", "<key>"},
                             {"InprocServer32|@", modulePath},
                             {"InprocServer32\\Foreign", "<key>"},
                             {"InprocServer32\\Foreign|@", "kept"}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.top + " " + c.parent);
    ASSERT_EQ(S_OK, testsupport::Module().RegisterServer());
    // For the last case this gives "CLSID\{C4A19E73-...}\InprocServer32", so the foreign key lies
    // two levels below the top and both levels have to survive.
    const std::string parent = c.parent.empty() ? c.top : c.top + "\\" + c.parent;
    ASSERT_EQ(ERROR_SUCCESS,
              testsupport::WriteString(HKEY_CLASSES_ROOT, parent + "\\Foreign", nullptr, "kept"));
    // Keeping a key because of a foreign subkey is not a failure; the export still returns S_OK.
    ASSERT_EQ(S_OK, testsupport::Module().UnregisterServer());

    EXPECT_EQ(c.expected(c.cls, m_modulePath), Classes(c.top));
    for (const std::string& key : AllTopKeys()) {
      if (key != c.top) {
        EXPECT_EQ(RegistryTree(), Classes(key)) << key;
      }
    }
    EXPECT_TRUE(testsupport::KeyExists(HKEY_CLASSES_ROOT, "CLSID"));
    EXPECT_FALSE(TypeLibRegistered());
    // The next round expects every top key but its own to be empty, so what this round kept has to
    // go first.
    testsupport::DeleteTree(HKEY_CLASSES_ROOT, c.top);
  }
}

// Missing keys are passed over; the result is that of unregistering a type
// library that is not registered (E_INVALIDARG on Wine 8.0).
TEST_F(Registration, UnregisteringWhenNeverRegistered) {
  // SetUp has already removed the registration, so this snapshot shows the unregistered state.
  const auto before = Everything();
  const HRESULT hr = testsupport::Module().UnregisterServer();
  EXPECT_EQ(before, Everything());
  // The runtime is asked directly and its answer compared, instead of a fixed code, because that
  // code may differ between systems. The library is unregistered at both calls, so both see the
  // same state.
  EXPECT_EQ(UnRegisterTypeLib(LIBID_ZVCtrEvtBrdcstrLib, 1, 0, 0, testsupport::kSysKind), hr);
  for (const ClassInfo& c : kClasses) ExpectNothingOf(c);
}

// A volatile key where a class's script must create a lasting subkey makes
// that class's block fail midway, as a read-only registry would.
TEST_F(Registration, AFailingClassIsUndoneEarlierClassesStayTypeLibraryIsNotRegistered) {
  const ClassInfo& failing = kClasses[1];
  // The class's script finds this key already there and then has to create the CLSID subkey in it.
  // The registry refuses a lasting key below a volatile one with ERROR_CHILD_MUST_BE_VOLATILE.
  ASSERT_EQ(ERROR_SUCCESS,
            testsupport::CreateKey(HKEY_CLASSES_ROOT, failing.progId, REG_OPTION_VOLATILE));
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_CHILD_MUST_BE_VOLATILE),
            testsupport::Module().RegisterServer());
  ExpectRegistered(kClasses[0], m_modulePath);
  ExpectNothingOf(failing);  // the undo removed the emptied volatile key too
  // Registration stops at the failing class, so the third one is never begun.
  ExpectNothingOf(kClasses[2]);
  EXPECT_FALSE(TypeLibRegistered());
}

TEST_F(Registration, Regsvr32RegistersAndUnregistersSilently) {
  const std::wstring module = Quoted(testsupport::ModulePath());
  // /s suppresses the message boxes; with nobody to close one, the child would run into the time
  // limit of Regsvr32.
  ASSERT_EQ(0u, Regsvr32(L"/s " + module));
  for (const ClassInfo& c : kClasses) ExpectRegistered(c, m_modulePath);
  EXPECT_TRUE(TypeLibRegistered());

  ASSERT_EQ(0u, Regsvr32(L"/u /s " + module));
  for (const ClassInfo& c : kClasses) ExpectNothingOf(c);
  EXPECT_TRUE(testsupport::KeyExists(HKEY_CLASSES_ROOT, "CLSID"));
  EXPECT_FALSE(TypeLibRegistered());
}

// A copy of the module in a folder of its own, removed afterwards.
class ModuleCopy {
 public:
  explicit ModuleCopy(const std::vector<std::wstring>& folders) {
    std::wstring folder = testsupport::ProgramDirectory();
    for (const std::wstring& name : folders) {
      folder += name + L"\\";
      // The result is not checked: a folder left by an earlier run will do, and a real failure
      // shows in Copied(), because the copy then has no folder to go to.
      CreateDirectoryW((L"\\\\?\\" + folder).c_str(), nullptr);
      m_folders.insert(m_folders.begin(), folder);
    }
    m_path = folder + L"CtrEvtBrdcstr.dll";
    m_copied = CopyFileW((L"\\\\?\\" + testsupport::ModulePath()).c_str(),
                         (L"\\\\?\\" + m_path).c_str(), FALSE) != FALSE;
  }
  // The file goes first and then the folders from the deepest up, since RemoveDirectoryW takes
  // only empty ones. Whatever else a test puts beside the copy must be deleted before this runs,
  // and the copy must no longer be loaded.
  ~ModuleCopy() {
    DeleteFileW((L"\\\\?\\" + m_path).c_str());
    for (const std::wstring& folder : m_folders) RemoveDirectoryW((L"\\\\?\\" + folder).c_str());
  }
  // A second object with the same paths would delete the file and folders while the first still
  // uses them.
  ModuleCopy(const ModuleCopy&) = delete;
  ModuleCopy& operator=(const ModuleCopy&) = delete;

  bool Copied() const { return m_copied; }
  const std::wstring& Path() const { return m_path; }
  // The copy's path as its own GetModuleFileNameA gives it once loaded;
  // empty when it does not load.
  std::string LoadedPath() const {
    HMODULE loaded = LoadLibraryW(m_path.c_str());
    if (!loaded) return {};
    char path[MAX_PATH] = {};
    GetModuleFileNameA(loaded, path, MAX_PATH);
    // Unloaded again at once, because a loaded module file can be neither updated nor deleted.
    FreeLibrary(loaded);
    return path;
  }

 private:
  std::vector<std::wstring> m_folders;  // deepest first
  std::wstring m_path;
  bool m_copied = false;
};

// Quotes, braces and script words in the path stay inside the one value.
TEST_F(Registration, AModulePathHoldingASingleQuoteRegistersCorrectly) {
  ModuleCopy copy({L"it's {here} = s 'x"});
  ASSERT_TRUE(copy.Copied());
  const std::string expectedPath = copy.LoadedPath();
  ASSERT_FALSE(expectedPath.empty());
  // Makes sure the path really carries the special characters; a short or altered form of it would
  // let the test pass without testing them.
  ASSERT_NE(std::string::npos, expectedPath.find("it's {here} = s 'x\\CtrEvtBrdcstr.dll"));

  ASSERT_EQ(0u, Regsvr32(L"/s " + Quoted(copy.Path())));
  for (const ClassInfo& c : kClasses) ExpectRegistered(c, expectedPath);
  BSTR path = nullptr;
  ASSERT_EQ(S_OK, QueryPathOfRegTypeLib(LIBID_ZVCtrEvtBrdcstrLib, 1, 0, 0, &path));
  EXPECT_EQ(expectedPath, Narrow(path));
  SysFreeString(path);

  // Done through the copy while it still exists, as its destructor deletes the file at the end of
  // the test.
  ASSERT_EQ(0u, Regsvr32(L"/u /s " + Quoted(copy.Path())));
  for (const ClassInfo& c : kClasses) ExpectNothingOf(c);
  EXPECT_FALSE(TypeLibRegistered());
}

// Stores the language of the first resource found and returns FALSE to end the enumeration. The
// last parameter carries the address of the caller's WORD.
BOOL CALLBACK FirstLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR found) {
  *reinterpret_cast<WORD*>(found) = language;
  return FALSE;
}

// A module file that does not carry its type library registers the ".tlb"
// file of its own name beside it. The copy is made here: the module's own
// library resource written out as that file, then replaced in the copy.
TEST_F(Registration, AModuleWithoutItsLibraryResourceRegistersTheLibraryFileBesideIt) {
  ModuleCopy copy({L"no library resource"});
  ASSERT_TRUE(copy.Copied());
  const HMODULE module = testsupport::Module().Handle();
  // Type TYPELIB with id 1 is where the type library loader looks in a module when no other
  // resource number is given.
  const HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(1), L"TYPELIB");
  ASSERT_NE(nullptr, resource);
  const DWORD size = SizeofResource(module, resource);
  const void* bytes = LockResource(LoadResource(module, resource));
  ASSERT_NE(nullptr, bytes);
  // Cuts the three letters "dll" and appends "tlb", so "CtrEvtBrdcstr.dll" becomes
  // "CtrEvtBrdcstr.tlb" in the same folder.
  const std::wstring libraryFile = copy.Path().substr(0, copy.Path().size() - 3) + L"tlb";
  // Declared after copy and therefore destroyed before it, so the folder is empty again when
  // ModuleCopy removes it.
  struct Remove {
    std::wstring path;
    ~Remove() { DeleteFileW(path.c_str()); }
  } removeLibraryFile{libraryFile};
  {
    HANDLE file = CreateFileW(libraryFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    DWORD written = 0;
    const BOOL wrote = WriteFile(file, bytes, size, &written, nullptr);
    // Closed before the check, since a failing ASSERT returns from the test at once and would
    // leave the handle open.
    CloseHandle(file);
    ASSERT_TRUE(wrote && written == size);
  }
  // A resource is identified by type, name and language together. With another language the update
  // below would add a second resource and leave the real library in the copy.
  WORD language = 0;
  EnumResourceLanguagesW(module, L"TYPELIB", MAKEINTRESOURCEW(1), &FirstLanguage,
                         reinterpret_cast<LONG_PTR>(&language));
  HANDLE update = BeginUpdateResourceW(copy.Path().c_str(), FALSE);
  ASSERT_NE(nullptr, update);
  // Four bytes that are no library. (Wine 8's UpdateResourceW without data
  // leaves the resource in place instead of removing it.)
  char noLibrary[4] = {};
  ASSERT_TRUE(UpdateResourceW(update, L"TYPELIB", MAKEINTRESOURCEW(1), language, noLibrary, 4));
  // FALSE writes the change to the file; TRUE would discard it.
  ASSERT_TRUE(EndUpdateResourceW(update, FALSE));
  {
    // Checks the setup before relying on it: the copy no longer yields a library and the file
    // beside it does. REGKIND_NONE keeps these loads from registering anything, which would spoil
    // the result of the test.
    ComPtr<ITypeLib> carried;
    ASSERT_TRUE(FAILED(LoadTypeLibEx(copy.Path().c_str(), REGKIND_NONE, &carried)))
        << "the copy still carries its library";
    ComPtr<ITypeLib> beside;
    ASSERT_EQ(S_OK, LoadTypeLibEx(libraryFile.c_str(), REGKIND_NONE, &beside));
  }
  const std::string expectedPath = copy.LoadedPath();
  ASSERT_FALSE(expectedPath.empty());

  ASSERT_EQ(0u, Regsvr32(L"/s " + Quoted(copy.Path())));
  for (const ClassInfo& c : kClasses) ExpectRegistered(c, expectedPath);
  BSTR path = nullptr;
  ASSERT_EQ(S_OK, QueryPathOfRegTypeLib(LIBID_ZVCtrEvtBrdcstrLib, 1, 0, 0, &path));
  // The library's path ends in "tlb" while the class keys checked above still name the module, so
  // the two registrations point to different files.
  EXPECT_EQ(expectedPath.substr(0, expectedPath.size() - 3) + "tlb", Narrow(path));
  SysFreeString(path);
  EXPECT_TRUE(TypeLibRegistered());

  ASSERT_EQ(0u, Regsvr32(L"/u /s " + Quoted(copy.Path())));
  for (const ClassInfo& c : kClasses) ExpectNothingOf(c);
  EXPECT_FALSE(TypeLibRegistered());
}

// HKEY_CLASSES_ROOT differs between the 32-bit and the 64-bit view for some keys, so the caller
// picks the view with a KEY_WOW64 flag instead of taking the one of the test's own bitness.
bool KeyExistsIn(REGSAM view, const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(key);
  return true;
}

// Creates the missing keys along the path as well, so writing to "Interface\{...}\TypeLib" also
// makes the interface key above it. The size passed for the string includes its terminator.
LONG WriteDefaultIn(REGSAM view, const std::string& path, const char* value) {
  HKEY key = nullptr;
  LONG error = RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_WRITE | view, nullptr, &key, nullptr);
  if (error != ERROR_SUCCESS) return error;
  error = RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                         static_cast<DWORD>(strlen(value) + 1));
  RegCloseKey(key);
  return error;
}

std::string InterfaceKey(const IID& iid) {
  wchar_t text[40] = {};
  StringFromGUID2(iid, text, 40);
  return "Interface\\" + Narrow(text);
}

// Wine 8's UnRegisterTypeLib removes the interface keys from both registry
// views itself, so the module's own removal of them shows only where the
// runtime's gives up: when the file registered for the library cannot be
// loaded (here a copy deleted after it registered), it removes nothing and
// returns TYPE_E_INVALIDSTATE. The interface keys naming the library still go.
TEST_F(Registration, InterfaceKeysGoEvenWhenTheRuntimeCannotLoadTheRegisteredLibrary) {
  {
    // The inner block ends the copy's life before the rest of the test, so the registry now names
    // a file that is gone.
    ModuleCopy copy({L"deleted after registering"});
    ASSERT_TRUE(copy.Copied());
    ASSERT_EQ(0u, Regsvr32(L"/s " + Quoted(copy.Path())));
  }
  const IID* interfaces[] = {&IID_IListener, &IID_IBroadcast, &IID_IBroadcaster,
                             &IID_IEventBroadcaster};
  // Both registry views (one and the same on a system without WoW64); a view
  // the registration did not write gets the keys as the other bitness' build
  // would have left them.
  const REGSAM views[] = {KEY_WOW64_64KEY, KEY_WOW64_32KEY};
  for (const IID* iid : interfaces) {
    ASSERT_TRUE(testsupport::KeyExists(HKEY_CLASSES_ROOT, InterfaceKey(*iid)));
    for (REGSAM view : views) {
      if (KeyExistsIn(view, InterfaceKey(*iid))) continue;
      ASSERT_EQ(ERROR_SUCCESS, WriteDefaultIn(view, InterfaceKey(*iid) + "\\TypeLib", kLibId));
    }
  }
  // The runtime's error is passed on to the caller, yet the checks below require the module's own
  // cleanup to have been carried out in full.
  EXPECT_EQ(TYPE_E_INVALIDSTATE, testsupport::Module().UnregisterServer());
  for (const IID* iid : interfaces) {
    for (REGSAM view : views) {
      EXPECT_FALSE(KeyExistsIn(view, InterfaceKey(*iid))) << InterfaceKey(*iid) << " " << view;
    }
  }
  for (const ClassInfo& c : kClasses) ExpectNothingOf(c);
  // What the runtime left.
  testsupport::DeleteTree(HKEY_CLASSES_ROOT, std::string("TypeLib\\") + kLibId);
}

// The categories manager leaves an empty "Required Categories" key behind
// when a class's last required category goes, as it does with "Implemented
// Categories"; unregistration takes it away with the class key.
TEST_F(Registration, UnregisteringRemovesAnEmptyRequiredCategoriesKey) {
  ASSERT_EQ(S_OK, testsupport::Module().RegisterServer());
  ComPtr<ICatRegister> manager;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_PPV_ARGS(&manager)));
  for (const ClassInfo& c : kClasses) {
    SCOPED_TRACE(c.name);
    CATID required = CATID_SafeForScripting;
    ASSERT_EQ(S_OK, manager->RegisterClassReqCategories(*c.clsid, 1, &required));
    ASSERT_EQ(S_OK, manager->UnRegisterClassReqCategories(*c.clsid, 1, &required));
    // Confirms the starting point of the test: the key exists and is empty, with neither subkeys
    // nor values.
    EXPECT_EQ((RegistryTree{{"", "<key>"}}), Classes(c.ClassKey() + "\\Required Categories"));
  }
  ASSERT_EQ(S_OK, testsupport::Module().UnregisterServer());
  for (const ClassInfo& c : kClasses) ExpectNothingOf(c);
  EXPECT_FALSE(TypeLibRegistered());
}

// GetModuleFileNameA fills its whole 260-character buffer: the path was cut
// short, so the scripts neither write nor remove anything.
TEST_F(Registration, AModulePathOf260CharactersFailsWithInsufficientBuffer) {
  std::vector<std::wstring> folders;
  const size_t base = testsupport::ProgramDirectory().size() + wcslen(L"CtrEvtBrdcstr.dll");
  // Each folder adds 11 letters and a backslash, 12 characters. From a base of 60 the loop adds 19
  // folders and the path has 60 + 19 * 12 = 288 characters, past the bound of 280 and so past
  // MAX_PATH.
  for (size_t length = base; length < MAX_PATH + 20; length += 12)
    folders.push_back(L"long_folder");
  ModuleCopy copy(folders);
  ASSERT_TRUE(copy.Copied());
  ASSERT_GE(copy.Path().size(), size_t(MAX_PATH));
  HMODULE loaded = LoadLibraryW((L"\\\\?\\" + copy.Path()).c_str());
  if (!loaded) GTEST_SKIP() << "this system does not load a module from a long path";
  // Destroyed before copy, which was declared earlier, so the module is unloaded by the time its
  // file is deleted.
  struct Unload {
    HMODULE module;
    ~Unload() { FreeLibrary(module); }
  } unload{loaded};
  char cut[MAX_PATH] = {};
  // A result equal to the buffer size is how the call reports a path cut short; a path that fits
  // gives a smaller number.
  EXPECT_EQ(DWORD(MAX_PATH), GetModuleFileNameA(loaded, cut, MAX_PATH));
  using Export = HRESULT(STDAPICALLTYPE*)();
  // The exports are called directly in this process, so the test sees the HRESULT itself and not
  // an exit code of regsvr32.
  const auto registerServer = reinterpret_cast<Export>(
      reinterpret_cast<void*>(GetProcAddress(loaded, "DllRegisterServer")));
  const auto unregisterServer = reinterpret_cast<Export>(
      reinterpret_cast<void*>(GetProcAddress(loaded, "DllUnregisterServer")));
  ASSERT_NE(nullptr, registerServer);
  ASSERT_NE(nullptr, unregisterServer);

  const auto before = Everything();
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), registerServer());
  EXPECT_EQ(before, Everything());

  // Unregistration takes the first class's categories away before its
  // script fails; the script's own keys all stay.
  ASSERT_EQ(S_OK, testsupport::Module().RegisterServer());
  auto expected = Everything();
  // A reference into the map, so the erasing below changes the expected snapshot in place.
  RegistryTree& first = expected[kClasses[0].ClassKey()];
  for (auto it = first.begin(); it != first.end();) {
    // rfind with position 0 looks for a match at the start alone, which makes it a prefix test. It
    // drops the "Implemented Categories" key and its two category subkeys; erase returns the next
    // element, so the iterator stays valid.
    it = it->first.rfind("Implemented Categories", 0) == 0 ? first.erase(it) : std::next(it);
  }
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), unregisterServer());
  EXPECT_EQ(expected, Everything());
  // The failing script ends unregistration before it gets to the type library, which the regular
  // module registered above.
  EXPECT_TRUE(TypeLibRegistered());
}

}  // namespace

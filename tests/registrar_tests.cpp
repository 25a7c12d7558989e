// The registrar fed with scripts directly, against a scratch key that stands
// in for HKEY_CLASSES_ROOT.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registration/Registrar.h"
#include "support/HubProgId.h"
#include "support/RegistrySnapshot.h"
#include "support/TestModule.h"

using com::registrar::ApplyScript;
using com::registrar::E_SCRIPT_REPLACEMENT;
using com::registrar::E_SCRIPT_SYNTAX;
using com::registrar::E_SCRIPT_UNSUPPORTED;
using testsupport::RegistryTree;

namespace {

// Runs registration scripts through ApplyScript against a key under HKEY_CURRENT_USER and compares
// the whole resulting tree with the expected one. The fixture empties that key around a test, so a
// comparison also catches anything written by mistake. Tables cover accepted and rejected scripts;
// single tests cover the removal modes, the undo after a failure, text replacement and the
// module's own path and resources. In the usual sequence foreign content is placed first, a script
// is applied in one or both modes, and a snapshot is compared last.
const char kScratch[] = "Software\\CtrEvtBrdcstr.RegistrarTests";

// A fresh, empty scratch key for each test, removed afterwards.
class ScratchRoot : public ::testing::Test {
 protected:
  // Deletes first as well, because a run that was cut short may have left its keys behind.
  void SetUp() override {
    testsupport::DeleteTree(HKEY_CURRENT_USER, kScratch);
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExA(HKEY_CURRENT_USER, kScratch, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, m_root.Receive(), nullptr));
  }
  // The handle is closed before the tree below it is deleted.
  void TearDown() override {
    m_root.Reset();
    testsupport::DeleteTree(HKEY_CURRENT_USER, kScratch);
  }

  HKEY Root() const { return m_root.Get(); }
  // Opens the key anew by its path. In the result "A" is a key, "A|@" its default value, "A|Named"
  // a named value and "A\\B" a subkey.
  RegistryTree Tree() const { return testsupport::Snapshot(HKEY_CURRENT_USER, kScratch); }
  std::string Path(const std::string& sub) const { return std::string(kScratch) + "\\" + sub; }
  HRESULT Register(const std::string& script) { return ApplyScript(script, true, Root()); }
  HRESULT Unregister(const std::string& script) { return ApplyScript(script, false, Root()); }

  // An empty tree still has one entry, the scratch key itself under the empty path.
  static RegistryTree Empty() { return {{"", "<key>"}}; }

 private:
  com::RegKey m_root;
};

// --- What register mode writes ---------------------------------------------

struct WriteCase {
  const char* what;
  const char* script;
  // The complete tree, not a part of it: an additional key or value fails the comparison just as a
  // missing one does.
  RegistryTree expected;
};

// Joins the scratch key to googletest's parameter interface, so each table row runs with a fresh
// root.
class RegisterWrites : public ScratchRoot, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(RegisterWrites, ExactTree) {
  ASSERT_EQ(S_OK, Register(GetParam().script));
  EXPECT_EQ(GetParam().expected, Tree());
}

// Inside quotes two single quotes stand for one, so the four in "s ''''" are an opening quote, one
// quote character and a closing quote. The entry "|v" has nothing before the bar because that
// value sits on the root itself. "ForceRemove|@" with empty text differs from having no entry: the
// default value was set, but to an empty string.
const WriteCase kWriteCases[] = {
    {"nested keys, default and named values",
     "HKCR\n{\n\tA = s 'alpha'\n\t{\n\t\tB\n\t\tval Named = s 'n'\n\t\tC = s 'gamma'\n\t}\n}\n",
     {{"", "<key>"},
      {"A", "<key>"},
      {"A|@", "alpha"},
      {"A|Named", "n"},
      {"A\\B", "<key>"},
      {"A\\C", "<key>"},
      {"A\\C|@", "gamma"}}},
    {"quoted names and values with doubled quotes and spaces",
     "HKCR { 'It''s here' = s 'a ''b'' c' { val 'x y' = s '''' } }",
     {{"", "<key>"}, {"It's here", "<key>"}, {"It's here|@", "a 'b' c"}, {"It's here|x y", "'"}}},
    {"quoted keywords are names",
     "HKCR { 'val' = s 'v' 'Delete' 'ForceRemove' = s '' }",
     {{"", "<key>"},
      {"val", "<key>"},
      {"val|@", "v"},
      {"Delete", "<key>"},
      {"ForceRemove", "<key>"},
      {"ForceRemove|@", ""}}},
    {"a key named twice gathers both blocks",
     "HKCR { Cats { {7DD95801-9882-11CF-9FA9-00AA006C42C4} } Cats { "
     "{7DD95802-9882-11CF-9FA9-00AA006C42C4} } }",
     {{"", "<key>"},
      {"Cats", "<key>"},
      {"Cats\\{7DD95801-9882-11CF-9FA9-00AA006C42C4}", "<key>"},
      {"Cats\\{7DD95802-9882-11CF-9FA9-00AA006C42C4}", "<key>"}}},
    {"long root name, keywords in any case, empty blocks, several root blocks",
     "HKEY_CLASSES_ROOT { noremove N { } FORCEREMOVE F = S 'f' { } } hkcr { VAL v = s '1' }",
     {{"", "<key>"}, {"N", "<key>"}, {"F", "<key>"}, {"F|@", "f"}, {"|v", "1"}}},
    {"braces, percent signs and equals signs inside quoted text",
     "HKCR { K = s '} { = 100% ''HKCR''' }",
     {{"", "<key>"}, {"K", "<key>"}, {"K|@", "} { = 100% 'HKCR'"}}},
};

INSTANTIATE_TEST_SUITE_P(Scripts, RegisterWrites, ::testing::ValuesIn(kWriteCases));

// --- Parse errors: a clear code and nothing written ------------------------

struct RejectCase {
  const char* script;
  HRESULT expected;
};

// Both modes must refuse a script with the same code.
class RejectedScripts : public ScratchRoot, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(RejectedScripts, WriteNothingInEitherMode) {
  EXPECT_EQ(GetParam().expected, Register(GetParam().script));
  EXPECT_EQ(Empty(), Tree());
  EXPECT_EQ(GetParam().expected, Unregister(GetParam().script));
  EXPECT_EQ(Empty(), Tree());
}

// Two codes are told apart. A value type the parser does not know, such as x, or an unknown root
// such as HKXX is a syntax error; the types d, b and m and the roots HKLM and HKEY_CURRENT_USER
// are recognised but unsupported. Braces and quotes also have to stand apart from neighbouring
// words, so "A{" and "'A'B" are refused.
const RejectCase kRejectCases[] = {
    {"", E_SCRIPT_SYNTAX},
    {"HKCR", E_SCRIPT_SYNTAX},
    {"HKCR {", E_SCRIPT_SYNTAX},
    {"HKCR { A } }", E_SCRIPT_SYNTAX},
    {"{ A }", E_SCRIPT_SYNTAX},
    {"HKXX { A }", E_SCRIPT_SYNTAX},
    {"HKCR { A = s 'open }", E_SCRIPT_SYNTAX},
    {"HKCR { A = s bare }", E_SCRIPT_SYNTAX},
    {"HKCR { A = 'no type' }", E_SCRIPT_SYNTAX},
    {"HKCR { A = x 'odd type' }", E_SCRIPT_SYNTAX},
    {"HKCR { A = }", E_SCRIPT_SYNTAX},
    {"HKCR { '' = s 'the parent itself' }", E_SCRIPT_SYNTAX},
    {"HKCR { 'A\\B' }", E_SCRIPT_SYNTAX},
    {"HKCR { A\\B }", E_SCRIPT_SYNTAX},
    {"HKCR { A{ } }", E_SCRIPT_SYNTAX},
    {"HKCR { {A}B }", E_SCRIPT_SYNTAX},
    {"HKCR { 'A'B }", E_SCRIPT_SYNTAX},
    {"HKCR { val V }", E_SCRIPT_SYNTAX},
    {"HKCR { val V = s 'v' { } }", E_SCRIPT_SYNTAX},
    {"HKCR { Delete D { } }", E_SCRIPT_SYNTAX},
    {"HKCR { Delete D = s 'd' }", E_SCRIPT_SYNTAX},
    {"HKCR { ForceRemove }", E_SCRIPT_SYNTAX},
    {"HKCR { ForceRemove NoRemove A }", E_SCRIPT_SYNTAX},
    {"HKCR { NoRemove val }", E_SCRIPT_SYNTAX},
    // Well-formed first block, broken second: parsing comes before writing.
    {"HKCR { Written = s 'w' } HKCR { Broken = s", E_SCRIPT_SYNTAX},
    {"HKCR { A = d '1' }", E_SCRIPT_UNSUPPORTED},
    {"HKCR { val V = b '00' }", E_SCRIPT_UNSUPPORTED},
    {"HKCR { A = m 'x' }", E_SCRIPT_UNSUPPORTED},
    {"HKLM { Software }", E_SCRIPT_UNSUPPORTED},
    {"HKCR { A } HKEY_CURRENT_USER { B }", E_SCRIPT_UNSUPPORTED},
};

INSTANTIATE_TEST_SUITE_P(Scripts, RejectedScripts, ::testing::ValuesIn(kRejectCases));

// A script whose braces nest levels deep (the HKCR block counts as one):
// keys K1, K2, ... each holding the next.
std::string NestedScript(int levels) {
  // The root block takes one level, leaving one key fewer than there are levels: for 3 the result
  // is "HKCR { K1 { K2 { } } }".
  std::string script = "HKCR {";
  for (int key = 1; key < levels; ++key) script += " K" + std::to_string(key) + " {";
  for (int level = 0; level < levels; ++level) script += " }";
  return script;
}

// The parser is recursive: its depth bound keeps a hostile script from
// running it off the stack. 32 levels are applied, 33 are refused whole.
TEST_F(ScratchRoot, ThirtyTwoLevelsApplyThirtyThreeAreRefusedWritingNothing) {
  ASSERT_EQ(S_OK, Register(NestedScript(32)));
  RegistryTree written = Empty();
  std::string path;
  // 32 levels hold the keys K1 to K31. The path grows with the loop, "K1", then "K1\\K2", and an
  // entry is added for each key on the way.
  for (int key = 1; key < 32; ++key) {
    path += (key > 1 ? "\\K" : "K") + std::to_string(key);
    written.emplace(path, "<key>");
  }
  EXPECT_EQ(written, Tree());
  ASSERT_EQ(S_OK, Unregister(NestedScript(32)));
  EXPECT_EQ(Empty(), Tree());

  // Just past the bound, one further, and far beyond it, where recursion without a bound would go
  // 100000 levels deep.
  for (int levels : {33, 34, 100000}) {
    SCOPED_TRACE(levels);
    EXPECT_EQ(E_SCRIPT_SYNTAX, Register(NestedScript(levels)));
    EXPECT_EQ(Empty(), Tree());
    EXPECT_EQ(E_SCRIPT_SYNTAX, Unregister(NestedScript(levels)));
    EXPECT_EQ(Empty(), Tree());
  }
}

// Callers test with FAILED and tell the cases apart by value, so the test checks the severity of
// the three codes and compares each possible pair.
TEST(RegistrarCodes, AreDistinctFailures) {
  EXPECT_TRUE(FAILED(E_SCRIPT_SYNTAX));
  EXPECT_TRUE(FAILED(E_SCRIPT_UNSUPPORTED));
  EXPECT_TRUE(FAILED(E_SCRIPT_REPLACEMENT));
  EXPECT_NE(E_SCRIPT_SYNTAX, E_SCRIPT_UNSUPPORTED);
  EXPECT_NE(E_SCRIPT_SYNTAX, E_SCRIPT_REPLACEMENT);
  EXPECT_NE(E_SCRIPT_UNSUPPORTED, E_SCRIPT_REPLACEMENT);
}

// --- ForceRemove, NoRemove, Delete ----------------------------------------

using RegistrarModes = ScratchRoot;

TEST_F(RegistrarModes, ForceRemoveReplacesTheWholeKeyPlainKeyKeepsForeignContent) {
  struct Case {
    const char* script;
    RegistryTree expected;
  };
  const Case cases[] = {
      {"HKCR { ForceRemove K = s 'new' { Ours } }",
       {{"", "<key>"}, {"K", "<key>"}, {"K|@", "new"}, {"K\\Ours", "<key>"}}},
      {"HKCR { K = s 'new' { Ours } }",
       {{"", "<key>"},
        {"K", "<key>"},
        {"K|@", "new"},
        {"K|Foreign", "f"},
        {"K\\Ours", "<key>"},
        {"K\\Theirs", "<key>"},
        {"K\\Theirs\\Deep", "<key>"},
        {"K\\Theirs\\Deep|@", "d"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // Both cases share one scratch key, so K is rebuilt with the same foreign content before each
    // script.
    testsupport::DeleteTree(Root(), "K");
    ASSERT_EQ(ERROR_SUCCESS, testsupport::WriteString(Root(), "K", nullptr, "old"));
    ASSERT_EQ(ERROR_SUCCESS, testsupport::WriteString(Root(), "K", "Foreign", "f"));
    // Also makes the key Theirs on the way. With ForceRemove it goes together with everything else
    // in K; without it only the default value changes, from "old" to "new", and Ours is added.
    ASSERT_EQ(ERROR_SUCCESS, testsupport::WriteString(Root(), "K\\Theirs\\Deep", nullptr, "d"));
    ASSERT_EQ(S_OK, Register(c.script));
    EXPECT_EQ(c.expected, Tree());
  }
}

TEST_F(RegistrarModes, RegisteringTwiceEqualsOnce) {
  const char script[] =
      "HKCR { P = s 'p' { C = s 'c' } NoRemove Shared { ForceRemove {X} = s 'x' { ForceRemove "
      "Prog In = s 'in' { } } } }";
  ASSERT_EQ(S_OK, Register(script));
  // The second run meets existing keys: the ForceRemove ones are deleted and rebuilt, the others
  // written over, and the result has to match this snapshot.
  const RegistryTree once = Tree();
  ASSERT_EQ(S_OK, Register(script));
  EXPECT_EQ(once, Tree());
}

TEST_F(RegistrarModes, UnregisterRemovesWhatTheScriptNamesKeepsNoRemoveKeys) {
  // Placed before registering, so Shared belongs to someone else from the start. Afterwards P is
  // gone with its subkey, and so is {X}: NoRemove protects Shared itself, not the script's keys
  // below it.
  ASSERT_EQ(ERROR_SUCCESS, testsupport::WriteString(Root(), "Shared", "Theirs", "t"));
  const char script[] =
      "HKCR { P = s 'p' { C = s 'c' } NoRemove Shared { {X} = s 'x' { In = s 'in' { } } "
      "val Ours = s 'o' } }";
  ASSERT_EQ(S_OK, Register(script));
  ASSERT_EQ(S_OK, Unregister(script));
  // The kept key loses the value the script names and keeps the foreign one.
  EXPECT_EQ((RegistryTree{{"", "<key>"}, {"Shared", "<key>"}, {"Shared|Theirs", "t"}}), Tree());
}

TEST_F(RegistrarModes, UnregisterKeepsAKeyHoldingAForeignSubkeyWithItsValues) {
  const char script[] =
      "HKCR { NoRemove Base { Cls = s 'class' { ProgID = s 'p' Cats { {C1} } Cats { {C2} } } } }";
  ASSERT_EQ(S_OK, Register(script));
  // Added after registering, inside a key that the script would otherwise remove. Cls then stays
  // with its default value, while ProgID and both children of Cats, which the script names in two
  // blocks, are removed.
  ASSERT_EQ(ERROR_SUCCESS, testsupport::WriteString(Root(), "Base\\Cls\\Foreign", nullptr, "kept"));
  ASSERT_EQ(S_OK, Unregister(script));
  EXPECT_EQ((RegistryTree{{"", "<key>"},
                          {"Base", "<key>"},
                          {"Base\\Cls", "<key>"},
                          {"Base\\Cls|@", "class"},
                          {"Base\\Cls\\Foreign", "<key>"},
                          {"Base\\Cls\\Foreign|@", "kept"}}),
            Tree());
}

// Kept keys are the top-level ones another registration still needs (the
// ProgIDs the other bitness' build shares); a nested key of the same name
// and register mode are unaffected.
TEST_F(RegistrarModes, UnregisterPassesOverKeptTopLevelKeysOnly) {
  const char script[] =
      "HKCR { Prog.1 = s 'p' { CLSID = s 'c' } Prog = s 'p' { CurVer = s 'Prog.1' } "
      "NoRemove CLSID { {X} = s 'x' { Prog.1 } } }";
  // The kept list has no effect when registering: Prog.1 is written although it is listed, at the
  // top level and below {X}.
  ASSERT_EQ(S_OK, ApplyScript(script, true, Root(), {"prog.1"}));
  EXPECT_EQ(1u, Tree().count("CLSID\\{X}\\Prog.1"));
  // The listed name matches regardless of case and only as a whole: Prog.1 stays with its content,
  // but Prog is removed. The nested Prog.1 goes with {X}.
  ASSERT_EQ(S_OK, ApplyScript(script, false, Root(), {"PROG.1"}));
  EXPECT_EQ((RegistryTree{{"", "<key>"},
                          {"CLSID", "<key>"},
                          {"Prog.1", "<key>"},
                          {"Prog.1|@", "p"},
                          {"Prog.1\\CLSID", "<key>"},
                          {"Prog.1\\CLSID|@", "c"}}),
            Tree());
}

TEST_F(RegistrarModes, UnregisterPassesOverMissingKeys) {
  // Absent keys and values do not count as failures, and passing over NoRemove N must not create
  // it.
  ASSERT_EQ(S_OK, Unregister("HKCR { A = s 'a' { B { C } } NoRemove N { D } val V = s 'v' }"));
  EXPECT_EQ(Empty(), Tree());
}

TEST_F(RegistrarModes, DeleteRemovesASubtreeOnRegisterOnly) {
  ASSERT_EQ(ERROR_SUCCESS, testsupport::WriteString(Root(), "Old\\Deep\\Deeper", "v", "x"));
  // NeverThere does not exist, and deleting it still succeeds.
  ASSERT_EQ(S_OK, Register("HKCR { Delete Old Delete NeverThere }"));
  EXPECT_EQ(Empty(), Tree());

  ASSERT_EQ(ERROR_SUCCESS, testsupport::WriteString(Root(), "Old", nullptr, "back"));
  // In unregister mode the Delete entry does nothing, so a key that came back later is left alone.
  ASSERT_EQ(S_OK, Unregister("HKCR { Delete Old }"));
  EXPECT_EQ((RegistryTree{{"", "<key>"}, {"Old", "<key>"}, {"Old|@", "back"}}), Tree());
}

// --- A block that fails midway --------------------------------------------

// A non-volatile key cannot be made below a volatile one, which lets a
// registry call fail in the middle of a block without changing access rights.
TEST_F(RegistrarModes, AFailingBlockIsUndoneAsFarAsUnregisterModeCan) {
  ASSERT_EQ(ERROR_SUCCESS, testsupport::WriteString(Root(), "Before", nullptr, "untouched"));
  // The key is volatile, so the script's attempt to make the ordinary key Child below it fails
  // with ERROR_CHILD_MUST_BE_VOLATILE.
  ASSERT_EQ(ERROR_SUCCESS, testsupport::CreateKey(Root(), "Volatile", REG_OPTION_VOLATILE));
  ASSERT_EQ(ERROR_SUCCESS, testsupport::WriteString(Root(), "Volatile", "Theirs", "t"));
  // The first block succeeds and stays; the second fails at Volatile\Child.
  const char script[] =
      "HKCR { Done = s 'd' } "
      "HKCR { First = s '1' { Sub { Deeper } } NoRemove Volatile { Child } Last = s 'z' }";
  const HRESULT hr = Register(script);
  // The caller gets the error of the failed step, not a result of the undo that followed it.
  ASSERT_EQ(HRESULT_FROM_WIN32(ERROR_CHILD_MUST_BE_VOLATILE), hr);
  // First is gone with Sub and Deeper, and Last is absent too. Volatile survives because the
  // script marks it NoRemove, and Done because its block had already finished.
  EXPECT_EQ((RegistryTree{{"", "<key>"},
                          {"Before", "<key>"},
                          {"Before|@", "untouched"},
                          {"Done", "<key>"},
                          {"Done|@", "d"},
                          {"Volatile", "<key>"},
                          {"Volatile|Theirs", "t"}}),
            Tree());
}

TEST_F(RegistrarModes, TheUndoLeavesAKeyThatHoldsAForeignSubkey) {
  // The foreign subkey keeps Shared alive through the undo. Ours is removed, but the default value
  // "s" stays, by the same rule as in unregister mode.
  ASSERT_EQ(ERROR_SUCCESS, testsupport::WriteString(Root(), "Shared\\Foreign", nullptr, "f"));
  ASSERT_EQ(ERROR_SUCCESS, testsupport::CreateKey(Root(), "Volatile", REG_OPTION_VOLATILE));
  const HRESULT hr = Register("HKCR { Shared = s 's' { Ours } Volatile { Child } }");
  ASSERT_EQ(HRESULT_FROM_WIN32(ERROR_CHILD_MUST_BE_VOLATILE), hr);
  // Volatile had no subkey left and is not NoRemove, so the undo removes it.
  EXPECT_EQ((RegistryTree{{"", "<key>"},
                          {"Shared", "<key>"},
                          {"Shared|@", "s"},
                          {"Shared\\Foreign", "<key>"},
                          {"Shared\\Foreign|@", "f"}}),
            Tree());
}

TEST_F(RegistrarModes, ForceRemoveDeletesDeepTrees) {
  // Builds five separate chains six keys deep, from K\\L00\\L01 down to L05 up to K\\L40 down to
  // L45, so the deletion has to cope with both breadth and depth.
  for (int i = 0; i < 5; ++i) {
    std::string path = "K";
    for (int depth = 0; depth < 6; ++depth)
      path += "\\L" + std::to_string(i) + std::to_string(depth);
    ASSERT_EQ(ERROR_SUCCESS, testsupport::WriteString(Root(), path, "v", "x"));
  }
  ASSERT_EQ(S_OK, Register("HKCR { ForceRemove K }"));
  EXPECT_EQ((RegistryTree{{"", "<key>"}, {"K", "<key>"}}), Tree());
  EXPECT_EQ(ERROR_SUCCESS, com::registrar::DeleteKeyTree(Root(), "K"));
  // Repeated on purpose: deleting a tree that is no longer there has to report success.
  EXPECT_EQ(ERROR_SUCCESS, com::registrar::DeleteKeyTree(Root(), "K"));
  EXPECT_EQ(Empty(), Tree());
}

// Carries the input and the result of the worker thread. E_PENDING stays in place if ApplyScript
// never returns, so the later check for S_OK fails. The root handle is borrowed from the fixture.
struct ForceRemoveRun {
  HKEY root;
  HRESULT hr = E_PENDING;
  static DWORD WINAPI Main(void* argument) {
    auto* run = static_cast<ForceRemoveRun*>(argument);
    run->hr = ApplyScript("HKCR { ForceRemove K = s 'k' }", true, run->root);
    return 0;
  }
};

// A foreign subkey whose name the ANSI code page cannot show: the narrow
// enumeration reports it as '?', which no narrow call can open.
TEST_F(RegistrarModes, ForceRemoveDeletesSubkeysNamedOutsideTheCodePage) {
  com::RegKey foreign;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExW(Root(), L"K\\\x4E2D\\Deeper", 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, foreign.Receive(), nullptr));
  foreign.Reset();
  ForceRemoveRun run{Root()};
  // On a worker thread, so that a removal that never ends fails the test.
  HANDLE worker = CreateThread(nullptr, 0, &ForceRemoveRun::Main, &run, 0, nullptr);
  ASSERT_NE(nullptr, worker);
  const DWORD waited = WaitForSingleObject(worker, 30000);
  if (waited != WAIT_OBJECT_0) {
    ADD_FAILURE() << "ForceRemove did not return";
    // The worker writes into run, which lives on this stack frame, so it must not go on running
    // after the test returns.
    TerminateThread(worker, 1);
  }
  CloseHandle(worker);
  EXPECT_EQ(S_OK, run.hr);
  EXPECT_EQ((RegistryTree{{"", "<key>"}, {"K", "<key>"}, {"K|@", "k"}}), Tree());
}

// --- Replacements ------------------------------------------------------------

TEST(RegistrarReplacements, NamesMatchWithoutRegardToCase) {
  // The quote in this path makes the doubling visible: "it's" is inserted as "it''s", so it can
  // stand inside a quoted script value. MODULE and Module_Raw give the same text here, and APPID
  // expands to nothing.
  const auto replacements = com::registrar::ModuleReplacements("C:\\it's\\m.dll");
  struct Case {
    const char* text;
    HRESULT hr;
    const char* expanded;
  };
  const Case cases[] = {
      {"'%MODULE%'", S_OK, "'C:\\it''s\\m.dll'"}, {"%module%", S_OK, "C:\\it''s\\m.dll"},
      {"%Module_Raw%", S_OK, "C:\\it''s\\m.dll"}, {"[%APPID%]", S_OK, "[]"},
      {"100%% sure", S_OK, "100% sure"},          {"no names", S_OK, "no names"},
      {"%Unknown%", E_SCRIPT_REPLACEMENT, ""},    {"50% off", E_SCRIPT_REPLACEMENT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string expanded;
    // A doubled percent sign becomes one. A single one must open a known name and be closed again,
    // so both "%Unknown%" and "50% off" fail and leave the output empty.
    EXPECT_EQ(c.hr, com::registrar::ExpandReplacements(c.text, replacements, expanded));
    EXPECT_EQ(c.expanded, expanded);
  }
}

TEST(RegistrarReplacements, AValueIsNotScannedAgain) {
  // The value of A looks like a use of B. The output has to be "%B%" and not "no", which shows
  // that inserted text is passed over.
  const std::vector<com::registrar::Replacement> replacements = {{"A", "%B%"}, {"B", "no"}};
  std::string expanded;
  ASSERT_EQ(S_OK, com::registrar::ExpandReplacements("%A%", replacements, expanded));
  EXPECT_EQ("%B%", expanded);
}

TEST(RegistrarReplacements, DoublesEverySingleQuote) {
  // Quotes are counted one by one: the single quote becomes two, and the pair becomes four instead
  // of being taken for one that was already doubled.
  EXPECT_EQ("a''b''''c", com::registrar::DoubleQuotes("a'b''c"));
  EXPECT_EQ("''", com::registrar::DoubleQuotes("'"));
  EXPECT_EQ("plain", com::registrar::DoubleQuotes("plain"));
}

// A path holding quotes, braces and script words stays one value.
TEST_F(RegistrarModes, AModulePathCannotChangeWhatTheScriptDoes) {
  // The quote after x would end the value and turn the rest into script if it were inserted as it
  // is. Doubled, it is read back as one character, and %APPID% stays because inserted text is not
  // expanded. The stored value therefore equals the path, and no key Evil appears.
  const std::string path = "Z:\\x' } Evil = s 'y' { %APPID% \\m.dll";
  std::string script;
  ASSERT_EQ(S_OK,
            com::registrar::ExpandReplacements("HKCR { InprocServer32 = s '%MODULE%' { } }",
                                               com::registrar::ModuleReplacements(path), script));
  ASSERT_EQ(S_OK, Register(script));
  EXPECT_EQ((RegistryTree{{"", "<key>"}, {"InprocServer32", "<key>"}, {"InprocServer32|@", path}}),
            Tree());
}

// --- The module's own path and scripts, white-box ---------------------------

TEST(RegistrarModulePath, IsWhatGetModuleFileNameAGives) {
  char expected[MAX_PATH] = {};
  // Windows itself supplies the expected text for the same module, so the test does not depend on
  // where the program lies.
  ASSERT_NE(0u, GetModuleFileNameA(nullptr, expected, MAX_PATH));
  std::string path;
  ASSERT_EQ(S_OK, com::registrar::ReadModulePath(GetModuleHandleA(nullptr), path));
  EXPECT_EQ(expected, path);
}

TEST(RegistrarModulePath, AnUnreadablePathGivesTheLastError) {
  std::string path = "unchanged";
  // A handle that belongs to no loaded module makes the system call fail. The error has to arrive
  // as a Win32 HRESULT, with the output string untouched.
  const HRESULT hr = com::registrar::ReadModulePath(reinterpret_cast<HMODULE>(0x10), path);
  EXPECT_TRUE(FAILED(hr));
  EXPECT_EQ(FACILITY_WIN32, HRESULT_FACILITY(hr));
  EXPECT_EQ("unchanged", path);
}

// Linked into this program, the module code finds this program's image,
// which has no "REGISTRY" resources: the lookup's error, nothing written.
TEST(RegistrarModuleScripts, AMissingScriptResourceGivesTheLastErrorAndWritesNothing) {
  // RunRegistryScript takes no root key, so this test looks at the real classes root, before and
  // after.
  const RegistryTree before = testsupport::Snapshot(HKEY_CLASSES_ROOT, testsupport::kHubProgIdA);
  // Cleared first so that the code read below can come only from the lookup itself.
  SetLastError(ERROR_SUCCESS);
  // Makes the failing lookup directly to learn which error to expect, instead of naming a fixed
  // code.
  ASSERT_EQ(nullptr, FindResourceA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(102), "REGISTRY"));
  const HRESULT lookup = HRESULT_FROM_WIN32(GetLastError());
  ASSERT_TRUE(FAILED(lookup));
  // Both modes must stop at the missing resource with that same error.
  EXPECT_EQ(lookup, com::RunRegistryScript(102, true));
  EXPECT_EQ(lookup, com::RunRegistryScript(102, false));
  EXPECT_EQ(before, testsupport::Snapshot(HKEY_CLASSES_ROOT, testsupport::kHubProgIdA));
}

}  // namespace

/*
 * Turns a script resource into registry keys and takes them away again. RunRegistryScript reads
 * the module's path, loads the script text, replaces the %NAME% parts and hands the result to
 * ApplyScript. There the Parser pulls tokens from the Lexer and builds a tree of Nodes for each
 * HKCR block; only when the whole script has parsed does Register or Unregister walk the trees.
 * Replacement comes before lexing, so a replaced value is read as script text, which is why quotes
 * in the module path are doubled first.
 */
#include "registration/Registrar.h"

#include <objbase.h>

#include <algorithm>
#include <new>

#include "framework/Module.h"
#include "framework/Result.h"

namespace com {
namespace registrar {
namespace {

using com::LastErrorResult;

// Folds only A to Z, whatever the locale, so keywords and names compare alike on every system: 'K'
// is 75 - 65 + 97 = 107, 'k'.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  // Both texts must end together: "HKC" against "HKCR" stops at i = 3 with 'R' left over, so they
  // differ.
  return i == a.size() && !b[i];
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// --- Parsing -------------------------------------------------------------

struct Token {
  // Quoted stays apart from Word so that a quoted keyword or brace, such as 'Delete' or '{', is
  // taken as a name and never as syntax.
  enum Type { End, Word, Quoted, Open, Close, Equals } type = End;
  std::string text;
};

// Keeps a reference to the text, not a copy, so the string must outlive the lexer.
class Lexer {
 public:
  explicit Lexer(const std::string& text) : m_text(text) {}

  // Only white space separates bare tokens. {GUID} therefore arrives as one Word, while a brace or
  // equals sign is punctuation only when it stands alone. At the end of the text each further call
  // gives End again.
  HRESULT Next(Token& token) {
    while (m_pos < m_text.size() && IsSpace(m_text[m_pos])) ++m_pos;
    token.text.clear();
    if (m_pos == m_text.size()) {
      token.type = Token::End;
      return S_OK;
    }
    if (m_text[m_pos] == '\'') {
      // Quoted text; a doubled quote stands for one quote.
      ++m_pos;
      for (;;) {
        if (m_pos == m_text.size()) return E_SCRIPT_SYNTAX;
        const char c = m_text[m_pos++];
        if (c == '\'') {
          // In 'It''s' the quote after t is followed by another, so one quote is added and the
          // loop goes on; the text becomes It's.
          if (m_pos < m_text.size() && m_text[m_pos] == '\'') {
            token.text += '\'';
            ++m_pos;
            continue;
          }
          break;
        }
        token.text += c;
      }
      // A closing quote must be followed by white space or the end of the text, so 'a'b is an
      // error and not two tokens.
      if (m_pos < m_text.size() && !IsSpace(m_text[m_pos])) return E_SCRIPT_SYNTAX;
      token.type = Token::Quoted;
      return S_OK;
    }
    const size_t start = m_pos;
    while (m_pos < m_text.size() && !IsSpace(m_text[m_pos])) ++m_pos;
    token.text.assign(m_text, start, m_pos - start);
    if (token.text == "{") {
      token.type = Token::Open;
    } else if (token.text == "}") {
      token.type = Token::Close;
    } else if (token.text == "=") {
      token.type = Token::Equals;
    } else {
      token.type = Token::Word;
    }
    return S_OK;
  }

 private:
  const std::string& m_text;
  size_t m_pos = 0;
};

// One entry of a block. For a Key, value is its default value and children its block; for a Value,
// name is the value's name. hasValue tells an empty default value from none at all, and the two
// remove flags are set only on a Key.
struct Node {
  enum Kind { Key, Value, DeleteKey } kind = Key;
  bool noRemove = false;
  bool forceRemove = false;
  std::string name;
  bool hasValue = false;
  std::string value;
  std::vector<Node> children;
};

// These words cannot be bare names. A key or value that has such a name must be quoted in the
// script.
bool IsKeyword(const std::string& word) {
  return EqualsNoCase(word, "ForceRemove") || EqualsNoCase(word, "NoRemove") ||
         EqualsNoCase(word, "Delete") || EqualsNoCase(word, "val");
}

// A bare word may hold braces only as an outer pair, as in {GUID}, so that a
// brace glued to a name is never taken for a name.
bool IsValidBareName(const std::string& word) {
  if (word.find_first_of("'=") != std::string::npos) return false;
  const size_t brace = word.find_first_of("{}");
  if (brace == std::string::npos) return true;
  // The search from index 1 must find the last character first: in {AB} it finds 3 = 4 - 1, while
  // in {A}B} it finds 2, not 4, and the word is refused.
  return word.size() >= 2 && word.front() == '{' && word.back() == '}' &&
         word.find_first_of("{}", 1) == word.size() - 1;
}

// Recursive descent with one token of lookahead in m_token. Each method relies on where the one
// before left that token, so a change to what a method consumes affects its callers.
class Parser {
 public:
  explicit Parser(const std::string& text) : m_lexer(text) {}

  // The script: one or more HKCR blocks.
  HRESULT ParseScript(std::vector<std::vector<Node>>& blocks) {
    RETURN_IF_FAILED(Advance());
    // A script with no block at all is an error, not an empty success.
    if (m_token.type == Token::End) return E_SCRIPT_SYNTAX;
    while (m_token.type != Token::End) {
      if (m_token.type != Token::Word) return E_SCRIPT_SYNTAX;
      if (!EqualsNoCase(m_token.text, "HKCR") && !EqualsNoCase(m_token.text, "HKEY_CLASSES_ROOT")) {
        // A known root gets its own error, so that a valid script for another hive can be told
        // from a misspelt word.
        return IsOtherRoot(m_token.text) ? E_SCRIPT_UNSUPPORTED : E_SCRIPT_SYNTAX;
      }
      RETURN_IF_FAILED(Advance());
      if (m_token.type != Token::Open) return E_SCRIPT_SYNTAX;
      blocks.emplace_back();
      RETURN_IF_FAILED(ParseBlock(blocks.back(), 1));
    }
    return S_OK;
  }

 private:
  static bool IsOtherRoot(const std::string& word) {
    static const char* const kRoots[] = {"HKCU",
                                         "HKLM",
                                         "HKU",
                                         "HKCC",
                                         "HKPD",
                                         "HKDD",
                                         "HKEY_CURRENT_USER",
                                         "HKEY_LOCAL_MACHINE",
                                         "HKEY_USERS",
                                         "HKEY_CURRENT_CONFIG",
                                         "HKEY_PERFORMANCE_DATA",
                                         "HKEY_DYN_DATA"};
    for (const char* root : kRoots) {
      if (EqualsNoCase(word, root)) return true;
    }
    return false;
  }

  HRESULT Advance() { return m_lexer.Next(m_token); }

  // On entry the current token is the opening brace; on success the closing
  // brace has been consumed.
  HRESULT ParseBlock(std::vector<Node>& entries, int depth) {
    // Bounds the recursion here and, since the trees can be no deeper, in Register and Unregister
    // too. The HKCR block is depth 1, so a 33rd nested block is refused.
    if (depth > kMaxDepth) return E_SCRIPT_SYNTAX;
    RETURN_IF_FAILED(Advance());
    while (m_token.type != Token::Close) {
      if (m_token.type == Token::End) return E_SCRIPT_SYNTAX;
      entries.emplace_back();
      // The reference to the last entry stays valid during the call, because nested blocks grow
      // the node's own children and not this vector.
      RETURN_IF_FAILED(ParseEntry(entries.back(), depth));
    }
    return Advance();
  }

  // On success the current token is the one after the entry.
  HRESULT ParseEntry(Node& node, int depth) {
    if (m_token.type == Token::Word) {
      if (EqualsNoCase(m_token.text, "val")) {
        node.kind = Node::Value;
        // A value name follows looser rules than a key name: it may be empty when quoted, and may
        // hold a backslash.
        HRESULT hr = ParseName(node.name, false);
        if (SUCCEEDED(hr)) hr = Advance();
        RETURN_IF_FAILED(hr);
        if (m_token.type != Token::Equals) return E_SCRIPT_SYNTAX;
        RETURN_IF_FAILED(ParseTypedValue(node.value));
        node.hasValue = true;
        RETURN_IF_FAILED(Advance());
        return m_token.type == Token::Open ? E_SCRIPT_SYNTAX : S_OK;
      }
      if (EqualsNoCase(m_token.text, "Delete")) {
        node.kind = Node::DeleteKey;
        HRESULT hr = ParseName(node.name, true);
        if (SUCCEEDED(hr)) hr = Advance();
        RETURN_IF_FAILED(hr);
        return m_token.type == Token::Open || m_token.type == Token::Equals ? E_SCRIPT_SYNTAX
                                                                            : S_OK;
      }
      // Only one prefix is taken. In "ForceRemove NoRemove X" the second word is read as the name
      // and refused as a keyword.
      if (EqualsNoCase(m_token.text, "ForceRemove")) {
        node.forceRemove = true;
      } else if (EqualsNoCase(m_token.text, "NoRemove")) {
        node.noRemove = true;
      }
    }
    HRESULT hr = S_OK;
    // After a prefix the name is still to be read; without one the current token is already the
    // name.
    if (node.forceRemove || node.noRemove) {
      hr = ParseName(node.name, true);
    } else {
      hr = TakeName(node.name, true);
    }
    if (SUCCEEDED(hr)) hr = Advance();
    RETURN_IF_FAILED(hr);
    // The default value comes before the block, as in Name = s 'text' { ... }. Both parts are
    // optional, but the order is fixed.
    if (m_token.type == Token::Equals) {
      RETURN_IF_FAILED(ParseTypedValue(node.value));
      node.hasValue = true;
      RETURN_IF_FAILED(Advance());
    }
    if (m_token.type == Token::Open) return ParseBlock(node.children, depth + 1);
    return S_OK;
  }

  // Reads the next token as a name.
  HRESULT ParseName(std::string& name, bool keyName) {
    RETURN_IF_FAILED(Advance());
    return TakeName(name, keyName);
  }

  // The current token as a name. A key name is never empty (that would be
  // the parent key itself) and holds no backslash (that would reach keys
  // the script does not name).
  HRESULT TakeName(std::string& name, bool keyName) {
    if (m_token.type == Token::Word) {
      if (IsKeyword(m_token.text) || !IsValidBareName(m_token.text)) return E_SCRIPT_SYNTAX;
    } else if (m_token.type != Token::Quoted) {
      return E_SCRIPT_SYNTAX;
    }
    if (keyName && (m_token.text.empty() || m_token.text.find('\\') != std::string::npos)) {
      return E_SCRIPT_SYNTAX;
    }
    name = m_token.text;
    return S_OK;
  }

  // After "=": a type and a quoted text. Only strings are applied.
  HRESULT ParseTypedValue(std::string& value) {
    RETURN_IF_FAILED(Advance());
    if (m_token.type != Token::Word) return E_SCRIPT_SYNTAX;
    if (!EqualsNoCase(m_token.text, "s")) {
      // The other known type letters are reported as unsupported, any other word as a syntax
      // error.
      return EqualsNoCase(m_token.text, "d") || EqualsNoCase(m_token.text, "m") ||
                     EqualsNoCase(m_token.text, "b")
                 ? E_SCRIPT_UNSUPPORTED
                 : E_SCRIPT_SYNTAX;
    }
    RETURN_IF_FAILED(Advance());
    if (m_token.type != Token::Quoted) return E_SCRIPT_SYNTAX;
    value = m_token.text;
    return S_OK;
  }

  static constexpr int kMaxDepth = 32;
  Lexer m_lexer;
  Token m_token;
};

// --- Applying ------------------------------------------------------------

HRESULT FromRegistry(LONG error) { return HRESULT_FROM_WIN32(static_cast<DWORD>(error)); }

// The size counts the terminating zero, as REG_SZ data needs, so an empty text is stored as one
// byte. A null valueName sets the key's default value.
LONG SetString(HKEY key, const char* valueName, const std::string& text) {
  return RegSetValueExA(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1));
}

// Applies entries in script order, each key before its children, and stops at the first failure.
// It undoes nothing itself; ApplyScript does that.
HRESULT Register(HKEY parent, const std::vector<Node>& entries) {
  for (const Node& node : entries) {
    LONG error = ERROR_SUCCESS;
    switch (node.kind) {
      case Node::Value: error = SetString(parent, node.name.c_str(), node.value); break;
      case Node::DeleteKey: error = DeleteKeyTree(parent, node.name.c_str()); break;
      case Node::Key: {
        // Clearing the old tree first keeps subkeys and values of an earlier registration from
        // mixing with the new ones.
        if (node.forceRemove) {
          error = DeleteKeyTree(parent, node.name.c_str());
          if (error != ERROR_SUCCESS) return FromRegistry(error);
        }
        RegKey key;
        // An existing key is opened, not refused, so registering twice works and keys marked
        // NoRemove can be shared with others.
        error = RegCreateKeyExA(parent, node.name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_READ | KEY_WRITE, nullptr, key.Receive(), nullptr);
        if (error == ERROR_SUCCESS && node.hasValue)
          error = SetString(key.Get(), nullptr, node.value);
        if (error != ERROR_SUCCESS) return FromRegistry(error);
        RETURN_IF_FAILED(Register(key.Get(), node.children));
        break;
      }
    }
    if (error != ERROR_SUCCESS) return FromRegistry(error);
  }
  return S_OK;
}

// Takes the block's top-level keys that another registration still needs
// out of an unregistration.
void DropKeptKeys(std::vector<Node>& block, const std::vector<std::string>& keptKeys) {
  block.erase(std::remove_if(block.begin(), block.end(),
                             [&keptKeys](const Node& node) {
                               // Only the block's own entries are looked at; a key of the same
                               // name deeper down is still unregistered. A dropped key takes its
                               // whole subtree out of the walk.
                               if (node.kind != Node::Key) return false;
                               for (const std::string& kept : keptKeys) {
                                 if (EqualsNoCase(node.name, kept.c_str())) return true;
                               }
                               return false;
                             }),
              block.end());
}

// Depth first; goes on past a failure so as to remove as much as it can,
// and returns the first failure.
HRESULT Unregister(HKEY parent, bool parentKept, const std::vector<Node>& entries) {
  HRESULT result = S_OK;
  // Keeps the first error only. Something already missing is no failure, since unregistering wants
  // it gone.
  auto note = [&result](LONG error) {
    if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND && SUCCEEDED(result)) {
      result = FromRegistry(error);
    }
  };
  for (const Node& node : entries) {
    switch (node.kind) {
      case Node::Value:
        // A removed key takes its values along; a kept key loses only the
        // values the script names, and only when it is kept on purpose.
        if (parentKept) note(RegDeleteValueA(parent, node.name.c_str()));
        break;
      // Delete acts during registration and leaves nothing behind to undo.
      case Node::DeleteKey: break;
      case Node::Key: {
        RegKey key;
        LONG error =
            RegOpenKeyExA(parent, node.name.c_str(), 0, KEY_READ | KEY_WRITE, key.Receive());
        if (error != ERROR_SUCCESS) {
          note(error);
          break;
        }
        // The children go first, so that the subkey count below shows only what the script could
        // not or did not remove.
        const HRESULT hr = Unregister(key.Get(), node.noRemove, node.children);
        if (FAILED(hr) && SUCCEEDED(result)) result = hr;
        if (node.noRemove) break;
        DWORD subkeys = 0;
        // A key that still has subkeys stays. If the script names A with child B, and B holds a
        // foreign subkey C, then B counts 1 and is kept, so A also counts 1 and is kept.
        error = RegQueryInfoKeyA(key.Get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr);
        if (error != ERROR_SUCCESS) {
          note(error);
          break;
        }
        // The handle is closed before the delete, because Windows holds on to a deleted key until
        // its last handle is closed.
        key.Reset();
        if (subkeys == 0) note(RegDeleteKeyA(parent, node.name.c_str()));
        break;
      }
    }
  }
  return result;
}

}  // namespace

HRESULT ReadModulePath(HMODULE module, std::string& path) {
  char buffer[MAX_PATH];
  SetLastError(ERROR_SUCCESS);
  const DWORD length = GetModuleFileNameA(module, buffer, MAX_PATH);
  if (length == 0) return LastErrorResult();
  // A path that was cut short returns the full buffer size, so with MAX_PATH at 260 the longest
  // path accepted has 259 characters.
  if (length >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  path.assign(buffer, length);
  return S_OK;
}

// C:\It's\a.dll becomes C:\It''s\a.dll, which the lexer folds back to one quote when the script
// puts it in quotes.
std::string DoubleQuotes(const std::string& text) {
  std::string doubled;
  doubled.reserve(text.size());
  for (const char c : text) {
    doubled += c;
    if (c == '\'') doubled += '\'';
  }
  return doubled;
}

std::vector<Replacement> ModuleReplacements(const std::string& modulePath) {
  const std::string quoted = DoubleQuotes(modulePath);
  return {{"Module", quoted}, {"Module_Raw", quoted}, {"APPID", ""}};
}

HRESULT ExpandReplacements(const std::string& text, const std::vector<Replacement>& replacements,
                           std::string& expanded) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    const size_t open = text.find('%', pos);
    if (open == std::string::npos) {
      out.append(text, pos, std::string::npos);
      break;
    }
    out.append(text, pos, open - pos);
    const size_t close = text.find('%', open + 1);
    // An opening percent sign without a partner is an error, so a script must write a literal one
    // as "%%".
    if (close == std::string::npos) return E_SCRIPT_REPLACEMENT;
    const std::string name = text.substr(open + 1, close - open - 1);
    // In "a%%b" open is 1 and close is 2, so the name is empty, one percent sign is added and the
    // scan goes on at 3.
    if (name.empty()) {
      out += '%';
    } else {
      const Replacement* found = nullptr;
      for (const Replacement& r : replacements) {
        if (EqualsNoCase(name, r.name.c_str())) {
          found = &r;
          break;
        }
      }
      if (!found) return E_SCRIPT_REPLACEMENT;
      // The value goes in as it is and is not scanned again.
      out += found->value;
    }
    pos = close + 1;
  }
  // The result is handed over only here, so on an error the caller's string is unchanged.
  expanded.swap(out);
  return S_OK;
}

HRESULT ApplyScript(const std::string& script, bool registering, HKEY classesRoot,
                    const std::vector<std::string>& keptKeys) {
  std::vector<std::vector<Node>> blocks;
  Parser parser(script);
  RETURN_IF_FAILED(parser.ParseScript(blocks));
  if (!registering) {
    // Kept keys are taken out before the first block is touched, and only when unregistering;
    // registration writes every key the script names.
    for (std::vector<Node>& block : blocks) DropKeptKeys(block, keptKeys);
  }
  // Nothing below allocates: a block is never left half written for want
  // of memory.
  for (const std::vector<Node>& block : blocks) {
    if (registering) {
      const HRESULT hr = Register(classesRoot, block);
      if (FAILED(hr)) {
        // Only the block that failed is undone; blocks before it stay applied. The result of the
        // undoing is dropped so that the caller gets the original error. Passing true marks the
        // root as kept, so values named directly below it are deleted one by one.
        Unregister(classesRoot, true, block);
        return hr;
      }
    } else {
      // Within a block the removal goes on past failures, but a block that failed keeps later
      // blocks from being run.
      RETURN_IF_FAILED(Unregister(classesRoot, true, block));
    }
  }
  return S_OK;
}

// Everything below the key goes through the wide function: a subkey name
// that the ANSI code page cannot show comes back from a narrow enumeration
// as '?', which no narrow call can open or delete.
LONG DeleteKeyTree(HKEY parent, const char* name) {
  {
    RegKey key;
    LONG error = RegOpenKeyExA(parent, name, 0, KEY_READ | KEY_WRITE | DELETE, key.Receive());
    if (error == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (error != ERROR_SUCCESS) return error;
    // With a null subkey name this empties the key but leaves the key itself, which is deleted
    // below once the handle is closed.
    error = RegDeleteTreeW(key.Get(), nullptr);
    if (error != ERROR_SUCCESS) return error;
  }
  const LONG error = RegDeleteKeyA(parent, name);
  // A key that vanished since the tree was emptied counts as deleted.
  return error == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : error;
}

std::string GuidText(const GUID& guid) {
  // A GUID in braces takes 38 characters and a terminating zero, so 40 is enough for both buffers.
  wchar_t wide[40] = {};
  if (!StringFromGUID2(guid, wide, 40)) return {};
  char narrow[40] = {};
  if (!WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow, sizeof narrow, nullptr, nullptr)) {
    return {};
  }
  return narrow;
}

}  // namespace registrar

namespace {

// The script resource's text, up to its first zero byte.
HRESULT LoadScript(const std::string& modulePath, UINT resourceId, std::string& script) {
  // Frees the library on every return path. The resource bytes belong to the mapped file, so they
  // are copied into script before this goes out of scope.
  struct Library {
    HMODULE handle;
    ~Library() {
      if (handle) FreeLibrary(handle);
    }
  } library{LoadLibraryExA(modulePath.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE)};
  if (!library.handle) return com::LastErrorResult();
  HRSRC info = FindResourceA(library.handle, MAKEINTRESOURCEA(resourceId), "REGISTRY");
  if (!info) return com::LastErrorResult();
  HGLOBAL resource = LoadResource(library.handle, info);
  if (!resource) return com::LastErrorResult();
  const DWORD size = SizeofResource(library.handle, info);
  const char* bytes = static_cast<const char*>(LockResource(resource));
  if (!bytes) return com::LastErrorResult();
  script.assign(bytes, size);
  // The lexer does not count a zero byte as white space, so trailing zeros in the resource would
  // otherwise be read as a word after the last brace.
  const size_t end = script.find('\0');
  if (end != std::string::npos) script.resize(end);
  return S_OK;
}

}  // namespace

HRESULT RunRegistryScript(UINT resourceId, bool registering,
                          const std::vector<std::string>& keptKeys) {
  std::string modulePath;
  RETURN_IF_FAILED(registrar::ReadModulePath(com::Module::Instance(), modulePath));
  const std::vector<registrar::Replacement> replacements =
      registrar::ModuleReplacements(modulePath);
  std::string script;
  RETURN_IF_FAILED(LoadScript(modulePath, resourceId, script));
  std::string expanded;
  // Unregistering expands the script too, so that both modes see the same key names. An unknown
  // %NAME% stops either one before the registry is touched.
  RETURN_IF_FAILED(registrar::ExpandReplacements(script, replacements, expanded));
  return registrar::ApplyScript(expanded, registering, HKEY_CLASSES_ROOT, keptKeys);
}

}  // namespace com

// Runs the module's registry scripts: a small registrar for the script format
// of the class scripts (keys in braces, ForceRemove, NoRemove, Delete, named
// and default string values, %NAME% replacements).
//
// Its functions hold the script as strings and throw std::bad_alloc when
// memory runs out; the module's exports turn that into E_OUTOFMEMORY. A
// parse runs to its end before anything is written, so no failure of memory
// leaves keys half written.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

namespace com {

// Runs the "REGISTRY" resource resourceId of the module in register or
// unregister mode. Unregistration passes over the scripts' top-level keys
// named in keptKeys (matched without regard to case), with everything below
// them: keys that another registration still needs.
HRESULT RunRegistryScript(UINT resourceId, bool registering,
                          const std::vector<std::string>& keptKeys = {});

// An open registry key, closed when the holder goes.
class RegKey {
 public:
  RegKey() = default;
  ~RegKey() { Reset(); }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  RegKey(RegKey&& other) noexcept : m_key(other.m_key) { other.m_key = nullptr; }

  HKEY Get() const { return m_key; }
  explicit operator bool() const { return m_key != nullptr; }
  // The slot for an out-parameter. A holder that holds a key hands out
  // null, which the registry functions refuse, and keeps its key.
  HKEY* Receive() { return m_key ? nullptr : &m_key; }
  void Reset() {
    if (m_key) RegCloseKey(m_key);
    m_key = nullptr;
  }

 private:
  HKEY m_key = nullptr;
};

namespace registrar {

// The script breaks the format: a stray or missing brace, a missing quote,
// an unknown word, an empty key name or one holding a backslash.
constexpr HRESULT E_SCRIPT_SYNTAX = HRESULT_FROM_WIN32(ERROR_BAD_FORMAT);
// Well-formed, but beyond what this registrar applies: a root other than
// HKCR, or a value type other than s.
constexpr HRESULT E_SCRIPT_UNSUPPORTED = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
// %NAME% with a name that has no replacement value, or a lone percent sign.
constexpr HRESULT E_SCRIPT_REPLACEMENT = HRESULT_FROM_WIN32(ERROR_ENVVAR_NOT_FOUND);

struct Replacement {
  std::string name;  // matched without regard to case
  std::string value;
};

// The module file's path as GetModuleFileNameA gives it, in a buffer of
// MAX_PATH characters. 0 characters: the last error; MAX_PATH characters
// (cut short): HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER).
HRESULT ReadModulePath(HMODULE module, std::string& path);

// text with every single quote doubled, so it stays one quoted string.
std::string DoubleQuotes(const std::string& text);

// Module and Module_Raw (the path, quotes doubled) and APPID (empty).
std::vector<Replacement> ModuleReplacements(const std::string& modulePath);

// Replaces every %NAME% by its value; "%%" stands for one percent sign.
HRESULT ExpandReplacements(const std::string& text, const std::vector<Replacement>& replacements,
                           std::string& expanded);

// Parses the whole script, then applies its HKCR blocks below classesRoot
// (HKEY_CLASSES_ROOT for the module; tests give a scratch key). A parse
// error writes nothing. In register mode a block that fails is run again in
// unregister mode and the failure returned. Unregister mode passes over the
// top-level keys named in keptKeys (without regard to case).
HRESULT ApplyScript(const std::string& script, bool registering,
                    HKEY classesRoot = HKEY_CLASSES_ROOT,
                    const std::vector<std::string>& keptKeys = {});

// Deletes key name below parent with all its subkeys and values. A missing
// key is not an error.
LONG DeleteKeyTree(HKEY parent, const char* name);

// A GUID in braces, as key names spell it; empty if it cannot be written.
std::string GuidText(const GUID& guid);

}  // namespace registrar
}  // namespace com

// Registry helpers for tests: a registry subtree flattened into a sorted map
// that compares and prints readably, and small narrow-string writers.
#pragma once
#include <windows.h>

#include <cstdio>
#include <map>
#include <string>

namespace testsupport {

// "Sub\\Key" -> "<key>" for every key (the subtree's own key is ""), and
// "Sub\\Key|name" -> the text for every value; "@" names the default value.
// A value that is not REG_SZ reads "type N, M bytes".
using RegistryTree = std::map<std::string, std::string>;

inline void AddKeyTree(HKEY key, const std::string& prefix, RegistryTree& tree) {
  tree[prefix] = "<key>";
  const std::string at = prefix.empty() ? std::string() : prefix + "\\";
  for (DWORD index = 0;; ++index) {
    char name[16384];
    DWORD nameLength = sizeof name;
    DWORD type = 0;
    BYTE data[4096];
    DWORD dataLength = sizeof data;
    if (RegEnumValueA(key, index, name, &nameLength, nullptr, &type, data, &dataLength) !=
        ERROR_SUCCESS) {
      break;
    }
    std::string text;
    if (type == REG_SZ) {
      text.assign(reinterpret_cast<const char*>(data), dataLength);
      text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
    } else {
      char buffer[64];
      std::snprintf(buffer, sizeof buffer, "type %lu, %lu bytes", static_cast<unsigned long>(type),
                    static_cast<unsigned long>(dataLength));
      text = buffer;
    }
    tree[prefix + "|" + (nameLength == 0 ? std::string("@") : std::string(name, nameLength))] =
        text;
  }
  for (DWORD index = 0;; ++index) {
    char name[256];
    DWORD nameLength = sizeof name;
    if (RegEnumKeyExA(key, index, name, &nameLength, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    HKEY child = nullptr;
    if (RegOpenKeyExA(key, name, 0, KEY_READ, &child) != ERROR_SUCCESS) continue;
    AddKeyTree(child, at + std::string(name, nameLength), tree);
    RegCloseKey(child);
  }
}

// The subtree at root\path; empty when the key does not exist.
inline RegistryTree Snapshot(HKEY root, const std::string& path) {
  RegistryTree tree;
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return tree;
  AddKeyTree(key, "", tree);
  RegCloseKey(key);
  return tree;
}

inline bool KeyExists(HKEY root, const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Creates root\path as needed and sets one string value (null: the default).
inline LONG WriteString(HKEY root, const std::string& path, const char* valueName,
                        const std::string& text) {
  HKEY key = nullptr;
  LONG error = RegCreateKeyExA(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                               nullptr, &key, nullptr);
  if (error != ERROR_SUCCESS) return error;
  error = RegSetValueExA(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                         static_cast<DWORD>(text.size() + 1));
  RegCloseKey(key);
  return error;
}

inline LONG CreateKey(HKEY root, const std::string& path, DWORD options = REG_OPTION_NON_VOLATILE) {
  HKEY key = nullptr;
  const LONG error =
      RegCreateKeyExA(root, path.c_str(), 0, nullptr, options, KEY_WRITE, nullptr, &key, nullptr);
  if (key) RegCloseKey(key);
  return error;
}

// Removes root\path and everything below it; a missing key is fine.
inline void DeleteTree(HKEY root, const std::string& path) {
  RegDeleteTreeA(root, path.c_str());
  RegDeleteKeyA(root, path.c_str());
}

}  // namespace testsupport

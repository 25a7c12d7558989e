// Loaded before the modules, so the loader detaches it after them when the
// process ends: at its own detach it writes what the counting thunks saw
// since ObserveExit, which is everything the modules called on their way
// out. It calls nothing but the kernel's file functions.
#include <windows.h>

#include "support/CountingImports.h"

using testsupport::CountingThunk;

namespace {

constexpr int kCapacity = 1024;
CountingThunk* g_thunks[kCapacity];
int g_thunkCount = 0;
wchar_t g_reportPath[MAX_PATH];
char g_text[64 * 1024];

void Append(char*& at, const char* text) {
  while (*text && at < g_text + sizeof g_text - 1) *at++ = *text++;
}

void AppendNumber(char*& at, unsigned long value) {
  char digits[16];
  int length = 0;
  do {
    digits[length++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (length > 0 && at < g_text + sizeof g_text - 1) *at++ = digits[--length];
}

void WriteReport(LPVOID reserved) {
  char* at = g_text;
  Append(at, reserved ? "detach process-termination\n" : "detach unload\n");
  for (int i = 0; i < g_thunkCount; ++i) {
    if (g_thunks[i]->count == 0) continue;
    Append(at, "call ");
    Append(at, g_thunks[i]->label);
    Append(at, " ");
    AppendNumber(at, static_cast<unsigned long>(g_thunks[i]->count));
    Append(at, "\n");
  }
  Append(at, "end\n");
  HANDLE file = CreateFileW(g_reportPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, g_text, static_cast<DWORD>(at - g_text), &written, nullptr);
  CloseHandle(file);
}

}  // namespace

// Counts from now on; the report goes to reportPath at process detach.
extern "C" __declspec(dllexport) void ObserveExit(CountingThunk* const* thunks, int count,
                                                  const wchar_t* reportPath) {
  g_thunkCount = count < kCapacity ? count : kCapacity;
  for (int i = 0; i < g_thunkCount; ++i) {
    g_thunks[i] = thunks[i];
    InterlockedExchange(&g_thunks[i]->count, 0);
  }
  lstrcpynW(g_reportPath, reportPath, MAX_PATH);
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && g_reportPath[0]) WriteReport(reserved);
  return TRUE;
}

// A thread of its own in a COM apartment of its own (a single-threaded one
// or the process's multithreaded one), that runs work handed to it. The
// caller waits for the work while pumping its own single-threaded
// apartment, so calls either way get through.
#pragma once
#include <windows.h>
#include <objbase.h>

#include <functional>

namespace testsupport {

// Waits for a handle; in a single-threaded apartment it pumps the calls
// of other apartments meanwhile. False when it timed out.
inline bool PumpUntil(HANDLE handle, DWORD milliseconds = 60000) {
  DWORD index = 0;
  return CoWaitForMultipleHandles(COWAIT_DEFAULT, milliseconds, 1, &handle, &index) == S_OK;
}

class Apartment {
 public:
  explicit Apartment(COINIT model) : m_model(model) {
    m_thread = CreateThread(nullptr, 0, &Apartment::Main, this, 0, &m_threadId);
    PumpUntil(m_done);
  }
  ~Apartment() { Stop(); }
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;

  DWORD ThreadId() const { return m_threadId; }
  HRESULT Initialized() const { return m_initialized; }

  // Runs work on the apartment's thread and returns when it has. False when
  // it did not end within a minute.
  bool Run(std::function<void()> work) {
    if (!m_thread) return false;
    m_work = std::move(work);
    ResetEvent(m_done);
    SetEvent(m_ready);
    return PumpUntil(m_done);
  }

  // Leaves the apartment (CoUninitialize) and ends the thread.
  void Stop() {
    if (!m_thread) return;
    m_stop = true;
    SetEvent(m_ready);
    PumpUntil(m_thread);
    CloseHandle(m_thread);
    m_thread = nullptr;
    CloseHandle(m_ready);
    CloseHandle(m_done);
  }

 private:
  static DWORD WINAPI Main(void* argument) {
    auto* self = static_cast<Apartment*>(argument);
    self->m_initialized = CoInitializeEx(nullptr, self->m_model);
    SetEvent(self->m_done);
    for (;;) {
      // Work, or calls from other apartments (window messages in an STA).
      const DWORD woke = MsgWaitForMultipleObjects(1, &self->m_ready, FALSE, INFINITE, QS_ALLINPUT);
      if (woke == WAIT_OBJECT_0 + 1) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        continue;
      }
      ResetEvent(self->m_ready);
      if (self->m_stop) break;
      self->m_work();
      self->m_work = nullptr;
      SetEvent(self->m_done);
    }
    if (SUCCEEDED(self->m_initialized)) CoUninitialize();
    return 0;
  }

  COINIT m_model;
  HANDLE m_ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE m_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE m_thread = nullptr;
  DWORD m_threadId = 0;
  HRESULT m_initialized = E_UNEXPECTED;
  volatile bool m_stop = false;
  std::function<void()> m_work;
};

}  // namespace testsupport

// A page in a process of its own, for the monitor's tests: page_host PAGE
// [--plain|--live] makes a PageHub (or, with --plain, an EventBroadcaster)
// for PAGE, registers Save (owner W1, one listener, fired twice) and Open
// (one listener), sets the named event "ctrevt-page-host-ready-PAGE", serves
// calls until "ctrevt-page-host-end-PAGE" is set (60 s at most), then ends
// the page. With --live it fires Save twice more (a short and a 100-character
// payload) and ends the page when "ctrevt-page-host-go-PAGE" is set, then
// waits for the end event. With --for MS (for the guide's commands, run from
// a shell) it prints "ready" once its page is open, serves calls for MS
// milliseconds, fires Save once more, ends the page and serves calls two
// seconds longer, so a monitor hears the end. Exit status 0, or 1 when any
// step failed.
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include <wrl/client.h>

#include "CtrEvtBrdcstr.h"
#include "CtrEvtPage.h"

using Microsoft::WRL::ComPtr;

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 1;
  const bool plain = argc > 2 && wcscmp(argv[2], L"--plain") == 0;
  const bool live = argc > 2 && wcscmp(argv[2], L"--live") == 0;
  const DWORD servedFor =
      argc > 3 && wcscmp(argv[2], L"--for") == 0 ? wcstoul(argv[3], nullptr, 10) : 0;
  CoInitialize(nullptr);
  int status = 0;
  {
    ComPtr<IEventBroadcaster> hub;
    ComPtr<IListener> listener;
    HRESULT hr = CoCreateInstance(plain ? CLSID_EventBroadcaster : CLSID_PageHub, nullptr,
                                  CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&hub));
    if (SUCCEEDED(hr)) {
      hr = CoCreateInstance(CLSID_Listener, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&listener));
    }
    BSTR page = SysAllocString(argv[1]);
    BSTR widget = SysAllocString(L"W1");
    BSTR save = SysAllocString(L"Save");
    BSTR open = SysAllocString(L"Open");
    BSTR data = SysAllocString(L"payload");
    ComPtr<IBroadcast> broadcast;
    if (SUCCEEDED(hr)) hr = hub->Initialize(page);
    if (SUCCEEDED(hr)) hr = hub->RegisterBroadcaster(widget, save, &broadcast);
    if (SUCCEEDED(hr)) hr = hub->RegisterListener(save, listener.Get());
    if (SUCCEEDED(hr)) hr = hub->RegisterListener(open, listener.Get());
    if (SUCCEEDED(hr)) hr = broadcast->FireEvent(data);
    if (SUCCEEDED(hr)) hr = broadcast->FireEvent(data);
    if (FAILED(hr)) status = 1;

    const std::wstring name(argv[1]);
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, (L"ctrevt-page-host-ready-" + name).c_str());
    HANDLE end = CreateEventW(nullptr, TRUE, FALSE, (L"ctrevt-page-host-end-" + name).c_str());
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, (L"ctrevt-page-host-go-" + name).c_str());
    SetEvent(ready);
    DWORD until = GetTickCount() + (servedFor ? servedFor : 60000);
    // Serves calls until one of the events is set.
    auto serve = [&](HANDLE event) {
      while (static_cast<LONG>(until - GetTickCount()) > 0 &&
             MsgWaitForMultipleObjects(1, &event, FALSE, until - GetTickCount(), QS_ALLINPUT) !=
                 WAIT_OBJECT_0) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
      }
    };
    if (live && status == 0) {
      serve(go);
      BSTR longData = SysAllocString(std::wstring(100, L'y').c_str());
      if (FAILED(broadcast->FireEvent(data)) || FAILED(broadcast->FireEvent(longData))) status = 1;
      SysFreeString(longData);
      hub->AboutToTerminate();
    }
    if (servedFor && status == 0) {
      std::printf("ready\n");
      std::fflush(stdout);
      serve(end);
      if (FAILED(broadcast->FireEvent(data))) status = 1;
      hub->AboutToTerminate();
      until = GetTickCount() + 2000;
    }
    serve(end);
    CloseHandle(go);
    if (hub) hub->AboutToTerminate();
    CloseHandle(ready);
    CloseHandle(end);
    for (BSTR text : {page, widget, save, open, data}) SysFreeString(text);
  }
  CoUninitialize();
  return status;
}

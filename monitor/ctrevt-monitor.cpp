// ctrevt-monitor: what is on a page whose hub runs in another process.
//
//   ctrevt-monitor PAGE --snapshot [--json]
//
// finds the page's hub through its display name and prints every event with
// its owner, listener count and fire count (with --json one object a line:
// time, type "event", event, owner, listeners, fires, failed). Exit status 0;
// 1 when the page is not there, 2 when its hub is not a PageHub, 3 for a use
// the monitor does not offer (watching live from another process is not
// built yet), 4 for bad arguments. Messages go to standard error.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include <wrl/client.h>

#include "CtrEvtBrdcstr.h"
#include "CtrEvtPage.h"

using Microsoft::WRL::ComPtr;

namespace {

// UTF-8, for the console and for JSON.
std::string Utf8(const wchar_t* text, UINT length) {
  if (!text || !length) return std::string();
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), &out[0], size, nullptr,
                        nullptr);
  }
  return out;
}
std::string Utf8(BSTR text) { return Utf8(text, SysStringLen(text)); }

std::string Json(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string Now() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay,
                t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
  return text;
}

std::string ErrorText(HRESULT hr) {
  ComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, &info) == S_OK && info) {
    BSTR text = nullptr;
    info->GetDescription(&text);
    std::string out = Utf8(text);
    SysFreeString(text);
    if (!out.empty()) return out;
  }
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  return code;
}

int Snapshot(IPageHub* hub, bool json) {
  SAFEARRAY* names = nullptr;
  HRESULT hr = hub->get_Events(&names);
  if (FAILED(hr)) {
    std::fprintf(stderr, "ctrevt-monitor: the page's events could not be read: %s\n",
                 ErrorText(hr).c_str());
    return 1;
  }
  LONG lower = 0, upper = -1;
  SafeArrayGetLBound(names, 1, &lower);
  SafeArrayGetUBound(names, 1, &upper);
  for (LONG i = lower; i <= upper; ++i) {
    VARIANT name;
    VariantInit(&name);
    if (FAILED(SafeArrayGetElement(names, &i, &name)) || V_VT(&name) != VT_BSTR) continue;
    ComPtr<IEventInfo> info;
    if (SUCCEEDED(hub->Describe(V_BSTR(&name), &info))) {
      BSTR owner = nullptr;
      long listeners = 0, fires = 0, failed = 0;
      info->get_Owner(&owner);
      info->get_ListenerCount(&listeners);
      info->get_FireCount(&fires);
      info->get_FailedDeliveries(&failed);
      if (json) {
        std::printf(
            "{\"time\":%s,\"type\":\"event\",\"event\":%s,\"owner\":%s,\"listeners\":%ld,"
            "\"fires\":%ld,\"failed\":%ld}\n",
            Json(Now()).c_str(), Json(Utf8(V_BSTR(&name))).c_str(), Json(Utf8(owner)).c_str(),
            listeners, fires, failed);
      } else {
        std::printf("%s  %s  owner=%s listeners=%ld fires=%ld failed=%ld\n", Now().c_str(),
                    Utf8(V_BSTR(&name)).c_str(), Utf8(owner).c_str(), listeners, fires, failed);
      }
      SysFreeString(owner);
    }  // an event gone since the names were read is left out
    VariantClear(&name);
  }
  SafeArrayDestroy(names);
  std::fflush(stdout);
  return 0;
}

int Run(const wchar_t* page, bool snapshot, bool json) {
  ComPtr<IPages> pages;
  HRESULT hr = CoCreateInstance(CLSID_Pages, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&pages));
  if (FAILED(hr)) {
    std::fprintf(stderr,
                 "ctrevt-monitor: ZVCtrEvtBrdcstr18.Pages cannot be created (0x%08lX): register "
                 "CtrEvtBrdcstr.dll and CtrEvtPage.dll\n",
                 static_cast<unsigned long>(hr));
    return 1;
  }
  BSTR pageID = SysAllocString(page);
  ComPtr<IDispatch> found;
  hr = pages->Find(pageID, &found);
  SysFreeString(pageID);
  if (FAILED(hr)) {
    std::fprintf(stderr, "ctrevt-monitor: %s\n", ErrorText(hr).c_str());
    return 1;
  }
  ComPtr<IPageHub> hub;
  if (FAILED(found.As(&hub))) {
    std::fprintf(
        stderr,
        "ctrevt-monitor: the page '%s' has a plain EventBroadcaster; the monitor needs its "
        "host to create a PageHub (ZVCtrEvtBrdcstr18.PageHub)\n",
        Utf8(page, static_cast<UINT>(wcslen(page))).c_str());
    return 2;
  }
  if (!snapshot) {
    std::fprintf(stderr,
                 "ctrevt-monitor: watching a page live from another process is not available yet; "
                 "use --snapshot\n");
    return 3;
  }
  return Snapshot(hub.Get(), json);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const wchar_t* page = nullptr;
  bool snapshot = false, json = false;
  for (int i = 1; i < argc; ++i) {
    if (wcscmp(argv[i], L"--snapshot") == 0) {
      snapshot = true;
    } else if (wcscmp(argv[i], L"--json") == 0) {
      json = true;
    } else if (argv[i][0] == L'-' || page) {
      page = nullptr;
      break;
    } else {
      page = argv[i];
    }
  }
  if (!page) {
    std::fprintf(stderr, "usage: ctrevt-monitor PAGE --snapshot [--json]\n");
    return 4;
  }
  CoInitialize(nullptr);
  const int status = Run(page, snapshot, json);
  CoUninitialize();
  return status;
}

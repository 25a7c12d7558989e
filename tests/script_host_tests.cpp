// Script listeners made by real script engines (JScript, VBScript) hosted
// in this process, hearing a C++ party fire through the page's hub; and the
// cycle a script makes with its listener, which must not outlive the page:
// once the page has terminated and the script has ended, both modules can
// unload.
#include <windows.h>
#include <activscp.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wrl/client.h>

#include "CtrEvtBrdcstr.h"
#include "CtrEvtScript.h"
#include "support/ModuleRegistration.h"
#include "support/ScriptEngineHost.h"
#include "support/TestModule.h"
#include "support/Text.h"

using Microsoft::WRL::ComPtr;
using testsupport::Module;
using testsupport::ScriptModule;
using testsupport::Text;

namespace {

std::string Narrow(const std::wstring& text) {
  std::string narrow;
  for (wchar_t c : text) narrow += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  return narrow;
}

// Each script makes its listener in a scope of its own whose handlers hold
// the listener: once the scope ends, only the cycle keeps them. It records
// what it hears in the global "heard" and counts the termination warnings
// in "warnings".
const wchar_t kJScript[] =
    LR"(
var heard = "", warnings = 0;
(function () {
  var listener = new ActiveXObject("ZVCtrEvtBrdcstr18.ScriptListener");
  listener.OnEvent = function (name, data) {
    heard += "ev:" + name + "=" + data + "(" + data.length + ")|";
  };
  listener.OnAvailability = function (available) {
    heard += "av:" + available + "|";
    if (listener.BroadcasterAvailable != available) heard += "stale|";
  };
  listener.OnTerminate = function () { warnings++; heard += "term|"; };
  hub.RegisterListener("Save", listener);
})();
)";

const wchar_t kVBScript[] =
    LR"(
Dim heard, warnings
heard = ""
warnings = 0
Class Recorder
  Public Listener
  Public Sub EventFired(name, data)
    heard = heard & "ev:" & name & "=" & data & "(" & Len(data) & ")|"
  End Sub
  Public Sub BroadcasterAvailable(available)
    heard = heard & "av:" & available & "|"
  End Sub
  Public Sub AboutToTerminate()
    warnings = warnings + 1
    heard = heard & "term|"
  End Sub
End Class
Sub MakeListener()
  Dim listener, handlerObject
  Set listener = CreateObject("ZVCtrEvtBrdcstr18.ScriptListener")
  Set handlerObject = New Recorder
  Set handlerObject.Listener = listener
  Set listener.Handler = handlerObject
  hub.RegisterListener "Save", listener
End Sub
MakeListener
)";

struct EngineCase {
  const char* name;
  const wchar_t* language;
  const wchar_t* script;
};

const EngineCase kEngines[] = {
    {"JScript", L"JScript", kJScript},
    {"VBScript", L"VBScript", kVBScript},
};

// Wine 8.0's script engines keep one reference to the class object of each
// class a script created, and never give it back (measured: after the
// script and the engine are gone, the class object counts one reference
// more than the module's cache and the asking caller). Such a reference
// holds the module as any outside class-object reference does; this gives
// them back, so that DllCanUnloadNow speaks of live objects alone. Where the
// engine releases its references, there is nothing to give back.
ULONG GiveBackEngineReferences(const testsupport::LoadedModule& module, REFCLSID clsid) {
  ComPtr<IClassFactory> factory;
  if (FAILED(module.GetClassObject(clsid, IID_PPV_ARGS(&factory)))) return 0;
  factory->AddRef();
  const ULONG count = factory->Release();  // the cache's and ours
  ULONG extra = count > 2 ? count - 2 : 0;
  for (ULONG i = 0; i < extra; ++i) factory->Release();
  return extra;
}

class ScriptHost : public ::testing::TestWithParam<EngineCase> {};

TEST_P(ScriptHost, ListenerHearsACppPartyAndTheCycleEndsWithThePage) {
  testsupport::ModuleRegistration main;
  ASSERT_TRUE(main.Registered());
  ASSERT_EQ(ScriptModule().RegisterServer(), S_OK);
  {
    ComPtr<IEventBroadcaster> hub;
    ASSERT_EQ(
        CoCreateInstance(CLSID_EventBroadcaster, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&hub)),
        S_OK);
    // The C++ party owns the event before the script listens.
    const Text event(L"Save");
    const Text widget(L"cpp-widget");
    ComPtr<IBroadcast> broadcast;
    ASSERT_EQ(hub->RegisterBroadcaster(widget, event, &broadcast), S_OK);

    testsupport::ScriptEngineHost engine(GetParam().language, L"hub", hub.Get());
    ASSERT_EQ(engine.Result(), S_OK);
    ASSERT_EQ(engine.Run(GetParam().script), S_OK);
    ASSERT_TRUE(engine.Errors().empty()) << Narrow(engine.Errors().front());

    // VBScript's Len counts code units of the non-ASCII text as JScript's
    // length does; the text itself crosses unchanged.
    const std::wstring nonAscii = L"Gr\u00fc\u00dfe \u4e2d\u6587";
    const std::wstring longText(50000, L'z');
    const std::wstring payloads[] = {L"one", L"", nonAscii, longText};
    for (const std::wstring& payload : payloads) {
      BSTR data = SysAllocStringLen(payload.data(), static_cast<UINT>(payload.size()));
      EXPECT_EQ(broadcast->FireEvent(data), S_OK);
      SysFreeString(data);
    }
    EXPECT_EQ(hub->AboutToTerminate(), S_OK);
    EXPECT_TRUE(engine.Errors().empty()) << Narrow(engine.Errors().front());

    std::wstring expected = L"av:1|";
    for (const std::wstring& payload : payloads) {
      expected += L"ev:Save=" + payload + L"(" + std::to_wstring(payload.size()) + L")|";
    }
    expected += L"term|av:0|";
    const std::wstring heard = engine.GlobalText(L"heard");
    EXPECT_EQ(heard, expected) << Narrow(heard.substr(0, 200));
    EXPECT_EQ(engine.GlobalText(L"warnings"), L"1");

    // The page is gone but the script still runs: the listener has let go of
    // its handlers already, so nothing but the engine holds the script.
    engine.Close();
    broadcast.Reset();
    hub.Reset();
  }
  const ULONG keptByEngine = GiveBackEngineReferences(ScriptModule(), CLSID_ScriptListener);
  if (keptByEngine) {
    std::printf("note: the %s engine kept %lu class-object reference(s); given back\n",
                GetParam().name, static_cast<unsigned long>(keptByEngine));
  }
  EXPECT_EQ(ScriptModule().CanUnloadNow(), S_OK)
      << "a listener still holds the script's handlers, or they hold it";
  EXPECT_EQ(Module().CanUnloadNow(), S_OK);
  ScriptModule().UnregisterServer();
}

INSTANTIATE_TEST_SUITE_P(Engines, ScriptHost, ::testing::ValuesIn(kEngines),
                         [](const ::testing::TestParamInfo<EngineCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace

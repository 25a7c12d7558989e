' The page lookup from VBScript (cscript //nologo page.vbs), with the module
' and the page extension registered: Pages.Find takes the page's identifier,
' whichever hub class the host made, and a missing page gives an error
' whose description says so.
Option Explicit
Const LIB = "ZVCtrEvtBrdcstr18."
Const MK_E_UNAVAILABLE = -2147221021 ' &H800401E3

Dim hub, pages, found, names, name, ok
ok = True
Set hub = CreateObject(LIB & "PageHub")
hub.Initialize "GuidePageVbs"
hub.RegisterBroadcaster "W1", "Save"
hub.RegisterListener "Open", CreateObject(LIB & "Listener")

Set pages = CreateObject(LIB & "Pages")
Set found = pages.Find("GuidePageVbs")
names = ""
For Each name In found.Events
  names = names & " " & name
Next
WScript.Echo "events:" & names
If names <> " Open Save" Then ok = False

On Error Resume Next
pages.Find "NoSuchPage"
WScript.Echo "Find(""NoSuchPage""): " & Hex(Err.Number) & " " & Err.Description
If Err.Number <> MK_E_UNAVAILABLE Then ok = False
On Error GoTo 0

hub.AboutToTerminate
If ok Then WScript.Echo "PASS" Else WScript.Echo "FAIL"

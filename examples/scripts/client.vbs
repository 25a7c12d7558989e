' The road of one event from VBScript (cscript //nologo client.vbs), with
' the module registered. A widget finds the page's hub by its display name;
' Wine's GetObject needs the "@ProgID:\page" form (see the README).
Option Explicit
Const LIB = "ZVCtrEvtBrdcstr18."
Const ALREADY_REGISTERED = -2147023654 ' &H800704DA

Dim hub, widgetsHub, save, listener
Set hub = CreateObject(LIB & "EventBroadcaster")
hub.Initialize "Page1"
WScript.Echo "host: the hub of Page1 is in the running object table"

Set widgetsHub = GetObject("@" & LIB & "EventBroadcaster.1:\Page1")
Set save = widgetsHub.RegisterBroadcaster("W1", "Save")
WScript.Echo "widget W1 broadcasts " & save.EventName

Set listener = CreateObject(LIB & "Listener")
widgetsHub.RegisterListener "Save", listener

On Error Resume Next
widgetsHub.RegisterBroadcaster "W2", "Save"
If Err.Number = ALREADY_REGISTERED Then
  WScript.Echo "widget W2: Save has an owner already"
Else
  WScript.Echo "widget W2: error " & Err.Number
End If
On Error GoTo 0

save.FireEvent "document 1"
WScript.Echo "W1 fired Save"

Set widgetsHub = Nothing
hub.AboutToTerminate
WScript.Echo "PASS"

' The road of one event through a page's hub, driven from VBScript: objects
' made by ProgID, calls by name, failures read from Err.
' VBScript has no named arguments (no "name:=value" syntax), so the widetID
' parameter name is exercised by the C++ dispatch tests instead.
Option Explicit

Const ALREADY_REGISTERED = -2147023654 ' &H800704DA
Const NOT_REGISTERED = -2147023653     ' &H800704DB
Const LIB = "ZVCtrEvtBrdcstr18."

Dim checks, failures
checks = 0
failures = 0

Sub Check(ok, what)
  checks = checks + 1
  If Not ok Then
    failures = failures + 1
    WScript.Echo "FAIL " & what
  End If
End Sub

' Err.Number of the last statement, cleared for the next one.
Function LastError()
  LastError = Err.Number
  Err.Clear
End Function

Dim className, progId, made
For Each className In Array("EventBroadcaster", "Broadcaster", "Listener")
  For Each progId In Array(LIB & className, LIB & className & ".1")
    On Error Resume Next
    Set made = Nothing
    Set made = CreateObject(progId)
    Check LastError() = 0 And IsObject(made), "create " & progId
    On Error GoTo 0
  Next
Next

Dim hub, listener, stranger, broadcast, second
Set hub = CreateObject(LIB & "EventBroadcaster")
Set listener = CreateObject(LIB & "Listener")
Set stranger = CreateObject(LIB & "Listener.1")

On Error Resume Next
hub.Initialize "page-vbs"
Check LastError() = 0, "Initialize"

' A widget reaches the page's hub by its display name. Wine ends a ProgID
' only at ":", so the module's own form "@ProgID\page" cannot reach the
' class here; the ":" form hands the whole name to the hub's parser.
Dim widgetsHub
Set widgetsHub = GetObject("@" & LIB & "EventBroadcaster:\page-vbs")
Check LastError() = 0, "GetObject of the page's display name"

Set broadcast = widgetsHub.RegisterBroadcaster("widget-1", "Save")
Check LastError() = 0, "RegisterBroadcaster through the bound hub"
Check broadcast.EventName = "Save", "EventName of the broadcast"

hub.RegisterListener "Save", listener
Check LastError() = 0, "RegisterListener"
broadcast.FireEvent "payload"
Check LastError() = 0, "FireEvent"

' The bound hub is the host's hub: the event is already owned there.
Set second = hub.RegisterBroadcaster("widget-2", "Save")
Check LastError() = ALREADY_REGISTERED, "second RegisterBroadcaster"

hub.UnregisterListener "Save", stranger
Check LastError() = NOT_REGISTERED, "UnregisterListener of a missing listener"
hub.UnregisterListener "Save", listener
Check LastError() = 0, "UnregisterListener"

hub.UnregisterBroadcaster "widget-1", broadcast
Check LastError() = 0, "UnregisterBroadcaster"
hub.UnregisterBroadcaster "widget-1", broadcast
Check LastError() = NOT_REGISTERED, "UnregisterBroadcaster twice"

Set widgetsHub = Nothing
hub.AboutToTerminate
Check LastError() = 0, "AboutToTerminate"
Set widgetsHub = GetObject("@" & LIB & "EventBroadcaster:\page-vbs")
Check LastError() <> 0, "the display name binds no more after AboutToTerminate"
On Error GoTo 0

If failures > 0 Then
  WScript.Echo failures & " of " & checks & " checks failed"
  WScript.Quit 1
End If
WScript.Echo "PASS " & checks & " checks"

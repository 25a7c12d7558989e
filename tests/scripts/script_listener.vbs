' Script listeners on a page's hub, from VBScript: a class instance as the
' handler object, objects with a default method as the functions, Set (a
' put by reference) for every handler; events fired by this script and by a
' widget written in C++ (CtrEvtTest.CppWidget).
Option Explicit

Const LIB = "ZVCtrEvtBrdcstr18."
Const NOT_A_FUNCTION_HOST = 445 ' GetRef where the host does not provide it

Dim checks, failures, heard
checks = 0
failures = 0
heard = ""

Sub Check(ok, what)
  checks = checks + 1
  If Not ok Then
    failures = failures + 1
    WScript.Echo "FAIL " & what
  End If
End Sub

Function Take()
  Take = heard
  heard = ""
End Function

' The handler object: its methods are found by name.
Class Recorder
  Public Who
  Public Sub EventFired(name, data)
    heard = heard & Who & ":ev:" & name & "=" & data & "|"
  End Sub
  Public Sub BroadcasterAvailable(available)
    heard = heard & Who & ":av:" & available & ":" & TypeName(available) & "|"
  End Sub
  Public Sub AboutToTerminate()
    heard = heard & Who & ":term|"
  End Sub
End Class

' A function object: called through its default member, as GetRef's are.
Class EventFunction
  Public Who
  Public Default Function Run(name, data)
    heard = heard & Who & ":fn:" & name & "=" & data & "|"
  End Function
End Class

Class FailingHandler
  Public Sub EventFired(name, data)
    Err.Raise 5, "FailingHandler", "handler broke"
  End Sub
End Class

Sub OnSaveByRef(name, data)
  heard = heard & "ref:" & data & "|"
End Sub

Function NewRecorder(who)
  Set NewRecorder = New Recorder
  NewRecorder.Who = who
End Function

Dim hub, early, late, widget, fn, thrower, bad
Set hub = CreateObject(LIB & "EventBroadcaster")
hub.Initialize "page-script-listener-vbs"

Set early = CreateObject(LIB & "ScriptListener")
Set early.Handler = NewRecorder("early")
Check early.BroadcasterAvailable = False, "nothing told yet"
hub.RegisterListener "Save", early
Check Take() = "early:av:0:Integer|", "registered before the broadcaster hears 0"
Set widget = hub.RegisterBroadcaster("widget-1", "Save")
Set late = CreateObject(LIB & "ScriptListener.1")
Set late.Handler = NewRecorder("late")
hub.RegisterListener "Save", late
Check Take() = "late:av:1:Integer|", "registered after the broadcaster hears 1"
Check CInt(late.BroadcasterAvailable) = 1, "late remembers exactly 1, as told"

' Payloads intact, each to both listeners.
Dim payloads, p, got, expected
' Non-ASCII through Chr (the ANSI code page): Wine's ChrW stops the script
' here; the JScript test covers characters beyond the code page.
payloads = Array("first", "", "Gr" & Chr(252) & Chr(223) & "e " & Chr(128), _
                 String(100000, "y") & "end")
For Each p In payloads
  widget.FireEvent p
  got = Take()
  expected = "early:ev:Save=" & p & "|" & "late:ev:Save=" & p & "|"
  Check got = expected Or got = "late:ev:Save=" & p & "|" & "early:ev:Save=" & p & "|", _
        "payload of length " & Len(p) & " reaches both intact"
Next

' A function set with Set: called through its default member.
Set fn = New EventFunction
fn.Who = "late"
Set late.OnEvent = fn
Check late.OnEvent Is fn, "OnEvent reads back the same object"
widget.FireEvent "fn"
got = Take()
Check InStr(got, "late:fn:Save=fn|late:ev:Save=fn|") > 0, "function first, then the handler object: " & got

' GetRef, where the host has it.
On Error Resume Next
Dim refFunction
Set refFunction = GetRef("OnSaveByRef")
If Err.Number = NOT_A_FUNCTION_HOST Then
  WScript.Echo "note: this host's VBScript has no GetRef; the default-member road stands in"
  Err.Clear
Else
  On Error GoTo 0
  Set early.OnEvent = refFunction
  widget.FireEvent "by ref"
  Check InStr(Take(), "ref:by ref|") > 0, "a GetRef function hears the event"
  Set early.OnEvent = Nothing
End If
On Error GoTo 0

' A handler that raises an error: the others are served, the error kept.
Set thrower = CreateObject(LIB & "ScriptListener")
Set thrower.Handler = New FailingHandler
hub.RegisterListener "Save", thrower
Take
On Error Resume Next
widget.FireEvent "after a raise"
Check Err.Number = 0, "FireEvent succeeds past a failing handler"
On Error GoTo 0
got = Take()
Check InStr(got, "early:ev:Save=after a raise|") > 0 And InStr(got, "late:ev:Save=after a raise|") > 0, _
      "the other listeners are served: " & got
Check InStr(thrower.LastError, "Handler.EventFired failed") = 1, "LastError names the handler: " & thrower.LastError

' Nothing lets go of a handler.
Set late.OnEvent = Nothing
Check late.OnEvent Is Nothing, "OnEvent is Nothing after Nothing"
On Error Resume Next
late.OnEvent = 5
Check Err.Number <> 0, "a number is not a handler"
Err.Clear
On Error GoTo 0

' A widget written in C++ owns another event and fires it from compiled code.
Dim printEarly, printLate, cppWidget
Set printEarly = CreateObject(LIB & "ScriptListener")
Set printEarly.Handler = NewRecorder("printEarly")
hub.RegisterListener "Print", printEarly
Set cppWidget = CreateObject("CtrEvtTest.CppWidget")
cppWidget.Register hub, "cpp-widget", "Print"
Set printLate = CreateObject(LIB & "ScriptListener")
Set printLate.Handler = NewRecorder("printLate")
hub.RegisterListener "Print", printLate
Check Take() = "printEarly:av:0:Integer|printLate:av:1:Integer|", _
      "availability 0 before the C++ broadcaster, 1 after"
Dim one, two
For Each p In Array("from C++", "", "caf" & Chr(233))
  cppWidget.Fire p
  got = Take()
  one = "printEarly:ev:Print=" & p & "|"
  two = "printLate:ev:Print=" & p & "|"
  Check got = one & two Or got = two & one, "C++ payload '" & p & "' heard by both: " & got
Next
cppWidget.FireRepeated "cd", 30000
got = Take()
one = "printEarly:ev:Print=" & Replace(Space(30000), " ", "cd") & "|"
two = "printLate:ev:Print=" & Replace(Space(30000), " ", "cd") & "|"
Check got = one & two Or got = two & one, "a long C++ payload heard intact"

' The page goes away: the warning, then 0, then the handlers are let go of.
hub.AboutToTerminate
got = Take()
Check InStr(got, "early:term|early:av:0:Integer|") > 0, "early hears the warning then 0: " & got
Check InStr(got, "late:term|late:av:0:Integer|") > 0, "late hears the warning then 0: " & got
Check InStr(got, "printEarly:term|printEarly:av:0:Integer|") > 0, "printEarly hears the warning then 0"
Check early.Handler Is Nothing And late.Handler Is Nothing And thrower.Handler Is Nothing _
      And printEarly.Handler Is Nothing And printLate.Handler Is Nothing, _
      "handlers let go of after termination"
Check early.BroadcasterAvailable = False, "told 0 last"

If failures > 0 Then
  WScript.Echo failures & " of " & checks & " checks failed"
  WScript.Quit 1
End If
WScript.Echo "PASS " & checks & " checks"

' Subscriptions from VBScript: a function through GetRef, once, a handler
' object told of presence both ways, cancel, pause and resume, a scope,
' termination, and failures that keep their code and say what went wrong.
Option Explicit
' (Wine's VBScript stops at "Check heard = ..." with a plain variable first:
' the comparisons are in parentheses.)

Const E_INVALIDARG = &H80070057
Const E_ILLEGAL_METHOD_CALL = &H8000000E
Const SubscribeOnce = 1
Const SubscribePresence = 2
Const LIB = "ZVCtrEvtBrdcstr18."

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

Sub CheckRaised(number, description, what)
  Check Err.Number = number, what & ": number " & Err.Number
  If Not IsNull(description) Then
    Check Err.Description = description, what & ": description '" & Err.Description & "'"
  End If
  Err.Clear
End Sub

Sub Hear(text)
  heard = heard & text & ";"
End Sub

Class Handler
  Public Sub EventFired(name, data)
    Hear "object " & name & "=" & data
  End Sub
  Public Sub BroadcasterAvailable(available)
    Hear "available " & CLng(available)
  End Sub
  Public Sub AboutToTerminate()
    Hear "object terminate"
  End Sub
End Class

Class OnceSink
  Public Sub EventFired(name, data)
    Hear "once " & name & "=" & data
  End Sub
End Class

Class PlainSink
  Public Sub EventFired(name, data)
    Hear "plain " & data
  End Sub
End Class

Sub FunctionHandler(name, data)
  Hear "function " & name & "=" & data
End Sub

' A function through GetRef where the engine has it: Wine's VBScript answers
' GetRef with error 445 (not supported), so there the function path is left
' to the JScript run and to the engine's white-box tests.
Function FunctionOrNothing()
  On Error Resume Next
  Set FunctionOrNothing = GetRef("FunctionHandler")
  If Err.Number <> 0 Then
    WScript.Echo "note: no GetRef in this VBScript (error " & Err.Number & "): function path skipped"
    Set FunctionOrNothing = Nothing
  End If
  Err.Clear
End Function

Dim page, presence, once, plain, save, scope, a, b, dummy, f, fs
Set page = CreateObject(LIB & "PageHub")
page.Initialize "page-vbs-subscriptions"

Set presence = page.Subscribe("Save", New Handler, SubscribePresence)
Check (heard = "available 0;"), "told inside Subscribe: " & heard
Set once = page.Subscribe("Save", New OnceSink, SubscribeOnce)
Set plain = page.Subscribe("Save", New PlainSink)

Set save = page.RegisterBroadcaster("widget-1", "Save")
Check page.Describe("Save").SubscriptionCount = 3, "Describe counts the subscriptions"
save.FireEvent "one"
save.FireEvent "two"
Check (heard = "available 0;available 1;object Save=one;once Save=one;plain one;" & _
    "object Save=two;plain two;"), "in order, the once subscription once: " & heard
Check Not once.Active And once.EndReason = "once" And once.Delivered = 1, "once ended"
Check plain.Active And plain.EndReason = "" And plain.Delivered = 2, "plain active"

heard = ""
presence.Enabled = False
Check Not presence.Enabled And presence.Active, "paused, still active"
page.UnregisterBroadcaster "widget-1", save
save.FireEvent "let go"
Check (heard = ""), "paused, and a broadcaster let go of reaches nobody: " & heard
presence.Enabled = True
Check (heard = "available 0;"), "resumed, told the change: " & heard

heard = ""
plain.Cancel
Check Not plain.Active And plain.EndReason = "cancelled", "cancel"
plain.Cancel
Set save = page.RegisterBroadcaster("widget-2", "Save")
save.FireEvent "three"
Check (heard = "available 1;object Save=three;"), "a cancelled subscription hears nothing: " & heard
page.UnregisterBroadcaster "widget-2", save

Set scope = page.CreateScope()
Set a = scope.Subscribe("Open", New PlainSink)
Set b = scope.Subscribe("Close", New Handler)
Check scope.Count = 2, "a scope counts its subscriptions: " & scope.Count
scope.Cancel
Check scope.Count = 0 And a.EndReason = "scope" And b.EndReason = "scope", "scope cancelled"

On Error Resume Next
Set dummy = scope.Subscribe("Open", New PlainSink)
CheckRaised E_ILLEGAL_METHOD_CALL, "the scope is cancelled: it takes no more subscriptions", _
    "Subscribe on a cancelled scope"
Set dummy = page.Subscribe("Save", New PlainSink, 4)
CheckRaised E_INVALIDARG, "Subscribe's flags 4 are not a sum of SubscribeOnce (1) and " & _
    "SubscribePresence (2)", "an unknown flag"
Set f = FunctionOrNothing()
If Not f Is Nothing Then
  Set dummy = page.Subscribe("Save", f, SubscribePresence)
  CheckRaised E_INVALIDARG, "a function hears events only: the presence flag needs a handler " & _
      "object with a BroadcasterAvailable method", "a function with the presence flag"
  Set fs = page.Subscribe("Save", f, SubscribeOnce)
  Check Err.Number = 0, "a function subscribed: " & Err.Number
End If
Set dummy = page.Subscribe("Save", Nothing)
CheckRaised E_INVALIDARG, "Subscribe needs a handler: an IListener, an object with methods " & _
    "EventFired, BroadcasterAvailable, AboutToTerminate, or a function", "Nothing as handler"
On Error GoTo 0

Set save = page.RegisterBroadcaster("widget-3", "Save")
If Not f Is Nothing Then
  heard = ""
  save.FireEvent "four"
  Check (heard = "object Save=four;function Save=four;"), "the function heard: " & heard
End If
heard = ""
page.AboutToTerminate
Check (heard = "object terminate;available 0;"), "termination: " & heard
Check Not presence.Active And presence.EndReason = "terminated", "terminated"

If failures = 0 Then
  WScript.Echo "PASS " & checks & " checks"
Else
  WScript.Echo "FAILED " & checks & " checks, " & failures & " failed"
End If

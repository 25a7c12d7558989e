' The page hub and the page lookup from VBScript: events walked with For Each,
' failures that keep their code (with a description VBScript does not turn
' them into its own numbers) and say what went wrong.
Option Explicit

Const ALREADY_REGISTERED = -2147023654 ' &H800704DA
Const NOT_REGISTERED = -2147023653     ' &H800704DB
Const MK_E_UNAVAILABLE = -2147221021   ' &H800401E3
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

' The last statement's error, number and text, cleared for the next one.
Sub CheckRaised(number, description, what)
  Check Err.Number = number, what & ": number " & Err.Number
  If Not IsNull(description) Then
    Check Err.Description = description, what & ": description '" & Err.Description & "'"
  End If
  Err.Clear
End Sub

Function Events(hub)
  Dim name, text
  text = ""
  For Each name In hub.Events
    If text <> "" Then text = text & ","
    text = text & name
  Next
  Events = text
End Function

Dim progId, made
For Each progId In Array(LIB & "PageHub", LIB & "PageHub.1", LIB & "Pages", LIB & "Pages.1")
  On Error Resume Next
  Set made = Nothing
  Set made = CreateObject(progId)
  Check Err.Number = 0 And IsObject(made), "create " & progId
  Err.Clear
  On Error GoTo 0
Next

Dim hub, save, info, listener
Set hub = CreateObject(LIB & "PageHub")
Check Events(hub) = "", "a new hub has no events"
hub.Initialize "page-vbs-hub"
Set listener = CreateObject(LIB & "Listener")
hub.RegisterListener "Save", listener
Set save = hub.RegisterBroadcaster("widget-1", "Save")
hub.RegisterListener "Open", CreateObject(LIB & "Listener")
Check Events(hub) = "Open,Save", "Events in the hub's order: " & Events(hub)
save.FireEvent "one"
Set info = hub.Describe("Save")
Check info.Name = "Save" And info.Owner = "widget-1" And info.HasOwner, "Describe: owner"
Check info.ListenerCount = 1 And info.FireCount = 1 And info.LastFired > 0, "Describe: figures"
Check info.FailedDeliveries = 0 And info.SubscriptionCount = 0, "Describe: no failures"

On Error Resume Next
hub.RegisterBroadcaster "widget-2", "Save"
CheckRaised ALREADY_REGISTERED, "the event 'Save' already has a broadcaster", "a second owner"
Set info = hub.Describe("Nope")
CheckRaised NOT_REGISTERED, "the page has no event 'Nope'", "Describe of an unknown event"
hub.RegisterListener "Save", Nothing
CheckRaised &H80070057, "RegisterListener was given no listener", "RegisterListener of Nothing"
On Error GoTo 0

Dim plain, pages, found
Set plain = CreateObject(LIB & "EventBroadcaster")
plain.Initialize "page-vbs-plain"
Set pages = CreateObject(LIB & "Pages")
Set found = pages.Find("page-vbs-hub")
found.RegisterBroadcaster "widget-3", "Close"
Check Events(hub) = "Close,Open,Save", "Find gives the page hub: " & Events(hub)
Set found = pages.Find("page-vbs-plain")
found.RegisterBroadcaster "widget-4", "Print"
On Error Resume Next
plain.RegisterBroadcaster "widget-5", "Print"
CheckRaised ALREADY_REGISTERED, Null, "Find gives the plain hub"
Set found = pages.Find("page-vbs-none")
CheckRaised MK_E_UNAVAILABLE, "no page 'page-vbs-none' is running (nothing is registered as " & _
    "@ZVCtrEvtBrdcstr18.EventBroadcaster.1\page-vbs-none)", "Find of a page not there"
On Error GoTo 0

hub.AboutToTerminate
plain.AboutToTerminate
Check Events(hub) = "", "terminated"
On Error Resume Next
Set found = pages.Find("page-vbs-hub")
CheckRaised MK_E_UNAVAILABLE, Null, "Find after the end"
On Error GoTo 0

' A class instance watches through the methods it has (VBScript's instances
' answer names only through IDispatchEx).
Class PageWatcher
  Public Log
  Private Sub Class_Initialize()
    Log = ""
  End Sub
  Public Sub OnRegister(e, kind, who)
    Log = Log & "register " & e & " " & kind & ";"
  End Sub
  Public Sub OnFire(e, owner, payload, n)
    Log = Log & "fire " & e & " " & owner & " " & payload & " " & n & ";"
  End Sub
  Public Sub OnDeliver(e, i, hr)
    Log = Log & "deliver " & e & " " & i & " " & hr & ";"
  End Sub
  Public Sub OnTerminate(page)
    Log = Log & "terminate " & page & ";"
  End Sub
End Class

Dim watched, watcher, watch, fires
Set watched = CreateObject(LIB & "PageHub")
watched.Initialize "page-vbs-watched"
Set watcher = New PageWatcher
Set watch = watched.Watch(watcher)
watched.RegisterListener "Save", CreateObject(LIB & "Listener")
Set fires = watched.RegisterBroadcaster("widget-w", "Save")
fires.FireEvent "p"
watched.AboutToTerminate
Check watcher.Log = "register Save listener;register Save broadcaster;fire Save widget-w p 1;" & _
    "deliver Save 0 0;terminate page-vbs-watched;", "the watcher's records: " & watcher.Log
Check watch.Active, "the watch outlives the page's end"
watch.Stop
Check Not watch.Active, "stopped"
On Error Resume Next
Set watch = watched.Watch(Nothing)
CheckRaised &H80070057, "Watch needs a watcher object: an IPageWatcher, or an object with " & _
    "methods OnRegister, OnUnregister, OnFire, OnDeliver, OnTerminate", "Watch(Nothing)"
On Error GoTo 0

If failures = 0 Then
  WScript.Echo "PASS " & checks & " checks"
Else
  WScript.Echo "FAILED " & checks & " checks, " & failures & " failed"
End If

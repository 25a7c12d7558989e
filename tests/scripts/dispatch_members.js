// What each object's IDispatch reaches from JScript, without a hub: a
// Broadcaster made by ProgID is seen through IBroadcast, names are found in
// any letter case, and failures of the vtable method reach the script.
var checks = 0, failures = 0;
function check(ok, what) {
  checks++;
  if (!ok) { failures++; WScript.Echo("FAIL " + what); }
}
function errorOf(call) {
  try { call(); return 0; } catch (e) { return e.number; }
}
var NOT_A_MEMBER = -2146827850;      // JScript: object doesn't support this property or method
var MEMBER_NOT_FOUND = -2147352573;  // DISP_E_MEMBERNOTFOUND
var BAD_PARAM_COUNT = -2147352562;   // DISP_E_BADPARAMCOUNT

var lib = "ZVCtrEvtBrdcstr18.";
var broadcaster = new ActiveXObject(lib + "Broadcaster");
check(broadcaster.EventName === "", "a new broadcaster's EventName is empty");
check(errorOf(function () { broadcaster.FireEvent("payload"); }) == 0,
      "FireEvent without listeners");
// Other letter case: answered by the type information's own lookup.
check(errorOf(function () { broadcaster.fireevent("payload"); }) == 0, "fireevent");
check(broadcaster.EVENTNAME === "", "EVENTNAME");
// IBroadcaster's members are not reached through IDispatch: calls raise an
// error, reads of an unknown name give undefined in JScript.
check(errorOf(function () { broadcaster.AddListener(broadcaster); }) == NOT_A_MEMBER,
      "AddListener is no member");
check(errorOf(function () { broadcaster.ReleaseListeners(); }) == NOT_A_MEMBER,
      "ReleaseListeners is no member");
check(typeof broadcaster.Owner == "undefined", "Owner is no member");
check(errorOf(function () { broadcaster.EventName = "Save"; }) == MEMBER_NOT_FOUND,
      "EventName cannot be set through IBroadcast");

var listener = new ActiveXObject(lib + "Listener.1");
check(errorOf(function () { listener.EventFired("Save", "payload"); }) == 0, "EventFired");
check(errorOf(function () { listener.BroadcasterAvailable = true; }) == 0, "BroadcasterAvailable put");
check(errorOf(function () { listener.AboutToTerminate(); }) == 0, "AboutToTerminate");
check(errorOf(function () { listener.EventFired("Save"); }) == BAD_PARAM_COUNT,
      "EventFired with one argument");
check(errorOf(function () { listener.Unknown(); }) == NOT_A_MEMBER, "an unknown name");

if (failures) {
  WScript.Echo(failures + " of " + checks + " checks failed");
  WScript.Quit(1);
}
WScript.Echo("PASS " + checks + " checks");

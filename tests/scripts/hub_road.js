// The road of one event through a page's hub, driven from JScript the way a
// page's script drives it: every object made by ProgID, every call by name.
var checks = 0, failures = 0;
function check(ok, what) {
  checks++;
  if (!ok) { failures++; WScript.Echo("FAIL " + what); }
}
// The error number a call raises, 0 when it succeeds.
function errorOf(call) {
  try { call(); return 0; } catch (e) { return e.number; }
}
var ALREADY_REGISTERED = -2147023654;  // 0x800704DA
var NOT_REGISTERED = -2147023653;      // 0x800704DB
var NOT_A_MEMBER = -2146827850;        // JScript: object doesn't support this property or method

var lib = "ZVCtrEvtBrdcstr18.";
var classes = ["EventBroadcaster", "Broadcaster", "Listener"];
for (var i = 0; i < classes.length; i++) {
  var names = [lib + classes[i], lib + classes[i] + ".1"];
  for (var j = 0; j < names.length; j++) {
    var made = null;
    var number = errorOf(function () { made = new ActiveXObject(names[j]); });
    check(number == 0 && typeof made == "object", "create " + names[j] + ": " + number);
  }
}

var hub = new ActiveXObject(lib + "EventBroadcaster");
check(errorOf(function () { hub.Initialize("page-js"); }) == 0, "Initialize");

// A consumer first: the event exists before anyone owns it.
var listener = new ActiveXObject(lib + "Listener");
check(errorOf(function () { hub.RegisterListener("Save", listener); }) == 0, "RegisterListener");
check(errorOf(function () { hub.RegisterListener("Save", listener); }) == ALREADY_REGISTERED,
      "the same listener twice");

// The widget claims the event and fires it.
var broadcast = null;
check(errorOf(function () { broadcast = hub.RegisterBroadcaster("widget-1", "Save"); }) == 0,
      "RegisterBroadcaster");
check(broadcast != null && broadcast.EventName == "Save", "EventName of the broadcast");
check(errorOf(function () { broadcast.FireEvent("payload"); }) == 0, "FireEvent");
check(errorOf(function () { broadcast.FireEvent(""); }) == 0, "FireEvent with empty data");

// One owner per event, whoever asks second.
check(errorOf(function () { hub.RegisterBroadcaster("widget-2", "Save"); }) == ALREADY_REGISTERED,
      "second RegisterBroadcaster by another widget");
check(errorOf(function () { hub.RegisterBroadcaster("widget-1", "Save"); }) == ALREADY_REGISTERED,
      "second RegisterBroadcaster by the same widget");
var other = null;
check(errorOf(function () { other = hub.RegisterBroadcaster("widget-2", "save"); }) == 0,
      "event names are case-sensitive");
check(other != null && other.EventName == "save", "EventName of the second event");

// Listeners that are not there.
var stranger = new ActiveXObject(lib + "Listener");
check(errorOf(function () { hub.UnregisterListener("Save", stranger); }) == NOT_REGISTERED,
      "UnregisterListener of a listener that never registered");
check(errorOf(function () { hub.UnregisterListener("Load", listener); }) == NOT_REGISTERED,
      "UnregisterListener for an unknown event");
check(errorOf(function () { hub.UnregisterListener("Save", listener); }) == 0, "UnregisterListener");
check(errorOf(function () { hub.UnregisterListener("Save", listener); }) == NOT_REGISTERED,
      "UnregisterListener twice");

// The hub's dispatch reaches only IEventBroadcaster's members.
check(errorOf(function () { hub.FireEvent("x"); }) == NOT_A_MEMBER, "FireEvent on the hub");

check(errorOf(function () { hub.UnregisterBroadcaster("anyone", broadcast); }) == 0,
      "UnregisterBroadcaster");
check(errorOf(function () { hub.UnregisterBroadcaster("anyone", broadcast); }) == NOT_REGISTERED,
      "UnregisterBroadcaster twice");
// The widget's own reference still fires to the listeners it kept.
check(errorOf(function () { broadcast.FireEvent("after"); }) == 0, "FireEvent after unregistering");

hub.RegisterListener("save", listener);
check(errorOf(function () { hub.AboutToTerminate(); }) == 0, "AboutToTerminate");
check(errorOf(function () { hub.UnregisterListener("save", listener); }) == NOT_REGISTERED,
      "the hub is empty after AboutToTerminate");
// And usable again.
check(errorOf(function () { hub.Initialize("page-js-2"); }) == 0, "Initialize again");
check(errorOf(function () { hub.RegisterBroadcaster("widget-1", "Save"); }) == 0,
      "RegisterBroadcaster after AboutToTerminate");
check(errorOf(function () { hub.AboutToTerminate(); }) == 0, "AboutToTerminate again");

if (failures) {
  WScript.Echo(failures + " of " + checks + " checks failed");
  WScript.Quit(1);
}
WScript.Echo("PASS " + checks + " checks");

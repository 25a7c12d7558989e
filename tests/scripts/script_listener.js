// Script listeners on a page's hub, from JScript: functions and a handler
// object hear events fired by this script and by a widget written in C++
// (CtrEvtTest.CppWidget), availability and the page's termination, in order
// and with payloads intact; a throwing handler leaves the other listeners
// served; the handlers are let go after the termination.
var checks = 0, failures = 0;
function check(ok, what) {
  checks++;
  if (!ok) { failures++; WScript.Echo("FAIL " + what); }
}
function errorOf(call) {
  try { call(); return 0; } catch (e) { return e.number; }
}
var lib = "ZVCtrEvtBrdcstr18.";

// Every call a listener's handlers receive, as "who:what:arguments".
var heard = [];
function take() { var all = heard; heard = []; return all.join("|"); }
function recordingListener(who) {
  var l = new ActiveXObject(lib + "ScriptListener");
  l.OnEvent = function (name, data) { heard.push(who + ":ev:" + name + "=" + data); };
  l.OnAvailability = function (available) {
    heard.push(who + ":av:" + available + ":" + typeof available);
  };
  l.OnTerminate = function () { heard.push(who + ":term"); };
  return l;
}

// Both ProgIDs make the class.
var names = [lib + "ScriptListener", lib + "ScriptListener.1"];
for (var i = 0; i < names.length; i++) {
  var made = null;
  check(errorOf(function () { made = new ActiveXObject(names[i]); }) == 0 && made != null,
        "create " + names[i]);
}

// A listener without handlers is a plain listener.
var bare = new ActiveXObject(lib + "ScriptListener");
check(bare.OnEvent === null && bare.Handler === null && bare.LastError === "", "no handlers yet");
check(bare.BroadcasterAvailable === false, "nothing told yet");

var hub = new ActiveXObject(lib + "EventBroadcaster");
hub.Initialize("page-script-listener-js");

// Availability: 0 before the event has an owner, 1 after.
var early = recordingListener("early");
hub.RegisterListener("Save", early);
check(take() == "early:av:0:number", "registered before the broadcaster hears 0");
check(early.BroadcasterAvailable === false, "early remembers 0");
var widget = hub.RegisterBroadcaster("widget-1", "Save");
check(take() == "", "a new owner is not reported to listeners already there");
var late = recordingListener("late");
hub.RegisterListener("Save", late);
check(take() == "late:av:1:number", "registered after the broadcaster hears 1");
check(late.BroadcasterAvailable === true, "late remembers 1");
hub.RegisterListener("Save", bare);

// Payloads, in firing order, each to both listeners before the next.
var long = new Array(100001).join("x") + "end";
var payloads = ["first", "", "Gr\u00fc\u00dfe \u2013 \u4e2d\u6587 \u2603", "a\u0000b", long];
for (var p = 0; p < payloads.length; p++) {
  check(errorOf(function () { widget.FireEvent(payloads[p]); }) == 0, "FireEvent " + p);
  var got = take().split("|").sort().join("|");
  var expected = ["early:ev:Save=" + payloads[p], "late:ev:Save=" + payloads[p]].sort().join("|");
  check(got == expected, "payload " + p + " reaches both listeners intact (length " +
        payloads[p].length + ")");
}

// Another event's firing reaches only its own listeners.
var other = hub.RegisterBroadcaster("widget-2", "Load");
other.FireEvent("x");
check(take() == "", "listeners of Save do not hear Load");

// A handler object: its methods are called by name, with itself as this;
// methods it lacks are skipped.
var objectListener = new ActiveXObject(lib + "ScriptListener");
var handler = {
  count: 0,
  EventFired: function (name, data) { this.count++; heard.push("object:ev:" + name + "=" + data); },
  BroadcasterAvailable: function (available) { heard.push("object:av:" + available); }
};
objectListener.Handler = handler;
check(objectListener.Handler === handler, "Handler reads back the same object");
hub.RegisterListener("Load", objectListener);
check(take() == "object:av:1", "handler object hears availability");
other.FireEvent("via object");
check(take() == "object:ev:Load=via object" && handler.count == 1, "handler object hears the event");

// Function and object together: the function first.
objectListener.OnEvent = function (name, data) { heard.push("function:ev:" + data); };
other.FireEvent("both");
check(take() == "function:ev:both|object:ev:Load=both", "function, then handler object");

// A throwing handler: the others are served, FireEvent succeeds, the error
// is kept in LastError.
var thrower = new ActiveXObject(lib + "ScriptListener");
thrower.OnEvent = function () { throw new Error("handler broke"); };
hub.RegisterListener("Save", thrower);
take();
check(errorOf(function () { widget.FireEvent("after a throw"); }) == 0,
      "FireEvent succeeds past a throwing handler");
check(take().split("|").sort().join("|") == "early:ev:Save=after a throw|late:ev:Save=after a throw",
      "the other listeners are served");
check(thrower.LastError.indexOf("OnEvent failed") == 0, "LastError names the handler: " +
      thrower.LastError);
thrower.LastError = "";
check(thrower.LastError === "", "LastError can be cleared");
widget.FireEvent("again");
take();
check(thrower.LastError.indexOf("OnEvent failed") == 0, "a later failure is kept again");

// Setting a handler to null lets go of it and stops its calls.
late.OnEvent = null;
check(late.OnEvent === null, "OnEvent reads null after null");
widget.FireEvent("late is deaf");
check(take() == "early:ev:Save=late is deaf", "a null handler is not called");
late.OnEvent = undefined;
check(late.OnEvent === null, "undefined clears too");
check(errorOf(function () { late.OnEvent = 5; }) != 0, "a number is not a handler");

// A widget written in C++ owns another event and fires it from compiled
// code: script listeners hear it as they hear a script's firing.
var printEarly = recordingListener("printEarly");
hub.RegisterListener("Print", printEarly);
var cppWidget = new ActiveXObject("CtrEvtTest.CppWidget");
check(errorOf(function () { cppWidget.Register(hub, "cpp-widget", "Print"); }) == 0,
      "the C++ widget registers as the broadcaster");
var printLate = recordingListener("printLate");
hub.RegisterListener("Print", printLate);
check(take() == "printEarly:av:0:number|printLate:av:1:number",
      "availability 0 before the C++ broadcaster, 1 after");
var cppPayloads = ["from C++", "", "\u4e2d\u6587 \u00e9"];
for (var c = 0; c < cppPayloads.length; c++) {
  cppWidget.Fire(cppPayloads[c]);
  check(take().split("|").sort().join("|") ==
        ["printEarly:ev:Print=" + cppPayloads[c], "printLate:ev:Print=" + cppPayloads[c]].sort().join("|"),
        "C++ payload " + c + " heard intact by both");
}
cppWidget.FireRepeated("ab", 40000);
var repeated = new Array(40001).join("ab");
check(take().split("|").sort().join("|") ==
      ["printEarly:ev:Print=" + repeated, "printLate:ev:Print=" + repeated].sort().join("|"),
      "a long C++ payload heard intact");

// A listener that unregisters itself in its termination handler still
// hears its one availability call and is let go of.
var leaver = recordingListener("leaver");
leaver.OnTerminate = function () {
  heard.push("leaver:term");
  hub.UnregisterListener("Load", leaver);
};
hub.RegisterListener("Load", leaver);
take();

// The page goes away: each listener hears the warning, then availability 0,
// and then its handlers are let go of.
check(errorOf(function () { hub.AboutToTerminate(); }) == 0, "AboutToTerminate");
var endings = take().split("|");
function inOrder(who, first, second) {
  var a = -1, b = -1;
  for (var k = 0; k < endings.length; k++) {
    if (endings[k] == first) a = k;
    if (endings[k] == second) b = k;
  }
  check(a >= 0 && b == a + 1, who + " hears " + first + " then " + second + ": " + endings.join("|"));
}
inOrder("early", "early:term", "early:av:0:number");
inOrder("late", "late:term", "late:av:0:number");
inOrder("leaver", "leaver:term", "leaver:av:0:number");
inOrder("printEarly", "printEarly:term", "printEarly:av:0:number");
inOrder("printLate", "printLate:term", "printLate:av:0:number");
check(endings.length == 11, "nothing else at termination: " + endings.join("|"));
var all = [early, late, objectListener, thrower, leaver, printEarly, printLate];
for (var a = 0; a < all.length; a++) {
  check(all[a].OnEvent === null && all[a].OnAvailability === null && all[a].OnTerminate === null &&
        all[a].Handler === null, "listener " + a + " let go of its handlers");
  check(all[a].BroadcasterAvailable === false, "listener " + a + " was told 0 last");
}

// A listener let go of its handlers can be given new ones and used again.
hub.Initialize("page-script-listener-js-2");
early.OnEvent = function (name, data) { heard.push("again:" + data); };
hub.RegisterListener("Save", early);
hub.RegisterBroadcaster("widget-1", "Save").FireEvent("second page");
check(take() == "again:second page", "handlers set after termination work");
hub.AboutToTerminate();

if (failures) {
  WScript.Echo(failures + " of " + checks + " checks failed");
  WScript.Quit(1);
}
WScript.Echo("PASS " + checks + " checks");

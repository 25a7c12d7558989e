// A page's script lets go of a handler from inside a callback: the handler
// it let go of hears nothing more, not even the rest of the delivery in
// progress; a handler put in there hears the next delivery. The same when
// the page ends inside a callback: after its warning and the availability
// 0 that follows, nothing reaches the page's handlers.
var checks = 0, failures = 0;
function check(ok, what) {
  checks++;
  if (!ok) { failures++; WScript.Echo("FAIL " + what); }
}
var lib = "ZVCtrEvtBrdcstr18.";

var log = [];
function take() { var all = log; log = []; return all.join("|"); }
function recorder(who) {
  return {
    EventFired: function (name, data) { log.push(who + ":ev:" + data); },
    BroadcasterAvailable: function (available) { log.push(who + ":av:" + available); },
    AboutToTerminate: function () { log.push(who + ":term"); }
  };
}

// A fresh page with one event, its widget and one script listener on it.
function page(name) {
  var hub = new ActiveXObject(lib + "EventBroadcaster");
  var widget = hub.RegisterBroadcaster("widget-1", "Save");
  var listener = new ActiveXObject(lib + "ScriptListener");
  return { hub: hub, widget: widget, listener: listener };
}

// Inside OnEvent: the handler object is cleared, so its EventFired is not
// called for this event.
var p = page();
var l = p.listener;
l.OnEvent = function (n, d) { log.push("f:ev:" + d); l.Handler = null; };
l.Handler = { EventFired: function (n, d) { log.push("late"); } };
p.hub.RegisterListener("Save", l);
p.widget.FireEvent("x");
var heard = take();
check(heard == "f:ev:x", "a Handler cleared inside OnEvent is not called: " + heard);
p.widget.FireEvent("y");
check(take() == "f:ev:y", "nor later");
p.hub.AboutToTerminate();
take();

// Inside OnEvent: the handler object is replaced; the new one hears the
// next event, not this one.
p = page();
l = p.listener;
var replaced = false;
l.OnEvent = function (n, d) {
  log.push("f:ev:" + d);
  if (!replaced) { replaced = true; l.Handler = recorder("new"); }
};
l.Handler = recorder("old");
p.hub.RegisterListener("Save", l);
take();
p.widget.FireEvent("1");
p.widget.FireEvent("2");
check(take() == "f:ev:1|f:ev:2|new:ev:2", "the old Handler is skipped, the new one hears the next");
p.hub.AboutToTerminate();
take();

// Inside the handler object's EventFired: it replaces itself and clears
// OnEvent; the next event reaches only the new handler.
p = page();
l = p.listener;
var first = recorder("first");
first.EventFired = function (n, d) { log.push("first:ev:" + d); l.Handler = recorder("second"); };
l.Handler = first;
l.OnEvent = function (n, d) { log.push("f:ev:" + d); };
p.hub.RegisterListener("Save", l);
take();
p.widget.FireEvent("a");
l.OnEvent = null;
p.widget.FireEvent("b");
check(take() == "f:ev:a|first:ev:a|second:ev:b", "a Handler replaced in its own EventFired");
p.hub.AboutToTerminate();
check(take() == "second:term|second:av:0", "the replacement hears the page end");

// Inside OnEvent the page ends: the warning and availability 0 come inside
// the call, and the handler object's EventFired does not follow them.
p = page();
l = p.listener;
var hub = p.hub;
l.OnEvent = function (n, d) { log.push("f:ev:" + d); hub.AboutToTerminate(); };
l.OnAvailability = function (a) { log.push("f:av:" + a); };
l.OnTerminate = function () { log.push("f:term"); };
l.Handler = recorder("h");
hub.RegisterListener("Save", l);
check(take() == "f:av:1|h:av:1", "availability on registration");
p.widget.FireEvent("ends the page");
check(take() == "f:ev:ends the page|f:term|h:term|f:av:0|h:av:0",
      "nothing after the warning and availability 0");
check(l.OnEvent === null && l.Handler === null, "every handler let go of");

// Inside OnAvailability: the handler object is cleared, so its
// BroadcasterAvailable is not called; OnAvailability clears itself too.
p = page();
l = p.listener;
l.OnAvailability = function (a) { log.push("f:av:" + a); l.Handler = null; l.OnAvailability = null; };
l.Handler = recorder("h");
p.hub.RegisterListener("Save", l);
check(take() == "f:av:1", "a Handler cleared inside OnAvailability is not called");
p.hub.AboutToTerminate();
check(take() == "", "cleared handlers hear nothing of the page's end");

// Inside the handler object's BroadcasterAvailable: OnTerminate is set to
// null, and the page's warning then reaches only the handler object.
p = page();
l = p.listener;
l.OnTerminate = function () { log.push("f:term"); };
var h = recorder("h");
h.BroadcasterAvailable = function (a) { log.push("h:av:" + a); l.OnTerminate = null; };
l.Handler = h;
p.hub.RegisterListener("Save", l);
p.hub.AboutToTerminate();
check(take() == "h:av:1|h:term|h:av:0", "OnTerminate cleared inside availability");

// Inside OnTerminate: the handler object is cleared; it hears neither the
// rest of the warning nor the availability 0 after it.
p = page();
l = p.listener;
l.OnTerminate = function () { log.push("f:term"); l.Handler = null; };
l.Handler = recorder("h");
p.hub.RegisterListener("Save", l);
take();
p.hub.AboutToTerminate();
heard = take();
check(heard == "f:term", "a Handler cleared inside OnTerminate: " + heard);

if (failures) {
  WScript.Echo(failures + " of " + checks + " checks failed");
  WScript.Quit(1);
}
WScript.Echo("PASS " + checks + " checks");

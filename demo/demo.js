// The road of one event, driven from a script: a page hub, a widget that
// broadcasts, listeners, one fired event, what the page shows and its end.
// Run with ./scripts/demo --script (builds, registers, runs it under cscript).
var lib = "ZVCtrEvtBrdcstr18.";
var page = "demo-page";

function say(text) { WScript.Echo(text); }
function hex(number) { return "0x" + ((number + 0x100000000) % 0x100000000).toString(16).toUpperCase(); }
// Runs a step; prints the error a failing call raises instead of stopping.
function attempt(what, call) {
  try {
    call();
    return true;
  } catch (e) {
    say("  " + what + " failed: " + hex(e.number) + (e.description ? " (" + e.description + ")" : ""));
    return false;
  }
}

say("1. The host makes the hub of page '" + page + "' (a PageHub: the contract's hub, which");
say("   also shows what is on its page) and enters it in the running object table.");
var hub = new ActiveXObject(lib + "PageHub");
attempt("Initialize", function () { hub.Initialize(page); });

say("2. A widget finds the hub by the page's name, through the display name as a component would.");
var pages = new ActiveXObject(lib + "Pages");
var widgetsHub = null;
attempt("Find", function () { widgetsHub = pages.Find(page); });
if (widgetsHub) say("  found page '" + page + "'");
else widgetsHub = hub;

say("3. The widget 'save-button' registers as the broadcaster of 'Save'.");
var broadcast = null;
attempt("RegisterBroadcaster", function () { broadcast = widgetsHub.RegisterBroadcaster("save-button", "Save"); });
if (broadcast) say("  it holds a broadcast for the event '" + broadcast.EventName + "'");

say("4. Two listeners register for 'Save': the module's inert Listener, and a script");
say("   listener whose handlers are this script's functions.");
var first = new ActiveXObject(lib + "Listener");
var second = new ActiveXObject(lib + "ScriptListener");
second.OnEvent = function (name, data) { say("  script listener: '" + name + "' fired with '" + data + "'"); };
second.OnAvailability = function (available) {
  say("  script listener: a broadcaster is " + (available ? "present" : "not present"));
};
second.OnTerminate = function () { say("  script listener: the page is going away"); };
attempt("RegisterListener", function () { hub.RegisterListener("Save", first); });
attempt("RegisterListener", function () { hub.RegisterListener("Save", second); });
say("  registering the first one again:");
attempt("RegisterListener", function () { hub.RegisterListener("Save", first); });

say("5. The widget fires the event: both listeners are called with 'Save' and the payload");
say("   (the module's Listener class accepts the call and does nothing with it).");
if (broadcast) attempt("FireEvent", function () { broadcast.FireEvent("report.txt"); });
if (broadcast) attempt("FireEvent", function () { broadcast.FireEvent("summary.txt"); });
say("  another widget trying to own 'Save' as well:");
attempt("RegisterBroadcaster", function () { widgetsHub.RegisterBroadcaster("other-widget", "Save"); });
say("  removing a listener that never registered:");
attempt("UnregisterListener", function () { hub.UnregisterListener("Save", new ActiveXObject(lib + "Listener")); });

say("6. What the page shows: its events and, for each, its owner, listeners and fires.");
var events = new VBArray(hub.Events).toArray();
for (var n = 0; n < events.length; n++) {
  var info = hub.Describe(events[n]);
  say("  '" + info.Name + "': owner '" + info.Owner + "', " + info.ListenerCount + " listener(s), fired " +
      info.FireCount + " time(s), " + info.FailedDeliveries + " failed call(s)");
}

say("7. The page closes: the hub leaves the table and warns and drops every listener.");
attempt("AboutToTerminate", function () { hub.AboutToTerminate(); });
say("  the script listener has let go of its handlers: OnEvent is " +
    (second.OnEvent === null ? "null" : "still set"));
var gone = false;
try { pages.Find(page); } catch (e) { gone = true; say("  finding the page again: " + e.description); }
if (!gone) say("  the page is still found");
say("Done.");

// The road of one event, driven from a script: a page's hub, a widget that
// broadcasts, listeners, one fired event and the page closing.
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

say("1. The host makes the hub of page '" + page + "' and enters it in the running object table.");
var hub = new ActiveXObject(lib + "EventBroadcaster");
attempt("Initialize", function () { hub.Initialize(page); });

say("2. A widget finds the hub by its display name.");
// The module's own form is "@ProgID\page"; Wine's parser ends a ProgID only
// at ':' and so needs "@ProgID:\page" to reach the class. Wine's JScript has
// no working GetObject at all (0x80004001): the demo then goes on with the
// host's reference (VBScript's GetObject binds the ':' form).
var widgetsHub = null, boundName = null;
var names = ["@" + lib + "EventBroadcaster.1\\" + page, "@" + lib + "EventBroadcaster:\\" + page];
for (var i = 0; i < names.length && !widgetsHub; i++) {
  try {
    widgetsHub = GetObject(names[i]);
    boundName = names[i];
    say("  bound " + names[i]);
  } catch (e) {
    say("  " + names[i] + " did not bind: " + hex(e.number));
  }
}
if (!widgetsHub) {
  say("  using the host's reference instead");
  widgetsHub = hub;
}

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

say("6. The page closes: the hub leaves the table and warns and drops every listener.");
attempt("AboutToTerminate", function () { hub.AboutToTerminate(); });
say("  the script listener has let go of its handlers: OnEvent is " +
    (second.OnEvent === null ? "null" : "still set"));
if (boundName) {
  var gone = true;
  try { GetObject(boundName); gone = false; } catch (e) {}
  say("  the page's display name " + (gone ? "no longer binds" : "still binds"));
}
say("Done.");

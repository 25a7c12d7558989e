// Subscriptions from JScript: a plain function, once, a handler object told
// of presence both ways, cancel, pause and resume, a scope, termination,
// and failures that say what went wrong.
var checks = 0, failures = 0;
function check(ok, what) {
  checks++;
  if (!ok) { failures++; WScript.Echo("FAIL " + what); }
}
function errorOf(call) {
  try { call(); return { number: 0, message: "" }; } catch (e) {
    return { number: e.number, message: e.message };
  }
}
function raises(call, number, message, what) {
  var e = errorOf(call);
  check(e.number == number, what + ": number " + e.number);
  if (message != null) check(e.message == message, what + ": message '" + e.message + "'");
}
var E_INVALIDARG = -2147024809;           // 0x80070057
var E_ILLEGAL_METHOD_CALL = -2147483634;  // 0x8000000E
var lib = "ZVCtrEvtBrdcstr18.";
var SubscribeOnce = 1, SubscribePresence = 2;

var page = new ActiveXObject(lib + "PageHub");
page.Initialize("page-js-subscriptions");
var heard = [];

// Presence first, before any widget: told 0 inside Subscribe, then 1 and 0
// as a widget comes and goes.
var watcher = {
  EventFired: function (name, data) { heard.push("object " + name + "=" + data); },
  BroadcasterAvailable: function (available) { heard.push("available " + available); },
  AboutToTerminate: function () { heard.push("object terminate"); }
};
var presence = page.Subscribe("Save", watcher, SubscribePresence);
check(heard.join("; ") == "available 0", "told inside Subscribe: " + heard.join("; "));

// The contract's listener comes first in each delivery.
var listener = new ActiveXObject(lib + "ScriptListener");
listener.OnEvent = function (name, data) { heard.push("listener " + name + "=" + data); };
page.RegisterListener("Save", listener);

var seen = [];
var once = page.Subscribe("Save", function (name, data) {
  heard.push("once " + name + "=" + data);
  seen.push(once.Active + " " + once.EndReason);
}, SubscribeOnce);
var plain = page.Subscribe("Save", function (name, data) { heard.push("plain " + data); });
check(page.Describe("Save").SubscriptionCount == 3, "Describe counts the subscriptions: " +
      page.Describe("Save").SubscriptionCount);

var save = page.RegisterBroadcaster("widget-1", "Save");
save.FireEvent("one");
save.FireEvent("two");
check(heard.join("; ") == "available 0; available 1; " +
      "listener Save=one; object Save=one; once Save=one; plain one; " +
      "listener Save=two; object Save=two; plain two",
      "in order, the once subscription once: " + heard.join("; "));
check(seen.join() == "false once", "a once subscription is inactive inside its call: " + seen.join());
check(!once.Active && once.EndReason == "once" && once.Delivered == 1, "once ended: " +
      once.EndReason + " " + once.Delivered);
check(plain.Active && plain.EndReason == "" && plain.Delivered == 2 && plain.Failed == 0,
      "plain active: " + plain.Delivered);
check(presence.EventName == "Save" && presence.Delivered == 4, "presence: " + presence.Delivered);

// Paused: nothing, presence included; resumed: told the state once.
heard = [];
presence.Enabled = false;
check(!presence.Enabled && presence.Active, "paused, still active");
page.UnregisterBroadcaster("widget-1", save);
save.FireEvent("let go");
// The contract's listener stays with the broadcaster let go of; the page's
// subscriptions do not.
check(heard.join("; ") == "listener Save=let go",
      "paused, and a broadcaster let go of reaches no subscription: " + heard.join("; "));
heard = [];
presence.Enabled = true;
check(heard.join("; ") == "available 0", "resumed, told the change: " + heard.join("; "));

heard = [];
check(plain.Cancel() == undefined && !plain.Active && plain.EndReason == "cancelled", "cancel");
plain.Cancel();
check(plain.EndReason == "cancelled", "a second cancel changes nothing");
save = page.RegisterBroadcaster("widget-2", "Save");
save.FireEvent("three");
check(heard.join("; ") == "available 1; object Save=three",
      "a cancelled subscription hears nothing: " + heard.join("; "));
page.UnregisterBroadcaster("widget-2", save);

// A scope ends its subscriptions at once and takes no more.
var scope = page.CreateScope();
var a = scope.Subscribe("Open", function () {});
var b = scope.Subscribe("Close", { EventFired: function () {} });
check(scope.Count == 2, "a scope counts its subscriptions: " + scope.Count);
b.Cancel();
check(scope.Count == 1, "one cancelled: " + scope.Count);
scope.Cancel();
check(scope.Count == 0 && a.EndReason == "scope" && b.EndReason == "cancelled",
      "scope cancelled: " + a.EndReason + " " + b.EndReason);
raises(function () { scope.Subscribe("Open", function () {}); }, E_ILLEGAL_METHOD_CALL,
       "the scope is cancelled: it takes no more subscriptions", "Subscribe on a cancelled scope");

raises(function () { page.Subscribe("Save", function () {}, 4); }, E_INVALIDARG,
       "Subscribe's flags 4 are not a sum of SubscribeOnce (1) and SubscribePresence (2)",
       "an unknown flag");
raises(function () { page.Subscribe("Save", function () {}, SubscribePresence); }, E_INVALIDARG,
       "a function hears events only: the presence flag needs a handler object with a " +
       "BroadcasterAvailable method", "a function with the presence flag");
raises(function () { page.Subscribe("Save", "text"); }, E_INVALIDARG,
       "Subscribe needs a handler: an IListener, an object with methods EventFired, " +
       "BroadcasterAvailable, AboutToTerminate, or a function", "a string as handler");
raises(function () { page.Subscribe("Save", null); }, E_INVALIDARG, null, "null as handler");

// The end: the handler object hears AboutToTerminate, then 0 as it was last
// told 1; every subscription ends.
save = page.RegisterBroadcaster("widget-3", "Save");
heard = [];
page.AboutToTerminate();
check(heard.join("; ") == "object terminate; available 0",
      "termination: " + heard.join("; "));
check(!presence.Active && presence.EndReason == "terminated", "terminated: " + presence.EndReason);

WScript.Echo((failures == 0 ? "PASS " : "FAILED ") + checks + " checks, " + failures + " failed");

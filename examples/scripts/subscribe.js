// Subscriptions from JScript (cscript //nologo subscribe.js), with the module
// and the page extension registered: a plain function heard once, a handler
// object that learns when the widget comes and goes, and a scope that ends
// a widget's subscriptions in one call.
var lib = "ZVCtrEvtBrdcstr18.";
var ok = true;
function say(text) { WScript.Echo(text); }
function expect(condition, what) { if (!condition) { ok = false; say("not as expected: " + what); } }

var page = new ActiveXObject(lib + "PageHub");
page.Initialize("SubscribePage");

// Presence both ways: told 0 now, 1 when a widget claims Save, 0 when it goes.
var told = [];
var watcher = {
  EventFired: function (name, data) { told.push("heard " + data); },
  BroadcasterAvailable: function (available) { told.push("available " + available); }
};
var presence = page.Subscribe("Save", watcher, 2);

// A function, ended after its first event (flag 1: once).
var once = page.Subscribe("Save", function (name, data) { told.push("once " + data); }, 1);

// A widget's scope: every subscription made through it ends with one Cancel.
var scope = page.CreateScope();
scope.Subscribe("Save", function (name, data) { told.push("scoped " + data); }, 0);

var save = page.RegisterBroadcaster("W1", "Save");
save.FireEvent("document 1");
scope.Cancel();
save.FireEvent("document 2");
page.UnregisterBroadcaster("W1", save);
say(told.join(", "));
expect(told.join(",") == "available 0,available 1,heard document 1,once document 1," +
       "scoped document 1,heard document 2,available 0", "what the handlers heard");
expect(!once.Active && once.EndReason == "once", "the once subscription ended");
expect(scope.Count == 0 && presence.Active, "the scope ended its own only");

try {
  page.Subscribe("Save", function () {}, 2);
  expect(false, "a function with the presence flag is refused");
} catch (e) {
  say("refused: " + e.message);
}

presence.Cancel();
page.AboutToTerminate();
say(ok ? "PASS" : "FAIL");

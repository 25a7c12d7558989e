// The page hub and the page lookup from JScript: the contract's calls and the
// new ones on one object, the lookup of any hub by its page, and failures
// that say what went wrong.
var checks = 0, failures = 0;
function check(ok, what) {
  checks++;
  if (!ok) { failures++; WScript.Echo("FAIL " + what); }
}
// The error a call raises: {number, message}, number 0 when it succeeds.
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
var ALREADY_REGISTERED = -2147023654;  // 0x800704DA
var NOT_REGISTERED = -2147023653;      // 0x800704DB
var MK_E_UNAVAILABLE = -2147221021;    // 0x800401E3
var NOT_A_MEMBER = -2146827850;        // JScript: object doesn't support this property or method
var lib = "ZVCtrEvtBrdcstr18.";

var names = [lib + "PageHub", lib + "PageHub.1", lib + "Pages", lib + "Pages.1"];
for (var i = 0; i < names.length; i++) {
  var number = errorOf(function () { new ActiveXObject(names[i]); }).number;
  check(number == 0, "create " + names[i] + ": " + number);
}

function events(hub) { return new VBArray(hub.Events).toArray().join(","); }

var hub = new ActiveXObject(lib + "PageHub");
check(events(hub) == "", "a new hub has no events");
hub.Initialize("page-js-hub");
var heard = [];
var listener = new ActiveXObject(lib + "ScriptListener");
listener.OnEvent = function (name, data) { heard.push(name + "=" + data); };
hub.RegisterListener("Save", listener);
var save = hub.RegisterBroadcaster("widget-1", "Save");
hub.RegisterListener("Open", new ActiveXObject(lib + "Listener"));
check(events(hub) == "Open,Save", "Events in the hub's order: " + events(hub));

var info = hub.Describe("Save");
check(info.Name == "Save" && info.Owner == "widget-1" && info.HasOwner, "Describe: owner");
check(info.ListenerCount == 1 && info.SubscriptionCount == 0, "Describe: listeners");
check(info.FireCount == 0 && info.LastFired == 0 && info.FailedDeliveries == 0,
      "Describe before a fire");
save.FireEvent("one");
save.FireEvent("two");
check(heard.join(" ") == "Save=one Save=two", "the listener heard: " + heard.join(" "));
check(info.FireCount == 0, "a description stays as it was taken");
info = hub.Describe("Save");
check(info.FireCount == 2 && info.LastFired > 0, "Describe after two fires: " + info.FireCount);
var open = hub.Describe("Open");
check(open.Owner == "" && !open.HasOwner && open.ListenerCount == 1, "Describe: no owner");

raises(function () { hub.RegisterBroadcaster("widget-2", "Save"); }, ALREADY_REGISTERED,
       "the event 'Save' already has a broadcaster", "a second owner");
raises(function () { hub.Describe("Nope"); }, NOT_REGISTERED, "the page has no event 'Nope'",
       "Describe of an unknown event");
raises(function () { hub.UnregisterListener("Load", listener); }, NOT_REGISTERED,
       "the listener is not registered for the event 'Load'", "UnregisterListener");

// The lookup finds each page's hub, whichever its class.
var plain = new ActiveXObject(lib + "EventBroadcaster");
plain.Initialize("page-js-plain");
var pages = new ActiveXObject(lib + "Pages");
var found = pages.Find("page-js-hub");
check(events(found) == "Open,Save", "Find gives the page hub: " + events(found));
found.RegisterBroadcaster("widget-3", "Close");
check(events(hub) == "Close,Open,Save", "the same hub: " + events(hub));
var foundPlain = pages.Find("page-js-plain");
foundPlain.RegisterBroadcaster("widget-4", "Print");
raises(function () { plain.RegisterBroadcaster("widget-5", "Print"); }, ALREADY_REGISTERED, null,
       "Find gives the plain hub");
raises(function () { foundPlain.Describe("Print"); }, NOT_A_MEMBER, null,
       "a plain hub has no Describe");
raises(function () { pages.Find("page-js-none"); }, MK_E_UNAVAILABLE,
       "no page 'page-js-none' is running (nothing is registered as " +
       "@ZVCtrEvtBrdcstr18.EventBroadcaster.1\\page-js-none)", "Find of a page not there");

hub.AboutToTerminate();
plain.AboutToTerminate();
check(events(hub) == "", "terminated");
raises(function () { pages.Find("page-js-hub"); }, MK_E_UNAVAILABLE, null, "Find after the end");
raises(function () { pages.Find("page-js-plain"); }, MK_E_UNAVAILABLE, null,
       "Find after the plain page's end");

// A script object watches through the methods it has, called by name.
var records = [];
var watcher = {
  OnRegister: function (e, kind, who) {
    records.push("register " + e + " " + kind + " " + (kind == "listener" ? who.substr(0, 2) : who));
  },
  OnUnregister: function (e, kind, who) { records.push("unregister " + e + " " + kind); },
  OnFire: function (e, owner, payload, n) {
    records.push("fire " + e + " " + owner + " " + payload + " " + n);
  },
  OnDeliver: function (e, i, hr) { records.push("deliver " + e + " " + i + " " + (hr < 0)); },
  OnTerminate: function (page) { records.push("terminate " + page); }
};
var ends = [];
var watched = new ActiveXObject(lib + "PageHub");
watched.Initialize("page-js-watched");
var watch = watched.Watch(watcher);
var endWatch = watched.Watch({ OnTerminate: function (page) { ends.push(page); } });
check(watch.Active, "a new watch runs");
var failing = new ActiveXObject(lib + "ScriptListener");
failing.OnEvent = function () { throw new Error("refused"); };
watched.RegisterListener("Save", failing);
var fires = watched.RegisterBroadcaster("widget-w", "Save");
fires.FireEvent("p");
watch.Stop();
check(!watch.Active, "stopped");
fires.FireEvent("q");
watched.AboutToTerminate();
check(records.join("; ") == "register Save listener 0x; register Save broadcaster widget-w; " +
      "fire Save widget-w p 1; deliver Save 0 true", "the watcher's records: " + records.join("; "));
check(ends.join() == "page-js-watched", "the other watcher heard the end: " + ends.join());
raises(function () { watched.Watch(null); }, -2147024809, null, "Watch(null)");
raises(function () { watched.Watch("text"); }, -2147024809,
       "Watch needs a watcher object: an IPageWatcher, or an object with methods " +
       "OnRegister, OnUnregister, OnFire, OnDeliver, OnTerminate", "Watch of a string");
endWatch = null;

WScript.Echo((failures == 0 ? "PASS " : "FAILED ") + checks + " checks, " + failures + " failed");

// A page hub seen from JScript (cscript //nologo page.js), with the module
// and the page extension registered: what is on the page (Events,
// Describe), what flows through it (Watch), and a widget's lookup of the
// page by its identifier (Pages.Find, which JScript's missing GetObject
// cannot do on Wine).
var lib = "ZVCtrEvtBrdcstr18.";
var ok = true;
function say(text) { WScript.Echo(text); }
function expect(condition, what) { if (!condition) { ok = false; say("not as expected: " + what); } }

var hub = new ActiveXObject(lib + "PageHub");
hub.Initialize("GuidePage");

// A watcher is any object with methods of the record names it wants.
var seen = [];
var watcher = {
  OnRegister: function (name, kind, who) { seen.push("register " + name + " " + kind); },
  OnFire: function (name, owner, payload, listeners) {
    seen.push("fire " + name + " by " + owner + ": " + payload + " (" + listeners + " listener)");
  },
  OnDeliver: function (name, index, result) { seen.push("deliver " + name + " #" + index + " " + result); },
  OnTerminate: function (page) { seen.push("terminate " + page); }
};
var watch = hub.Watch(watcher);

// A widget finds the page by its identifier and broadcasts Save.
var pages = new ActiveXObject(lib + "Pages");
var widgetsHub = pages.Find("GuidePage");
var save = widgetsHub.RegisterBroadcaster("W1", "Save");
widgetsHub.RegisterListener("Save", new ActiveXObject(lib + "Listener"));
save.FireEvent("document 1");

say("events: " + new VBArray(hub.Events).toArray().join(", "));
var info = hub.Describe("Save");
say("Save: owner " + info.Owner + ", " + info.ListenerCount + " listener, fired " + info.FireCount + " time");
expect(info.Owner == "W1" && info.ListenerCount == 1 && info.FireCount == 1, "Describe");

try {
  pages.Find("NoSuchPage");
  expect(false, "a missing page is found");
} catch (e) {
  say("Find(\"NoSuchPage\"): " + e.message);
  expect(e.number == -2147221021, "MK_E_UNAVAILABLE, not " + e.number);
}

hub.AboutToTerminate();
watch.Stop();
for (var i = 0; i < seen.length; i++) say("watcher: " + seen[i]);
expect(seen.length == 5 && seen[4] == "terminate GuidePage", "the watcher's records");
say(ok ? "PASS" : "FAIL");

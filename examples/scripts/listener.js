// A script that listens (cscript //nologo listener.js), with the module and
// its script-listener companion registered: the companion's ScriptListener
// is the IListener, and it calls this script's functions.
var LIB = "ZVCtrEvtBrdcstr18.";

var hub = new ActiveXObject(LIB + "EventBroadcaster");
hub.Initialize("Page1");

var heard = [];
var listener = new ActiveXObject(LIB + "ScriptListener");
listener.OnEvent = function (name, data) {
  heard.push(name + "=" + data);
  WScript.Echo("listener: " + name + " fired with \"" + data + "\"");
};
listener.OnAvailability = function (available) {
  WScript.Echo("listener: a broadcaster is " + (available ? "" : "not ") + "available");
};
listener.OnTerminate = function () { WScript.Echo("listener: the page goes away"); };

var save = hub.RegisterBroadcaster("W1", "Save");
hub.RegisterListener("Save", listener);
save.FireEvent("document 1");
hub.AboutToTerminate();
if (listener.LastError != "") WScript.Echo("handler error: " + listener.LastError);
WScript.Echo(heard.length == 1 && heard[0] == "Save=document 1" ? "PASS" : "FAILED");

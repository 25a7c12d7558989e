// The road of one event from JScript (cscript //nologo client.js), with the
// module registered. A script makes hubs, registers broadcasters and fires;
// it cannot be a listener itself, so the module's inert Listener stands in.
var LIB = "ZVCtrEvtBrdcstr18.";
var ALREADY_REGISTERED = -2147023654; // 0x800704DA

var hub = new ActiveXObject(LIB + "EventBroadcaster");
hub.Initialize("Page1");
WScript.Echo("host: the hub of Page1 is in the running object table");

var save = hub.RegisterBroadcaster("W1", "Save");
WScript.Echo("widget W1 broadcasts " + save.EventName);

var listener = new ActiveXObject(LIB + "Listener");
hub.RegisterListener("Save", listener);

try {
  hub.RegisterBroadcaster("W2", "Save");
  WScript.Echo("widget W2: Save is free?");
} catch (e) {
  WScript.Echo("widget W2: " + (e.number == ALREADY_REGISTERED ? "Save has an owner already"
                                                                 : "error " + e.number));
}

save.FireEvent("document 1");
WScript.Echo("W1 fired Save");

hub.AboutToTerminate();
WScript.Echo("PASS");

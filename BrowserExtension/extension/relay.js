// In the extension's isolated world of the page's top frame: passes the page object's calls to the
// background over one port, and what the host sends back to the page. Only messages that this very window
// posted, from its own origin, on our channel, in the shape of a call, are passed on.
(function () {
  "use strict";

  var CHANNEL = "kavex-palisto-event-entry";
  var PORT_NAME = "kavex-palisto-event-entry";
  var METHODS = ["isParticipantRunning", "startParticipant", "sendMessageToParticipant", "getParticipantVersion",
    "printEventEntryClientLog"];
  var api = typeof browser !== "undefined" ? browser : chrome;
  var origin = window.location.origin;

  var port = api.runtime.connect({ name: PORT_NAME });

  function toPage(message) {
    message.channel = CHANNEL;
    message.to = "page";
    window.postMessage(message, origin);
  }

  window.addEventListener("message", function (event) {
    if (event.source !== window || event.origin !== origin) return;
    var data = event.data;
    if (!data || data.channel !== CHANNEL || data.to !== "host") return;
    if (METHODS.indexOf(data.method) < 0) return;
    if (typeof data.argumentCount !== "number" || !(data.argumentCount >= 0)) return;
    if (data.text !== undefined && typeof data.text !== "string") return;
    var call = { type: "call", method: data.method, argumentCount: Math.floor(data.argumentCount) };
    if (typeof data.text === "string") call.text = data.text;
    port.postMessage(call);
  });

  port.onMessage.addListener(function (message) {
    if (!message) return;
    if (message.type === "state") {
      toPage({ type: "state", running: message.running, version: message.version, cached: message.cached === true });
    } else if (message.type === "message") {
      toPage({ type: "message", text: message.text });
    } else if (message.type === "closed") {
      toPage({ type: "closed", reason: String(message.reason) });
    }
  });
  port.onDisconnect.addListener(function () {
    toPage({ type: "closed", reason: "the extension closed the connection" });
  });
})();

// In the extension's isolated world of the page's top frame: passes the page object's calls to the
// background over one port, and what the host sends back to the page. Only messages that this very window
// posted, from its own origin, on our channel, in the shape of a call, are passed on. A page without an
// element of ours starts no host: the relay connects when the first such element is in the document,
// however and whenever it was made, or at the page object's first call (an element used without being put
// in the document). When the page's host ends, the relay tells the page and connects again, so the
// background starts a new host for the same page.
(function () {
  "use strict";
  // The extension also brings the relay to a page that loaded before it could: once only (this world is the
  // extension's own, the page cannot set it).
  if (window.kavexPalistoRelay === true) return;
  window.kavexPalistoRelay = true;

  var CHANNEL = "kavex-palisto-event-entry";
  var PORT_NAME = "kavex-palisto-event-entry";
  var MIME_TYPE = "application/x-kavexpalisto-eeplugin";
  var METHODS = ["isParticipantRunning", "startParticipant", "sendMessageToParticipant", "getParticipantVersion",
    "printEventEntryClientLog"];
  var api = typeof browser !== "undefined" ? browser : chrome;
  var origin = window.location.origin;

  // The pause before connecting again doubles with each host that ends soon after it started, up to the
  // longest, so a host that ends at once is not started in a tight loop; a host that stayed a while makes it
  // the first pause again.
  var FIRST_PAUSE_MS = 500;
  var LONGEST_PAUSE_MS = 30000;
  var STAYED_MS = 10000;
  var pause = FIRST_PAUSE_MS;

  var port = null;  // null while no connection is open; calls the page still hands on then are dropped

  function toPage(message) {
    message.channel = CHANNEL;
    message.to = "page";
    window.postMessage(message, origin);
  }

  function connect() {
    var current;
    try {
      current = api.runtime.connect({ name: PORT_NAME });
    } catch (error) {
      // The extension was updated or removed under this page: nothing will serve it again.
      toPage({ type: "closed", reason: "the extension is no longer there" });
      return;
    }
    port = current;
    var served = false;  // the background took the connection: it has said something
    var answeredAt = 0;  // when the host's own state first came
    var ended = false;

    function end(reason) {
      if (ended) return;
      ended = true;
      if (port === current) port = null;
      toPage({ type: "closed", reason: reason });
      // A connection the background refused (not a page it serves) is not tried again.
      if (!served) return;
      if (answeredAt !== 0 && Date.now() - answeredAt >= STAYED_MS) pause = FIRST_PAUSE_MS;
      setTimeout(connect, pause);
      pause = Math.min(pause * 2, LONGEST_PAUSE_MS);
    }

    current.onMessage.addListener(function (message) {
      if (ended || !message) return;
      served = true;
      if (message.type === "state") {
        if (message.cached !== true && answeredAt === 0) answeredAt = Date.now();
        toPage({ type: "state", running: message.running, version: message.version, cached: message.cached === true });
      } else if (message.type === "message") {
        toPage({ type: "message", text: message.text });
      } else if (message.type === "closed") {
        end(String(message.reason));
      }
    });
    current.onDisconnect.addListener(function () {
      end("the extension closed the connection");
    });
  }

  // Until the page has an element of ours, nothing is connected and no host runs.
  var wanted = false;
  var embeds = document.getElementsByTagName("embed");
  var observer = null;
  function hasOurElement() {
    for (var i = 0; i < embeds.length; ++i) {
      var type = embeds[i].getAttribute("type");
      if (typeof type === "string" && type.toLowerCase() === MIME_TYPE) return true;
    }
    return false;
  }
  function want() {
    if (wanted) return;
    wanted = true;
    if (observer !== null) observer.disconnect();
    connect();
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
    want();
    if (port === null) return;
    try {
      port.postMessage(call);
    } catch (error) {
      // The port closed a moment ago; its end is on the way to the page.
    }
  });

  if (hasOurElement()) {
    want();
  } else {
    // An element added by the page's parser or script, or one whose type becomes ours.
    observer = new MutationObserver(function () {
      if (hasOurElement()) want();
    });
    observer.observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ["type"] });
  }
})();

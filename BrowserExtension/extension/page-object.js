// In the page's own world: every <embed type="application/x-kavexpalisto-eeplugin"> gets the plug-in's five
// methods, answering at once as the plug-in did. isParticipantRunning and getParticipantVersion answer from the
// state the host last pushed; the other three answer 1 once the call is handed on, and their real outcome is in
// the product log. `element.ready` is a promise of the state of a connected host, for a page that wants to wait
// for it; a "connectionchange" event on the element tells the page when its host ended and when a new one
// answers. Calls and answers travel through the relay by postMessage.
// Registered for the allowed origins, this file runs before the page's scripts. A page that loaded before the
// extension could serve it gets the same object later from the background (which loads this file to have the
// function), and then a "kavex-palisto-event-entry-object" event on the document says that it has come.
(function (install) {
  "use strict";
  if (self.location.protocol.slice(-"-extension:".length) === "-extension:") self.kavexPalistoPageObject = install;
  else install(null);
})(function (expectedOrigin) {
  "use strict";

  var CHANNEL = "kavex-palisto-event-entry";
  var ARRIVED_EVENT = "kavex-palisto-event-entry-object";
  var MIME_TYPE = "application/x-kavexpalisto-eeplugin";
  var TEXT_METHODS = ["startParticipant", "sendMessageToParticipant", "printEventEntryClientLog"];
  var STATE_METHODS = ["isParticipantRunning", "getParticipantVersion"];
  var origin = window.location.origin;
  // Brought late: the tab may have gone on to another page meanwhile, which gets nothing. And once only.
  if (expectedOrigin !== null && origin !== expectedOrigin) return;
  if (Object.getOwnPropertyDescriptor(HTMLEmbedElement.prototype, "ready")) return;

  // The last state this tab heard on this origin, so a page that asks during its load, before its own host
  // has started, gets the answer it would have got a moment later; the host's state replaces it at once.
  var STATE_KEY = "kavex-palisto-event-entry.state";
  var state = (function () {
    try {
      var kept = JSON.parse(window.sessionStorage.getItem(STATE_KEY));
      return kept && (kept.running === 0 || kept.running === 1) && typeof kept.version === "string" ? kept : null;
    } catch (error) {
      return null;  // storage refused or malformed: no state until the host's
    }
  })();
  function keep(current) {
    try {
      window.sessionStorage.setItem(STATE_KEY, JSON.stringify(current));
    } catch (error) {
      // storage refused: the next page waits for its host's state
    }
  }

  // "starting" until the page's first host answers: calls wait in the port and reach that host once it runs.
  // "connected" once a host has pushed its state. "ended" from the relay's word that the host ended (or could
  // not start) until a new host has pushed its own: nothing would reach a host, so calls answer 0 and are not
  // handed on.
  var connection = "starting";
  function pendingReady() {
    var settle = null;
    var promise = new Promise(function (resolve, reject) {
      settle = { resolve: resolve, reject: reject };
    });
    // A page that never waits for it must not see an unhandled rejection.
    promise.catch(function () {});
    return { promise: promise, resolve: settle.resolve, reject: settle.reject, rejected: false };
  }
  var ready = pendingReady();

  function announce(detail) {
    var elements = document.getElementsByTagName("embed");
    for (var i = 0; i < elements.length; ++i) {
      if (isOurs(elements[i])) elements[i].dispatchEvent(new CustomEvent("connectionchange", { detail: detail }));
    }
  }

  // JavaScript strings may hold lone surrogates, which are no UTF-8; they become U+FFFD, as the plug-in
  // replaces ill-formed text.
  function wellFormed(text) {
    if (typeof text.toWellFormed === "function") return text.toWellFormed();
    return text.replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(^|[^\uD800-\uDBFF])[\uDC00-\uDFFF]/g,
      function (match, before) { return (before || "") + "\uFFFD"; });
  }

  function hand(method, args) {
    var text = args.length === 1 && typeof args[0] === "string" ? wellFormed(args[0]) : undefined;
    window.postMessage({ channel: CHANNEL, to: "host", method: method, argumentCount: args.length, text: text },
      origin);
  }

  var methods = {
    isParticipantRunning: function () {
      if (connection === "ended") return 0;
      hand("isParticipantRunning", arguments);
      return state && state.running ? 1 : 0;
    },
    getParticipantVersion: function () {
      // The installed version stays what it was while no host is connected.
      if (connection !== "ended") hand("getParticipantVersion", arguments);
      return state ? state.version : "";
    }
  };
  TEXT_METHODS.forEach(function (name) {
    methods[name] = function () {
      var served = connection !== "ended";
      if (served) hand(name, arguments);
      // As the plug-in: anything but one string is refused in the page (and logged by the host).
      if (arguments.length !== 1 || typeof arguments[0] !== "string")
        throw new TypeError(name + " takes exactly one string");
      return served ? 1 : 0;
    };
  });

  function isOurs(element) {
    var type = element.getAttribute("type");
    return typeof type === "string" && type.toLowerCase() === MIME_TYPE;
  }

  // On the prototype, so an element has the methods from the moment it exists, however it was made.
  STATE_METHODS.concat(TEXT_METHODS).forEach(function (name) {
    Object.defineProperty(HTMLEmbedElement.prototype, name, {
      configurable: true,
      get: function () { return isOurs(this) ? methods[name] : undefined; }
    });
  });
  Object.defineProperty(HTMLEmbedElement.prototype, "ready", {
    configurable: true,
    get: function () { return isOurs(this) ? ready.promise : undefined; }
  });

  function deliver(text) {
    var handler = window.handleMessageFromParticipant;
    if (typeof handler !== "function") return;
    try {
      handler.call(window, text);
    } catch (error) {
      // The page's own fault; the next message is still delivered.
      setTimeout(function () { throw error; });
    }
  }

  window.addEventListener("message", function (event) {
    if (event.source !== window || event.origin !== origin) return;
    var data = event.data;
    if (!data || data.channel !== CHANNEL || data.to !== "page") return;
    if (data.type === "state" && (data.running === 0 || data.running === 1) && typeof data.version === "string") {
      state = { running: data.running, version: data.version };
      // `ready` waits for the page's own host; a cached state only answers the methods until then.
      if (data.cached === true) return;
      keep(state);
      if (connection === "connected") return;
      connection = "connected";
      // After a first host that could not be reached, `ready` is that rejection until now.
      if (ready.rejected) ready = pendingReady();
      ready.resolve({ running: state.running, version: state.version });
      announce({ connected: true, running: state.running, version: state.version });
    } else if (data.type === "message" && typeof data.text === "string") {
      deliver(data.text);
    } else if (data.type === "closed" && connection !== "ended") {
      var reason = String(data.reason);
      if (connection === "starting") {
        // The page's first host could not be reached: `ready` rejects, and stays so for a page that looks at
        // it later (at its load, say) until a host answers.
        ready.rejected = true;
        ready.reject(new Error("the event entry host is not reachable: " + reason));
      } else {
        // A host that served the page ended: `ready` waits for the next one.
        ready = pendingReady();
      }
      connection = "ended";
      announce({ connected: false, reason: reason });
    }
  });

  // For a page whose scripts ran before the object came; one that came first has no listener yet.
  document.dispatchEvent(new Event(ARRIVED_EVENT));
});

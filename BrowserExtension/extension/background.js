// The background: one native-messaging port per page. A page's relay connects; the background checks that
// the connection comes from this extension's content script in a tab's top frame on an allowed origin
// (origins.js), starts the host for it, and passes messages both ways until either side closes.
"use strict";

var api = typeof browser !== "undefined" ? browser : chrome;
if (typeof importScripts === "function" && typeof KAVEX_SETTINGS === "undefined") importScripts("settings.js", "page-object.js", "origins.js");

var PORT_NAME = "kavex-palisto-event-entry";
// The state a host pushed last. A new page gets it at once, marked as cached, so its first synchronous
// answers need not wait for its own host to start; the host's own state follows within milliseconds.
var lastState = null;

function fromOurTopFrame(sender) {
  return !!sender && sender.id === api.runtime.id && !!sender.tab && sender.frameId === 0 &&
    typeof sender.url === "string";
}

// The page object is registered for the allowed origins, and brought to the open pages of those origins that
// do not have it, whenever the background starts (a browser's start starts it, for which the onStartup
// listener is there; so does a page's connection after the browser let it sleep), afresh when the extension
// is installed, updated or reloaded (which takes a registration away in Chromium) and whenever the
// administrator's list changes (Chromium applies a policy change while it runs; Firefox reads its policies
// and managed-storage files once per start).
KavexOrigins.serve(false);
api.runtime.onStartup.addListener(function () {});
api.runtime.onInstalled.addListener(function () { KavexOrigins.serve(true); });
api.storage.onChanged.addListener(function (changes, area) {
  if (area === "managed") KavexOrigins.serve(true);
});

api.runtime.onConnect.addListener(function (page) {
  if (page.name !== PORT_NAME || !fromOurTopFrame(page.sender)) {
    page.disconnect();
    return;
  }
  // The page's calls wait while its origin is checked against the list as it is now.
  var early = [];
  var gone = false;
  var hold = function (message) { early.push(message); };
  var leave = function () { gone = true; };
  page.onMessage.addListener(hold);
  page.onDisconnect.addListener(leave);
  KavexOrigins.allow(page.sender.url).then(function (allowed) {
    page.onMessage.removeListener(hold);
    page.onDisconnect.removeListener(leave);
    if (gone) return;
    if (allowed) serve(page, early);
    else page.disconnect();
  });
});

function serve(page, early) {
  var open = true;
  var host = api.runtime.connectNative(KAVEX_SETTINGS.hostName);
  host.onMessage.addListener(function (message) {
    if (!open || !message) return;
    if (message.type === "state") lastState = { type: "state", running: message.running, version: message.version };
    if (message.type === "state" || message.type === "message") page.postMessage(message);
  });
  host.onDisconnect.addListener(function () {
    if (!open) return;
    open = false;
    var error = host.error || api.runtime.lastError;
    page.postMessage({ type: "closed", reason: error && error.message ? error.message : "the host ended" });
    page.disconnect();
  });
  page.onMessage.addListener(function (message) {
    if (open && message && message.type === "call") host.postMessage(message);
  });
  page.onDisconnect.addListener(function () {
    if (!open) return;
    open = false;
    host.disconnect();
  });
  if (lastState) page.postMessage({ type: "state", running: lastState.running, version: lastState.version, cached: true });
  // The host checks the page's origin against the administrator's list itself.
  host.postMessage({ type: "hello", userAgent: navigator.userAgent, extensionVersion: api.runtime.getManifest().version,
    origin: new URL(page.sender.url).origin });
  early.forEach(function (message) {
    if (message && message.type === "call") host.postMessage(message);
  });
}

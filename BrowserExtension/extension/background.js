// The background: one native-messaging port per page. A page's relay connects; the background checks that
// the connection comes from this extension's content script in a tab's top frame on a configured origin,
// starts the host for it, and passes messages both ways until either side closes.
"use strict";

var api = typeof browser !== "undefined" ? browser : chrome;
if (typeof importScripts === "function" && typeof KAVEX_SETTINGS === "undefined") importScripts("settings.js");

var PORT_NAME = "kavex-palisto-event-entry";
// The state a host pushed last. A new page gets it at once, marked as cached, so its first synchronous
// answers need not wait for its own host to start; the host's own state follows within milliseconds.
var lastState = null;

// A match pattern as content scripts use it ("http://127.0.0.1/*"): scheme, host, any port, path prefix.
function patternMatches(pattern, url) {
  var parts = /^(https?|\*):\/\/([^/]+)(\/.*)$/.exec(pattern);
  if (!parts) return false;
  var parsed;
  try { parsed = new URL(url); } catch (error) { return false; }
  var scheme = parsed.protocol.slice(0, -1);
  if (parts[1] === "*" ? scheme !== "http" && scheme !== "https" : scheme !== parts[1]) return false;
  var host = parts[2];
  if (host !== "*" && (host.indexOf("*.") === 0
    ? !(parsed.hostname === host.slice(2) || parsed.hostname.endsWith("." + host.slice(2)))
    : parsed.hostname !== host)) return false;
  var path = parts[3].replace(/[.+?^${}()|[\]\\]/g, "\\$&").replace(/\*/g, ".*");
  return new RegExp("^" + path + "$").test(parsed.pathname + parsed.search);
}

function senderAllowed(sender) {
  return !!sender && sender.id === api.runtime.id && !!sender.tab && sender.frameId === 0 &&
    typeof sender.url === "string" &&
    KAVEX_SETTINGS.origins.some(function (pattern) { return patternMatches(pattern, sender.url); });
}

api.runtime.onConnect.addListener(function (page) {
  if (page.name !== PORT_NAME || !senderAllowed(page.sender)) {
    page.disconnect();
    return;
  }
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
  host.postMessage({ type: "hello", userAgent: navigator.userAgent, extensionVersion: api.runtime.getManifest().version });
});

// The origins whose pages get the page object: the administrator's list (the extension's managed storage,
// filled by the browser from its policies), else the list the install put in settings.js, else none. The
// page object and the relay are registered at run time for exactly these origins, so a page of any other
// origin gets no object at all; the background checks a connecting page against the same list.
"use strict";

var KavexOrigins = (function () {
  var api = typeof browser !== "undefined" ? browser : chrome;
  var SCRIPTS = [
    { id: "kavex-palisto-page-object", js: ["page-object.js"], world: "MAIN" },
    { id: "kavex-palisto-relay", js: ["relay.js"], world: "ISOLATED" }
  ];
  // Scheme, host (a name, "*" or "*.name"), an optional port, a path: http and https pages only. A pattern
  // the browser would refuse would fail the whole registration, so only these are kept.
  var PATTERN = /^(\*|https?):\/\/(\*|(?:\*\.)?[A-Za-z0-9.-]+)(?::(\d{1,5}))?(\/.*)$/;

  function parse(pattern) {
    var parts = typeof pattern === "string" ? PATTERN.exec(pattern) : null;
    if (!parts) return null;
    var path = parts[4].replace(/[.+?^${}()|[\]\\]/g, "\\$&").replace(/\*/g, ".*");
    return { scheme: parts[1], host: parts[2].toLowerCase(), port: parts[3], path: new RegExp("^" + path + "$") };
  }

  // A match pattern as content scripts read it: without a port it matches any port.
  function matches(pattern, url) {
    var rule = parse(pattern);
    var page;
    try {
      page = new URL(url);
    } catch (error) {
      return false;
    }
    if (!rule) return false;
    var scheme = page.protocol.slice(0, -1);
    if (rule.scheme === "*" ? scheme !== "http" && scheme !== "https" : scheme !== rule.scheme) return false;
    var host = rule.host;
    if (host !== "*" && (host.indexOf("*.") === 0
      ? !(page.hostname === host.slice(2) || page.hostname.endsWith(host.slice(1)))
      : page.hostname !== host)) return false;
    if (rule.port !== undefined && page.port !== (rule.port === defaultPort(scheme) ? "" : rule.port)) return false;
    return rule.path.test(page.pathname + page.search);
  }

  function defaultPort(scheme) {
    return scheme === "https" ? "443" : "80";
  }

  function usable(list) {
    return list.filter(function (pattern) {
      if (parse(pattern)) return true;
      console.warn("kavex-palisto: not a usable origin pattern, left out: " + JSON.stringify(pattern));
      return false;
    });
  }

  function installed() {
    return usable(KAVEX_SETTINGS.origins || []);
  }

  // A list the administrator set counts even when empty; no list, or no managed storage at all (Firefox
  // without a policy or a managed-storage file), falls back to the install's.
  function current() {
    return api.storage.managed.get("origins").then(function (items) {
      return items && Array.isArray(items.origins) ? usable(items.origins) : installed();
    }, installed);
  }

  function sameSet(one, other) {
    var a = one.slice().sort();
    var b = other.slice().sort();
    return a.length === b.length && a.every(function (item, index) { return item === b[index]; });
  }

  function registerFor(origins) {
    var ids = SCRIPTS.map(function (script) { return script.id; });
    return api.scripting.getRegisteredContentScripts().then(function (registered) {
      var ours = registered.filter(function (script) { return ids.indexOf(script.id) >= 0; });
      if (ours.length === SCRIPTS.length && ours.every(function (script) { return sameSet(script.matches, origins); }))
        return;
      // Changed in place, so no page loads in a gap between an old registration and the new one.
      if (ours.length === SCRIPTS.length && origins.length > 0) {
        return api.scripting.updateContentScripts(SCRIPTS.map(function (script) {
          return { id: script.id, matches: origins };
        }));
      }
      var removed = ours.length > 0
        ? api.scripting.unregisterContentScripts({ ids: ours.map(function (script) { return script.id; }) })
        : Promise.resolve();
      return removed.then(function () {
        if (origins.length === 0) return;
        return api.scripting.registerContentScripts(SCRIPTS.map(function (script) {
          return { id: script.id, js: script.js, world: script.world, matches: origins, runAt: "document_start",
            allFrames: false, persistAcrossSessions: true };
        }));
      });
    });
  }

  // One registration change at a time: two at once would register the same ids twice.
  var queue = Promise.resolve();
  function refresh() {
    var done = queue.then(current).then(function (origins) {
      return registerFor(origins).then(function () { return origins; });
    });
    queue = done.catch(function (error) {
      console.error("kavex-palisto: the page object could not be registered: " + error);
    });
    return done;
  }

  // Whether a page of `url` may have the object now; the registration follows the same list.
  function allow(url) {
    return refresh().then(function (origins) {
      return origins.some(function (pattern) { return matches(pattern, url); });
    }, function () {
      return false;
    });
  }

  return { refresh: refresh, allow: allow, matches: matches };
})();

// The origins whose pages get the page object: the administrator's list, else the list the install named,
// else none, as the host reads them (the browser's reading of the administrator's list, the extension's
// managed storage, where no host answers). The page object and the relay are registered at run time for
// exactly these origins, so a page of any other origin gets no object at all, and brought to the open pages
// of these origins that loaded before the registration could serve them; the background checks a connecting
// page against the same list.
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

  // The host reads the administrator's files itself, as the browser does (else the install's list, which the
  // install gave it too), and holds every page to what it reads; it answers at once. The browser's managed
  // storage comes seconds late in Chromium's first seconds after a start or an install (it answers "none"
  // until the policies for the extension have loaded), so the host's answer is the list, asked once a browser
  // session and again whenever the managed storage changes.
  function fromHost() {
    return new Promise(function (resolve, reject) {
      var host = api.runtime.connectNative(KAVEX_SETTINGS.hostName);
      var timer = setTimeout(function () {
        host.disconnect();
        reject(new Error("the host did not answer"));
      }, HOST_PATIENCE_MS);
      host.onMessage.addListener(function (message) {
        clearTimeout(timer);
        if (message && message.type === "origins" && Array.isArray(message.origins)) resolve(usable(message.origins));
        else reject(new Error("the host's answer is not a list of origins"));
        host.disconnect();
      });
      host.onDisconnect.addListener(function () {
        clearTimeout(timer);
        reject(new Error("the host ended without an answer"));
      });
      host.postMessage({ type: "origins" });
    });
  }

  // Where no host answers (it is not installed), the page object still comes, so that the page learns from
  // `ready` that the host is missing: the browser's reading of the administrator's list counts then, even an
  // empty one, and without one (or without managed storage at all: Firefox without a policy or a
  // managed-storage file) the install's.
  function fromBrowser() {
    return api.storage.managed.get("origins").then(function (items) {
      return items && Array.isArray(items.origins) ? usable(items.origins) : installed();
    }, installed);
  }

  // The host's answer, kept for the browser session (also across the background's restarts, where the
  // browser keeps session storage).
  var HOST_PATIENCE_MS = 3000;
  var SESSION_KEY = "kavex-palisto-event-entry.origins";
  var session = api.storage.session;
  var hostAnswer = null;
  function fromHostOnce() {
    if (hostAnswer !== null) return hostAnswer;
    var kept = session ? session.get(SESSION_KEY).then(function (items) { return items[SESSION_KEY]; }, function () {})
      : Promise.resolve();
    hostAnswer = kept.then(function (list) {
      if (Array.isArray(list)) return list;
      return fromHost().then(function (answer) {
        if (session) session.set({ [SESSION_KEY]: answer }).catch(function () {});
        return answer;
      });
    });
    // A host that could not answer is not asked again before the list is read afresh: where it is missing or
    // broken, each page's own start would start one more.
    return hostAnswer;
  }

  // What the host answered no longer counts: a new browser session, or the administrator's list changed.
  function forget() {
    hostAnswer = null;
    return session ? session.remove(SESSION_KEY).catch(function () {}) : Promise.resolve();
  }

  function current() {
    return fromHostOnce().catch(fromBrowser);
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

  // A registration serves the pages that load after it; the browsers give nothing to a page already open. So
  // the pages of these origins that loaded before the extension could serve them (the browser's first pages,
  // pages opened before the extension was installed, updated or reloaded, or before their origin was allowed)
  // get the same scripts now, in their top frame; a page that has them already is left as it is.
  function reachOpenPages(origins) {
    if (origins.length === 0) return Promise.resolve();
    return api.tabs.query({ url: origins }).then(function (tabs) {
      return Promise.all(tabs.filter(function (tab) {
        return !tab.discarded && typeof tab.url === "string" &&
          origins.some(function (pattern) { return matches(pattern, tab.url); });
      }).map(reach));
    });
  }

  function reach(tab) {
    var target = { tabId: tab.id, frameIds: [0] };
    return api.scripting.executeScript({ target: target, func: function () { return window.kavexPalistoRelay === true; } })
      .then(function (results) {
        if (results && results[0] && results[0].result === true) return;
        // The object checks that its document is still of the origin that was allowed: the tab may have gone
        // on to another page meanwhile. The relay needs no check: the background serves no other origin.
        return api.scripting.executeScript({ target: target, world: "MAIN", injectImmediately: true,
          func: self.kavexPalistoPageObject, args: [new URL(tab.url).origin] })
          .then(function () {
            return api.scripting.executeScript({ target: target, files: ["relay.js"], injectImmediately: true });
          });
      })
      .catch(function () {
        // The tab closed or went on to a page that we may not script meanwhile: nothing to bring.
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

  // The registration brought up to date, and the open pages it does not reach served: at once, and again once
  // the registration is in place (in Chromium's first seconds after a start that takes seconds), for a page
  // that loaded in between.
  // With `afresh`, the list is read again (what the host said before no longer counts).
  function serve(afresh) {
    var failed = function (error) {
      console.error("kavex-palisto: the open pages could not be reached: " + error);
    };
    return (afresh ? forget() : Promise.resolve()).then(function () {
      return Promise.all([current().then(reachOpenPages).catch(failed), refresh().then(reachOpenPages).catch(failed)]);
    });
  }

  return { serve: serve, allow: allow, matches: matches };
})();

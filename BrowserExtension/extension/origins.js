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
  function fromBrowser() {
    return api.storage.managed.get("origins").then(function (items) {
      return items && Array.isArray(items.origins) ? usable(items.origins) : installed();
    }, installed);
  }

  // The host reads the same administrator's files itself (and else the same install's list), and holds
  // every page to what it reads.
  function fromHost() {
    return new Promise(function (resolve, reject) {
      var host = api.runtime.connectNative(KAVEX_SETTINGS.hostName);
      var timer = setTimeout(function () { host.disconnect(); reject(new Error("no answer")); }, HOST_PATIENCE_MS);
      host.onMessage.addListener(function (message) {
        clearTimeout(timer);
        if (message && message.type === "origins" && Array.isArray(message.origins)) resolve(usable(message.origins));
        else reject(new Error("not an answer"));
        host.disconnect();
      });
      host.onDisconnect.addListener(function () {
        clearTimeout(timer);
        reject(new Error("the host ended"));
      });
      host.postMessage({ type: "origins" });
    });
  }

  // Once a browser has its policies loaded, its managed storage answers in a moment; in the first seconds
  // after a start (Chromium's, also after the extension was installed or reloaded) it answers only when they
  // have, while the pages of the start wait. Then the host's reading serves, asked once.
  var SLOW_MS = 150;
  var HOST_PATIENCE_MS = 3000;
  var browserAnswered = false;
  var hostAnswer = null;
  function current() {
    var browser = fromBrowser().then(function (list) {
      browserAnswered = true;
      return list;
    });
    if (browserAnswered) return browser;
    var slow = new Promise(function (resolve) { setTimeout(resolve, SLOW_MS); });
    return Promise.race([browser, slow]).then(function (list) {
      if (list !== undefined) return list;
      if (hostAnswer === null) {
        hostAnswer = fromHost();
        // The registration follows the browser's own reading once it has one.
        browser.then(refresh);
      }
      return Promise.any([hostAnswer, browser]);
    });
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
  function serve() {
    var failed = function (error) {
      console.error("kavex-palisto: the open pages could not be reached: " + error);
    };
    return Promise.all([current().then(reachOpenPages).catch(failed), refresh().then(reachOpenPages).catch(failed)]);
  }

  return { refresh: refresh, serve: serve, allow: allow, matches: matches };
})();

// The event entry page: what a conferencing service's page does with the event entry plug-in, for a person
// (the buttons) and for the demo and the tests (the scripted run: ?scripted=1 or #run, with ?n=ROUND_TRIPS and
// ?version=EXPECTED). Written for the engine of the browsers that still load NPAPI plug-ins: ES2015 with
// promises, no async functions.
(function () {
  "use strict";

  var METHODS = ["isParticipantRunning", "startParticipant", "sendMessageToParticipant", "getParticipantVersion",
    "printEventEntryClientLog"];
  var ROUND_TRIP_BYTES = 300;
  var ROUND_TRIP_PREFIX = "round trip ";
  var DEFAULT_ROUND_TRIPS = 20;
  var LISTED_MESSAGES = 500;
  // The scripted run starts a moment after the load, as a person's first click would: the page shows its
  // first status before the run changes it.
  var SCRIPTED_RUN_DELAY_MS = 300;

  var plugin = document.getElementById("eventEntryPlugin");
  var $ = function (id) { return document.getElementById(id); };

  // ---- the page's side of the plug-in ----------------------------------------------------------------------

  function pluginPresent() {
    return METHODS.every(function (name) { return plugin && typeof plugin[name] === "function"; });
  }

  // Calls one of the plug-in's methods; a call the plug-in refuses throws in the page, which we report.
  function call(name) {
    var args = Array.prototype.slice.call(arguments, 1);
    try {
      return { value: plugin[name].apply(plugin, args) };
    } catch (error) {
      return { error: String(error) };
    }
  }

  function describe(result) {
    if (result.error) return "threw " + result.error;
    return typeof result.value + " " + JSON.stringify(result.value);
  }

  // The clock round trips are timed with: a finer one when the browser offers it (kavex-browser --fine-clock),
  // else performance.now().
  var fineClock = window.kavexFineClock && typeof window.kavexFineClock.now === "function" ? window.kavexFineClock
    : null;
  var clockName = fineClock ? "kavexFineClock.now()" : "performance.now()";
  function now() { return fineClock ? fineClock.now() : performance.now(); }

  function utf8Length(text) { return unescape(encodeURIComponent(text)).length; }

  // Every message that arrives, in order. Waiters look at it from a mark onwards, so none is missed.
  var inbox = [];
  var waiters = [];
  // While round trips are timed, their echoes go straight to the timing loop: no list, no page update, no
  // timer between one round trip and the next.
  var roundTripEcho = null;
  var echoCount = 0;

  window.handleMessageFromParticipant = function (text) {
    if (roundTripEcho !== null && typeof text === "string" && text.indexOf(ROUND_TRIP_PREFIX) === 0) {
      ++echoCount;
      roundTripEcho(text);
      return;
    }
    var entry = { text: text, at: performance.now(), time: new Date() };
    inbox.push(entry);
    console.log("message: " + (typeof text === "string" ? text : "(" + typeof text + ")"));
    listMessage(entry);
    showMessageCount();
    waiters.slice().forEach(function (waiter) { waiter.check(); });
  };

  function showMessageCount() { $("messageCount").textContent = String(inbox.length + echoCount); }

  function waitForMessage(predicate, since, timeoutMs) {
    return new Promise(function (resolve, reject) {
      var next = since;
      var waiter = {};
      var timer = setTimeout(function () {
        done();
        reject(new Error("no such message within " + timeoutMs + " ms"));
      }, timeoutMs);
      function done() {
        clearTimeout(timer);
        var index = waiters.indexOf(waiter);
        if (index >= 0) waiters.splice(index, 1);
      }
      waiter.check = function () {
        for (; next < inbox.length; ++next) {
          if (predicate(inbox[next].text)) {
            done();
            resolve(inbox[next]);
            return;
          }
        }
      };
      waiters.push(waiter);
      waiter.check();
    });
  }

  function delay(ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); }

  // Asks until the answer is `wanted`, for at most `timeoutMs`.
  function pollRunning(wanted, timeoutMs) {
    var until = performance.now() + timeoutMs;
    function ask() {
      var result = call("isParticipantRunning");
      if (result.value === wanted || performance.now() > until) return Promise.resolve(result);
      return delay(100).then(ask);
    }
    return ask();
  }

  // ---- what a person sees ----------------------------------------------------------------------------------

  function clock(date) {
    function two(n) { return (n < 10 ? "0" : "") + n; }
    var ms = date.getMilliseconds();
    return two(date.getHours()) + ":" + two(date.getMinutes()) + ":" + two(date.getSeconds()) + "." +
      (ms < 100 ? "0" : "") + (ms < 10 ? "0" : "") + ms;
  }

  function listItem(timeText, text, className) {
    var list = $("messageList");
    var empty = list.querySelector(".empty");
    if (empty) list.removeChild(empty);
    var item = document.createElement("li");
    if (className) item.className = className;
    var time = document.createElement("span");
    time.className = "time";
    time.textContent = timeText;
    var body = document.createElement("span");
    body.className = "text";
    body.textContent = text;
    item.appendChild(time);
    item.appendChild(body);
    list.appendChild(item);
    while (list.children.length > LISTED_MESSAGES) list.removeChild(list.firstChild);
    list.scrollTop = list.scrollHeight;
  }

  function listMessage(entry) {
    listItem(clock(entry.time), typeof entry.text === "string" ? entry.text : "(" + typeof entry.text + ")");
  }

  function setPill(id, text, state) {
    var pill = $(id);
    pill.textContent = text;
    pill.className = "pill " + state;
  }

  function showResult(id, result, goodValue) {
    var element = $(id);
    var ok = !result.error && result.value === goodValue;
    element.textContent = ok ? "done" : describe(result);
    element.className = "result " + (ok ? "good" : "bad");
  }

  function refreshStatus() {
    if (!pluginPresent()) return;
    var running = call("isParticipantRunning");
    var version = call("getParticipantVersion");
    var isRunning = running.value === 1;
    $("runningText").textContent = running.error ? describe(running) : isRunning ? "running" : "not running";
    $("versionText").textContent = version.error ? describe(version) : version.value || "(none)";
    setPill("participantPill", isRunning ? "Participant running" : "Participant not running",
      isRunning ? "good" : "idle");
  }

  function joinText() {
    return JSON.stringify({
      event: "join", conference: $("conferenceInput").value, name: $("nameInput").value, client: "event entry page"
    });
  }

  function wireButtons() {
    $("refreshButton").onclick = refreshStatus;
    $("joinButton").onclick = function () {
      showResult("joinResult", call("startParticipant", joinText()), 1);
      setTimeout(refreshStatus, 700);
    };
    $("sendButton").onclick = function () {
      showResult("sendResult", call("sendMessageToParticipant", $("messageInput").value), 1);
    };
    $("logButton").onclick = function () {
      showResult("logResult", call("printEventEntryClientLog", $("logInput").value), 1);
    };
    $("clearButton").onclick = function () {
      $("messageList").innerHTML = '<li class="empty">No message yet.</li>';
    };
  }

  // ---- the scripted run ------------------------------------------------------------------------------------

  var checks = [];

  function check(name, ok, detail) {
    checks.push({ name: name, ok: !!ok, detail: detail });
    console.log("CHECK " + (ok ? "PASS" : "FAIL") + " " + name + (detail ? ": " + detail : ""));
    var item = document.createElement("li");
    item.className = ok ? "pass" : "fail";
    item.innerHTML = '<span class="mark"></span><span class="name"></span><span class="detail"></span>';
    item.children[0].textContent = ok ? "✓" : "✗";
    item.children[1].textContent = name;
    item.children[2].textContent = detail || "";
    $("checkList").appendChild(item);
    return ok;
  }

  // An int32 result arrives as a number; 1 and 0 are the only answers these methods give.
  function checkAnswer(name, result, wanted) {
    return check(name, !result.error && result.value === wanted, describe(result));
  }

  function percentile(sorted, fraction) {
    var rank = Math.ceil(fraction * sorted.length);
    return sorted[Math.min(sorted.length, Math.max(1, rank)) - 1];
  }

  // The engine's clock may be coarse (QtWebKit 5.212 steps by whole milliseconds); the figures say so.
  function clockResolution() {
    var first = now();
    var next = first;
    for (var i = 0; i < 10000000 && next === first; ++i) next = now();
    return next - first;
  }

  function roundTripText(index) {
    var head = ROUND_TRIP_PREFIX + index + " ";
    var text = head;
    while (text.length < ROUND_TRIP_BYTES) text += "abcdefghijklmnopqrstuvwxyz0123456789"[text.length % 36];
    return text;
  }

  // Each round trip starts from the callback that ends the one before, as a page answering a message does; a
  // timer or a page update in between would be timed along with it. Median and p99 come from the page's clock
  // (as coarse as it is); the mean is the whole loop's time over the count, which a coarse clock cannot blur.
  function measureRoundTrips(count) {
    return new Promise(function (resolve, reject) {
      var times = [];
      var whole = 0;
      var index = 0;
      var text = null;
      var start = 0;
      var first = 0;
      var progress = -1;
      var watchdog = setInterval(function () {
        if (progress === index) stop(new Error("round trip " + index + " got no answer within 5 s"));
        progress = index;
      }, 5000);
      function stop(error) {
        clearInterval(watchdog);
        roundTripEcho = null;
        showMessageCount();
        if (error) reject(error);
      }
      function send() {
        text = roundTripText(index);
        start = now();
        var sent = call("sendMessageToParticipant", text);
        if (sent.value !== 1) stop(new Error("sendMessageToParticipant gave " + describe(sent)));
      }
      roundTripEcho = function (echo) {
        var end = now();
        times.push(end - start);
        if (echo === text) ++whole;
        if (++index < count) return send();
        stop(null);
        var sorted = times.slice().sort(function (a, b) { return a - b; });
        listItem(clock(new Date()), count + " round-trip echoes of " + ROUND_TRIP_BYTES + " bytes (not listed)",
          "summary");
        resolve({
          n: count, bytes: ROUND_TRIP_BYTES, whole: whole, clock: clockName, clock_resolution_ms: +clockResolution().toFixed(4),
          median_ms: +percentile(sorted, 0.5).toFixed(4), p99_ms: +percentile(sorted, 0.99).toFixed(4),
          mean_ms: +((end - first) / count).toFixed(4), min_ms: +sorted[0].toFixed(4),
          max_ms: +sorted[sorted.length - 1].toFixed(4)
        });
      };
      first = now();
      send();
    });
  }

  function scriptedRun(options) {
    $("scriptedPanel").hidden = false;
    var joinMessage = JSON.stringify({
      event: "join", conference: "Café Palisto ✓ Ζυρίχη", name: "Zoë Ørsted 😀", client: "event entry page (scripted)"
    });
    var rejoinMessage = JSON.stringify({ event: "join", conference: "Café Palisto ✓ Ζυρίχη", again: true });
    var repeatText = "Grüße ✓ 😀 — Привет";
    var firstVersion = null;
    var startedFromIdle = false;
    var roundTrip = null;
    var mark = 0;

    var steps = [
      function () {
        if (!check("the plug-in gives the page its five methods", pluginPresent(),
          METHODS.map(function (m) { return m + ": " + (plugin ? typeof plugin[m] : "no element"); }).join(", ")))
          throw new Error("no plug-in");
      },
      function () {
        // The plug-in refuses a call without its one text; the engine turns that into an exception.
        var none = call("startParticipant");
        var number = call("sendMessageToParticipant", 5);
        check("a call without its one text throws in the page", !!none.error && !!number.error,
          "startParticipant(): " + describe(none) + "; sendMessageToParticipant(5): " + describe(number));
      },
      function () {
        var running = call("isParticipantRunning");
        startedFromIdle = running.value === 0;
        check("isParticipantRunning() is the number 1 or 0", running.value === 0 || running.value === 1,
          describe(running));
        var version = call("getParticipantVersion");
        firstVersion = version.value;
        var ok = !version.error && typeof version.value === "string" &&
          (options.version === null || version.value === options.version);
        check("getParticipantVersion() is a string" + (options.version !== null ? " \"" + options.version + "\"" : ""),
          ok, describe(version));
      },
      function () {
        mark = inbox.length;
        checkAnswer("startParticipant(join message) answers 1", call("startParticipant", joinMessage), 1);
        return waitForMessage(function (t) { return t === joinMessage; }, mark, 15000).then(function (entry) {
          check("the join message comes back whole through handleMessageFromParticipant", true,
            entry.text.length + " UTF-16 units, " + utf8Length(entry.text) + " UTF-8 bytes, non-ASCII intact");
        }, function (error) {
          check("the join message comes back whole through handleMessageFromParticipant", false,
            error.message + "; received: " + JSON.stringify(inbox.slice(mark).map(function (e) { return e.text; })));
        });
      },
      function () {
        return pollRunning(1, 5000).then(function (running) {
          checkAnswer("isParticipantRunning() turns 1", running, 1);
          var version = call("getParticipantVersion");
          check("getParticipantVersion() stays the same once it runs",
            !version.error && version.value === firstVersion, describe(version));
        });
      },
      function () {
        mark = inbox.length;
        checkAnswer("a second startParticipant() answers 1", call("startParticipant", rejoinMessage), 1);
        return waitForMessage(function (t) { return t === rejoinMessage; }, mark, 5000).then(function () {
          mark = inbox.length;
          call("sendMessageToParticipant", "count");
          return delay(700).then(function () {
            var counts = inbox.slice(mark).map(function (e) { return e.text; })
              .filter(function (t) { return /^count \d+$/.test(t); });
            var ok = counts.length === 1 && (!startedFromIdle || counts[0] === "count 1");
            check("the second start went over the bus to the one running participant", ok,
              "answers to \"count\": " + JSON.stringify(counts));
          });
        }, function (error) {
          check("the second start went over the bus to the one running participant", false, error.message);
        });
      },
      function () {
        mark = inbox.length;
        checkAnswer("sendMessageToParticipant(text) answers 1",
          call("sendMessageToParticipant", "repeat 3 " + repeatText), 1);
        var wanted = ["1 " + repeatText, "2 " + repeatText, "3 " + repeatText];
        return waitForMessage(function (t) { return t === wanted[2]; }, mark, 5000).then(function () {
          var got = inbox.slice(mark).map(function (e) { return e.text; });
          check("its answers arrive whole and in order", JSON.stringify(got) === JSON.stringify(wanted),
            JSON.stringify(got));
        }, function (error) {
          check("its answers arrive whole and in order", false, error.message);
        });
      },
      function () {
        checkAnswer("printEventEntryClientLog(text) answers 1",
          call("printEventEntryClientLog", "Event entry page: scripted run, Zoë ✓ wrote this line"), 1);
      },
      function () {
        return measureRoundTrips(options.roundTrips).then(function (figures) {
          roundTrip = figures;
          console.log("ROUNDTRIP " + JSON.stringify(figures));
          check(figures.n + " round trips of " + figures.bytes + " bytes, page to participant to page",
            figures.whole === figures.n,
            figures.whole + " whole; median " + figures.median_ms + " ms, p99 " + figures.p99_ms + " ms, mean " +
            figures.mean_ms + " ms (" + figures.clock + " steps " + figures.clock_resolution_ms + " ms)");
          $("figures").textContent = "Round trip page → participant → page, " + figures.bytes + " bytes, n = " +
            figures.n + ": median " + figures.median_ms + " ms, p99 " + figures.p99_ms + " ms, mean " + figures.mean_ms +
            " ms";
        });
      },
      function () {
        if (options.keep) return;
        checkAnswer("sendMessageToParticipant(\"quit\") answers 1", call("sendMessageToParticipant", "quit"), 1);
        return pollRunning(0, 5000).then(function (running) {
          checkAnswer("isParticipantRunning() turns 0 once it has ended", running, 0);
        });
      }
    ];

    return steps.reduce(function (previous, step) { return previous.then(step); }, Promise.resolve())
      .catch(function (error) {
        check("the scripted run went to its end", false, String(error && error.message || error));
      })
      .then(function () {
        refreshStatus();
        var failed = checks.filter(function (c) { return !c.ok; });
        var summary = failed.length === 0
          ? "PASS: " + checks.length + " checks" +
            (roundTrip ? "; round trip median " + roundTrip.median_ms + " ms, p99 " + roundTrip.p99_ms + " ms over " +
              roundTrip.n : "")
          : "FAIL: " + failed.length + " of " + checks.length + " checks failed: " +
            failed.map(function (c) { return c.name; }).join("; ");
        setPill("verdictPill", failed.length === 0 ? "passed" : "failed", failed.length === 0 ? "good" : "bad");
        console.log("RESULT " + JSON.stringify({
          verdict: failed.length === 0 ? "PASS" : "FAIL", checks: checks, roundTrip: roundTrip,
          messages: inbox.filter(function (e) {
            return typeof e.text !== "string" || e.text.indexOf(ROUND_TRIP_PREFIX) !== 0;
          }).map(function (e) { return e.text; })
        }));
        document.title = summary;
      });
  }

  // ---- start -----------------------------------------------------------------------------------------------

  function queryOptions() {
    var options = { scripted: location.hash === "#run", roundTrips: DEFAULT_ROUND_TRIPS, version: null, keep: false };
    location.search.replace(/^\?/, "").split("&").forEach(function (pair) {
      if (!pair) return;
      var cut = pair.indexOf("=");
      var key = decodeURIComponent(cut < 0 ? pair : pair.slice(0, cut));
      var value = cut < 0 ? "" : decodeURIComponent(pair.slice(cut + 1).replace(/\+/g, " "));
      if (key === "scripted") options.scripted = value !== "0";
      if (key === "n" && /^\d+$/.test(value) && +value > 0) options.roundTrips = +value;
      if (key === "version") options.version = value;
      if (key === "keep") options.keep = value !== "0";
    });
    return options;
  }

  function showPresence(present) {
    setPill("pluginPill", present ? "Plug-in ready" : "Plug-in missing", present ? "good" : "bad");
    $("missingPlugin").hidden = present;
    Array.prototype.forEach.call(document.querySelectorAll("button"), function (button) {
      if (button.id !== "clearButton") button.disabled = !present;
    });
  }

  // The plug-in's object is there at the load. The extension's is there before the page's scripts run, or,
  // on a page that loaded before the extension could serve it (a browser's first page), comes a moment
  // later with an event on the document: eventEntryObject (event-entry-object.js, docs/JAVASCRIPT.md).
  var OBJECT_PATIENCE_MS = 5000;
  var LONGEST_TIMER_MS = 2147483647;  // a longer delay makes a browser's timer fire at once

  window.addEventListener("load", function () {
    var options = queryOptions();
    wireButtons();
    var scripted = options.scripted;
    function runScripted(delay) {
      if (!scripted) return;
      scripted = false;
      setTimeout(function () { scriptedRun(options); }, delay);
    }
    function arrived() {
      showPresence(true);
      refreshStatus();
      runScripted(SCRIPTED_RUN_DELAY_MS);
    }
    if (pluginPresent()) {
      arrived();
      return;
    }
    setPill("pluginPill", "Waiting for the plug-in", "");
    Array.prototype.forEach.call(document.querySelectorAll("button"), function (button) {
      if (button.id !== "clearButton") button.disabled = true;
    });
    eventEntryObject(plugin, OBJECT_PATIENCE_MS).then(arrived, function () {
      // The install hint after the patience; an object that comes later still takes it away.
      showPresence(false);
      runScripted(0);
      eventEntryObject(plugin, LONGEST_TIMER_MS).then(arrived);
    });
  });
})();

// Page -> far end -> page round trips of 300-byte texts through our plug-in (to the stand-in participant)
// and through the bare plug-in (to the bare echo process), one of each kind in turn, the order rotating each
// time, the next one sent from the callback that ends the one before. Prints "FLOOR {json}" with each
// repetition's median and p99 per kind and ends with the verdict in the title. ES2015, as the engine takes it.
(function () {
  "use strict";

  var TEXT_BYTES = 300;
  // ?only=KIND runs that kind alone (to profile one path); the figures then hold only it.
  var only = /[?&]only=(ours|bare|wire)/.exec(location.search);
  var KINDS = only ? [only[1]] : ["ours", "bare", "wire"];
  var $ = function (id) { return document.getElementById(id); };
  var senders = {
    ours: function (text) { return $("ours").sendMessageToParticipant(text); },
    bare: function (text) { return $("bare").echo(text); },
    wire: function (text) { return $("wire").echo(text); }
  };
  var fine = window.kavexFineClock && typeof window.kavexFineClock.now === "function";
  function now() { return fine ? window.kavexFineClock.now() : performance.now(); }

  function option(name, fallback) {
    var match = new RegExp("[?&]" + name + "=(\\d+)").exec(location.search);
    return match && +match[1] > 0 ? +match[1] : fallback;
  }
  var perRepetition = option("n", 1000);
  var repetitions = option("reps", 5);
  var warmUp = option("warm", 200);

  function say(line) {
    console.log(line);
    $("report").textContent += line + "\n";
  }
  function finish(verdict) { document.title = verdict; }

  // Both plug-ins call back here; a text nobody waits for (the participant's announcement) is dropped.
  var awaited = null;
  function answer(text) {
    if (awaited !== null && awaited.test(text)) {
      var done = awaited.done;
      awaited = null;
      done(text);
    }
  }
  window.handleMessageFromParticipant = answer;
  window.handleBareEcho = answer;

  // Sends `text` until an answer that the pattern `test` matches comes, for at most `timeoutMs`: the far ends
  // start beside the browser and may not listen yet.
  function untilAnswered(kind, text, test, timeoutMs) {
    return new Promise(function (resolve, reject) {
      var until = performance.now() + timeoutMs;
      var timer = null;
      awaited = {
        test: function (got) { return test.test(got); },
        done: function (got) { clearTimeout(timer); resolve(got); }
      };
      (function ask() {
        if (performance.now() > until) {
          awaited = null;
          reject(new Error(kind + " did not answer within " + timeoutMs + " ms"));
          return;
        }
        senders[kind](text);
        timer = setTimeout(ask, 100);
      })();
    });
  }

  function textFor(kind, index) {
    var text = "round trip " + kind + " " + index + " ";
    while (text.length < TEXT_BYTES) text += "abcdefghijklmnopqrstuvwxyz0123456789"[text.length % 36];
    return text;
  }

  function percentile(sorted, fraction) {
    var rank = Math.ceil(fraction * sorted.length);
    return sorted[Math.min(sorted.length, Math.max(1, rank)) - 1];
  }

  function median(values) {
    var sorted = values.slice().sort(function (a, b) { return a - b; });
    var middle = Math.floor(sorted.length / 2);
    return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
  }

  // Every round trip of every repetition, warm-up first; samples[repetition][kind] in milliseconds.
  function measure() {
    return new Promise(function (resolve, reject) {
      var rounds = warmUp + repetitions * perRepetition;
      var samples = [];
      for (var r = 0; r < repetitions; ++r) samples.push({ ours: [], bare: [], wire: [] });
      var step = 0;
      var kind = null;
      var start = 0;
      var progress = -1;
      var watchdog = setInterval(function () {
        if (progress === step) {
          clearInterval(watchdog);
          awaited = null;
          reject(new Error("round trip " + step + " (" + kind + ") got no answer within 5 s"));
        }
        progress = step;
      }, 5000);
      function send() {
        kind = KINDS[(Math.floor(step / KINDS.length) + step % KINDS.length) % KINDS.length];
        var text = textFor(kind, step);
        awaited = { test: function (got) { return got === text; }, done: received };
        start = now();
        if (senders[kind](text) !== 1) {
          clearInterval(watchdog);
          reject(new Error(kind + " did not send"));
        }
      }
      function received() {
        var took = now() - start;
        var round = Math.floor(step / KINDS.length);
        if (round >= warmUp) samples[Math.floor((round - warmUp) / perRepetition)][kind].push(took);
        if (++step < KINDS.length * rounds) return send();
        clearInterval(watchdog);
        resolve(samples);
      }
      send();
    });
  }

  function summarize(samples) {
    var figures = samples.map(function (repetition) {
      var row = {};
      KINDS.forEach(function (kind) {
        var sorted = repetition[kind].slice().sort(function (a, b) { return a - b; });
        row[kind] = { median_ms: percentile(sorted, 0.5), p99_ms: percentile(sorted, 0.99) };
      });
      if (only) return row;
      row.median_ratio = row.ours.median_ms / row.bare.median_ms;
      row.p99_ratio = row.ours.p99_ms / row.bare.p99_ms;
      row.wire_median_ratio = row.ours.median_ms / row.wire.median_ms;
      row.wire_p99_ratio = row.ours.p99_ms / row.wire.p99_ms;
      return row;
    });
    var summary = { n: perRepetition, reps: repetitions, warm: warmUp, bytes: TEXT_BYTES,
      clock: fine ? "kavexFineClock.now()" : "performance.now()", repetitions: figures };
    KINDS.forEach(function (kind) {
      summary[kind] = {
        median_ms: median(figures.map(function (f) { return f[kind].median_ms; })),
        p99_ms: median(figures.map(function (f) { return f[kind].p99_ms; }))
      };
    });
    if (only) return summary;
    ["median_ratio", "p99_ratio", "wire_median_ratio", "wire_p99_ratio"].forEach(function (name) {
      summary[name] = median(figures.map(function (f) { return f[name]; }));
    });
    return summary;
  }

  window.addEventListener("load", function () {
    var missing = KINDS.filter(function (id) {
      return typeof $(id)[id === "ours" ? "sendMessageToParticipant" : "echo"] !== "function";
    });
    if (missing.length) {
      say("no plug-in object for: " + missing.join(", "));
      return finish("FAIL: plug-ins missing");
    }
    // Each far end answers once before the timing starts: the participant its count, the echo its text.
    var ready = { ours: ["count", /^count \d+$/], bare: ["hello", /^hello$/], wire: ["hello", /^hello$/] };
    KINDS.reduce(function (previous, kind) {
      return previous.then(function () { return untilAnswered(kind, ready[kind][0], ready[kind][1], 15000); });
    }, Promise.resolve())
      .then(measure)
      .then(function (samples) {
        var summary = summarize(samples);
        say("FLOOR " + JSON.stringify(summary));
        if (KINDS.indexOf("ours") >= 0) senders.ours("quit");
        finish(only ? "PASS: " + only[1] + " alone" :
          "PASS: ours " + summary.median_ratio.toFixed(2) + " of the bare plug-in (median)");
      }, function (error) {
        say("the run failed: " + error.message);
        finish("FAIL: " + error.message);
      });
  });
})();

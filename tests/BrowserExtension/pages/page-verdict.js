// What the scripted test pages share. A page's verdict is given once: on the console, as "RESULT " and JSON
// with what else the page gathered (the line the driver reads), and in the title, whose PASS or FAIL ends
// the browser. `within` gives up on a promise after a while, with a reason.
var pageVerdict = (function () {
  "use strict";
  var given = false;
  return {
    finish: function (verdict, why, gathered) {
      if (given) return;
      given = true;
      var result = { verdict: verdict, why: why };
      Object.keys(gathered || {}).forEach(function (key) { result[key] = gathered[key]; });
      console.log("RESULT " + JSON.stringify(result));
      document.title = verdict + ": " + why;
    },
    within: function (ms, what, promise) {
      return Promise.race([promise, new Promise(function (resolve, reject) {
        setTimeout(function () { reject(new Error(what)); }, ms);
      })]);
    }
  };
})();

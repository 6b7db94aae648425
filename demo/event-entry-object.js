// Waiting for the event entry object, as docs/JAVASCRIPT.md shows it: the plug-in's object is there once the
// page has loaded; the extension's is there before the page's scripts run, or, on a page that loaded before
// the extension could serve it (a browser's first page after its start or the extension's install), comes a
// moment later and says so with a "kavex-palisto-event-entry-object" event on the document.
// eventEntryObject(element, patienceMs) answers a promise of the element once it has the object's methods,
// rejected when none came within patienceMs.
function eventEntryObject(element, patienceMs) {
  "use strict";
  var EVENT = "kavex-palisto-event-entry-object";
  return new Promise(function (resolve, reject) {
    function present() {
      return !!element && typeof element.startParticipant === "function";
    }
    function arrived() {
      if (!present()) return;
      clearTimeout(timer);
      document.removeEventListener(EVENT, arrived);
      resolve(element);
    }
    var timer = setTimeout(function () {
      document.removeEventListener(EVENT, arrived);
      reject(new Error("no event entry object in " + patienceMs + " ms"));
    }, patienceMs);
    document.addEventListener(EVENT, arrived);
    arrived();
  });
}

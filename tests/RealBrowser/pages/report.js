// Says on the console whether the element of our type got a working object, as "NAME: object" or
// "NAME: no object, startParticipant threw TypeError"; a top-level page then ends the run with its title,
// a frame tells its parent.
"use strict";

function report(name, last) {
  var element = document.getElementById("p");
  var seen;
  if (typeof element.isParticipantRunning === "function") {
    seen = "object";
  } else {
    try {
      element.startParticipant('{"event":"join"}');
      seen = "no object, yet startParticipant answered";
    } catch (error) {
      seen = "no object, startParticipant threw " + error.name;
    }
  }
  console.log(name + ": " + seen);
  if (window.parent !== window) window.parent.postMessage(name, "*");
  else if (last !== false) document.title = "PASS";
}

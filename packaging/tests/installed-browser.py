#!/usr/bin/env python3
"""Opens a page in headless Chromium or Firefox ESR as they are installed, for the user who runs it: the
user's default profile, no flag that loads an extension, no host manifest of its own. What the page gets
comes from what the package put on the machine.

  --expect object     waits (up to --timeout) until the page has the event entry object, then, with
                      --scripted, for the page's verdict; reports PASS or FAIL with the page's checks
  --expect no-object  waits --settle seconds after the load and reports PASS when the page has no object

  --hold FILE         after the scripted run prints "held" and waits until FILE exists (the package is being
                      upgraded meanwhile), then loads the page again and reports PASS when the new page has
                      the object and sees the participant running (use with --keep-running)

It serves the demo folder itself on the loopback address given (--address), since content scripts need an
http origin, and prints one line "result: {json}" with the verdict, the checks and the seconds from the
browser's start to the object. Exit status: 0 PASS, 1 FAIL, 3 the browser could not be set up.

Chromium is driven over its DevTools pipe, Firefox over Marionette on its default port (run it in a network
namespace of its own so that no other Firefox holds that port)."""

import argparse
import functools
import http.server
import importlib.util
import json
import os
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

# The DevTools and Marionette plumbing of the development driver, reused as it is.
driver_source = importlib.util.spec_from_file_location(
    "run_in_browser", os.path.join(ROOT, "BrowserExtension", "tools", "run-in-browser.py"))
driver = importlib.util.module_from_spec(driver_source)
driver_source.loader.exec_module(driver)

HAS_OBJECT = ("(function () { var e = document.getElementById('eventEntryPlugin');"
              " return !!e && typeof e.isParticipantRunning === 'function'; })()")
SEES_RUNNING = ("(function () { var e = document.getElementById('eventEntryPlugin');"
                " return !!e && typeof e.isParticipantRunning === 'function' && e.isParticipantRunning() === 1; })()")
CHECKS = ("Array.prototype.map.call(document.querySelectorAll('#checkList li'), function (li) {"
          " return (li.className === 'pass' ? 'PASS ' : 'FAIL ') + li.children[1].textContent; })")


class InstalledChromium(driver.Chromium):
    """Chromium through Debian's launcher, with the user's default profile. Headless Chromium makes a
    throw-away profile unless told the folder, so it is named: the one a desktop start uses."""

    def __init__(self, log, load_extension=None):
        profile = os.path.join(os.environ.get("XDG_CONFIG_HOME") or os.path.expanduser("~/.config"), "chromium")
        flags = ["--headless=new", "--no-first-run", "--disable-gpu", "--remote-debugging-pipe",
                 "--user-data-dir=" + profile, "--window-size=1280,1024"]
        if load_extension:  # the per-user install's way, for the benchmark's comparison
            flags += ["--load-extension=" + load_extension, "--disable-extensions-except=" + load_extension]
        self.start(flags, log)


class InstalledFirefox(driver.Firefox):
    """Firefox ESR with the default profile it makes for a new home, Marionette on its default port."""

    def __init__(self, log):
        deadline = time.monotonic() + 60
        starts = 0
        while True:
            self.process = subprocess.Popen(
                ["firefox-esr", "--headless", "--marionette", "--window-size", "1280,1024"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
            starts += 1
            while self.process.poll() is None:
                try:
                    self.socket = socket.create_connection(("127.0.0.1", 2828), timeout=120)
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise RuntimeError("Firefox did not open Marionette in 60 s")
                    time.sleep(0.1)
            if self.process.poll() is None:
                break
            # A Firefox that ends at once (the user's previous one still letting go of the profile, say) is
            # the harness's business, not the package's: started again a few times, then given up on.
            if starts == 3 or time.monotonic() > deadline:
                raise RuntimeError("Firefox ended before it opened Marionette (%d starts, status %s)"
                                   % (starts, self.process.returncode))
            time.sleep(2)
        self.buffer = b""
        self.receive()  # the greeting
        self.next_id = 0
        self.call("WebDriver:NewSession", {"capabilities": {"alwaysMatch": {"acceptInsecureCerts": True}}})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--browser", choices=["chromium", "firefox"], required=True)
    parser.add_argument("--expect", choices=["object", "no-object"], required=True)
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--page", default="index.html")
    parser.add_argument("--scripted", action="store_true", help="then the page's scripted run, with its checks")
    parser.add_argument("--keep-running", action="store_true", help="the scripted run leaves the participant running")
    parser.add_argument("--hold")
    parser.add_argument("--timeout", type=float, default=120)
    parser.add_argument("--settle", type=float, default=5)
    parser.add_argument("--log", required=True, help="the browser's own output goes here")
    parser.add_argument("--load-extension", help="Chromium: an unpacked extension, as the per-user install has it")
    parser.add_argument("--demo", default=os.path.join(ROOT, "demo"))
    args = parser.parse_args()

    server = http.server.ThreadingHTTPServer((args.address, 0), functools.partial(driver.Quiet, directory=args.demo))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = "http://%s:%d/" % (args.address, server.server_address[1])
    result = {"browser": args.browser, "origin": base, "verdict": "FAIL", "checks": []}
    browser = None
    started = time.monotonic()
    try:
        with open(args.log, "ab") as log:
            if args.browser == "chromium":
                browser = InstalledChromium(log, args.load_extension)
            else:
                browser = InstalledFirefox(log)
            plain = base + args.page
            if args.expect == "no-object":
                browser.navigate(plain)
                time.sleep(args.settle)
                present = browser.evaluate(HAS_OBJECT)
                result["verdict"] = "FAIL" if present else "PASS"
                result["detail"] = "the page has the object" if present else "no object"
                return 0 if not present else 1
            # Opened once, as a link opens it: on a very first start the browser is still installing the
            # extension when the page loads, and the page waits for the object as docs/JAVASCRIPT.md says.
            deadline = started + args.timeout
            browser.navigate(plain + ("?scripted=1&n=20" + ("&keep=1" if args.keep_running else "") if args.scripted else ""))
            if not driver.wait_for(lambda: browser.evaluate(HAS_OBJECT), args.timeout):
                result["detail"] = "no object after %g s" % args.timeout
                return 1
            result["seconds_to_object"] = round(time.monotonic() - started, 2)
            if not args.scripted:
                result["verdict"] = "PASS"
                return 0
            title = ""
            while time.monotonic() < deadline:
                title = browser.evaluate("document.title") or ""
                if title.startswith("PASS") or title.startswith("FAIL"):
                    break
                time.sleep(0.2)
            result["checks"] = browser.evaluate(CHECKS) or []
            result["detail"] = title
            result["verdict"] = "PASS" if title.startswith("PASS") else "FAIL"
            if args.hold and result["verdict"] == "PASS":
                print("held", flush=True)
                while not os.path.exists(args.hold):
                    time.sleep(0.2)
                browser.navigate(plain)
                seen = driver.wait_for(lambda: browser.evaluate(SEES_RUNNING), 30)
                result["verdict"] = "PASS" if seen else "FAIL"
                result["detail"] = "after the upgrade: " + ("the object sees the participant running" if seen else
                                                            "no object, or it sees no participant running")
            return 0 if result["verdict"] == "PASS" else 1
    except Exception as error:  # the report says what went wrong; the status says that it did
        result["detail"] = "%s: %s" % (args.browser, error)
        return 3
    finally:
        if browser:
            browser.close()
        server.shutdown()
        print("result: " + json.dumps(result), flush=True)


if __name__ == "__main__":
    sys.exit(main())

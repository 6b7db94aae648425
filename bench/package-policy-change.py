#!/usr/bin/env python3
"""The user's side of bench/package-policy-change.sh: Chromium as the package installed it (the user's
default profile), open all along, and after each change of the administrator's origins the time until a new
page on the newly allowed origin has the event entry object.

For each round it prints "ready ROUND ADDRESS" and waits until the file ROUND in --signals exists, which
holds the moment (seconds since the epoch) the administrator's file was written to allow ADDRESS only; then
it loads the page on ADDRESS every --interval seconds and prints "round ROUND: SECONDS", the time from the
write to the start of the first load that had the object (so at most --interval late)."""

import argparse
import functools
import http.server
import importlib.util
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
source = importlib.util.spec_from_file_location(
    "installed_browser", os.path.join(ROOT, "packaging", "tests", "installed-browser.py"))
installed = importlib.util.module_from_spec(source)
source.loader.exec_module(installed)
ADDRESSES = ("127.0.0.1", "127.0.0.2")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--signals", required=True)
    parser.add_argument("--interval", type=float, default=0.5)
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()

    pages = {}
    for address in ADDRESSES:
        server = http.server.ThreadingHTTPServer(
            (address, 0), functools.partial(installed.driver.Quiet, directory=os.path.join(ROOT, "demo")))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        pages[address] = "http://%s:%d/index.html" % (address, server.server_address[1])
    has_object = lambda: browser.evaluate(installed.HAS_OBJECT)
    with open(args.log, "ab") as log:
        browser = installed.InstalledChromium(log)
        try:
            # The first start installs the extension; the first address is allowed before it.
            deadline = time.monotonic() + 120
            while True:
                browser.navigate(pages[ADDRESSES[0]])
                if installed.driver.wait_for(has_object, 2):
                    break
                if time.monotonic() > deadline:
                    print("no object on the first page", flush=True)
                    return 1
            for round_number in range(args.rounds):
                address = ADDRESSES[(round_number + 1) % 2]
                print("ready %d %s" % (round_number, address), flush=True)
                signal = os.path.join(args.signals, str(round_number))
                while not os.path.exists(signal) or os.path.getsize(signal) == 0:
                    time.sleep(0.05)
                with open(signal, encoding="utf-8") as f:
                    written = float(f.read())
                seconds = None
                while time.time() < written + args.timeout:
                    started = time.time()
                    browser.navigate(pages[address])
                    if browser.evaluate(installed.HAS_OBJECT):
                        seconds = started - written
                        break
                    time.sleep(max(0.0, started + args.interval - time.time()))
                print("round %d: %s" % (round_number, "%.2f" % seconds if seconds is not None else "none"),
                      flush=True)
                time.sleep(2)  # a user does not load a page the moment the last one came
        finally:
            browser.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

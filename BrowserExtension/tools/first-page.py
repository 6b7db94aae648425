#!/usr/bin/env python3
"""Starts a real browser the way a desktop link or a mail client does, with the page's URL on its command line
and nothing steering it afterwards, and reports whether the page had the event entry object when its first
script ran, else how long after its load event the object came. Each start is one line of JSON on standard
output; the last line sums them up. Used by the tests and as the first-page benchmark.

The page (first-page.html) is served from a loopback HTTP server of this script's own and posts what it saw
back to it. The browser is ended after each start as a user's would be (a signal to end, no automation).

Usage: first-page.py --browser chromium|firefox --profile DIR|default [--starts 5] [--fresh] [--restore]
                     [--settle SECONDS] [--extension DIR|XPI --host EXECUTABLE] [--address 127.0.0.1]
                     [--headless] [--patience 15] [--loaded-file FILE] [--timeout 40]
--headless: without a window (else on $DISPLAY, as a desktop start has it).
--profile default: the profile a desktop start of the browser uses (Chromium's ~/.config/chromium, Firefox's
  own choice), as it is, every start counted (a new user's first start is its first); else a folder of the
  run's own, with the answers a first start would ask for.
--extension and --host: the per-user install (Chromium: --load-extension, the host's manifest in the profile
  folder's NativeMessagingHosts, where Chromium looks for a user's; Firefox: the .xpi in the profile's
  extensions folder, the host's manifest in ~/.mozilla/native-messaging-hosts). Without them the browser has
  only what is installed on the machine (the Debian package).
--fresh: every start in a new profile (DIR/1, DIR/2, ...); else one profile, made by a first start that is not
  counted, and started again for each start counted. That first start stays --settle seconds after its page
  reported.
--restore: the browser restores the tabs of the last session, and the page's URL is not on the command line
  (a first start, not counted, leaves the page open and stays long enough for the session to be written).
--patience SECONDS: how long a page waits for the object after its load (default 15). --loaded-file FILE: made
  once a counted start's page has loaded, for a caller that changes something while the page is open (installs
  the extension, allows the page's origin); each start's line has the object's arrival ("objectAtMs", since the
  epoch) to measure from that change.
Exit status: 0 when every start's page got the object, 1 when one did not, 3 when the run could not be set up."""

import argparse
import functools
import http.server
import importlib.util
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def load(name, path):
    source = importlib.util.spec_from_file_location(name, os.path.join(ROOT, path))
    module = importlib.util.module_from_spec(source)
    source.loader.exec_module(module)
    return module


# The development driver's identity, files and quiet web server; the per-user install's own preferences.
driver = load("run_in_browser", "BrowserExtension/tools/run-in-browser.py")
install_files = load("install_files", "scripts/install-files.py")
IDENTITY, write, host_manifest = driver.IDENTITY, driver.write, driver.host_manifest

# Only what answers a first start's questions, for a browser without a desktop: nothing that changes how
# extensions are installed or loaded (--disable-background-networking, for one, stops the policy's install).
CHROMIUM_FLAGS = ["--no-first-run", "--no-default-browser-check", "--disable-gpu"]
FIREFOX_PREFS = {
    "browser.shell.checkDefaultBrowser": False, "datareporting.policy.dataSubmissionEnabled": False,
    "toolkit.telemetry.reportingpolicy.firstRun": False, "app.update.disabledForTesting": True,
    "browser.aboutwelcome.enabled": False, "browser.startup.homepage_override.mstone": "ignore",
    "network.captive-portal-service.enabled": False, "network.connectivity-service.enabled": False,
    "browser.safebrowsing.malware.enabled": False, "browser.safebrowsing.phishing.enabled": False,
    "extensions.getAddons.cache.enabled": False, "extensions.blocklist.enabled": False,
    "devtools.console.stdout.content": True,
}
# The per-user install's own prefs for an unsigned extension in the profile (Firefox ESR).
FIREFOX_EXTENSION_PREFS = {name: json.loads(value) for name, value in install_files.FIREFOX_PREFS}


class Reports(driver.Quiet):
    """Serves the tools folder; POST /report?start=N keeps the page's report for start N."""

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        self.send_response(204)
        self.end_headers()
        start = self.path.partition("start=")[2].split("&")[0]
        if self.path.startswith("/loaded"):
            if self.server.loaded_file and start != "0":
                open(self.server.loaded_file, "w").close()
            return
        with self.server.lock:
            self.server.reports[start] = json.loads(body.decode("utf-8"))
            self.server.lock.notify_all()


def serve(address):
    server = http.server.ThreadingHTTPServer((address, 0), functools.partial(Reports, directory=HERE))
    server.lock = threading.Condition()
    server.reports = {}
    server.loaded_file = None
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class Browser:
    def __init__(self, args):
        self.args = args

    def prepare(self, profile):
        """What a user's install and first-run answers put into a new profile."""
        if profile is None:
            return
        os.makedirs(profile, exist_ok=True)
        if self.args.browser == "chromium":
            if self.args.host:
                write(os.path.join(profile, "NativeMessagingHosts", IDENTITY["hostName"] + ".json"),
                      host_manifest(self.args.host, {"allowed_origins": ["chrome-extension://%s/" % IDENTITY["chromiumId"]]}))
            return
        prefs = dict(FIREFOX_PREFS)
        prefs["browser.startup.page"] = 3 if self.args.restore else 0
        # The session is written every second, so that the page is in it when the browser is ended.
        prefs["browser.sessionstore.interval"] = 1000
        if self.args.extension:
            prefs.update(FIREFOX_EXTENSION_PREFS)
            os.makedirs(os.path.join(profile, "extensions"), exist_ok=True)
            shutil.copyfile(self.args.extension, os.path.join(profile, "extensions", IDENTITY["geckoId"] + ".xpi"))
            write(os.path.join(os.environ["HOME"], ".mozilla", "native-messaging-hosts", IDENTITY["hostName"] + ".json"),
                  host_manifest(self.args.host, {"allowed_extensions": [IDENTITY["geckoId"]]}))
        # Added to what the profile's user.js holds already (an install's own preferences, say).
        user_js = os.path.join(profile, "user.js")
        kept = open(user_js, encoding="utf-8").read() if os.path.exists(user_js) else ""
        write(user_js, kept + "".join("user_pref(%s, %s);\n" % (json.dumps(k), json.dumps(v))
                                      for k, v in prefs.items() if "user_pref(%s," % json.dumps(k) not in kept))

    def command(self, profile, url):
        if self.args.browser == "chromium":
            # Headless Chromium makes a throw-away profile unless told the folder: the desktop's is named.
            flags = CHROMIUM_FLAGS + ["--user-data-dir=" + (profile or default_chromium_profile())]
            if self.args.headless:
                flags += ["--headless=new"]
            if self.args.extension:
                flags += ["--load-extension=" + os.path.abspath(self.args.extension)]
            if self.args.restore:
                flags += ["--restore-last-session"]
            if os.geteuid() == 0:
                flags += ["--no-sandbox"]
            return ["chromium"] + flags + ([url] if url else [])
        return ["firefox-esr"] + (["--headless"] if self.args.headless else []) + \
            (["--no-remote", "--profile", profile] if profile else []) + ([url] if url else [])

    def run(self, profile, url, wait, log):
        """Starts the browser, calls wait() until it answers, then ends the browser as a signal would."""
        started = time.time()
        process = subprocess.Popen(self.command(profile, url), stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                   start_new_session=True)
        try:
            return started, wait()
        finally:
            end(process)


def default_chromium_profile():
    return os.path.join(os.environ.get("XDG_CONFIG_HOME") or os.path.expanduser("~/.config"), "chromium")


def default_firefox_profile():
    """The profile that Firefox starts with: its installation's Default in profiles.ini, else the one marked
    Default=1 (the folder is ~/.config/mozilla/firefox for profiles that new versions make, else
    ~/.mozilla/firefox)."""
    import configparser
    for root in (os.path.expanduser("~/.config/mozilla/firefox"), os.path.expanduser("~/.mozilla/firefox")):
        profiles = configparser.ConfigParser(interpolation=None)
        if not profiles.read(os.path.join(root, "profiles.ini")):
            continue
        for section in profiles.sections():
            if section.startswith("Install") and profiles.has_option(section, "Default"):
                return os.path.join(root, profiles.get(section, "Default"))
        for section in profiles.sections():
            if profiles.get(section, "Default", fallback="") == "1":
                path = profiles.get(section, "Path")
                return path if profiles.get(section, "IsRelative", fallback="1") == "0" else os.path.join(root, path)
    raise RuntimeError("no Firefox profile found")


def end(process):
    """SIGTERM, which both browsers take as a request to quit and save their session; harder if it hangs."""
    for sign, seconds in ((signal.SIGTERM, 15), (signal.SIGKILL, 5)):
        try:
            os.killpg(process.pid, sign)
        except ProcessLookupError:
            pass
        try:
            process.wait(seconds)
            return
        except subprocess.TimeoutExpired:
            continue


def wait_for_report(server, start, seconds):
    deadline = time.monotonic() + seconds
    with server.lock:
        while start not in server.reports:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            server.lock.wait(left)
        return server.reports[start]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--browser", choices=["chromium", "firefox"], required=True)
    parser.add_argument("--profile", required=True)
    parser.add_argument("--starts", type=int, default=5)
    parser.add_argument("--fresh", action="store_true")
    parser.add_argument("--restore", action="store_true")
    parser.add_argument("--settle", type=float, default=0)
    parser.add_argument("--headless", action="store_true")
    parser.add_argument("--patience", type=float, default=15)
    parser.add_argument("--loaded-file")
    parser.add_argument("--extension")
    parser.add_argument("--host")
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--timeout", type=float, default=40)
    args = parser.parse_args()
    if bool(args.extension) != bool(args.host):
        parser.error("--extension and --host go together")
    default = args.profile == "default"
    if default and args.fresh:
        parser.error("--fresh makes profiles of its own; not with --profile default")
    if args.restore:
        # Both browsers write the session a moment after a page loaded: Chromium within seconds, Firefox every
        # second, as told.
        args.settle = max(args.settle, 6)

    server = serve(args.address)
    server.loaded_file = args.loaded_file
    base = "http://%s:%d/first-page.html?patience=%d" % (args.address, server.server_address[1], args.patience * 1000)
    browser = Browser(args)
    logs = os.path.expanduser("~") if default else args.profile
    os.makedirs(logs, exist_ok=True)
    log = open(os.path.join(logs, "first-page-browser.log"), "ab")
    results = []
    try:
        profile = None if default else os.path.abspath(args.profile)
        if (not args.fresh and not default) or args.restore:
            # The profile's first start, as a user's first use leaves it (or the session to restore): not
            # counted.
            browser.prepare(profile)

            def first_start():
                report = wait_for_report(server, "0", args.timeout + args.patience)
                time.sleep(args.settle)
                return report
            if args.restore and default and args.browser == "firefox":
                # The user's choice to open the last session's tabs, in the profile that a start makes; every
                # tab loads at once (the welcome tab of a new profile would be the one that loads).
                browser.run(None, "about:blank", lambda: time.sleep(3), log)
                with open(os.path.join(default_firefox_profile(), "user.js"), "a", encoding="utf-8") as f:
                    f.write("".join('user_pref("%s", %s);\n' % pref for pref in (
                        ("browser.startup.page", 3), ("browser.sessionstore.interval", 1000),
                        ("browser.sessionstore.restore_on_demand", "false"))))
            browser.run(profile, base + "&start=0", first_start, log)
        for number in range(1, args.starts + 1):
            if args.fresh and not default:
                profile = os.path.join(os.path.abspath(args.profile), str(number))
                browser.prepare(profile)
            key = str(number)
            url = None if args.restore else base + "&start=" + key
            if args.restore:
                # The tab restored is the page that the first start opened; it reports under its key again.
                key = "0"
                with server.lock:
                    server.reports.pop(key, None)
            started, report = browser.run(profile, url, lambda: wait_for_report(server, key, args.timeout + args.patience), log)
            line = {"start": number, "report": report}
            if report and report.get("objectMs") is not None:
                line["objectAtMs"] = round(report["timeOrigin"] + report["objectMs"])
                line["startToObjectMs"] = round(line["objectAtMs"] - started * 1000)
            results.append(line)
            print(json.dumps(line), flush=True)
    finally:
        server.shutdown()
    reports = [line["report"] for line in results]
    at_first = sum(1 for r in reports if r and r["atFirstScript"])
    came = [r["objectMs"] - r["loadMs"] for r in reports if r and not r["atFirstScript"] and r["objectMs"] is not None]
    to_object = [line["startToObjectMs"] for line in results if "startToObjectMs" in line]
    summary = {"browser": args.browser, "install": "given" if args.extension else "as installed",
               "profile": ("fresh" if args.fresh else ("restored" if args.restore else "existing")) +
               (", default" if default else ""),
               "starts": len(results), "atFirstScript": at_first, "laterWithoutReload": len(came),
               "hostAnswered": sum(1 for r in reports if r and str(r.get("hostState")).startswith("ready")),
               "never": len(results) - at_first - len(came),
               "afterLoadMs": sorted(came),
               "medianStartToObjectMs": statistics.median(to_object) if to_object else None}
    median = summary["medianStartToObjectMs"]
    summary["text"] = "start to object %s   at the first script %d of %d, later %s ms after the load%s" % (
        "%5.2f s" % (median / 1000) if median is not None else "  none", at_first, len(results), sorted(came),
        ", %d never" % summary["never"] if summary["never"] else "")
    print(json.dumps({"summary": summary}), flush=True)
    return 0 if summary["never"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())

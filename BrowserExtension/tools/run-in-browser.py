#!/usr/bin/env python3
"""Runs a page of the demo folder in headless Chromium or Firefox ESR with the extension and a native host,
in a fresh profile, and reports as kavex-browser does: the page's console lines on standard output, then
"verdict: <title>" on standard error once the title says PASS or FAIL, and a screenshot of the whole page.
A page whose title becomes "RELOAD EXTENSION" has the extension reloaded under it once, as an update does.
Exit status: 0 PASS, 1 FAIL, 2 no verdict in time, 3 the browser or the page could not be set up.

The host is installed in the profile folder as an install puts it: its bundle copied, with the extension's
own origins as the install's list (Contents/Resources/origins.json).
The demo folder is served from a loopback HTTP server of this script's own (content scripts need an http
origin). Chromium is driven over its DevTools pipe, Firefox over Marionette; both without network. The page
is opened at once, as a link would open it: a page that looks for the object waits for it as
docs/JAVASCRIPT.md says (the browser's first page may get it a moment after its load).

With --plan FILE the driver runs a plan instead of one page: a JSON list of steps, each either
{"probe": {"HOST": "TITLE", ...}}, which opens probe.html of the served folder on each host name (such as
127.0.0.1 and localhost, two origins of the one server) until its title is the one expected, printing
"probe HOST: TITLE" with what it saw, or {"write": {"path": P, "text": T}}, which replaces the file P.
Exit status 0 when every probe saw what was expected, else 1.

Usage: run-in-browser.py --browser chromium|firefox --extension DIR|XPI --host EXECUTABLE --profile DIR
       [--page 'index.html?scripted=1&n=20'] [--timeout 120] [--screenshot FILE] [--demo DIR] [--plan FILE]"""

import argparse
import base64
import functools
import http.server
import json
import os
import queue
import shutil
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
with open(os.path.join(ROOT, "BrowserExtension", "identity.json"), encoding="utf-8") as f:
    IDENTITY = json.load(f)

# The titles of probe.html once it knows; "object" alone means its host has not answered yet. It waits 3 s
# for the object before it says "no object".
PROBE_TITLES = ("no object", "object, host ready", "object, host refused")
PROBE_SECONDS = 6
# A page asks for the extension to be reloaded under it, as an update does, with this title.
RELOAD_TITLE = "RELOAD EXTENSION"
PROBE_PAUSE = 2


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()


def serve(folder):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=folder))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, "http://127.0.0.1:%d/" % server.server_address[1]


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def host_manifest(host, allowed):
    manifest = {"name": IDENTITY["hostName"], "description": "Kavex Palisto event entry host",
                "path": os.path.abspath(host), "type": "stdio"}
    manifest.update(allowed)
    return json.dumps(manifest, indent=2) + "\n"


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def install_origins(extension):
    """The origins the install put into the extension's settings.js (a folder or an .xpi)."""
    if os.path.isdir(extension):
        with open(os.path.join(extension, "settings.js"), encoding="utf-8") as f:
            text = f.read()
    else:
        import zipfile
        with zipfile.ZipFile(extension) as xpi:
            text = xpi.read("settings.js").decode("utf-8")
    settings = text[text.index("var KAVEX_SETTINGS = ") + len("var KAVEX_SETTINGS = "):].strip().rstrip(";")
    return json.loads(settings)["origins"]


def install_host(host, extension, folder):
    """A host in a bundle is copied into folder with the extension's origins as the install's list; one
    outside a bundle (the echo host) is used where it is."""
    marker = ".app/Contents/MacOS/"
    host = os.path.abspath(host)
    if marker not in host:
        return host
    bundle = host[:host.index(marker) + len(".app")]
    installed = os.path.join(folder, os.path.basename(bundle))
    shutil.rmtree(installed, ignore_errors=True)
    shutil.copytree(bundle, installed, symlinks=True)
    write(os.path.join(installed, "Contents", "Resources", "origins.json"),
          json.dumps({"origins": install_origins(extension)}) + "\n")
    return installed + host[len(bundle):]


def high_fd(fd):
    import fcntl
    moved = fcntl.fcntl(fd, fcntl.F_DUPFD, 10)
    os.close(fd)
    return moved


class Chromium:
    """DevTools protocol over --remote-debugging-pipe: JSON messages ended by a NUL byte, fd 3 in, fd 4 out."""

    def __init__(self, extension, host, profile, log):
        write(os.path.join(profile, "NativeMessagingHosts", IDENTITY["hostName"] + ".json"),
              host_manifest(host, {"allowed_origins": ["chrome-extension://%s/" % IDENTITY["chromiumId"]]}))
        self.start(["--headless=new", "--no-first-run", "--no-default-browser-check",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    "--disable-gpu", "--disable-default-apps", "--user-data-dir=" + profile,
                    "--load-extension=" + extension, "--disable-extensions-except=" + extension,
                    "--remote-debugging-pipe", "--window-size=1280,1024"], log)

    def start(self, flags, log):
        """Starts Chromium with `flags` on the DevTools pipe and attaches to its first page."""
        commands_read, self.commands = (high_fd(fd) for fd in os.pipe())
        self.events, events_write = (high_fd(fd) for fd in os.pipe())
        if os.geteuid() == 0:
            flags = flags + ["--no-sandbox"]
        self.process = subprocess.Popen(
            ["/bin/bash", "-c", 'exec "$0" "$@" 3<&%d 4>&%d' % (commands_read, events_write), "chromium"] + flags +
            ["about:blank"], stdin=subprocess.DEVNULL, stdout=log, stderr=log,
            pass_fds=(commands_read, events_write), start_new_session=True)
        os.close(commands_read)
        os.close(events_write)
        self.next_id = 0
        self.replies = {}
        self.cond = threading.Condition()
        self.loaded = threading.Event()
        threading.Thread(target=self.read_events, daemon=True).start()
        targets = self.call("Target.getTargets")["targetInfos"]
        page = next(t for t in targets if t["type"] == "page")
        self.session = self.call("Target.attachToTarget", {"targetId": page["targetId"], "flatten": True})["sessionId"]
        self.call("Page.enable", session=True)
        self.call("Runtime.enable", session=True)

    def read_events(self):
        pending = b""
        while True:
            chunk = os.read(self.events, 1 << 16)
            if not chunk:
                with self.cond:
                    self.replies[None] = True
                    self.cond.notify_all()
                return
            pending += chunk
            while b"\0" in pending:
                raw, pending = pending.split(b"\0", 1)
                message = json.loads(raw)
                if "id" in message:
                    with self.cond:
                        self.replies[message["id"]] = message
                        self.cond.notify_all()
                elif message.get("method") == "Runtime.consoleAPICalled":
                    args = message["params"].get("args", [])
                    say(" ".join(str(a.get("value", a.get("description", ""))) for a in args))
                elif message.get("method") == "Page.loadEventFired":
                    self.loaded.set()

    def send(self, method, params=None, session_id=None):
        """Sends a command (to the session `session_id`, else to the browser) and answers its id."""
        with self.cond:
            self.next_id += 1
            ident = self.next_id
        message = {"id": ident, "method": method, "params": params or {}}
        if session_id:
            message["sessionId"] = session_id
        os.write(self.commands, json.dumps(message).encode() + b"\0")
        return ident

    def call(self, method, params=None, session=False, timeout=30):
        ident = self.send(method, params, self.session if session else None)
        deadline = time.monotonic() + timeout
        with self.cond:
            while ident not in self.replies:
                if None in self.replies or not self.cond.wait(max(0.0, deadline - time.monotonic())):
                    raise RuntimeError("Chromium gave no answer to " + method)
            reply = self.replies.pop(ident)
        if "error" in reply:
            raise RuntimeError("%s: %s" % (method, reply["error"]))
        return reply["result"]

    def navigate(self, url):
        self.loaded.clear()
        self.call("Page.navigate", {"url": url}, session=True)
        self.loaded.wait(30)

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True}, session=True)
        return result["result"].get("value")

    def reload_extension(self):
        """What an update does to the extension under an open page: its background reloads it."""
        prefix = "chrome-extension://%s/" % IDENTITY["chromiumId"]
        worker = next(t for t in self.call("Target.getTargets")["targetInfos"]
                      if t["type"] == "service_worker" and t["url"].startswith(prefix))
        session = self.call("Target.attachToTarget", {"targetId": worker["targetId"], "flatten": True})["sessionId"]
        # No answer comes: the worker goes with the extension.
        self.send("Runtime.evaluate", {"expression": "chrome.runtime.reload()"}, session)

    def screenshot(self):
        shot = self.call("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True}, session=True)
        return base64.b64decode(shot["data"])

    def close(self):
        try:
            self.call("Browser.close", timeout=5)
        except Exception:
            pass
        stop(self.process)


class Firefox:
    """Marionette: messages "length:json", commands [0, id, name, parameters], answers [1, id, error, result]."""

    PREFS = {
        "xpinstall.signatures.required": False, "extensions.autoDisableScopes": 0, "extensions.enabledScopes": 15,
        "marionette.port": 0, "devtools.console.stdout.content": True, "browser.shell.checkDefaultBrowser": False,
        "datareporting.policy.dataSubmissionEnabled": False, "toolkit.telemetry.reportingpolicy.firstRun": False,
        "app.update.disabledForTesting": True, "extensions.update.enabled": False,
        "extensions.getAddons.cache.enabled": False, "network.captive-portal-service.enabled": False,
        "network.connectivity-service.enabled": False, "browser.safebrowsing.malware.enabled": False,
        "browser.safebrowsing.phishing.enabled": False, "browser.safebrowsing.downloads.enabled": False,
        "browser.startup.homepage_override.mstone": "ignore", "browser.aboutwelcome.enabled": False,
        "browser.startup.page": 0, "browser.newtabpage.enabled": False, "extensions.blocklist.enabled": False,
        "remote.prefs.recommended": True,
    }

    def __init__(self, extension, host, profile, log):
        home = os.environ["HOME"]
        write(os.path.join(home, ".mozilla", "native-messaging-hosts", IDENTITY["hostName"] + ".json"),
              host_manifest(host, {"allowed_extensions": [IDENTITY["geckoId"]]}))
        os.makedirs(os.path.join(profile, "extensions"), exist_ok=True)
        self.extension = os.path.join(profile, "extensions", IDENTITY["geckoId"] + ".xpi")
        shutil.copyfile(extension, self.extension)
        write(os.path.join(profile, "user.js"),
              "".join("user_pref(%s, %s);\n" % (json.dumps(k), json.dumps(v)) for k, v in self.PREFS.items()))
        port_file = os.path.join(profile, "MarionetteActivePort")
        if os.path.exists(port_file):
            os.remove(port_file)
        self.process = subprocess.Popen(
            ["firefox-esr", "--headless", "--no-remote", "--marionette", "--profile", profile,
             "--window-size", "1280,1024"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log,
            start_new_session=True)
        threading.Thread(target=self.read_console, daemon=True).start()
        deadline = time.monotonic() + 60
        while not (os.path.exists(port_file) and open(port_file).read().strip()):
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise RuntimeError("Firefox did not open Marionette")
            time.sleep(0.1)
        self.socket = socket.create_connection(("127.0.0.1", int(open(port_file).read().strip())), timeout=120)
        self.buffer = b""
        self.receive()  # the greeting
        self.next_id = 0
        self.call("WebDriver:NewSession", {"capabilities": {"alwaysMatch": {"acceptInsecureCerts": True}}})

    def read_console(self):
        # With devtools.console.stdout.content, each console call is a line 'console.log: "text"'.
        for raw in self.process.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            for prefix in ("console.log: ", "console.info: ", "console.warn: ", "console.error: "):
                if line.startswith(prefix):
                    text = line[len(prefix):]
                    # A string argument is printed between quotes, escaped as in a script's source.
                    if len(text) >= 2 and text[0] == text[-1] == '"':
                        text = unescape_script_string(text[1:-1])
                    say(text)
                    break

    def receive(self):
        while b":" not in self.buffer:
            self.buffer += self.socket.recv(1 << 16) or self.fail()
        length, rest = self.buffer.split(b":", 1)
        while len(rest) < int(length):
            rest += self.socket.recv(1 << 16) or self.fail()
        self.buffer = rest[int(length):]
        return json.loads(rest[:int(length)])

    def fail(self):
        raise RuntimeError("Firefox closed Marionette")

    def call(self, name, parameters=None):
        self.next_id += 1
        data = json.dumps([0, self.next_id, name, parameters or {}]).encode()
        self.socket.sendall(str(len(data)).encode() + b":" + data)
        while True:
            reply = self.receive()
            if reply[0] == 1 and reply[1] == self.next_id:
                break
        if reply[2]:
            raise RuntimeError("%s: %s" % (name, reply[2]))
        return reply[3]

    def navigate(self, url):
        self.call("WebDriver:Navigate", {"url": url})

    def evaluate(self, expression):
        return self.call("WebDriver:ExecuteScript", {"script": "return " + expression + ";", "args": []})["value"]

    def reload_extension(self):
        """What an update does to the extension under an open page: the same file installed again."""
        self.call("Addon:Install", {"path": self.extension})

    def screenshot(self):
        return base64.b64decode(self.call("WebDriver:TakeScreenshot", {"full": True})["value"])

    def close(self):
        try:
            self.call("Marionette:Quit")
        except Exception:
            pass
        stop(self.process)


def unescape_script_string(text):
    """\\xHH, \\uHHHH (surrogate pairs included) and \\" as a script's string literal means them."""
    decoded = text.encode("latin-1", "backslashreplace").decode("unicode_escape")
    return decoded.encode("utf-16", "surrogatepass").decode("utf-16", "replace")


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


def stop(process):
    try:
        process.wait(5)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, 15)
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, 9)
            process.wait()


def probe(browser, url, expected, seconds):
    """Opens url until its title is expected, or the time is up (a change of the administrator's list takes
    the browser seconds); answers the last title seen."""
    deadline = time.monotonic() + seconds
    title = ""
    while True:
        browser.navigate(url)
        wait_for(lambda: (browser.evaluate("document.title") or "") in PROBE_TITLES, PROBE_SECONDS)
        title = browser.evaluate("document.title") or ""
        if title == expected or time.monotonic() > deadline:
            return title
        # Not at once: Chromium loads an extension's policy only once the browser is idle for a moment.
        time.sleep(PROBE_PAUSE)


def run_plan(browser, base, plan, seconds):
    port = base.rsplit(":", 1)[1].rstrip("/")
    status = 0
    for step in plan:
        if "write" in step:
            write(step["write"]["path"] + ".part", step["write"]["text"])
            os.replace(step["write"]["path"] + ".part", step["write"]["path"])
            continue
        for host, expected in step["probe"].items():
            seen = probe(browser, "http://%s:%s/probe.html" % (host, port), expected, seconds)
            say("probe %s: %s" % (host, seen))
            if seen != expected:
                status = 1
    return status


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--browser", choices=["chromium", "firefox"], required=True)
    parser.add_argument("--extension", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--profile", required=True)
    parser.add_argument("--page", default="index.html?scripted=1")
    parser.add_argument("--timeout", type=float, default=120)
    parser.add_argument("--screenshot")
    parser.add_argument("--demo", default=os.path.join(ROOT, "demo"))
    parser.add_argument("--plan")
    args = parser.parse_args()

    server, base = serve(args.demo)
    os.makedirs(args.profile, exist_ok=True)
    log = open(os.path.join(args.profile, "browser.log"), "ab")
    browser = None
    try:
        kind = Chromium if args.browser == "chromium" else Firefox
        host = install_host(args.host, args.extension, os.path.abspath(args.profile))
        browser = kind(os.path.abspath(args.extension), host, os.path.abspath(args.profile), log)
        if args.plan:
            with open(args.plan, encoding="utf-8") as f:
                return run_plan(browser, base, json.load(f), args.timeout)
        browser.navigate(base + args.page)
        deadline = time.monotonic() + args.timeout
        title = ""
        reloaded = False
        while time.monotonic() < deadline:
            title = browser.evaluate("document.title") or ""
            if title.startswith("PASS") or title.startswith("FAIL"):
                break
            if title == RELOAD_TITLE and not reloaded:
                browser.reload_extension()
                reloaded = True
            time.sleep(0.2)
        if args.screenshot:
            with open(args.screenshot, "wb") as f:
                f.write(browser.screenshot())
        time.sleep(0.3)  # the last console lines
        if title.startswith("PASS") or title.startswith("FAIL"):
            sys.stderr.write("verdict: %s\n" % title)
            return 0 if title.startswith("PASS") else 1
        sys.stderr.write("no verdict after %g s (title %r)\n" % (args.timeout, title))
        return 2
    except Exception as error:  # the report says what went wrong; the status says that it did
        sys.stderr.write("%s: %s\n" % (args.browser, error))
        return 3
    finally:
        if browser:
            browser.close()
        server.shutdown()


if __name__ == "__main__":
    sys.exit(main())

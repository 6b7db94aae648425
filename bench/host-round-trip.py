#!/usr/bin/env python3
"""Page -> participant -> page round trips through a native-messaging host alone, without a browser: this
script plays the browser on the host's standard input and output, so the host's own share can be told from
the browser's. Compares our host (through the bus and the stand-in participant) with the bare echo host.

Usage: dbus-run-session -- python3 bench/host-round-trip.py [BUILD_DIR] [ROUND_TRIPS]
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build/release"
ROUND_TRIPS = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
TEXT = "x" * 300


def gecko_id():
    for line in open(os.path.join(BUILD, "CMakeCache.txt"), encoding="utf-8"):
        if line.startswith("KAVEX_EXTENSION_GECKO_ID"):
            return line.split("=", 1)[1].strip()
    raise SystemExit("no KAVEX_EXTENSION_GECKO_ID in the build's cache")


def run(host, label):
    home = tempfile.mkdtemp(prefix="kavex-host-bench-")
    try:
        for folder in ["tmp", "run", "Applications", ".local/share", ".config"]:
            os.makedirs(os.path.join(home, folder))
        os.chmod(os.path.join(home, "run"), 0o700)
        shutil.copytree(os.path.join(BUILD, "bundles/Kavex Palisto.app"),
                        os.path.join(home, "Applications/Kavex Palisto.app"), symlinks=True)
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/.local/share",
                   XDG_CONFIG_HOME=home + "/.config", TMPDIR=home + "/tmp", XDG_RUNTIME_DIR=home + "/run")
        # As Firefox starts a host: the manifest's path, then the extension's id.
        process = subprocess.Popen([host, "/manifest.json", gecko_id()], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, env=env, bufsize=0)

        def send(message):
            body = json.dumps(message).encode()
            process.stdin.write(struct.pack("=I", len(body)) + body)

        def next_message():
            while True:
                (length,) = struct.unpack("=I", process.stdout.read(4))
                message = json.loads(process.stdout.read(length))
                if message.get("type") == "message":
                    return message

        def call(method, text):
            send({"type": "call", "method": method, "argumentCount": 1, "text": text})

        send({"type": "hello", "userAgent": "bench", "extensionVersion": "1"})
        call("startParticipant", "hello")
        next_message()  # the participant's announcement (the echo host answers at once)
        samples = []
        for _ in range(ROUND_TRIPS):
            start = time.perf_counter()
            call("sendMessageToParticipant", TEXT)
            next_message()
            samples.append((time.perf_counter() - start) * 1e6)
        call("sendMessageToParticipant", "quit")
        time.sleep(0.2)
        process.stdin.close()
        process.wait(timeout=10)
        samples.sort()
        print("  %-10s median %6.0f us   p99 %6.0f us" %
              (label, samples[len(samples) // 2], samples[int(len(samples) * 0.99)]))
    finally:
        shutil.rmtree(home, ignore_errors=True)


print("Host round trips over pipes, %d of 300 bytes:" % ROUND_TRIPS)
run(os.path.join(BUILD, "BrowserExtension/host/kavex-echo-host"), "echo host")
run(os.path.join(BUILD, "bundles/KavexPalistoEEHost.app/Contents/MacOS/KavexPalistoEEHost"), "our host")

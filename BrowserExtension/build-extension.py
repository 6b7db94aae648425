#!/usr/bin/env python3
"""Builds the extension for one browser from the one source in extension/: the manifest gets the browser's
identity (Chromium: the key that fixes the id; Firefox: its id and a background page) and the origins the
content scripts run on; settings.js tells the background the host's name and the same origins.

Usage: build-extension.py --browser chromium|firefox --out DIR [--xpi FILE] [--origin PATTERN ...]
An origin is a match pattern such as http://127.0.0.1/* (any port) or https://events.example.com/*."""

import argparse
import json
import os
import shutil
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "extension")
SCRIPTS = ["page-object.js", "relay.js", "background.js"]


def manifest_for(browser, identity, origins):
    with open(os.path.join(SOURCE, "manifest.json"), encoding="utf-8") as f:
        manifest = json.load(f)
    manifest["version"] = identity["version"]
    for script in manifest["content_scripts"]:
        script["matches"] = origins
    if browser == "chromium":
        manifest["key"] = identity["chromiumKey"]
        manifest["background"] = {"service_worker": "background.js"}
    else:
        manifest["browser_specific_settings"] = {"gecko": {"id": identity["geckoId"], "strict_min_version": "128.0"}}
        manifest["background"] = {"scripts": ["settings.js", "background.js"]}
        # Firefox asks for host permissions separately; the content scripts' origins are granted with these.
        manifest["host_permissions"] = origins
    return manifest


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--browser", choices=["chromium", "firefox"], required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--xpi")
    parser.add_argument("--origin", action="append", dest="origins")
    args = parser.parse_args()

    with open(os.path.join(HERE, "identity.json"), encoding="utf-8") as f:
        identity = json.load(f)
    origins = args.origins or identity["origins"]

    if os.path.isdir(args.out):
        shutil.rmtree(args.out)
    os.makedirs(args.out)
    for script in SCRIPTS:
        shutil.copyfile(os.path.join(SOURCE, script), os.path.join(args.out, script))
    with open(os.path.join(args.out, "settings.js"), "w", encoding="utf-8") as f:
        f.write("// Written by build-extension.py: the host to start and the origins the page object serves.\n")
        f.write("var KAVEX_SETTINGS = " + json.dumps({"hostName": identity["hostName"], "origins": origins}) + ";\n")
    with open(os.path.join(args.out, "manifest.json"), "w", encoding="utf-8") as f:
        json.dump(manifest_for(args.browser, identity, origins), f, indent=2)
        f.write("\n")
    if args.xpi:
        os.makedirs(os.path.dirname(os.path.abspath(args.xpi)), exist_ok=True)
        with zipfile.ZipFile(args.xpi + ".part", "w", zipfile.ZIP_DEFLATED) as xpi:
            for name in sorted(os.listdir(args.out)):
                xpi.write(os.path.join(args.out, name), name)
        os.replace(args.xpi + ".part", args.xpi)
    return 0


if __name__ == "__main__":
    sys.exit(main())

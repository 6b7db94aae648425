#!/usr/bin/env python3
"""Builds the extension for one browser from the one source in extension/: the manifest gets the browser's
identity (Chromium: the key that fixes the id; Firefox: its id and a background page) and the origins the
content scripts run on; settings.js tells the background the host's name and the same origins.

Usage: build-extension.py --browser chromium|firefox --out DIR [--xpi FILE] [--origin PATTERN ... | --no-origins]
                          [--version X.Y.Z] [--chromium-key BASE64]
An origin is a match pattern such as http://127.0.0.1/* (any port) or https://events.example.com/*; without
one the extension serves identity.json's, and with --no-origins none (no page gets the object). The version is
the project's (CMakeLists.txt) unless given; the Chromium key is identity.json's public key unless given (a
build signed with a key of its own passes that key's)."""

import argparse
import json
import os
import re
import shutil
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "extension")
SCRIPTS = ["page-object.js", "relay.js", "background.js"]


def project_version():
    """The one version of the project: its CMakeLists.txt's project() line."""
    with open(os.path.join(os.path.dirname(HERE), "CMakeLists.txt"), encoding="utf-8") as f:
        found = re.search(r"project\([^)]*\bVERSION\s+([0-9.]+)", f.read())
    if not found:
        sys.exit("build-extension.py: no VERSION in the project() of CMakeLists.txt")
    return found.group(1)


def manifest_for(browser, identity, origins, version):
    with open(os.path.join(SOURCE, "manifest.json"), encoding="utf-8") as f:
        manifest = json.load(f)
    manifest["version"] = version
    for script in manifest["content_scripts"]:
        script["matches"] = origins
    if not origins:
        del manifest["content_scripts"]  # an empty match list is no valid manifest; no origin, no object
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
    parser.add_argument("--no-origins", action="store_true")
    parser.add_argument("--version")
    parser.add_argument("--chromium-key")
    args = parser.parse_args()

    with open(os.path.join(HERE, "identity.json"), encoding="utf-8") as f:
        identity = json.load(f)
    if args.chromium_key:
        identity["chromiumKey"] = args.chromium_key
    origins = [] if args.no_origins else args.origins or identity["origins"]

    if os.path.isdir(args.out):
        shutil.rmtree(args.out)
    os.makedirs(args.out)
    for script in SCRIPTS:
        shutil.copyfile(os.path.join(SOURCE, script), os.path.join(args.out, script))
    with open(os.path.join(args.out, "settings.js"), "w", encoding="utf-8") as f:
        f.write("// Written by build-extension.py: the host to start and the origins the page object serves.\n")
        f.write("var KAVEX_SETTINGS = " + json.dumps({"hostName": identity["hostName"], "origins": origins}) + ";\n")
    with open(os.path.join(args.out, "manifest.json"), "w", encoding="utf-8") as f:
        json.dump(manifest_for(args.browser, identity, origins, args.version or project_version()), f, indent=2)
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

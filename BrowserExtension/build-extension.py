#!/usr/bin/env python3
"""Builds the extension for one browser from the one source in extension/: the manifest gets the browser's
identity (Chromium: the key that fixes the id; Firefox: its id and a background page); settings.js tells the
background the host's name and the install's origins, which serve when the administrator has set none.

Usage: build-extension.py --browser chromium|firefox --out DIR [--xpi FILE] [--origin PATTERN ... | --no-origins]
                          [--host-origins FILE] [--version X.Y.Z] [--chromium-key BASE64]
An origin is a match pattern such as http://127.0.0.1/* (any port) or https://events.example.com/*. Without
--origin (or with --no-origins) the install names none: only the administrator's list counts, and without it
no page gets the object (the developer's loopback origins are "developerOrigins" in identity.json).
--host-origins writes the same list for the native-messaging host (the host bundle's
Contents/Resources/origins.json). The version is the project's (CMakeLists.txt) unless given; the Chromium
key is identity.json's public key unless given (a build signed with a key of its own passes that key's)."""

import argparse
import json
import os
import re
import shutil
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "extension")
FILES = {"chromium": ["page-object.js", "relay.js", "origins.js", "background.js", "managed-schema.json"],
         "firefox": ["page-object.js", "relay.js", "origins.js", "background.js"]}


def project_version():
    """The one version of the project: its CMakeLists.txt's project() line."""
    with open(os.path.join(os.path.dirname(HERE), "CMakeLists.txt"), encoding="utf-8") as f:
        found = re.search(r"project\([^)]*\bVERSION\s+([0-9.]+)", f.read())
    if not found:
        sys.exit("build-extension.py: no VERSION in the project() of CMakeLists.txt")
    return found.group(1)


def manifest_for(browser, identity, version):
    with open(os.path.join(SOURCE, "manifest.json"), encoding="utf-8") as f:
        manifest = json.load(f)
    manifest["version"] = version
    if browser == "chromium":
        manifest["key"] = identity["chromiumKey"]
        manifest["background"] = {"service_worker": "background.js"}
    else:
        manifest["browser_specific_settings"] = {"gecko": {"id": identity["geckoId"], "strict_min_version": "128.0"}}
        manifest["background"] = {"scripts": ["settings.js", "page-object.js", "origins.js", "background.js"]}
        # Firefox takes its managed storage from its policies or a managed-storage file, with no schema.
        del manifest["storage"]
        # Firefox holds the host permissions of a manifest of version 3 as the user's to grant, and keeps the
        # grant in a profile file that it writes a moment later: a first session that ends within about a
        # second leaves an extension that may script no page, in that profile for good. Version 2 takes
        # them with the extension, as part of it.
        manifest["manifest_version"] = 2
        manifest["permissions"] = manifest["permissions"] + manifest.pop("host_permissions")
    return manifest


def write_json(path, value):
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path + ".part", "w", encoding="utf-8") as f:
        json.dump(value, f, indent=2)
        f.write("\n")
    os.replace(path + ".part", path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--browser", choices=["chromium", "firefox"], required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--xpi")
    parser.add_argument("--origin", action="append", dest="origins", default=[])
    parser.add_argument("--no-origins", action="store_true")
    parser.add_argument("--host-origins")
    parser.add_argument("--version")
    parser.add_argument("--chromium-key")
    args = parser.parse_args()

    with open(os.path.join(HERE, "identity.json"), encoding="utf-8") as f:
        identity = json.load(f)
    if args.chromium_key:
        identity["chromiumKey"] = args.chromium_key
    if args.no_origins and args.origins:
        sys.exit("build-extension.py: --origin and --no-origins together")
    origins = args.origins

    if os.path.isdir(args.out):
        shutil.rmtree(args.out)
    os.makedirs(args.out)
    for name in FILES[args.browser]:
        shutil.copyfile(os.path.join(SOURCE, name), os.path.join(args.out, name))
    with open(os.path.join(args.out, "settings.js"), "w", encoding="utf-8") as f:
        f.write("// Written by build-extension.py: the host to start, and the origins the page object serves when\n"
                "// the administrator has set none.\n")
        f.write("var KAVEX_SETTINGS = " + json.dumps({"hostName": identity["hostName"], "origins": origins}) + ";\n")
    write_json(os.path.join(args.out, "manifest.json"),
               manifest_for(args.browser, identity, args.version or project_version()))
    if args.host_origins:
        write_json(args.host_origins, {"origins": origins})
    if args.xpi:
        os.makedirs(os.path.dirname(os.path.abspath(args.xpi)), exist_ok=True)
        with zipfile.ZipFile(args.xpi + ".part", "w", zipfile.ZIP_DEFLATED) as xpi:
            for name in sorted(os.listdir(args.out)):
                xpi.write(os.path.join(args.out, name), name)
        os.replace(args.xpi + ".part", args.xpi)
    return 0


if __name__ == "__main__":
    sys.exit(main())

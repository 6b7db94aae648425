#!/usr/bin/env python3
"""The files that the per-user install scripts write or check, made with a JSON writer and read back with a JSON
reader, so that a path holding a quote, a backslash or a blank comes out as it is, and a path that no file can
carry stops the install with a clear message.

  install-files.py usable PATH...
      fails, saying why, unless each PATH is absolute UTF-8 text (what a host manifest can name)
  install-files.py host-manifest FILE NAME EXECUTABLE KEY VALUE
      writes a native-messaging host manifest naming EXECUTABLE, allowing VALUE under KEY, and reads it back
  install-files.py names-host FILE EXECUTABLE
      succeeds when FILE is a host manifest whose "path" is EXECUTABLE
  install-files.py make-folders RECORD [--other RECORD2] FOLDER...
      makes each FOLDER with its missing parents, and adds every folder it made to the list in RECORD, and so
      every folder on their way that RECORD2 lists (made by the other install of ours, so it goes with the one
      that is uninstalled last)
  install-files.py remove-made RECORD
      removes RECORD, then each folder it lists that is an empty folder now, deepest first
  install-files.py origins FILE PATTERN...
      writes the install's list of allowed page origins ({"origins": [PATTERN, ...]}) and reads it back
  install-files.py developer-origins
      prints the origins a development install allows when it is given none (BrowserExtension/identity.json),
      one a line
  install-files.py firefox-profiles
      prints the Firefox profile folders of the user (~/.config/mozilla/firefox, ~/.mozilla/firefox), one a line
  install-files.py firefox-add PROFILE XPI ID RECORD
      puts XPI into PROFILE's extensions folder as ID.xpi and the preferences an unsigned extension there needs
      into its user.js (a marked block), and adds PROFILE to the list in RECORD; refuses a profile that Firefox
      has open
  install-files.py firefox-remove RECORD ID
      takes that out of each profile RECORD lists (the preferences out of prefs.js too, where Firefox kept
      them), then RECORD
"""

import json
import os
import sys

DESCRIPTION = "Kavex Palisto event entry host"


class Unusable(Exception):
    pass


def check_usable(path):
    if not os.path.isabs(path):
        raise Unusable(f"{path!r} is not an absolute path (is HOME set to one?)")
    try:
        path.encode("utf-8")
    except UnicodeEncodeError:
        raise Unusable(f"{os.fsencode(path)!r} is not UTF-8 text, so no host manifest can name it") from None


def write_checked_json(file, value, readable=True):
    """Writes VALUE as JSON beside FILE, reads it back, and only then puts it in FILE's place. Not READABLE:
    everything beyond ASCII escaped, so even a path that is not UTF-8 comes back as it was."""
    part = file + ".part"
    with open(part, "w", encoding="utf-8") as out:
        json.dump(value, out, indent=2, ensure_ascii=not readable)
        out.write("\n")
    with open(part, encoding="utf-8") as written:
        if json.load(written) != value:
            os.unlink(part)
            raise Unusable(f"{file!r} did not read back as it was written")
    os.replace(part, file)


def host_manifest(file, name, executable, key, value):
    check_usable(executable)
    write_checked_json(file, {"name": name, "description": DESCRIPTION, "path": executable, "type": "stdio",
                              key: [value]})


def names_host(file, executable):
    try:
        with open(file, encoding="utf-8") as f:
            text = f.read()
    except (OSError, UnicodeDecodeError):
        return False
    try:
        manifest = json.loads(text)
    except ValueError:
        # Earlier installs wrote the path between quotes unescaped, which is not JSON when it holds a quote or
        # a backslash; such a file is still ours to replace or remove.
        return f'"description": "{DESCRIPTION}",\n  "path": "{executable}",' in text
    return isinstance(manifest, dict) and manifest.get("path") == executable


def read_record(record):
    try:
        with open(record, encoding="utf-8") as f:
            folders = json.load(f)
    except (OSError, ValueError):
        return []
    return [folder for folder in folders if isinstance(folder, str)] if isinstance(folders, list) else []


def make_folders(record, other, folders):
    made = read_record(record)
    made_by_other = read_record(other) if other else []
    for folder in folders:
        ours = []
        path = os.path.abspath(folder)
        while not os.path.lexists(path) or path in made_by_other:
            ours.append(path)
            path = os.path.dirname(path)
        os.makedirs(folder, exist_ok=True)
        made += [path for path in reversed(ours) if path not in made]
    os.makedirs(os.path.dirname(os.path.abspath(record)), exist_ok=True)
    write_checked_json(record, made, readable=False)


def remove_made(record):
    folders = read_record(record)
    if os.path.lexists(record):
        os.unlink(record)
    for folder in sorted(folders, key=lambda path: path.count("/"), reverse=True):
        if os.path.isdir(folder) and not os.path.islink(folder):
            try:
                os.rmdir(folder)  # only an empty folder goes
            except OSError:
                pass


# Firefox ESR (and Developer Edition) takes an unsigned extension when signatures are not required; one in the
# profile's own extensions folder is enabled without asking (scope 1 is not among the disabled scopes) and is
# looked for at every start, not only in a new profile.
FIREFOX_PREFS = (("xpinstall.signatures.required", "false"), ("extensions.autoDisableScopes", "14"),
                 ("extensions.startupScanScopes", "1"))
BEGIN = "// kavex-palisto-event-entry: its extension in this profile (scripts/install-extension.sh --uninstall)"
END = "// kavex-palisto-event-entry end"


def firefox_profiles():
    import configparser
    home = os.path.expanduser("~")
    found = []
    for root in (os.path.join(os.environ.get("XDG_CONFIG_HOME") or os.path.join(home, ".config"), "mozilla",
                              "firefox"), os.path.join(home, ".mozilla", "firefox")):
        profiles = configparser.ConfigParser(interpolation=None)
        try:
            profiles.read(os.path.join(root, "profiles.ini"), encoding="utf-8")
        except (configparser.Error, UnicodeError):
            continue
        for section in profiles.sections():
            path = profiles.get(section, "Path", fallback=None)
            if section.startswith("Profile") and path:
                relative = profiles.get(section, "IsRelative", fallback="1") != "0"
                folder = os.path.join(root, path) if relative else path
                if os.path.isdir(folder) and folder not in found:
                    found.append(folder)
    return found


def without_block(text):
    kept, inside = [], False
    for line in text.splitlines(keepends=True):
        if line.rstrip("\n") == BEGIN:
            inside = True
        elif inside and line.rstrip("\n") == END:
            inside = False
        elif not inside:
            kept.append(line)
    return "".join(kept)


def rewrite(path, change):
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except FileNotFoundError:
        text = ""
    changed = change(text)
    if changed != text:
        with open(path + ".part", "w", encoding="utf-8") as f:
            f.write(changed)
        os.replace(path + ".part", path)


def firefox_has_open(profile):
    """Firefox's lock link names the address and process that hold the profile: one whose process is gone is
    what a crash left."""
    import re
    try:
        held = re.search(r":\+(\d+)$", os.readlink(os.path.join(profile, "lock")))
    except OSError:
        return False
    return not held or os.path.exists(f"/proc/{held.group(1)}")


def firefox_add(profile, xpi, extension_id, record):
    profile = os.path.abspath(profile)
    if not os.path.isfile(os.path.join(profile, "prefs.js")) and not os.path.isfile(os.path.join(profile, "times.json")):
        raise Unusable(f"{profile!r} is not a Firefox profile (start Firefox once with it first)")
    if firefox_has_open(profile):
        raise Unusable(f"Firefox has the profile {profile!r} open; close Firefox and install again")
    os.makedirs(os.path.join(profile, "extensions"), exist_ok=True)
    target = os.path.join(profile, "extensions", extension_id + ".xpi")
    with open(xpi, "rb") as source, open(target + ".part", "wb") as out:
        out.write(source.read())
    os.replace(target + ".part", target)
    block = BEGIN + "\n" + "".join(f'user_pref("{name}", {value});\n' for name, value in FIREFOX_PREFS) + END + "\n"
    rewrite(os.path.join(profile, "user.js"), lambda text: without_block(text) + block)
    profiles = read_record(record)
    if profile not in profiles:
        os.makedirs(os.path.dirname(os.path.abspath(record)), exist_ok=True)
        write_checked_json(record, profiles + [profile], readable=False)


def firefox_remove(record, extension_id):
    names = tuple(f'user_pref("{name}",' for name, _ in FIREFOX_PREFS)
    for profile in read_record(record):
        if not os.path.isdir(profile):
            continue
        if firefox_has_open(profile):
            print(f"install: Firefox has the profile {profile!r} open; the extension stays there until it is "
                  "closed and this runs again", file=sys.stderr)
            continue
        target = os.path.join(profile, "extensions", extension_id + ".xpi")
        if os.path.lexists(target):
            os.unlink(target)
            print(f"removed {target}")
        rewrite(os.path.join(profile, "user.js"), without_block)
        rewrite(os.path.join(profile, "prefs.js"),
                lambda text: "".join(line for line in text.splitlines(keepends=True) if not line.startswith(names)))
    if os.path.lexists(record):
        os.unlink(record)


def main(argv):
    command, arguments = (argv[1], argv[2:]) if len(argv) > 1 else ("", [])
    try:
        if command == "usable" and arguments:
            for path in arguments:
                check_usable(path)
        elif command == "host-manifest" and len(arguments) == 5:
            host_manifest(*arguments)
        elif command == "names-host" and len(arguments) == 2:
            return 0 if names_host(*arguments) else 1
        elif command == "make-folders" and len(arguments) >= 1:
            other = arguments[2] if arguments[1:2] == ["--other"] and len(arguments) >= 3 else None
            make_folders(arguments[0], other, arguments[3:] if other else arguments[1:])
        elif command == "remove-made" and len(arguments) == 1:
            remove_made(arguments[0])
        elif command == "origins" and len(arguments) >= 1:
            write_checked_json(arguments[0], {"origins": arguments[1:]})
        elif command == "developer-origins" and not arguments:
            root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
            with open(os.path.join(root, "BrowserExtension", "identity.json"), encoding="utf-8") as f:
                for origin in json.load(f)["developerOrigins"]:
                    print(origin)
        elif command == "firefox-profiles" and not arguments:
            for folder in firefox_profiles():
                print(folder)
        elif command == "firefox-add" and len(arguments) == 4:
            firefox_add(*arguments)
        elif command == "firefox-remove" and len(arguments) == 2:
            firefox_remove(*arguments)
        else:
            print(__doc__, file=sys.stderr)
            return 2
    except (Unusable, OSError, UnicodeError) as e:
        print(f"install: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""Checks the driver package's INF: a Net-class install for x64 and x86 that copies and starts
the image, each architecture's models decorated with the lowest Windows its image loads on and
empty from Windows 8 on (which loads no NDIS 5.x miniport), DriverVer stamped with the driver's
version, the catalog named, and the adapter's parameters as advanced properties with sound
ranges.

    check_inf.py --image qev.sys --driver-ver MM/DD/YYYY,A.B.C.D --catalog qev.cat qev.inf
    check_inf.py ... --damaged-copies DIR qev.inf

The image is the one of the package's architecture: its subsystem version, the lowest Windows
it declares, must be the decoration of its architecture's models. The second form checks the
checks: copies of the INF that each carry one fault must each be refused for that fault and for
nothing else.
"""

import argparse
import os
import re
import sys

from check_image import Image, ImageError

NET_CLASS_GUID = "{4d36e972-e325-11ce-bfc1-08002be10318}"
# The lowest Windows each architecture's image loads on, as a models decoration can say it:
# major.minor only, for no decoration names a service pack.
LOWEST_WINDOWS = {
    "ntamd64": ((5, 2), "every x64 Windows: XP Professional x64 Edition and Server 2003 x64 on"),
    "ntx86": ((5, 1), "Windows XP on; the image imports KeFlushQueuedDpcs, so XP needs SP2 and "
                      "Server 2003 SP1, which no decoration can say"),
}
# Windows 8 (6.2) removed NDIS 5.x: models for it or later would install a driver it never loads.
NO_NDIS5_FROM = (6, 2)
MACHINE_DECORATIONS = {0x8664: "ntamd64", 0x014C: "ntx86"}
# What the driver reads at initialization, and the range in which it takes the MTU unclamped.
PARAMETERS = {"mtu": "int", "mediastatus": "enum", "allownonadmin": "enum", "mac": "edit"}
DRIVER_MTU_RANGE = (576, 65536)


def parse(text, path):
    """{section name (lower case): [(key or None, [values])]}, comments and quotes removed."""
    sections, current = {}, None
    for number, line in enumerate(text.splitlines(), 1):
        line = re.sub(r'\s*;(?=(?:[^"]*"[^"]*")*[^"]*$).*', "", line).strip()
        if not line:
            continue
        m = re.fullmatch(r"\[([^\]]+)\]", line)
        if m:
            current = sections.setdefault(m.group(1).strip().lower(), [])
            continue
        if current is None:
            raise ValueError("%s:%d: a line outside every section" % (path, number))
        key, value = (line.split("=", 1) + [None])[:2] if "=" in line else (None, line)
        values = [v.strip().strip('"') for v in value.split(",")]
        current.append((key.strip().lower() if key else None, values))
    return sections


def decoration_version(decoration):
    """(architecture, (major, minor) or None) of a models decoration such as NTamd64.5.2."""
    parts = decoration.lower().split(".")
    if len(parts) == 1:
        return parts[0], None
    if len(parts) != 3 or not parts[1].isdigit() or not parts[2].isdigit():
        raise ValueError("decoration %s is not architecture.major.minor" % decoration)
    return parts[0], (int(parts[1]), int(parts[2]))


def image_needs(path):
    """(models decoration, (major, minor)) that the image declares in its optional header."""
    with open(path, "rb") as f:
        image = Image(f.read())
    decoration = MACHINE_DECORATIONS.get(image.machine)
    if decoration is None:
        raise ImageError("machine 0x%x is neither x64 nor x86" % image.machine)
    return decoration, image.subsystem_version


def check(text, path, options):
    """Returns {check name: problem} for every check that fails, and what the models target."""
    failures, targets = {}, {}

    def fail(name, problem):
        failures.setdefault(name, problem)

    try:
        inf = parse(text, path)
    except ValueError as e:
        return {"format": str(e)}, targets

    def section(name, check_name):
        entries = inf.get(name.lower())
        if entries is None:
            fail(check_name, "no section [%s]" % name)
            return []
        return entries

    def value(entries, key):
        found = [v for k, v in entries if k == key]
        return found[0] if found else None

    version = section("Version", "version section")
    if value(version, "signature") != ["$Windows NT$"]:
        fail("version section", "[Version] Signature is not $Windows NT$")
    if value(version, "class") != ["Net"]:
        fail("version section", "[Version] Class is not Net")
    if [v.lower() for v in value(version, "classguid") or []] != [NET_CLASS_GUID]:
        fail("version section", "[Version] ClassGUID is not the Net class")

    driver_ver = value(version, "driverver")
    if driver_ver != options.driver_ver.split(","):
        fail("driver version", "[Version] DriverVer is %s, the driver's is %s"
             % (",".join(driver_ver or ["missing"]), options.driver_ver))
    if value(version, "catalogfile") != [options.catalog]:
        fail("catalog", "[Version] CatalogFile is %s, not %s"
             % (",".join(value(version, "catalogfile") or ["missing"]), options.catalog))

    installs = set()
    manufacturers = section("Manufacturer", "models")
    for _, models in manufacturers:
        base, seen, stopped = models[0], {}, set()
        for decoration in models[1:]:
            try:
                architecture, lowest = decoration_version(decoration)
            except ValueError as e:
                fail("decorations", str(e))
                continue
            if architecture not in LOWEST_WINDOWS:
                fail("decorations", "models %s for no architecture of the package (%s)"
                     % (decoration, ", ".join(LOWEST_WINDOWS)))
                continue
            entries = section("%s.%s" % (base, decoration), "models")
            if lowest is not None and lowest >= NO_NDIS5_FROM:
                # Where NDIS 5.x is gone the models must be empty, so that nothing installs.
                if entries:
                    fail("decorations", "the %s models are for Windows %d.%d on, which loads no "
                         "NDIS 5.x miniport" % ((architecture,) + lowest))
                # Only at 6.2 itself does it stop Windows 8 and 8.1 as well as later ones.
                if lowest == NO_NDIS5_FROM:
                    stopped.add(architecture)
                continue
            seen[architecture] = lowest
            for _, model in entries:
                installs.add(model[0].lower())
        for architecture, (wanted, _) in LOWEST_WINDOWS.items():
            if architecture not in stopped:
                fail("decorations", "no empty %s models for Windows %d.%d on: Windows 8 and "
                     "later would install a driver they never load"
                     % ((architecture,) + NO_NDIS5_FROM))
            if architecture not in seen:
                fail("models", "[Manufacturer] has no %s models" % architecture)
            elif seen[architecture] is None:
                fail("decorations", "the %s models name no Windows version: they claim every "
                     "one, the image needs %d.%d" % ((architecture,) + wanted))
            elif seen[architecture] != wanted:
                fail("decorations", "the %s models are for Windows %d.%d on, the image loads "
                     "on %d.%d" % ((architecture,) + seen[architecture] + wanted))
            else:
                targets[architecture] = wanted
    if not manufacturers:
        fail("models", "[Manufacturer] names no models")
    if not installs:
        fail("models", "no model installs anything")

    try:
        architecture, needs = image_needs(options.image)
        declared = targets.get(architecture)
        if declared is not None and declared != needs:
            fail("decorations", "%s says it is for Windows %d.%d on, its %s models %d.%d"
                 % ((options.image,) + needs + (architecture,) + declared))
    except (OSError, ImageError) as e:
        fail("decorations", "the image is unreadable: %s" % e)

    image = os.path.basename(options.image).lower()
    for install in sorted(installs):
        entries = section(install, "install")
        if value(entries, "characteristics") != ["0x1"]:
            fail("install", "[%s] is not marked as a virtual adapter (0x1)" % install)
        copies = value(entries, "copyfiles")
        if not copies:
            fail("install", "[%s] copies no files" % install)
        for copy in copies or []:
            if image not in [v[0].lower() for _, v in section(copy, "install")]:
                fail("install", "[%s] copies no %s" % (copy, image))
            if value(section("DestinationDirs", "install"), copy.lower()) != ["12"]:
                fail("install", "[DestinationDirs] sends %s elsewhere than drivers" % copy)
        params = {}
        for add_reg in value(entries, "addreg") or []:
            for _, line in section(add_reg, "parameters"):
                if len(line) >= 5 and line[1].lower().startswith("ndi\\params\\"):
                    name = line[1].lower().split("\\")[2]
                    field = line[2].lower() if line[1].count("\\") == 2 else "enum:" + line[2]
                    params.setdefault(name, {})[field] = line[4]
        for name, kind in PARAMETERS.items():
            p = params.get(name)
            if p is None:
                fail("parameters", "no advanced property for %s" % name)
                continue
            if p.get("type") != kind or not p.get("paramdesc"):
                fail("parameters", "%s is not a described %s property" % (name, kind))
            if kind == "int":
                low, high, default = (int(p[k]) if p.get(k, "").isdigit() else None
                                      for k in ("min", "max", "default"))
                if None in (low, high, default) or not low <= default <= high:
                    fail("parameters", "%s has no sound min <= default <= max" % name)
                elif low < DRIVER_MTU_RANGE[0] or high > DRIVER_MTU_RANGE[1]:
                    fail("parameters", "%s offers values the driver would clamp" % name)
            if kind == "enum":
                choices = sorted(k[5:] for k in p if k.startswith("enum:"))
                if choices != ["0", "1"] or p.get("default") not in choices:
                    fail("parameters", "%s offers %s with default %s"
                         % (name, choices, p.get("default")))

        services = section(install + ".Services", "service")
        for add_service in [v for k, v in services if k == "addservice"]:
            service = section(add_service[2], "service")
            if value(service, "servicetype") != ["1"]:
                fail("service", "[%s] is no kernel driver" % add_service[2])
            if [v.lower() for v in value(service, "servicebinary") or []] != ["%12%\\" + image]:
                fail("service", "[%s] does not start %s" % (add_service[2], image))
        if not services:
            fail("service", "[%s.Services] adds no service" % install)

    if image not in [k for k, _ in section("SourceDisksFiles", "files")]:
        fail("files", "[SourceDisksFiles] does not name %s" % image)

    strings = {k for k, _ in section("Strings", "strings")}
    used = {t.lower() for t in re.findall(r"%([A-Za-z]\w*)%", text)}
    for token in sorted(used - strings):
        fail("strings", "%%%s%% is used but not defined in [Strings]" % token)
    return failures, targets


def damaged_copies(text, options, directory):
    date, version = options.driver_ver.split(",")
    later = ".".join(version.split(".")[:3] + [str(int(version.split(".")[3]) + 1)])
    faults = [
        # Every x86 Windows, XP before SP2 and Windows 2000 too: how the models once were.
        ("decorations", "x86 models undecorated",
         lambda t: re.sub(r"NTx86\.5\.1\b", "NTx86", t)),
        ("decorations", "x64 models for Windows 8 on",
         lambda t: re.sub(r"(\[qev\.NTamd64\.6\.2\]\r?\n)",
                          r"\1%DeviceDescription% = qev.ndi, root\\qev\r\n", t)),
        ("decorations", "nothing stops Windows 8 on",
         lambda t: re.sub(r",\s*NTx86\.6\.2\b", "", t)),
        ("decorations", "the stop only from Windows 8.1 on",
         lambda t: re.sub(r"NTx86\.6\.2\b", "NTx86.6.3", t)),
        ("catalog", "no CatalogFile", lambda t: re.sub(r"(?im)^CatalogFile\s*=.*\n", "", t)),
        ("driver version", "DriverVer typed in by hand",
         lambda t: t.replace("%s,%s" % (date, version), "%s,%s" % (date, later))),
        ("parameters", "MTU offered above what the driver takes",
         lambda t: re.sub(r'(\\MTU,\s*Max,\s*0,\s*)"\d+"', r'\g<1>"70000"', t)),
        ("service", "the service starts another binary",
         lambda t: re.sub(r"(?im)^(ServiceBinary\s*=\s*%12%\\).*$", r"\1other.sys", t)),
    ]
    os.makedirs(directory, exist_ok=True)
    problems = []
    for number, (name, what, damage) in enumerate(faults):
        damaged = damage(text)
        if damaged == text:
            problems.append("%s (%s): the damage found nothing to change" % (name, what))
            continue
        copy = os.path.join(directory, "%d-%s.inf" % (number, name.replace(" ", "_")))
        with open(copy, "w", encoding="ascii") as f:
            f.write(damaged)
        found, _ = check(damaged, copy, options)
        if set(found) != {name}:
            problems.append("%s (%s): a copy damaged there was refused for %s" %
                            (name, what, ", ".join(sorted(found)) or "nothing"))
        else:
            print("refused as it should be: %s, %s (%s)" % (name, what, found[name]))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--image", required=True, help="the package's image")
    parser.add_argument("--driver-ver", required=True,
                        help="DriverVer as the driver's version makes it: mm/dd/yyyy,a.b.c.d")
    parser.add_argument("--catalog", required=True, help="the name of the package's catalog")
    parser.add_argument("--damaged-copies", metavar="DIR",
                        help="check the checks with damaged copies written to DIR")
    parser.add_argument("inf")
    options = parser.parse_args()
    with open(options.inf, encoding="ascii") as f:
        text = f.read()

    if options.damaged_copies:
        problems = damaged_copies(text, options, options.damaged_copies)
        for p in problems:
            print("FAIL " + p)
        return 1 if problems else 0

    failures, targets = check(text, options.inf, options)
    for name, problem in sorted(failures.items()):
        print("FAIL %s: %s" % (name, problem))
    if not failures:
        print("%s installs %s with its parameters, version %s, catalog %s" % (
            options.inf, os.path.basename(options.image), options.driver_ver, options.catalog))
        for architecture, lowest in sorted(targets.items()):
            print("  %s models from Windows %d.%d: %s" % ((architecture,) + lowest +
                                                          (LOWEST_WINDOWS[architecture][1],)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Checks the driver package's INF: a Net-class install for x64 and x86 that copies and starts
the image, and the adapter's parameters as advanced properties with sound ranges.

    check_inf.py qev.inf qev.sys
"""

import re
import sys

NET_CLASS_GUID = "{4d36e972-e325-11ce-bfc1-08002be10318}"
DECORATIONS = ("ntamd64", "ntx86")
# What the driver reads at initialization, and the range in which it takes the MTU unclamped.
PARAMETERS = {"mtu": "int", "mediastatus": "enum", "allownonadmin": "enum", "mac": "edit"}
DRIVER_MTU_RANGE = (576, 65536)


def parse(path):
    """{section name (lower case): [(key or None, [values])]}, comments and quotes removed."""
    sections, current = {}, None
    with open(path, encoding="ascii") as f:
        for number, line in enumerate(f, 1):
            line = re.sub(r'\s*;(?=(?:[^"]*"[^"]*")*[^"]*$).*', "", line).strip()
            if not line:
                continue
            m = re.fullmatch(r"\[([^\]]+)\]", line)
            if m:
                current = sections.setdefault(m.group(1).strip().lower(), [])
                continue
            if current is None:
                raise SystemExit("%s:%d: a line outside every section" % (path, number))
            key, value = (line.split("=", 1) + [None])[:2] if "=" in line else (None, line)
            values = [v.strip().strip('"') for v in value.split(",")]
            current.append((key.strip().lower() if key else None, values))
    return sections


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    path, image = sys.argv[1], sys.argv[2].lower()
    inf = parse(path)
    problems = []

    def section(name):
        entries = inf.get(name.lower())
        if entries is None:
            problems.append("no section [%s]" % name)
            return []
        return entries

    def value(entries, key):
        found = [v for k, v in entries if k == key]
        return found[0] if found else None

    version = section("Version")
    if value(version, "signature") != ["$Windows NT$"]:
        problems.append("[Version] Signature is not $Windows NT$")
    if value(version, "class") != ["Net"]:
        problems.append("[Version] Class is not Net")
    if [v.lower() for v in value(version, "classguid") or []] != [NET_CLASS_GUID]:
        problems.append("[Version] ClassGUID is not the Net class")
    driver_ver = value(version, "driverver")
    if not driver_ver or not re.fullmatch(r"\d\d/\d\d/\d{4}", driver_ver[0]):
        problems.append("[Version] DriverVer is not mm/dd/yyyy,version")

    installs = set()
    for _, models in section("Manufacturer"):
        base, decorations = models[0], [d.lower() for d in models[1:]]
        for decoration in DECORATIONS:
            if decoration not in decorations:
                problems.append("[Manufacturer] has no %s models" % decoration)
                continue
            for _, model in section("%s.%s" % (base, decoration)):
                installs.add(model[0].lower())
    if not installs:
        problems.append("no model installs anything")

    for install in sorted(installs):
        entries = section(install)
        if value(entries, "characteristics") != ["0x1"]:
            problems.append("[%s] is not marked as a virtual adapter (0x1)" % install)
        copies = value(entries, "copyfiles")
        if not copies:
            problems.append("[%s] copies no files" % install)
        for copy in copies or []:
            if image not in [v[0].lower() for _, v in section(copy)]:
                problems.append("[%s] copies no %s" % (copy, image))
            if value(section("DestinationDirs"), copy.lower()) != ["12"]:
                problems.append("[DestinationDirs] sends %s elsewhere than drivers" % copy)
        params = {}
        for add_reg in value(entries, "addreg") or []:
            for _, line in section(add_reg):
                if len(line) >= 5 and line[1].lower().startswith("ndi\\params\\"):
                    name = line[1].lower().split("\\")[2]
                    field = line[2].lower() if line[1].count("\\") == 2 else "enum:" + line[2]
                    params.setdefault(name, {})[field] = line[4]
        for name, kind in PARAMETERS.items():
            p = params.get(name)
            if p is None:
                problems.append("no advanced property for %s" % name)
                continue
            if p.get("type") != kind or not p.get("paramdesc"):
                problems.append("%s is not a described %s property" % (name, kind))
            if kind == "int":
                low, high, default = (int(p[k]) if p.get(k, "").isdigit() else None
                                      for k in ("min", "max", "default"))
                if None in (low, high, default) or not low <= default <= high:
                    problems.append("%s has no sound min <= default <= max" % name)
                elif low < DRIVER_MTU_RANGE[0] or high > DRIVER_MTU_RANGE[1]:
                    problems.append("%s offers values the driver would clamp" % name)
            if kind == "enum":
                choices = sorted(k[5:] for k in p if k.startswith("enum:"))
                if choices != ["0", "1"] or p.get("default") not in choices:
                    problems.append("%s offers %s with default %s" % (name, choices,
                                                                     p.get("default")))

        services = section(install + ".Services")
        for add_service in [v for k, v in services if k == "addservice"]:
            service = section(add_service[2])
            if value(service, "servicetype") != ["1"]:
                problems.append("[%s] is no kernel driver" % add_service[2])
            if [v.lower() for v in value(service, "servicebinary") or []] != ["%12%\\" + image]:
                problems.append("[%s] does not start %s" % (add_service[2], image))
        if not services:
            problems.append("[%s.Services] adds no service" % install)

    if image not in [k for k, _ in section("SourceDisksFiles")]:
        problems.append("[SourceDisksFiles] does not name %s" % image)

    strings = {k for k, _ in section("Strings")}
    with open(path, encoding="ascii") as f:
        used = {t.lower() for t in re.findall(r"%([A-Za-z]\w*)%", f.read())}
    for token in sorted(used - strings):
        problems.append("%%%s%% is used but not defined in [Strings]" % token)

    for p in problems:
        print("FAIL " + p)
    if not problems:
        print("%s installs %s with its parameters" % (path, image))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Holds the emulation's constants to the real DDK's values.

    check_constants.py --host-cxx c++ --platform-include platform/include --out agree.cpp

Every numeric macro and enumerator that platform/include declares is evaluated by a program
built for this machine against the emulation's headers; the values go into a source file of
static_asserts that the Windows build compiles against the real headers, so a constant that
differs, or that the real headers (with windows/ddk_support.h) lack, stops that build.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

HEADERS = ("ntddk.h", "ntifs.h", "ndis.h", "ntstrsafe.h")
MACRO = re.compile(r"^#define\s+(\w+)\s+(.+?)\s*$")
ENUM = re.compile(r"typedef\s+enum\s+\w+\s*\{(.*?)\}", re.S)
ENUMERATOR = re.compile(r"^\s*(\w+)\s*=\s*([^,]+),", re.M)
# Values that are no integral constant (a calling convention among them), or one whose value
# follows the host's pointer width.
NOT_A_NUMBER = re.compile(r'["{]|\b(try|catch|sizeof|nullptr|__attribute__)\b')


def declared_constants(include):
    macros, enumerators = [], []
    for header in HEADERS:
        with open(os.path.join(include, header), encoding="ascii") as f:
            text = f.read()
        joined = text.replace("\\\n", " ")
        for line in joined.splitlines():
            m = MACRO.match(line)
            if m and not NOT_A_NUMBER.search(m.group(2)):
                macros.append((m.group(1), m.group(2)))
        for block in ENUM.findall(text):
            enumerators += [name for name, _ in ENUMERATOR.findall(block + ",")]
    # A macro that only renames something else names a service, not a constant.
    names = {name for name, _ in macros}
    macros = [name for name, value in macros
              if not re.fullmatch(r"[A-Za-z_]\w*", value) or value in names]
    return macros, enumerators


def host_values(host_cxx, include, names, work):
    """{name: value} for every name whose value is an integer on the emulation's side."""
    probe = os.path.join(work, "probe.cpp")
    with open(probe, "w", encoding="ascii") as f:
        f.write("#include <cstdio>\n#include <type_traits>\n")
        for header in HEADERS:
            f.write("#include <%s>\n" % header)
        f.write("""
template <class T>
void Print(const char* name, T value) {
    if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
        std::printf("%s %lld\\n", name, static_cast<long long>(value));
    }
}
int main() {
""")
        for name in names:
            f.write('    Print("%s", %s);\n' % (name, name))
        f.write("}\n")
    program = os.path.join(work, "probe")
    subprocess.run([host_cxx, "-std=c++20", "-I", include, probe, "-o", program], check=True)
    listing = subprocess.run([program], check=True, capture_output=True, text=True).stdout
    return dict((name, int(value)) for name, value in (line.split() for line in
                                                         listing.splitlines()))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host-cxx", required=True)
    parser.add_argument("--platform-include", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    macros, enumerators = declared_constants(args.platform_include)
    with tempfile.TemporaryDirectory() as work:
        values = host_values(args.host_cxx, args.platform_include, macros + enumerators, work)
    if len(values) < 100:
        sys.exit("only %d constants found in %s: the probe saw too little"
                 % (len(values), args.platform_include))

    with open(args.out, "w", encoding="ascii") as f:
        f.write("// Made by windows/check_constants.py from platform/include: every constant\n"
                "// the emulation declares must have the real headers' value.\n\n")
        for name in macros + enumerators:
            if name not in values:
                continue
            f.write("static_assert(static_cast<long long>(%s) == %dLL, \"%s\");\n"
                    % (name, values[name], name))
    print("%d constants to agree with the DDK" % len(values))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Checks a kernel driver image as the Windows loader and a reviewer would see it.

    check_image.py --arch x64|x86 --map IMAGE.map --version A.B.C.D --certificate CERT.cer
                   [--objdump llvm-objdump] [--openssl openssl] IMAGE.sys
    check_image.py ... --damaged-copies DIR --sign-with CERT.pem KEY [--osslsigncode PATH]
                   IMAGE.sys

The first form checks the image: machine, a native-subsystem executable that is no DLL, entry
point DriverEntry (from the linker's map), no exports, imports only from NDIS.SYS, ntoskrnl.exe
and HAL.dll, the sections' rights, a valid checksum, a version resource that carries the
driver's version, no stack frame above 1 KiB, unwind data for every x64 function that calls or
uses the stack, and its signatures: a SHA-1 Authenticode
signature with a SHA-256 one nested in it, each over the image's own digest and each made with
the package's certificate, a code-signing certificate that signs itself with SHA-1.

The second form checks the checks: it writes copies of a good image that each carry one fault
(signed again, or with the checksum made valid again, where the fault is not the signature or
the checksum) and fails unless every copy is refused for its own fault and for nothing else.
"""

import argparse
import bisect
import os
import re
import shutil
import struct
import subprocess
import sys

from asn1crypto import cms, x509

from authenticode import (SPC_INDIRECT_DATA, SPC_NESTED_SIGNATURE, SPC_PE_IMAGE_DATA,
                          SpcIndirectDataContent, image_digest, signer_problems)

ALLOWED_IMPORTS = {"ndis.sys", "ntoskrnl.exe", "hal.dll"}
MAX_FRAME_BYTES = 1024

MACHINES = {"x64": 0x8664, "x86": 0x014C}
OPTIONAL_MAGIC = {"x64": 0x20B, "x86": 0x10B}

FILE_RELOCS_STRIPPED = 0x0001
FILE_EXECUTABLE_IMAGE = 0x0002
FILE_DLL = 0x2000
SUBSYSTEM_NATIVE = 1

SCN_CNT_CODE = 0x00000020
SCN_MEM_DISCARDABLE = 0x02000000
SCN_MEM_SHARED = 0x10000000
SCN_MEM_EXECUTE = 0x20000000
SCN_MEM_WRITE = 0x80000000

DIR_EXPORT, DIR_IMPORT, DIR_RESOURCE, DIR_EXCEPTION, DIR_SECURITY = 0, 1, 2, 3, 4
DIR_TLS, DIR_DELAY_IMPORT = 9, 13

WIN_CERT_REVISION_2 = 0x0200
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002


class ImageError(Exception):
    pass


class Section:
    def __init__(self, raw, header_offset):
        (name, self.virtual_size, self.virtual_address, self.raw_size, self.raw_offset, _, _,
         _, _, self.characteristics) = struct.unpack_from("<8sIIIIIIHHI", raw, header_offset)
        self.name = name.rstrip(b"\0").decode("ascii", "replace")
        self.header_offset = header_offset

    def holds_rva(self, rva):
        return self.virtual_address <= rva < self.virtual_address + max(self.virtual_size,
                                                                        self.raw_size)


class Image:
    """The parts of a PE image that the checks read, with their file offsets."""

    def __init__(self, raw):
        self.raw = raw
        if len(raw) < 0x40 or raw[:2] != b"MZ":
            raise ImageError("no DOS header")
        pe = struct.unpack_from("<I", raw, 0x3C)[0]
        if raw[pe:pe + 4] != b"PE\0\0":
            raise ImageError("no PE signature")
        coff = pe + 4
        (self.machine, section_count, _, _, _, optional_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", raw, coff)
        self.characteristics_offset = coff + 18
        optional = coff + 20
        self.magic = struct.unpack_from("<H", raw, optional)[0]
        self.entry_point_offset = optional + 16
        self.entry_point = struct.unpack_from("<I", raw, self.entry_point_offset)[0]
        if self.magic == 0x20B:
            self.image_base = struct.unpack_from("<Q", raw, optional + 24)[0]
            directories = optional + 112
            directory_count = struct.unpack_from("<I", raw, optional + 108)[0]
        elif self.magic == 0x10B:
            self.image_base = struct.unpack_from("<I", raw, optional + 28)[0]
            directories = optional + 96
            directory_count = struct.unpack_from("<I", raw, optional + 92)[0]
        else:
            raise ImageError("unknown optional header magic 0x%x" % self.magic)
        self.checksum_offset = optional + 64
        self.checksum = struct.unpack_from("<I", raw, self.checksum_offset)[0]
        # The lowest Windows the image declares itself for.
        self.subsystem_version = struct.unpack_from("<HH", raw, optional + 48)
        self.subsystem_offset = optional + 68
        self.subsystem = struct.unpack_from("<H", raw, self.subsystem_offset)[0]
        self.directory_offsets = [directories + 8 * i for i in range(directory_count)]
        self.directories = [struct.unpack_from("<II", raw, o) for o in self.directory_offsets]
        first_section = optional + optional_size
        self.sections = [Section(raw, first_section + 40 * i) for i in range(section_count)]

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def offset_of(self, rva):
        for s in self.sections:
            if s.holds_rva(rva):
                offset = rva - s.virtual_address
                if offset >= s.raw_size:
                    raise ImageError("RVA 0x%x lies in %s but past its file data" % (rva, s.name))
                return s.raw_offset + offset
        raise ImageError("RVA 0x%x lies in no section" % rva)

    def c_string(self, rva):
        start = self.offset_of(rva)
        end = self.raw.index(b"\0", start)
        return self.raw[start:end].decode("ascii", "replace")

    def imported_dlls(self):
        rva, size = self.directory(DIR_IMPORT)
        names = []
        if rva == 0 or size == 0:
            return names
        offset = self.offset_of(rva)
        while True:
            descriptor = struct.unpack_from("<IIIII", self.raw, offset)
            if descriptor == (0, 0, 0, 0, 0):
                return names
            names.append(self.c_string(descriptor[3]))
            offset += 20


def pe_checksum(raw, checksum_offset):
    """The checksum the loader compares: 16-bit sums with end-around carry, plus the length."""
    data = bytearray(raw)
    data[checksum_offset:checksum_offset + 4] = b"\0\0\0\0"
    if len(data) % 2:
        data.append(0)
    total = sum(struct.unpack("<%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(raw)) & 0xFFFFFFFF


def entry_symbol_rva(map_path, arch, image_base):
    # x86 decorates the stdcall entry with its argument bytes.
    wanted = "DriverEntry" if arch == "x64" else "_DriverEntry@8"
    with open(map_path, encoding="ascii", errors="replace") as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 3 and fields[1] == wanted:
                return int(fields[2], 16) - image_base
    raise ImageError("the map names no %s" % wanted)


# ---------------------------------------------------------------------------------------------
# Signatures

# Outer and nested: the SHA-1 one for Windows that knows no SHA-2 (XP, and Vista and 7 x64
# without their SHA-2 updates), the SHA-256 one for the rest.
SIGNATURES = (("sha-1 signature", "sha1"), ("sha-256 signature", "sha256"))


def signature_problems(image, options):
    """{check name: problem} of the certificate table, both signatures and the certificate."""
    raw = image.raw
    table, size = image.directory(DIR_SECURITY)
    if not table or not size:
        return {"signature": "no certificate table"}
    if table + size > len(raw) or size < 8:
        return {"signature": "the certificate table runs past the file"}
    if table + size != len(raw) or table % 8:
        return {"signature": "the certificate table is not the 8-byte aligned end of the file"}
    length, revision, kind = struct.unpack_from("<IHH", raw, table)
    if (revision != WIN_CERT_REVISION_2 or kind != WIN_CERT_TYPE_PKCS_SIGNED_DATA
            or length > size or raw[table + 8] != 0x30):
        return {"signature": "the certificate table holds no Authenticode signature"}
    if (length + 7) & ~7 != size:
        return {"signature": "the certificate table holds more than one signature"}

    failures, signers = {}, []
    try:
        outer = cms.ContentInfo.load(raw[table + 8:table + length])
        candidates = [outer]
        unsigned = outer["content"]["signer_infos"][0]["unsigned_attrs"]
        nested = [v for a in unsigned if a["type"].dotted == SPC_NESTED_SIGNATURE
                  for v in a["values"]]
        candidates.append(nested[0] if len(nested) == 1 else None)
        if len(nested) != 1:
            failures[SIGNATURES[1][0]] = "%d nested signatures, not one" % len(nested)
    except (ValueError, TypeError, KeyError, IndexError) as e:
        return {"signature": "the signature is unreadable: %s" % e}

    for (name, algorithm), signature in zip(SIGNATURES, candidates):
        if signature is None:
            continue
        try:
            problems, signer, content = signer_problems(signature, algorithm, SPC_INDIRECT_DATA,
                                                        options.openssl)
            if content is not None:
                problems += signed_image_problems(content, algorithm, image)
        except (ValueError, TypeError, KeyError) as e:
            problems, signer = ["unreadable: %s" % e], None
        if problems:
            failures[name] = "; ".join(problems)
        if signer is not None:
            signers.append((name, signer))

    problem = certificate_problems(options.certificate, signers)
    if problem:
        failures["certificate"] = problem
    return failures


def signed_image_problems(content, algorithm, image):
    """What is wrong with what a signature says it signed, against the image."""
    indirect = SpcIndirectDataContent.load(content)
    problems = []
    if indirect["data"]["type"].dotted != SPC_PE_IMAGE_DATA:
        problems.append("it signs %s, not a PE image" % indirect["data"]["type"].dotted)
    digest = indirect["message_digest"]
    if digest["digest_algorithm"]["algorithm"].native != algorithm:
        return problems + ["it signs a %s digest"
                           % digest["digest_algorithm"]["algorithm"].native]
    expected = image_digest(image, algorithm)
    if digest["digest"].native != expected:
        problems.append("it signs the image digest %s, the image's is %s: the image changed "
                        "after it was signed" % (digest["digest"].native.hex(), expected.hex()))
    return problems


def certificate_problems(path, signers):
    """What is wrong with the package's certificate: it must be the test certificate that made
    every signature, a code-signing one that signs itself with SHA-1, which every Windows that
    loads the image can check."""
    try:
        with open(path, "rb") as f:
            certificate = x509.Certificate.load(f.read())
        certificate.native
    except (OSError, ValueError, TypeError) as e:
        return "%s is no certificate: %s" % (path, e)
    if not certificate.self_signed:
        return "%s is not self-signed" % path
    if certificate["signature_algorithm"]["algorithm"].native != "sha1_rsa":
        return "%s signs itself with %s, not SHA-1 with RSA" % (
            path, certificate["signature_algorithm"]["algorithm"].native)
    usages = certificate.extended_key_usage_value
    key_usage = certificate.key_usage_value
    if usages is None or "code_signing" not in usages.native:
        return "%s is not for code signing" % path
    if key_usage is not None and "digital_signature" not in key_usage.native:
        return "%s may not make digital signatures" % path
    for name, signer in signers:
        if signer.dump() != certificate.dump():
            return "the %s was made with %s (serial %x), not the package's certificate" % (
                name, signer.subject.human_friendly, signer.serial_number)
    return None


# ---------------------------------------------------------------------------------------------
# The version resource

RT_VERSION = 16
VS_VERSION_INFO = 1
RESOURCE_SUBDIRECTORY = 0x80000000
VS_FIXEDFILEINFO_SIGNATURE = 0xFEEF04BD
VS_FF_DEBUG_PRERELEASE_PATCHED_PRIVATE_SPECIAL = 0x3F
VOS_NT_WINDOWS32, VFT_DRV, VFT2_DRV_NETWORK = 0x00040004, 3, 6
# The strings Explorer's and the device manager's property pages show.
VERSION_STRINGS = ("CompanyName", "FileDescription", "FileVersion", "InternalName",
                   "OriginalFilename", "ProductName", "ProductVersion")


def version_resource(image):
    """(file offset, bytes) of the image's one version resource: type 16, ID 1, one language."""
    rva, _ = image.directory(DIR_RESOURCE)
    if not rva:
        raise ImageError("no resource directory")
    base = image.offset_of(rva)

    def entries(directory):
        named, ids = struct.unpack_from("<HH", image.raw, base + directory + 12)
        return [struct.unpack_from("<II", image.raw, base + directory + 16 + 8 * i)
                for i in range(named + ids)]

    def only(directory, wanted, what):
        found = [target for name, target in entries(directory)
                 if wanted is None or name == wanted]
        if len(found) != 1:
            raise ImageError("%d %s where one was wanted" % (len(found), what))
        return found[0]

    types = only(0, RT_VERSION, "version resource types")
    if not types & RESOURCE_SUBDIRECTORY:
        raise ImageError("the version resource type is no directory")
    names = entries(types & ~RESOURCE_SUBDIRECTORY)
    if [name for name, _ in names] != [VS_VERSION_INFO]:
        raise ImageError("version resources %s, not the one ID 1" % [n for n, _ in names])
    languages = names[0][1]
    if not languages & RESOURCE_SUBDIRECTORY:
        raise ImageError("the version resource has no language directory")
    data_entry = only(languages & ~RESOURCE_SUBDIRECTORY, None, "languages")
    if data_entry & RESOURCE_SUBDIRECTORY:
        raise ImageError("the version resource's language holds a directory, not data")
    data_rva, data_size = struct.unpack_from("<II", image.raw, base + data_entry)
    offset = image.offset_of(data_rva)
    if offset + data_size > len(image.raw):
        raise ImageError("the version resource runs past the file")
    return offset, image.raw[offset:offset + data_size]


class VersionBlock:
    """One block of a VS_VERSIONINFO: its key, its value's bytes and its child blocks."""

    def __init__(self, data, offset):
        length, value_length, kind = struct.unpack_from("<HHH", data, offset)
        end = offset + length
        if length < 6 or end > len(data):
            raise ImageError("a version block of %d bytes at %d runs past its resource"
                             % (length, offset))
        key_end = offset + 6
        while data[key_end:key_end + 2] != b"\0\0":
            key_end += 2
            if key_end >= end:
                raise ImageError("a version block's key has no end")
        self.key = data[offset + 6:key_end].decode("utf-16-le")
        self.value_offset = align4(key_end + 2)
        # A text value's length counts characters; any other value's, bytes.
        value_bytes = value_length * 2 if kind == 1 else value_length
        self.value = data[self.value_offset:self.value_offset + value_bytes]
        self.text = self.value.decode("utf-16-le", "replace").rstrip("\0") if kind == 1 else None
        self.children = []
        child = align4(self.value_offset + value_bytes)
        while child < end:
            block = VersionBlock(data, child)
            self.children.append(block)
            child = align4(child + block.length)
        self.length = length

    def child(self, key):
        found = [c for c in self.children if c.key == key]
        return found[0] if len(found) == 1 else None


def align4(offset):
    return (offset + 3) & ~3


def version_numbers(text):
    numbers = [int(n) for n in text.split(".")]
    if len(numbers) != 4 or not all(0 <= n <= 0xFFFF for n in numbers):
        raise ValueError("%s is no version of four 16-bit numbers" % text)
    return numbers[0] << 16 | numbers[1], numbers[2] << 16 | numbers[3]


def version_problems(image, version, image_name):
    """What is wrong with the version resource, against the driver's version."""
    _, data = version_resource(image)
    root = VersionBlock(data, 0)
    if root.key != "VS_VERSION_INFO" or len(root.value) != 52:
        return ["the version resource holds no VS_VERSION_INFO with its fixed part"]
    (signature, _, file_ms, file_ls, product_ms, product_ls, mask, flags, system, kind, subtype,
     _, _) = struct.unpack("<13I", root.value)
    problems = []
    expected = version_numbers(version)
    if signature != VS_FIXEDFILEINFO_SIGNATURE:
        problems.append("the fixed part's signature is 0x%x" % signature)
    for what, found in (("file", (file_ms, file_ls)), ("product", (product_ms, product_ls))):
        if found != expected:
            problems.append("the fixed %s version is %d.%d.%d.%d, the driver's is %s"
                            % (what, found[0] >> 16, found[0] & 0xFFFF, found[1] >> 16,
                               found[1] & 0xFFFF, version))
    if flags & mask & VS_FF_DEBUG_PRERELEASE_PATCHED_PRIVATE_SPECIAL:
        problems.append("marked as a debug, prerelease, patched or private build (0x%x)" % flags)
    if (system, kind, subtype) != (VOS_NT_WINDOWS32, VFT_DRV, VFT2_DRV_NETWORK):
        problems.append("OS 0x%x, type %d, subtype %d: not a Windows NT network driver"
                        % (system, kind, subtype))

    string_info = root.child("StringFileInfo")
    tables = string_info.children if string_info else []
    translation = root.child("VarFileInfo") and root.child("VarFileInfo").child("Translation")
    if len(tables) != 1:
        return problems + ["%d string tables, not one" % len(tables)]
    table = tables[0]
    pairs = translation.value if translation else b""
    named = ["%04X%04X" % struct.unpack_from("<HH", pairs, i) for i in range(0, len(pairs) - 3, 4)]
    if table.key.upper() not in named:
        # The property pages look the strings up by the translations listed.
        problems.append("the strings are for %s, the translations listed are %s"
                        % (table.key, ", ".join(named) or "none"))
    strings = {c.key: c.text for c in table.children}
    for name in VERSION_STRINGS:
        if not strings.get(name):
            problems.append("no %s string" % name)
    for name in ("FileVersion", "ProductVersion"):
        if strings.get(name) and strings[name] != version:
            problems.append("%s reads %s, the driver's version is %s"
                            % (name, strings[name], version))
    if strings.get("OriginalFilename") and strings["OriginalFilename"].lower() != image_name:
        problems.append("OriginalFilename reads %s, not %s"
                        % (strings["OriginalFilename"], image_name))
    return problems


# ---------------------------------------------------------------------------------------------
# Stack frames

UWOP_PUSH_NONVOL, UWOP_ALLOC_LARGE, UWOP_ALLOC_SMALL, UWOP_SET_FPREG = 0, 1, 2, 3
UWOP_SAVE_NONVOL, UWOP_SAVE_NONVOL_FAR, UWOP_SAVE_XMM128, UWOP_SAVE_XMM128_FAR = 4, 5, 8, 9
UWOP_PUSH_MACHFRAME = 10
UNW_FLAG_CHAININFO = 0x4


def x64_frames(image):
    """(function RVA, bytes of stack the prologue takes) from the unwind data of every function."""
    rva, size = image.directory(DIR_EXCEPTION)
    frames = []
    if rva == 0:
        return frames
    table = image.offset_of(rva)
    for i in range(size // 12):
        begin, _, unwind_rva = struct.unpack_from("<III", image.raw, table + 12 * i)
        frames.append((begin, x64_unwind_bytes(image, unwind_rva)))
    return frames


def x64_unwind_bytes(image, unwind_rva):
    total = 0
    while True:
        info = image.offset_of(unwind_rva)
        version_flags, _, code_count, _ = struct.unpack_from("<BBBB", image.raw, info)
        slots = struct.unpack_from("<%dH" % code_count, image.raw, info + 4)
        i = 0
        while i < code_count:
            op = (slots[i] >> 8) & 0x0F
            op_info = slots[i] >> 12
            if op == UWOP_PUSH_NONVOL:
                total += 8
                i += 1
            elif op == UWOP_ALLOC_LARGE and op_info == 0:
                total += slots[i + 1] * 8
                i += 2
            elif op == UWOP_ALLOC_LARGE:
                total += slots[i + 1] | (slots[i + 2] << 16)
                i += 3
            elif op == UWOP_ALLOC_SMALL:
                total += op_info * 8 + 8
                i += 1
            elif op == UWOP_PUSH_MACHFRAME:
                total += 48 if op_info else 40
                i += 1
            elif op in (UWOP_SAVE_NONVOL, UWOP_SAVE_XMM128):
                i += 2
            elif op in (UWOP_SAVE_NONVOL_FAR, UWOP_SAVE_XMM128_FAR):
                i += 3
            elif op == UWOP_SET_FPREG:
                i += 1
            else:
                raise ImageError("unknown unwind code %d at RVA 0x%x" % (op, unwind_rva))
        if not (version_flags >> 3) & UNW_FLAG_CHAININFO:
            return total
        # A chained entry continues the frame of the function it names.
        chained = info + 4 + 2 * (code_count + (code_count & 1))
        unwind_rva = struct.unpack_from("<III", image.raw, chained)[2]


# What only a function with unwind data may do on x64: call, push, or move the stack pointer.
NOT_LEAF = re.compile(r"^\s*([0-9a-f]+):\s+(call|push|sub\s+rsp,|add\s+rsp,|lea\s+rsp,)")


def x64_code_without_unwind_data(image, path, objdump):
    """RVAs of the calls, pushes and stack moves that lie in no function of the exception
    directory: Windows could not unwind such a frame."""
    rva, size = image.directory(DIR_EXCEPTION)
    ranges = []
    if rva:
        table = image.offset_of(rva)
        for i in range(size // 12):
            begin, end, _ = struct.unpack_from("<III", image.raw, table + 12 * i)
            ranges.append((begin, end))
    ranges.sort()
    begins = [begin for begin, _ in ranges]
    listing = subprocess.run([objdump, "-d", "--no-show-raw-insn", "--x86-asm-syntax=intel",
                              path], check=True, capture_output=True, text=True).stdout
    bare = []
    for line in listing.splitlines():
        m = NOT_LEAF.match(line)
        if not m:
            continue
        where = int(m.group(1), 16) - image.image_base
        i = bisect.bisect_right(begins, where) - 1
        if i < 0 or where >= ranges[i][1]:
            bare.append(where)
    return bare


def code_symbols(map_path, image_base):
    """(RVA, name) of the code symbols the linker's map names, in order."""
    symbols = []
    with open(map_path, encoding="ascii", errors="replace") as f:
        for line in f:
            m = re.match(r"\s*0001:[0-9a-f]+\s+(\S+)\s+([0-9a-f]{8,16})\s", line)
            if m:
                symbols.append((int(m.group(2), 16) - image_base, m.group(1)))
    return sorted(symbols)


def symbol_of(symbols, rva):
    i = bisect.bisect_right(symbols, (rva, "\uffff")) - 1
    return symbols[i][1] if i >= 0 else "0x%x" % rva


SUB_ESP = re.compile(r"^\s*([0-9a-f]+):\s+sub\s+esp,\s*(0x[0-9a-f]+|\d+)\s*$")


def x86_frames(path, objdump):
    """(instruction address, bytes) of every stack allocation the code makes."""
    listing = subprocess.run([objdump, "-d", "--no-show-raw-insn", "--x86-asm-syntax=intel",
                              path], check=True, capture_output=True, text=True).stdout
    frames = []
    for line in listing.splitlines():
        m = SUB_ESP.match(line)
        if m:
            frames.append((int(m.group(1), 16), int(m.group(2), 0)))
    return frames


# ---------------------------------------------------------------------------------------------
# The checks

def check(path, options):
    """Returns {check name: problem} for every check that fails."""
    arch, map_path, objdump = options.arch, options.map, options.objdump
    with open(path, "rb") as f:
        raw = f.read()
    failures = {}
    try:
        image = Image(raw)
    except ImageError as e:
        return {"format": str(e)}

    def fail(name, text):
        failures.setdefault(name, text)

    largest = [0]

    if image.machine != MACHINES[arch] or image.magic != OPTIONAL_MAGIC[arch]:
        fail("machine", "machine 0x%x, optional header 0x%x: not an %s image"
             % (image.machine, image.magic, arch))
    if not image.characteristics & FILE_EXECUTABLE_IMAGE:
        fail("kind", "not marked as an executable image")
    if image.characteristics & FILE_DLL:
        fail("kind", "marked as a DLL")
    if image.characteristics & FILE_RELOCS_STRIPPED:
        fail("kind", "relocations stripped: the kernel could not load it at another address")
    if image.subsystem != SUBSYSTEM_NATIVE:
        fail("subsystem", "subsystem %d, not native (1)" % image.subsystem)

    try:
        expected = entry_symbol_rva(map_path, arch, image.image_base)
        if image.entry_point != expected:
            fail("entry point", "entry point RVA 0x%x, DriverEntry is at 0x%x"
                 % (image.entry_point, expected))
    except (ImageError, OSError) as e:
        fail("entry point", str(e))

    export_rva, export_size = image.directory(DIR_EXPORT)
    if export_rva or export_size:
        fail("exports", "an export directory of %d bytes" % export_size)

    try:
        dlls = image.imported_dlls()
        foreign = [d for d in dlls if d.lower() not in ALLOWED_IMPORTS]
        if foreign:
            fail("imports", "imports from %s" % ", ".join(foreign))
        if not dlls:
            fail("imports", "no imports at all")
    except (ImageError, ValueError, struct.error) as e:
        fail("imports", "unreadable import directory: %s" % e)
    if image.directory(DIR_DELAY_IMPORT)[0]:
        fail("imports", "delay-load imports")
    if image.directory(DIR_TLS)[0]:
        fail("sections", "thread-local storage, which kernel images cannot have")

    cert_offset, cert_size = image.directory(DIR_SECURITY)
    data_end = cert_offset if cert_offset else len(raw)
    entry_in_code = False
    for s in image.sections:
        flags = s.characteristics
        if flags & SCN_MEM_WRITE and flags & SCN_MEM_EXECUTE:
            fail("sections", "%s is writable and executable" % s.name)
        if flags & SCN_MEM_EXECUTE and not flags & SCN_CNT_CODE:
            fail("sections", "%s is executable but holds no code" % s.name)
        if flags & SCN_MEM_SHARED:
            fail("sections", "%s is shared between sessions" % s.name)
        if flags & SCN_MEM_DISCARDABLE and s.name not in (".reloc", "INIT"):
            fail("sections", "%s is discardable" % s.name)
        # The driver runs at DISPATCH_LEVEL: nothing of it may be pageable.
        if s.name.upper().startswith("PAGE"):
            fail("sections", "%s is pageable" % s.name)
        if s.raw_size and s.raw_offset + s.raw_size > data_end:
            fail("sections", "%s runs past the image's data" % s.name)
        if flags & SCN_MEM_EXECUTE and s.holds_rva(image.entry_point):
            entry_in_code = True
    if not entry_in_code:
        fail("entry point", "the entry point lies in no executable section")

    if pe_checksum(raw, image.checksum_offset) != image.checksum:
        fail("checksum", "checksum 0x%x, the image sums to 0x%x"
             % (image.checksum, pe_checksum(raw, image.checksum_offset)))

    for name, problem in signature_problems(image, options).items():
        fail(name, problem)

    try:
        for problem in version_problems(image, options.version, os.path.basename(path).lower()):
            fail("version", problem)
    except (ImageError, ValueError, struct.error, UnicodeDecodeError) as e:
        fail("version", "version resource unreadable: %s" % e)

    try:
        frames = x64_frames(image) if arch == "x64" else x86_frames(path, objdump)
        large = [(where, size) for where, size in frames if size > MAX_FRAME_BYTES]
        if large:
            fail("stack", "frames above %d bytes: %s" % (MAX_FRAME_BYTES, ", ".join(
                "%d at 0x%x" % (size, where) for where, size in large)))
        if not frames:
            fail("stack", "no stack allocation found at all: the frame check saw no code")
        else:
            largest[0] = max(size for _, size in frames)
    except (ImageError, subprocess.CalledProcessError, struct.error) as e:
        fail("stack", "frames unreadable: %s" % e)

    if arch == "x64":
        try:
            bare = x64_code_without_unwind_data(image, path, objdump)
            if bare:
                symbols = code_symbols(map_path, image.image_base)
                fail("unwind", "functions that call or use the stack without unwind data: %s"
                     % ", ".join(sorted({symbol_of(symbols, rva) for rva in bare})))
        except (ImageError, subprocess.CalledProcessError, struct.error, OSError) as e:
            fail("unwind", "unwind data unreadable: %s" % e)

    check.largest_frame = largest[0]
    return failures


# ---------------------------------------------------------------------------------------------
# Damaged copies

def put(data, offset, fmt, value):
    struct.pack_into(fmt, data, offset, value)


def rename_import(data, image):
    for rva in [struct.unpack_from("<IIIII", image.raw, image.offset_of(
            image.directory(DIR_IMPORT)[0]) + 20 * i)[3] for i in range(len(image.imported_dlls()))]:
        if image.c_string(rva).lower() == "ntoskrnl.exe":
            offset = image.offset_of(rva)
            data[offset:offset + 12] = b"KERNEL32.dll"
            return
    raise ImageError("no import of ntoskrnl.exe to rename")


def add_export(data, image, export_entry):
    """Exports the entry point by ordinal, from a directory written into a section's slack."""
    needed = 40 + 4 + 8
    for s in image.sections:
        if s.characteristics & SCN_MEM_EXECUTE or s.raw_size < s.virtual_size + needed:
            continue
        base = s.virtual_address + s.virtual_size
        base += -base % 4
        if base + needed > s.virtual_address + s.raw_size:
            continue
        functions, name = base + 40, base + 44
        # No names: the name and ordinal tables are empty, at a valid place all the same.
        struct.pack_into("<IIHHIIIIIII", data, image.offset_of(base), 0, 0, 0, 0, name, 1, 1, 0,
                         functions, functions, functions)
        struct.pack_into("<I", data, image.offset_of(functions), image.entry_point)
        data[image.offset_of(name):image.offset_of(name) + 8] = b"qev.sys\0"
        struct.pack_into("<II", data, export_entry, base, 40)
        # The section now maps the directory too.
        struct.pack_into("<I", data, s.header_offset + 8, base + needed - s.virtual_address)
        return
    raise ImageError("no section with room for an export directory")


def code_section(image):
    for s in image.sections:
        if s.characteristics & SCN_MEM_EXECUTE:
            return s
    raise ImageError("no code section")


def grow_frame(data, image, arch, path, objdump):
    """Makes one stack allocation take 4 KiB, in place."""
    if arch == "x64":
        rva, size = image.directory(DIR_EXCEPTION)
        table = image.offset_of(rva)
        for i in range(size // 12):
            info = image.offset_of(struct.unpack_from("<III", image.raw, table + 12 * i)[2])
            count = image.raw[info + 2]
            for j in range(count):
                slot = info + 4 + 2 * j
                op = image.raw[slot + 1] & 0x0F
                # A small allocation holds at most 128 bytes; a large one's operand can grow.
                if op == UWOP_ALLOC_LARGE and image.raw[slot + 1] >> 4 == 0:
                    put(data, slot + 2, "<H", 4096 // 8)
                    return
        raise ImageError("no large stack allocation to grow")
    code = code_section(image)
    for where, _ in x86_frames(path, objdump):
        offset = image.offset_of(where - image.image_base)
        if data[offset:offset + 2] == b"\x81\xec":
            put(data, offset + 2, "<I", 4096)
            return
    raise ImageError("no 32-bit stack allocation in %s to grow" % code.name)


def drop_unwind_entry(data, image):
    """Takes the first function out of the exception directory."""
    rva, size = image.directory(DIR_EXCEPTION)
    table = image.offset_of(rva)
    data[table:table + size] = data[table + 12:table + size] + bytes(12)
    put(data, image.directory_offsets[DIR_EXCEPTION] + 4, "<I", size - 12)


def bump_version(data, image):
    """Raises the fixed part's file version by one in its last number."""
    offset, resource = version_resource(image)
    fixed = offset + VersionBlock(resource, 0).value_offset
    put(data, fixed + 12, "<I", struct.unpack_from("<I", data, fixed + 12)[0] + 1)


def flip(data, offset):
    data[offset] ^= 0x01


def signature_values(image):
    """File offsets of the last byte of the SHA-1 signature's RSA value and of the nested one's."""
    table, _ = image.directory(DIR_SECURITY)
    length = struct.unpack_from("<I", image.raw, table)[0]
    outer = cms.ContentInfo.load(image.raw[table + 8:table + length])["content"]["signer_infos"][0]
    nested = [v for a in outer["unsigned_attrs"] if a["type"].dotted == SPC_NESTED_SIGNATURE
              for v in a["values"]][0]["content"]["signer_infos"][0]
    return [image.raw.index(s["signature"].native, table) + len(s["signature"].native) - 1
            for s in (outer, nested)]


def dos_stub(image):
    """The offset of a byte that every digest covers and no other check reads."""
    at = image.raw.find(b"This program cannot be run in DOS mode", 0x40, 0x200)
    if at < 0:
        raise ImageError("no DOS stub to change")
    return at


def sign_again(options, data, copy, nest=True):
    """Signs damaged bytes as the build signs the image: SHA-1, then SHA-256 nested."""
    certificate, key = options.sign_with
    damaged, unsigned, first = copy + ".damaged", copy + ".unsigned", copy + ".sha1"
    with open(damaged, "wb") as f:
        f.write(data)
    sign = [options.osslsigncode, "sign", "-certs", certificate, "-key", key]
    for command in ([options.osslsigncode, "remove-signature", "-in", damaged, "-out", unsigned],
                    sign + ["-h", "sha1", "-in", unsigned, "-out", first if nest else copy],
                    sign + ["-nest", "-h", "sha256", "-in", first, "-out", copy] if nest else None):
        if command:
            subprocess.run(command, check=True, capture_output=True)


def damaged_copies(path, options, directory):
    arch, objdump = options.arch, options.objdump
    with open(path, "rb") as f:
        raw = f.read()
    image = Image(raw)
    text = code_section(image)
    cert_entry = image.directory_offsets[DIR_SECURITY]
    export_entry = image.directory_offsets[DIR_EXPORT]
    outer_value, nested_value = signature_values(image)
    # Damaged, then signed again as the build signs: only the fault's own check may refuse them.
    signed_again = [
        ("imports", lambda d: rename_import(d, image)),
        ("sections", lambda d: put(d, text.header_offset + 36, "<I",
                                   text.characteristics | SCN_MEM_WRITE)),
        ("kind", lambda d: put(d, image.characteristics_offset, "<H",
                               image.characteristics | FILE_DLL)),
        ("subsystem", lambda d: put(d, image.subsystem_offset, "<H", 2)),
        ("entry point", lambda d: put(d, image.entry_point_offset, "<I",
                                      image.entry_point + 16)),
        ("exports", lambda d: add_export(d, image, export_entry)),
        ("stack", lambda d: grow_frame(d, image, arch, path, objdump)),
        ("version", lambda d: bump_version(d, image)),
    ]
    if arch == "x64":
        signed_again.append(("unwind", lambda d: drop_unwind_entry(d, image)))
    cases = [({name}, "damaged and signed again", damage, "sign again")
             for name, damage in signed_again]
    # Damaged in the signed image, with the checksum made valid again.
    cases += [
        ({"signature"}, "no certificate table",
         lambda d: struct.pack_into("<II", d, cert_entry, 0, 0), "checksum"),
        ({"sha-1 signature"}, "the SHA-1 signature's value changed",
         lambda d: flip(d, outer_value), "checksum"),
        ({"sha-256 signature"}, "the nested SHA-256 signature's value changed",
         lambda d: flip(d, nested_value), "checksum"),
        ({"sha-1 signature", "sha-256 signature"}, "a signed byte changed after signing",
         lambda d: flip(d, dos_stub(image)), "checksum"),
        ({"checksum"}, "the checksum off by one",
         lambda d: put(d, image.checksum_offset, "<I", image.checksum ^ 0x1), None),
        ({"sha-256 signature"}, "signed with SHA-1 alone", None, "sign once"),
        ({"certificate"}, "another certificate in the package", None, "certificate"),
    ]
    os.makedirs(directory, exist_ok=True)
    problems = []
    for number, (wanted, what, damage, then) in enumerate(cases):
        data = bytearray(raw)
        if damage is not None:
            damage(data)
        # Each copy keeps the image's name, which its version resource carries.
        folder = os.path.join(directory, "%d-%s" % (number, "_".join(sorted(wanted))))
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        copy = os.path.join(folder, os.path.basename(path))
        copy_options = argparse.Namespace(**vars(options))
        if then in ("sign again", "sign once"):
            sign_again(options, data, copy, nest=then == "sign again")
        else:
            if then == "checksum":
                put(data, image.checksum_offset, "<I", pe_checksum(data, image.checksum_offset))
            with open(copy, "wb") as f:
                f.write(data)
        if then == "certificate":
            with open(options.certificate, "rb") as f:
                certificate = bytearray(f.read())
            # A byte of the certificate's own signature: it still reads as a certificate.
            flip(certificate, len(certificate) - 1)
            copy_options.certificate = os.path.join(folder, "other.cer")
            with open(copy_options.certificate, "wb") as f:
                f.write(certificate)
        found = check(copy, copy_options)
        refused = ", ".join(sorted(wanted))
        if set(found) != wanted:
            problems.append("%s, %s: the copy was refused for %s" %
                            (refused, what, ", ".join(sorted(found)) or "nothing"))
        else:
            print("refused as it should be: %s, %s (%s)" % (
                refused, what, "; ".join(found[name] for name in sorted(wanted))))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--arch", choices=sorted(MACHINES), required=True)
    parser.add_argument("--map", required=True, help="the linker's map of the image")
    parser.add_argument("--objdump", default="llvm-objdump")
    parser.add_argument("--version", required=True,
                        help="the driver's version, as its version resource must carry it")
    parser.add_argument("--certificate", required=True,
                        help="the package's certificate (DER), which must have made the signatures")
    parser.add_argument("--openssl", default="openssl")
    parser.add_argument("--sign-with", nargs=2, metavar=("CERTIFICATE", "KEY"),
                        help="the test certificate (PEM) and key, to sign damaged copies again")
    parser.add_argument("--osslsigncode", default="osslsigncode")
    parser.add_argument("--damaged-copies", metavar="DIR",
                        help="check the checks with damaged copies written to DIR")
    parser.add_argument("image")
    args = parser.parse_args()

    if args.damaged_copies:
        if not args.sign_with:
            parser.error("--damaged-copies needs --sign-with")
        problems = damaged_copies(args.image, args, args.damaged_copies)
        for p in problems:
            print("FAIL " + p)
        return 1 if problems else 0

    failures = check(args.image, args)
    for name, text in sorted(failures.items()):
        print("FAIL %s: %s" % (name, text))
    if not failures:
        print("%s: %s image passes every check (imports %s; largest stack frame %d bytes; "
              "version %s; signed with SHA-1 and SHA-256 nested)"
              % (args.image, args.arch, ", ".join(Image(open(args.image, "rb").read())
                                                   .imported_dlls()), check.largest_frame,
                 args.version))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Makes a driver package's catalog, unsigned: the SHA-1 hashes of the INF and of every file it
installs, as Windows's catalog format keeps them (see catalog_format.py). osslsigncode signs it
afterwards, as it signs the image.

    make_catalog.py --arch x64|x86 --out qev-unsigned.cat qev.inf qev.sys ...

A PE image is hashed as Authenticode hashes it, so the image's own signature does not change its
member; every other file whole.
"""

import argparse
import datetime
import hashlib
import os
import struct
import sys

from asn1crypto import core

import authenticode
import catalog_format as cat

PE_IMAGE = "pe"
FLAT = "flat"


def kind_of(raw):
    if len(raw) >= 0x40 and raw[:2] == b"MZ":
        pe = struct.unpack_from("<I", raw, 0x3C)[0]
        if raw[pe:pe + 4] == b"PE\0\0":
            return PE_IMAGE
    return FLAT


def pe_image_hash(raw):
    """The image hash as the Authenticode format lays it out: the headers without the checksum
    and the certificate table's entry, the sections in file order, then what follows them short
    of the certificate table."""
    pe = struct.unpack_from("<I", raw, 0x3C)[0]
    section_count, optional_size = struct.unpack_from("<H12xH", raw, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", raw, optional)[0]
    directories = optional + {0x10B: 96, 0x20B: 112}[magic]
    checksum = optional + 64
    security_entry = directories + 8 * authenticode.DIR_SECURITY
    _, table_size = struct.unpack_from("<II", raw, security_entry)
    header_size = struct.unpack_from("<I", raw, optional + 60)[0]

    digest = hashlib.sha1()
    digest.update(raw[:checksum])
    digest.update(raw[checksum + 4:security_entry])
    digest.update(raw[security_entry + 8:header_size])
    hashed = header_size
    first_section = optional + optional_size
    # (SizeOfRawData, PointerToRawData) of each section header.
    sections = [struct.unpack_from("<16xII", raw, first_section + 40 * i)
                for i in range(section_count)]
    for size, offset in sorted(sections, key=lambda s: s[1]):
        if size:
            digest.update(raw[offset:offset + size])
            hashed += size
    if len(raw) > hashed + table_size:
        digest.update(raw[hashed:len(raw) - table_size])
    return digest.digest()


def indirect_data(kind, digest):
    link = authenticode.SpcLink(name="file", value=authenticode.SpcString(
        name="unicode", value=cat.OBSOLETE_LINK))
    if kind == PE_IMAGE:
        data = {"type": authenticode.SPC_PE_IMAGE_DATA,
                "value": authenticode.SpcPeImageData({"flags": core.BitString(()),
                                                      "file": link})}
    else:
        data = {"type": authenticode.SPC_CAB_DATA, "value": link}
    return authenticode.SpcIndirectDataContent({
        "data": data,
        "message_digest": {"digest_algorithm": {"algorithm": "sha1", "parameters": core.Null()},
                           "digest": digest}})


def name_value(tag, text):
    return cat.CatNameValue({"tag": tag, "flags": cat.NAME_VALUE_FLAGS,
                             "value": cat.text_value(text)})


def attribute(oid, value):
    return cat.Attribute({"type": oid, "values": [core.Any.load(value.dump())]})


def sorted_set(items):
    # DER orders the members of a SET OF by their encodings.
    return sorted(items, key=lambda item: item.dump())


def member(path, arch):
    with open(path, "rb") as f:
        raw = f.read()
    kind = kind_of(raw)
    digest = pe_image_hash(raw) if kind == PE_IMAGE else hashlib.sha1(raw).digest()
    attributes = [
        attribute(authenticode.SPC_INDIRECT_DATA, indirect_data(kind, digest)),
        attribute(cat.CAT_MEMBERINFO, cat.CatMemberInfo({
            "subject_guid": cat.SIP_PE_IMAGE if kind == PE_IMAGE else cat.SIP_FLAT_FILE,
            "cert_version": cat.MEMBER_CERT_VERSION})),
        attribute(cat.CAT_NAMEVALUE, name_value("File", os.path.basename(path).lower())),
        attribute(cat.CAT_NAMEVALUE, name_value("OSAttr", cat.os_attribute(arch))),
    ]
    return digest, cat.TrustedSubject({"identifier": cat.member_identifier(digest),
                                       "attributes": sorted_set(attributes)})


def make(paths, arch, now):
    members = sorted((member(p, arch) for p in paths), key=lambda m: m[0])
    subjects = [subject for _, subject in members]
    # The list's identifier only has to tell this list from another: its members' hashes say it.
    identifier = hashlib.sha1(b"".join(digest for digest, _ in members)).digest()[:16]
    trust_list = cat.CertificateTrustList({
        "subject_usage": [cat.CATALOG_LIST],
        "list_identifier": identifier,
        "this_update": {"utc_time": now},
        "subject_algorithm": {"algorithm": cat.CATALOG_LIST_MEMBER, "parameters": core.Null()},
        "trusted_subjects": subjects,
        "extensions": [{"id": cat.CAT_NAMEVALUE,
                        "value": name_value("OS", cat.OS_NAMES[arch]).dump()}],
    })
    return cat.CatalogContentInfo({
        "content_type": authenticode.PKCS7_SIGNED_DATA,
        "content": {
            "version": 1,
            "digest_algorithms": [{"algorithm": "sha1", "parameters": core.Null()}],
            "content_info": {"content_type": cat.CTL, "content": trust_list},
            "signer_infos": [],
        }}).dump()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--arch", choices=sorted(cat.OS_VERSIONS), required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("files", nargs="+", help="the INF and the files it installs")
    options = parser.parse_args()
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    data = make(options.files, options.arch, now)
    with open(options.out, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Checks a driver package's catalog as Windows reads it: a PKCS#7 SignedData signed with SHA-1
by the package's certificate, whose content is a catalog list of SHA-1 members, one for the INF
and one for each file the INF installs. Each member's hash is recomputed here from the files in
the INF's folder (a PE image's as Authenticode hashes it, with the image check's routine rather
than the maker's; any other file whole) and must be its identifier and its signed digest; its
name, the subject interface package of its kind and the Windows versions of the INF's models
for the image's architecture must be in its attributes.

    check_catalog.py --inf qev.inf --certificate CERT.cer [--openssl openssl] qev.cat
    check_catalog.py ... --damaged-copies DIR --sign-with CERT.pem KEY [--osslsigncode PATH]
                     qev.cat

The second form checks the checks: copies of the catalog that each carry one fault (signed
again, where the fault is not the signature) must each be refused for that fault alone.
"""

import argparse
import hashlib
import os
import shutil
import subprocess
import sys

from asn1crypto import cms, core, x509

import authenticode
import catalog_format as cat
from check_image import Image, ImageError
from check_inf import MACHINE_DECORATIONS, decoration_version, parse

ARCHITECTURES = {"ntamd64": "x64", "ntx86": "x86"}


class PackageFile:
    """A file the catalog must cover, hashed as Windows's subject interface packages hash it."""

    def __init__(self, path):
        self.name = os.path.basename(path).lower()
        with open(path, "rb") as f:
            raw = f.read()
        try:
            self.image = Image(raw)
        except ImageError:
            self.image = None
        if self.image is not None:
            self.digest = authenticode.image_digest(self.image, "sha1")
            self.data_type, self.sip = authenticode.SPC_PE_IMAGE_DATA, cat.SIP_PE_IMAGE
        else:
            self.digest = hashlib.sha1(raw).digest()
            self.data_type, self.sip = authenticode.SPC_CAB_DATA, cat.SIP_FLAT_FILE


def package_of(inf_path):
    """(the INF's parsed sections, the files the catalog must cover, the image's architecture and
    the lowest Windows of its models)."""
    with open(inf_path, encoding="ascii") as f:
        inf = parse(f.read(), inf_path)
    folder = os.path.dirname(os.path.abspath(inf_path))
    files = [PackageFile(inf_path)] + [PackageFile(os.path.join(folder, name))
                                       for name, _ in inf.get("sourcedisksfiles", [])]
    images = [f.image for f in files if f.image is not None]
    if len(images) != 1:
        raise ValueError("the INF installs %d images, not one" % len(images))
    decoration = MACHINE_DECORATIONS[images[0].machine]
    # The package's architecture's lowest decoration: those above it are for later Windows.
    versions = [decoration_version(d)[1] for _, models in inf.get("manufacturer", [])
                for d in models[1:] if decoration_version(d)[0] == decoration]
    lowest = min((v for v in versions if v is not None), default=None)
    return inf, files, ARCHITECTURES[decoration], lowest


def name_values(attributes):
    """{tag: text} of the named values among attributes or extensions."""
    found = {}
    for oid, data in attributes:
        if oid == cat.CAT_NAMEVALUE:
            value = cat.CatNameValue.load(data)
            found[value["tag"].native] = value["value"].native.decode("utf-16-le").rstrip("\0")
    return found


def check(path, options):
    """Returns {check name: problem} for every check that fails, and the members' names."""
    failures, members = {}, []
    try:
        members = check_into(failures, path, options)
    except (OSError, ValueError, TypeError, KeyError) as e:
        failures.setdefault("format", "the catalog is unreadable: %s" % e)
    return failures, members


def check_into(failures, path, options):

    def fail(name, problem):
        failures.setdefault(name, problem)

    try:
        inf, files, arch, lowest = package_of(options.inf)
    except (OSError, ValueError, ImageError, KeyError) as e:
        fail("package", "the package is unreadable: %s" % e)
        return []
    with open(path, "rb") as f:
        content_info = cms.ContentInfo.load(f.read())
    problems, signer, content = authenticode.signer_problems(
        content_info, "sha1", cat.CTL, options.openssl)
    with open(options.certificate, "rb") as f:
        certificate = x509.Certificate.load(f.read())
    if signer is not None and signer.dump() != certificate.dump():
        problems.append("made with %s (serial %x), not the package's certificate"
                        % (signer.subject.human_friendly, signer.serial_number))
    if problems:
        fail("signature", "; ".join(problems))
    if content is None:
        return []
    trust_list = cat.CertificateTrustList.load(content)

    if [u.dotted for u in trust_list["subject_usage"]] != [cat.CATALOG_LIST]:
        fail("list", "the list is not a catalog (usage %s)"
             % ", ".join(u.dotted for u in trust_list["subject_usage"]))
    if trust_list["version"].native != 0:
        fail("list", "version %d of the list, not 1" % (trust_list["version"].native + 1))
    if trust_list["subject_algorithm"]["algorithm"].dotted != cat.CATALOG_LIST_MEMBER:
        fail("list", "members of the kind %s, not SHA-1 catalog members"
             % trust_list["subject_algorithm"]["algorithm"].dotted)

    expected_os = [".".join(map(str, lowest))] if lowest else []
    catalog_values = name_values([(e["id"].dotted, e["value"].native)
                                  for e in trust_list["extensions"] or []])
    if catalog_values.get("OS") != cat.OS_NAMES[arch]:
        fail("os", "the catalog's OS attribute is %s, not %s"
             % (catalog_values.get("OS"), cat.OS_NAMES[arch]))

    wanted = {f.digest: f for f in files}
    seen = []
    for subject in trust_list["trusted_subjects"] or []:
        attributes = [(a["type"].dotted, v.dump()) for a in subject["attributes"] or []
                      for v in a["values"]]
        values = name_values(attributes)
        label = values.get("File", subject["identifier"].native.hex())
        indirect = [authenticode.SpcIndirectDataContent.load(data)
                    for oid, data in attributes if oid == authenticode.SPC_INDIRECT_DATA]
        infos = [cat.CatMemberInfo.load(data) for oid, data in attributes
                 if oid == cat.CAT_MEMBERINFO]
        if len(indirect) != 1 or len(infos) != 1:
            fail("members", "%s: %d digests and %d member records, not one of each"
                 % (label, len(indirect), len(infos)))
            continue
        digest = indirect[0]["message_digest"]
        member = wanted.get(digest["digest"].native)
        if member is None:
            fail("members", "%s: its digest %s is no file's of the package"
                 % (label, digest["digest"].native.hex()))
            continue
        seen.append(member.name)
        if subject["identifier"].native != cat.member_identifier(member.digest):
            listed = subject["identifier"].native.decode("utf-16-le", "replace").rstrip("\0")
            fail("members", "%s is listed as %s, not under its hash %s"
                 % (member.name, listed, member.digest.hex().upper()))
        if digest["digest_algorithm"]["algorithm"].native != "sha1":
            fail("members", "%s is hashed with %s"
                 % (member.name, digest["digest_algorithm"]["algorithm"].native))
        if indirect[0]["data"]["type"].dotted != member.data_type:
            fail("members", "%s is said to be %s, not %s"
                 % (member.name, indirect[0]["data"]["type"].dotted, member.data_type))
        if infos[0]["subject_guid"].native.upper() != member.sip:
            fail("members", "%s is to be read by %s, not %s"
                 % (member.name, infos[0]["subject_guid"].native, member.sip))
        if values.get("File", "").lower() != member.name:
            fail("members", "the member of %s is named %s" % (member.name, values.get("File")))
        versions = [v[2:] if v.startswith("2:") else v
                    for v in values.get("OSAttr", "").split(",")]
        if versions != cat.OS_VERSIONS[arch] or versions[:1] != expected_os:
            fail("os", "%s is for Windows %s; the %s models are for %s on"
                 % (member.name, values.get("OSAttr"), arch, ", ".join(expected_os) or "none"))
    for f in files:
        if seen.count(f.name) != 1:
            fail("members", "%s is in the catalog %d times, with its hash %s"
                 % (f.name, seen.count(f.name), f.digest.hex().upper()))

    catalog_names = [v for k, v in inf.get("version", []) if k == "catalogfile"]
    if catalog_names != [[os.path.basename(path)]]:
        fail("package", "the INF names the catalog %s, not %s"
             % (catalog_names, os.path.basename(path)))
    return seen


# ---------------------------------------------------------------------------------------------
# Damaged copies

def trust_list_of(data):
    content = cms.ContentInfo.load(data)["content"]["encap_content_info"]["content"]
    return cat.CertificateTrustList.load(content.parsed.untag().dump())


def unsigned(trust_list):
    return cat.CatalogContentInfo({
        "content_type": authenticode.PKCS7_SIGNED_DATA,
        "content": {"version": 1,
                    "digest_algorithms": [{"algorithm": "sha1", "parameters": core.Null()}],
                    "content_info": {"content_type": cat.CTL, "content": trust_list},
                    "signer_infos": []}}).dump(force=True)


def subject_named(trust_list, name):
    for subject in trust_list["trusted_subjects"]:
        for a in subject["attributes"]:
            if a["type"].dotted == cat.CAT_NAMEVALUE:
                value = cat.CatNameValue.load(a["values"][0].dump())
                if value["tag"].native == "File" and value["value"].native == cat.text_value(name):
                    return subject
    raise ValueError("no member named %s" % name)


def set_values(subject, oid, change):
    """Replaces each value of the member's attributes of one kind by change(its DER)."""
    for a in subject["attributes"]:
        if a["type"].dotted == oid:
            a["values"] = [core.Any.load(change(v.dump())) for v in a["values"]]


def other_digest(digest):
    return hashlib.sha1(digest).digest()


def other_signed_digest(data):
    indirect = authenticode.SpcIndirectDataContent.load(data)
    digest = indirect["message_digest"]
    digest["digest"] = other_digest(digest["digest"].native)
    return indirect.dump(force=True)


def damaged_copies(path, options, directory):
    with open(path, "rb") as f:
        raw = f.read()
    _, files, _, _ = package_of(options.inf)
    image = [f for f in files if f.image is not None][0]
    inf = files[0]

    def older_image(t):
        # The catalog of another build of the image: listed and signed under another hash.
        subject = subject_named(t, image.name)
        subject["identifier"] = cat.member_identifier(other_digest(image.digest))
        set_values(subject, authenticode.SPC_INDIRECT_DATA, other_signed_digest)

    def identifier_unlike_digest(t):
        # Windows finds a member by its identifier: one that is not its hash is never found.
        subject_named(t, image.name)["identifier"] = cat.member_identifier(
            other_digest(image.digest))

    def without_inf(t):
        t["trusted_subjects"] = [s for s in t["trusted_subjects"]
                                 if s.dump() != subject_named(t, inf.name).dump()]

    def for_windows_2000(t):
        subject = subject_named(t, image.name)
        set_values(subject, cat.CAT_NAMEVALUE, lambda data: data if cat.CatNameValue.load(
            data)["tag"].native != "OSAttr" else cat.CatNameValue({
                "tag": "OSAttr", "flags": cat.NAME_VALUE_FLAGS,
                "value": cat.text_value("2:5.0," + cat.CatNameValue.load(data)["value"]
                                        .native.decode("utf-16-le").rstrip("\0"))}).dump())

    def without_os(t):
        t["extensions"] = None

    def sha256_members(t):
        t["subject_algorithm"] = {"algorithm": "1.3.6.1.4.1.311.12.1.3",
                                  "parameters": core.Null()}

    # (what refuses it, what was done, how the list is damaged before it is signed again)
    signed_again = [
        ("members", "the hash of another build of the image", older_image),
        ("members", "the image listed under another hash than its digest",
         identifier_unlike_digest),
        ("members", "no member for the INF", without_inf),
        ("os", "the image's member also for Windows 2000", for_windows_2000),
        ("os", "no OS attribute", without_os),
        ("list", "members of the SHA-256 catalog format", sha256_members),
    ]
    os.makedirs(directory, exist_ok=True)
    problems = []
    cases = [(name, what, damage, "sha1") for name, what, damage in signed_again]
    cases += [("signature", "signed with SHA-256, which these Windows may not check", None,
               "sha256"),
              ("signature", "the signature's value changed", "signature", None),
              ("signature", "a byte of the list changed after signing", "list", None)]
    for number, (name, what, damage, hash_name) in enumerate(cases):
        folder = os.path.join(directory, "%d-%s" % (number, name))
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        copy = os.path.join(folder, os.path.basename(path))
        if hash_name:
            trust_list = trust_list_of(raw)
            if damage:
                damage(trust_list)
            with open(copy + ".unsigned", "wb") as f:
                f.write(unsigned(trust_list))
            certificate, key = options.sign_with
            subprocess.run([options.osslsigncode, "sign", "-certs", certificate, "-key", key,
                            "-h", hash_name, "-in", copy + ".unsigned", "-out", copy],
                           check=True, capture_output=True)
        else:
            data = bytearray(raw)
            signed = cms.ContentInfo.load(raw)["content"]
            if damage == "signature":
                value = signed["signer_infos"][0]["signature"].native
                data[raw.index(value) + len(value) - 1] ^= 0x01
            else:
                identifier = trust_list_of(raw)["list_identifier"].native
                data[raw.index(identifier)] ^= 0x01
            with open(copy, "wb") as f:
                f.write(data)
        found, _ = check(copy, options)
        if set(found) != {name}:
            problems.append("%s, %s: the copy was refused for %s"
                            % (name, what, ", ".join(sorted(found)) or "nothing"))
        else:
            print("refused as it should be: %s, %s (%s)" % (name, what, found[name]))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--inf", required=True, help="the package's INF, beside its files")
    parser.add_argument("--certificate", required=True,
                        help="the package's certificate (DER), which must have signed it")
    parser.add_argument("--openssl", default="openssl")
    parser.add_argument("--damaged-copies", metavar="DIR",
                        help="check the checks with damaged copies written to DIR")
    parser.add_argument("--sign-with", nargs=2, metavar=("CERTIFICATE", "KEY"),
                        help="the test certificate (PEM) and key, to sign damaged copies again")
    parser.add_argument("--osslsigncode", default="osslsigncode")
    parser.add_argument("catalog")
    options = parser.parse_args()

    if options.damaged_copies:
        if not options.sign_with:
            parser.error("--damaged-copies needs --sign-with")
        problems = damaged_copies(options.catalog, options, options.damaged_copies)
        for p in problems:
            print("FAIL " + p)
        return 1 if problems else 0

    failures, members = check(options.catalog, options)
    for name, problem in sorted(failures.items()):
        print("FAIL %s: %s" % (name, problem))
    if not failures:
        print("%s: signed with SHA-1 by the package's certificate; members %s, each under its "
              "own hash" % (options.catalog, ", ".join(sorted(members))))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

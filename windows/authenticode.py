"""Authenticode and PKCS#7 as the package's checks read them: the digest of an image that its
signature covers, the records that say what was signed, and one signer's signature checked from
its parts (the content's digest, the signed attributes' digest, the RSA signature over them).
"""

import hashlib
import os
import subprocess
import tempfile

from asn1crypto import algos, core, x509

SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
SPC_PE_IMAGE_DATA = "1.3.6.1.4.1.311.2.1.15"
# What a catalog member of a file hashed whole (flat) says it is.
SPC_CAB_DATA = "1.3.6.1.4.1.311.2.1.25"
SPC_NESTED_SIGNATURE = "1.3.6.1.4.1.311.2.4.1"
PKCS7_SIGNED_DATA = "1.2.840.113549.1.7.2"
DIR_SECURITY = 4


class SpcAttributeTypeAndOptionalValue(core.Sequence):
    _fields = [("type", core.ObjectIdentifier), ("value", core.Any, {"optional": True})]


class DigestInfo(core.Sequence):
    _fields = [("digest_algorithm", algos.DigestAlgorithm), ("digest", core.OctetString)]


class SpcIndirectDataContent(core.Sequence):
    """What an Authenticode signature or a catalog member says was hashed, and its digest."""
    _fields = [("data", SpcAttributeTypeAndOptionalValue), ("message_digest", DigestInfo)]


class SpcString(core.Choice):
    _alternatives = [("unicode", core.BMPString, {"implicit": 0}),
                     ("ascii", core.IA5String, {"implicit": 1})]


class SpcSerializedObject(core.Sequence):
    _fields = [("class_id", core.OctetString), ("serialized_data", core.OctetString)]


class SpcLink(core.Choice):
    _alternatives = [("url", core.IA5String, {"implicit": 0}),
                     ("moniker", SpcSerializedObject, {"implicit": 1}),
                     ("file", SpcString, {"explicit": 2})]


class SpcPeImageData(core.Sequence):
    _fields = [("flags", core.BitString, {"optional": True}),
               ("file", SpcLink, {"explicit": 0, "optional": True})]


def image_digest(image, algorithm):
    """The Authenticode digest of a PE image: every byte of the file but the checksum, the
    certificate table's directory entry and the certificate table."""
    raw = image.raw
    entry = image.directory_offsets[DIR_SECURITY]
    table, size = image.directory(DIR_SECURITY)
    digest = hashlib.new(algorithm)
    digest.update(raw[:image.checksum_offset])
    digest.update(raw[image.checksum_offset + 4:entry])
    digest.update(raw[entry + 8:table if table else len(raw)])
    if table:
        digest.update(raw[table + size:])
    return digest.digest()


def signer_problems(content_info, algorithm, content_type, openssl):
    """Checks one PKCS#7 SignedData with one signer: that it is all of the given digest
    algorithm, that its signed attributes name the content's type and digest, and that the RSA
    signature over them verifies with the signer's certificate.

    Returns (problems, signer's certificate or None, the content's DER or None)."""
    if content_info["content_type"].dotted != PKCS7_SIGNED_DATA:
        return ["no PKCS#7 SignedData"], None, None
    signed = content_info["content"]
    problems = []
    algorithms = [a["algorithm"].native for a in signed["digest_algorithms"]]
    if algorithms != [algorithm]:
        problems.append("digest algorithms %s, not %s alone" % (", ".join(algorithms), algorithm))
    encapsulated = signed["encap_content_info"]
    if encapsulated["content_type"].dotted != content_type:
        return problems + ["the signed content is %s, not %s"
                           % (encapsulated["content_type"].dotted, content_type)], None, None
    value = encapsulated["content"].parsed
    content = value.untag().dump()
    signers = signed["signer_infos"]
    if len(signers) != 1:
        return problems + ["%d signers, not one" % len(signers)], None, content
    signer = signers[0]
    if signer["digest_algorithm"]["algorithm"].native != algorithm:
        problems.append("the signer digests with %s, not %s"
                        % (signer["digest_algorithm"]["algorithm"].native, algorithm))
    if signer["signature_algorithm"].signature_algo != "rsassa_pkcs1v15":
        problems.append("the signer signs with %s, not RSA PKCS#1 v1.5"
                        % signer["signature_algorithm"]["algorithm"].native)
    if problems:
        # Made another way than the one wanted: what follows would only say so again.
        return problems, None, content

    # A PKCS#7 content other than data is digested without its tag and length.
    content_digest = hashlib.new(algorithm, value.contents).digest()
    attributes = {a["type"].dotted: a["values"] for a in signer["signed_attrs"]}
    digests = [v.native for v in attributes.get("1.2.840.113549.1.9.4", [])]
    types = [v.dotted for v in attributes.get("1.2.840.113549.1.9.3", [])]
    if digests != [content_digest]:
        problems.append("the signed message digest is %s, the content's is %s"
                        % (",".join(d.hex() for d in digests) or "missing", content_digest.hex()))
    if types != [content_type]:
        problems.append("the signed content type is %s" % (",".join(types) or "missing"))

    certificate = None
    if signer["sid"].name == "issuer_and_serial_number":
        wanted = signer["sid"].chosen
        for candidate in signed["certificates"] or []:
            c = candidate.chosen
            if (isinstance(c, x509.Certificate) and c.issuer == wanted["issuer"]
                    and c.serial_number == wanted["serial_number"].native):
                certificate = c
    if certificate is None:
        return problems + ["the signer's certificate is not in the signature"], None, content

    # The signed attributes are signed as the SET they are, not as the tagged field they sit in.
    attributes_der = b"\x31" + signer["signed_attrs"].dump()[1:]
    if not rsa_signature_verifies(openssl, algorithm, certificate, attributes_der,
                                  signer["signature"].native):
        problems.append("the RSA signature over the signed attributes does not verify with %s"
                        % certificate.subject.human_friendly)
    return problems, certificate, content


def rsa_signature_verifies(openssl, algorithm, certificate, data, signature):
    with tempfile.TemporaryDirectory() as scratch:
        paths = {name: os.path.join(scratch, name) for name in ("key", "data", "signature")}
        for name, content in (("key", certificate.public_key.dump()), ("data", data),
                              ("signature", signature)):
            with open(paths[name], "wb") as f:
                f.write(content)
        result = subprocess.run([openssl, "dgst", "-" + algorithm, "-verify", paths["key"],
                                 "-keyform", "DER", "-signature", paths["signature"],
                                 paths["data"]], capture_output=True)
        return result.returncode == 0

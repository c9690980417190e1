"""The records of a Windows catalog (.cat), as the catalog maker writes them and the catalog
check reads them.

A catalog is a PKCS#7 SignedData whose content is a certificate trust list (CTL) with the usage
szOID_CATALOG_LIST. Each entry of the list is one member: its identifier is its hash as upper
case hexadecimal in UTF-16LE, NUL included, and its attributes say what was hashed and how
(SPC_INDIRECT_DATA, the same record an Authenticode signature signs), which subject interface
package reads it (CAT_MEMBERINFO) and named values such as the file's name and the Windows
versions it is for (CAT_NAMEVALUE). Named values of the whole catalog are the CTL's extensions.
"""

from asn1crypto import algos, core, x509

CTL = "1.3.6.1.4.1.311.10.1"
CATALOG_LIST = "1.3.6.1.4.1.311.12.1.1"
# Members whose hashes are SHA-1, the catalog format of every Windows this package is for.
CATALOG_LIST_MEMBER = "1.3.6.1.4.1.311.12.1.2"
CAT_NAMEVALUE = "1.3.6.1.4.1.311.12.2.1"
CAT_MEMBERINFO = "1.3.6.1.4.1.311.12.2.2"

# The subject interface packages that hash a member: a PE image by its Authenticode digest,
# any other file whole.
SIP_PE_IMAGE = "{C689AAB8-8E78-11D0-8C47-00C04FC295EE}"
SIP_FLAT_FILE = "{DE351A42-8E59-11D0-8C47-00C04FC295EE}"
MEMBER_CERT_VERSION = 0x200
# CRYPTCAT_ATTR_AUTHENTICATED | CRYPTCAT_ATTR_DATAASCII | CRYPTCAT_ATTR_NAMEASCII
NAME_VALUE_FLAGS = 0x10010001
OBSOLETE_LINK = "<<<Obsolete>>>"

# The Windows each architecture's package is for, NT (platform 2) major.minor from the lowest
# that loads the image to the last that loads an NDIS 5.x miniport, Windows 7 and Server 2008 R2.
OS_VERSIONS = {
    "x64": ["5.2", "6.0", "6.1"],
    "x86": ["5.1", "5.2", "6.0", "6.1"],
}
OS_NAMES = {
    "x64": "XPX64,Server2003X64,VistaX64,Server2008X64,7X64,Server2008R2X64",
    "x86": "XPX86,Server2003X86,VistaX86,Server2008X86,7X86",
}


def os_attribute(arch):
    return ",".join("2:" + v for v in OS_VERSIONS[arch])


class ObjectIdentifiers(core.SequenceOf):
    _child_spec = core.ObjectIdentifier


class Attribute(core.Sequence):
    _fields = [("type", core.ObjectIdentifier), ("values", core.SetOf, {"spec": core.Any})]


class Attributes(core.SetOf):
    _child_spec = Attribute


class TrustedSubject(core.Sequence):
    _fields = [("identifier", core.OctetString),
               ("attributes", Attributes, {"optional": True})]


class TrustedSubjects(core.SequenceOf):
    _child_spec = TrustedSubject


class CtlExtension(core.Sequence):
    _fields = [("id", core.ObjectIdentifier),
               ("critical", core.Boolean, {"default": False}),
               ("value", core.OctetString)]


class CtlExtensions(core.SequenceOf):
    _child_spec = CtlExtension


class CertificateTrustList(core.Sequence):
    _fields = [("version", core.Integer, {"default": 0}),
               ("subject_usage", ObjectIdentifiers),
               ("list_identifier", core.OctetString, {"optional": True}),
               ("sequence_number", core.Integer, {"optional": True}),
               ("this_update", x509.Time),
               ("next_update", x509.Time, {"optional": True}),
               ("subject_algorithm", algos.DigestAlgorithm),
               ("trusted_subjects", TrustedSubjects, {"optional": True}),
               ("extensions", CtlExtensions, {"explicit": 0, "optional": True})]


class CatNameValue(core.Sequence):
    _fields = [("tag", core.BMPString), ("flags", core.Integer), ("value", core.OctetString)]


class CatMemberInfo(core.Sequence):
    _fields = [("subject_guid", core.BMPString), ("cert_version", core.Integer)]


class CtlContentInfo(core.Sequence):
    _fields = [("content_type", core.ObjectIdentifier),
               ("content", CertificateTrustList, {"explicit": 0})]


class SignerInfos(core.SetOf):
    _child_spec = core.Any


class DigestAlgorithms(core.SetOf):
    _child_spec = algos.DigestAlgorithm


class UnsignedCatalog(core.Sequence):
    """The SignedData before its signer is added: the content, and no signer yet."""
    _fields = [("version", core.Integer),
               ("digest_algorithms", DigestAlgorithms),
               ("content_info", CtlContentInfo),
               ("signer_infos", SignerInfos)]


class CatalogContentInfo(core.Sequence):
    _fields = [("content_type", core.ObjectIdentifier),
               ("content", UnsignedCatalog, {"explicit": 0})]


def text_value(text):
    """A named value's data: UTF-16LE with its NUL, as the catalog functions keep it."""
    return (text + "\0").encode("utf-16-le")


def member_identifier(digest):
    return text_value(digest.hex().upper())

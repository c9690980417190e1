// Security descriptors, ACLs and well-known SIDs in their binary layouts, and the access check
// that every open of a device goes through.
#include "platform/src/machine_impl.h"

namespace qev {

namespace {

// Lets a program build a security descriptor with an access-allowed list in memory, and works out
// from such a descriptor which rights an identity holds. The Rtl routines write in call order:
// create the ACL, append ACEs, attach it to an initialised descriptor. DaclOf later walks those
// same bytes with bounds checks and copies the entries into a DeviceSecurity, which AllowedAccess
// matches against the SIDs of an identity. Both sides share the well-known SIDs below, the
// building side reaching them through SeExports.
constexpr NTSTATUS kStatusUnknownRevision = NTSTATUS(0xC0000058L);
constexpr NTSTATUS kStatusInvalidAcl = NTSTATUS(0xC0000077L);
constexpr NTSTATUS kStatusAllottedSpaceExceeded = NTSTATUS(0xC0000099L);
constexpr NTSTATUS kStatusInvalidSecurityDescriptor = NTSTATUS(0xC0000079L);
constexpr ACCESS_MASK kFileGenericExecute =
    READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_EXECUTE | SYNCHRONIZE;

// A SID with up to two sub-authorities, laid out as the system lays SIDs out.
struct WellKnownSid {
    UCHAR revision;
    UCHAR count;
    UCHAR authority[6];
    ULONG sub[2];
};

// SIDs are matched byte for byte, so GroupsOf and the exported pointers must both use these same
// objects. An unused second sub-authority stays zero and lies outside the length that SidLength
// gives.
WellKnownSid g_world{1, 1, {0, 0, 0, 0, 0, 1}, {0, 0}};
WellKnownSid g_local_system{1, 1, {0, 0, 0, 0, 0, 5}, {18, 0}};
WellKnownSid g_admins{1, 2, {0, 0, 0, 0, 0, 5}, {32, 544}};
WellKnownSid g_users{1, 2, {0, 0, 0, 0, 0, 5}, {32, 545}};
WellKnownSid g_authenticated{1, 1, {0, 0, 0, 0, 0, 5}, {11, 0}};

SE_EXPORTS g_exports{.SeWorldSid = &g_world,
                     .SeLocalSystemSid = &g_local_system,
                     .SeAliasAdminsSid = &g_admins,
                     .SeAliasUsersSid = &g_users,
                     .SeAuthenticatedUsersSid = &g_authenticated};

// Eight fixed bytes (revision, count, six of authority) plus four for each sub-authority: 12 for
// g_world with one, 16 for g_admins with two. The count byte is read from the SID itself, so at
// least two bytes must be readable there.
ULONG SidLength(const void* sid) {
    return 8 + 4 * ULONG(static_cast<const UCHAR*>(sid)[1]);
}

std::vector<uint8_t> SidBytes(const void* sid) {
    const auto* bytes = static_cast<const uint8_t*>(sid);
    return std::vector<uint8_t>(bytes, bytes + SidLength(sid));
}

// An administrator gets the ordinary groups plus the admins SID, so entries for users apply to it
// too. The local system SID is in neither set.
std::vector<std::vector<uint8_t>> GroupsOf(Identity who) {
    std::vector<std::vector<uint8_t>> groups{SidBytes(&g_world), SidBytes(&g_users),
                                             SidBytes(&g_authenticated)};
    if (who == Identity::Administrator) {
        groups.push_back(SidBytes(&g_admins));
    }
    return groups;
}

// An empty result means carry on. The Rtl routines that call this do so before they touch their
// arguments, so an injected failure leaves the caller's structures as they were.
std::optional<NTSTATUS> Injected(Service service) {
    return CurrentImpl("security service").faults.ShouldFail(service);
}

}  // namespace

// Each generic bit is removed and replaced by the file rights it stands for; specific bits pass
// through. Several generic bits simply add up.
ACCESS_MASK MapGenericAccess(ACCESS_MASK access) {
    ACCESS_MASK mapped =
        access & ~ACCESS_MASK(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (access & GENERIC_READ) {
        mapped |= FILE_GENERIC_READ;
    }
    if (access & GENERIC_WRITE) {
        mapped |= FILE_GENERIC_WRITE;
    }
    if (access & GENERIC_EXECUTE) {
        mapped |= kFileGenericExecute;
    }
    if (access & GENERIC_ALL) {
        mapped |= FILE_ALL_ACCESS;
    }
    return mapped;
}

ACCESS_MASK AllowedAccess(const DeviceSecurity& security, Identity who) {
    // Having no DACL grants everything, whereas a DACL without entries falls through to the loop
    // and grants nothing.
    if (who == Identity::Kernel || !security.has_dacl) {
        return ~ACCESS_MASK(0);
    }
    ACCESS_MASK allowed = 0;
    auto groups = GroupsOf(who);
    for (const AllowedAce& ace : security.aces) {
        for (const auto& group : groups) {
            if (ace.sid == group) {
                // Rights from all matching entries are joined, so the order of the entries doesn't
                // matter. Masks are kept as the ACE stored them and are mapped only here.
                allowed |= MapGenericAccess(ace.mask);
            }
        }
    }
    return allowed;
}

// Under these entries an Administrator gets full access and an identity with only the ordinary
// groups gets none.
DeviceSecurity DefaultDeviceSecurity() {
    DeviceSecurity security;
    security.aces.push_back(AllowedAce{SidBytes(&g_local_system), FILE_ALL_ACCESS});
    security.aces.push_back(AllowedAce{SidBytes(&g_admins), FILE_ALL_ACCESS});
    return security;
}

// The result is built aside and moved out only on success, so a malformed list leaves *security
// unchanged. SIDs are copied, so the result doesn't depend on the descriptor's memory afterwards.
NTSTATUS DaclOf(PSECURITY_DESCRIPTOR descriptor, DeviceSecurity* security) {
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
    if (sd == nullptr || sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
        return kStatusInvalidSecurityDescriptor;
    }
    DeviceSecurity result;
    if (!(sd->Control & SE_DACL_PRESENT) || sd->Dacl == nullptr) {
        result.has_dacl = false;
        *security = std::move(result);
        return STATUS_SUCCESS;
    }
    const ACL* acl = sd->Dacl;
    const auto* base = reinterpret_cast<const uint8_t*>(acl);
    if (acl->AclSize < sizeof(ACL)) {
        return kStatusInvalidAcl;
    }
    size_t offset = sizeof(ACL);
    for (USHORT i = 0; i < acl->AceCount; ++i) {
        // The header must fit before its AceSize can be read.
        if (offset + sizeof(ACE_HEADER) > acl->AclSize) {
            return kStatusInvalidAcl;
        }
        const auto* header = reinterpret_cast<const ACE_HEADER*>(base + offset);
        // A size below the header's would, at zero, keep the walk on the same entry.
        if (header->AceSize < sizeof(ACE_HEADER) || offset + header->AceSize > acl->AclSize) {
            return kStatusInvalidAcl;
        }
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
            size_t sid_offset = offsetof(ACCESS_ALLOWED_ACE, SidStart);
            // The first test proves that the SID's fixed eight bytes are inside the entry, so that
            // SidLength may read the count; the second covers the sub-authorities that count
            // claims.
            if (sid_offset + 8 > header->AceSize ||
                sid_offset + SidLength(&ace->SidStart) > header->AceSize) {
                return kStatusInvalidAcl;
            }
            result.aces.push_back(AllowedAce{SidBytes(&ace->SidStart), ace->Mask});
        }
        offset += header->AceSize;
    }
    *security = std::move(result);
    return STATUS_SUCCESS;
}

}  // namespace qev

PSE_EXPORTS SeExports = &qev::g_exports;

NTSTATUS NTAPI RtlCreateSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor,
                                           ULONG Revision) {
    if (auto status = qev::Injected(qev::Service::CreateSecurityDescriptor)) {
        return *status;
    }
    if (Revision != SECURITY_DESCRIPTOR_REVISION) {
        return qev::kStatusUnknownRevision;
    }
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(SecurityDescriptor);
    *sd = SECURITY_DESCRIPTOR{};
    sd->Revision = SECURITY_DESCRIPTOR_REVISION;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlCreateAcl(PACL Acl, ULONG AclLength, ULONG AclRevision) {
    if (auto status = qev::Injected(qev::Service::CreateAcl)) {
        return *status;
    }
    if (AclLength < sizeof(ACL)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // AclSize is 16 bits wide: a length of 0x10000 would be stored as 0.
    if (AclLength > 0xFFFF) {
        return STATUS_INVALID_PARAMETER;
    }
    if (AclRevision < ACL_REVISION || AclRevision > 4) {
        return qev::kStatusUnknownRevision;
    }
    Acl->AclRevision = UCHAR(AclRevision);
    Acl->Sbz1 = 0;
    Acl->AclSize = USHORT(AclLength);
    Acl->AceCount = 0;
    Acl->Sbz2 = 0;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlAddAccessAllowedAce(PACL Acl, ULONG AceRevision, ACCESS_MASK AccessMask,
                                      PSID Sid) {
    if (auto status = qev::Injected(qev::Service::AddAccessAllowedAce)) {
        return *status;
    }
    if (AceRevision < ACL_REVISION || AceRevision > 4 || Sid == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* base = reinterpret_cast<uint8_t*>(Acl);
    size_t offset = sizeof(ACL);
    // An ACL doesn't record where its free space starts, so the entries are walked to find the end
    // of the last one.
    for (USHORT i = 0; i < Acl->AceCount; ++i) {
        const auto* header = reinterpret_cast<const ACE_HEADER*>(base + offset);
        if (header->AceSize < sizeof(ACE_HEADER) || offset + header->AceSize > Acl->AclSize) {
            return qev::kStatusInvalidAcl;
        }
        offset += header->AceSize;
    }
    size_t size = offsetof(ACCESS_ALLOWED_ACE, SidStart) + qev::SidLength(Sid);
    // For g_admins the entry takes 8 + 16 = 24 bytes, so an empty ACL of 32 bytes holds exactly
    // one. Nothing has been written yet, so a refusal leaves the list intact.
    if (offset + size > Acl->AclSize) {
        return qev::kStatusAllottedSpaceExceeded;
    }
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(base + offset);
    ace->Header.AceType = ACCESS_ALLOWED_ACE_TYPE;
    ace->Header.AceFlags = 0;
    ace->Header.AceSize = USHORT(size);
    ace->Mask = AccessMask;
    memcpy(&ace->SidStart, Sid, qev::SidLength(Sid));
    ++Acl->AceCount;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlSetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor,
                                            BOOLEAN DaclPresent, PACL Dacl, BOOLEAN DaclDefaulted) {
    if (auto status = qev::Injected(qev::Service::SetDaclSecurityDescriptor)) {
        return *status;
    }
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(SecurityDescriptor);
    if (sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
        return qev::kStatusUnknownRevision;
    }
    // Both flags and the pointer are cleared first, so a call with DaclPresent false detaches an
    // earlier list.
    sd->Control &= USHORT(~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
    sd->Dacl = nullptr;
    if (DaclPresent) {
        sd->Control |= SE_DACL_PRESENT;
        // Only the pointer is stored: the ACL must stay valid for as long as the descriptor is
        // read, and entries added to it later are seen through the descriptor.
        sd->Dacl = Dacl;
        if (DaclDefaulted) {
            sd->Control |= SE_DACL_DEFAULTED;
        }
    }
    return STATUS_SUCCESS;
}

ULONG NTAPI RtlLengthSid(PSID Sid) {
    return qev::SidLength(Sid);
}

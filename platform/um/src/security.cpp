// Security descriptors, ACLs and SIDs in their Windows layouts, SDDL, and
// changes of an object's security through its handle.
#include "security.h"

#include "client.h"

#include <aclapi.h>
#include <sddl.h>

#include <string>

using namespace qtr5um;

namespace {

// Converts security descriptors between three forms: Windows memory layouts, SDDL text and the
// byte form sent to the host. SecurityToWire checks a descriptor while writing it out, with Parts
// finding owner and DACL and WriteAcl walking the entries; IsValidSecurityDescriptor and
// SetKernelObjectSecurity both rely on it. For SDDL, ParseSddl collects owner and ACEs first, so
// that the conversion can size one block and fill it through InitializeAcl and AddAce. Groups and
// SACLs are not handled. A SID has to pass SidValid before its length or text is taken.
constexpr DWORD kAceHeaderAndMask = 8;

// Eight fixed bytes (revision, count, six-byte authority) and four per subauthority: two
// subauthorities make 16.
DWORD SidLength(const SID* sid) { return 8 + 4u * sid->SubAuthorityCount; }

bool SidValid(const void* pointer) {
    auto* sid = static_cast<const SID*>(pointer);
    // Reads the header alone; whether the subauthorities lie within their memory is for the caller
    // to check.
    return sid && sid->Revision == SID_REVISION && sid->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES;
}

std::u16string SidText(const SID* sid) {
    uint64_t authority = 0;
    // The authority is stored with its highest byte first, so the bytes 0 0 0 0 0 5 make 5.
    for (int i = 0; i < 6; ++i) authority = authority << 8 | sid->IdentifierAuthority.Value[i];
    std::string text = "S-1-" + std::to_string(authority);
    for (BYTE i = 0; i < sid->SubAuthorityCount; ++i) text += "-" + std::to_string(sid->SubAuthority[i]);
    // The text is plain ASCII, so widening it character by character is exact.
    return std::u16string(text.begin(), text.end());
}

// Walks an ACL's ACEs; false when it is malformed.
bool WriteAcl(const ACL* acl, Writer& w) {
    if (acl->AclRevision != ACL_REVISION || acl->AclSize < sizeof(ACL)) return false;
    const BYTE* at = reinterpret_cast<const BYTE*>(acl) + sizeof(ACL);
    const BYTE* end = reinterpret_cast<const BYTE*>(acl) + acl->AclSize;
    // The count goes first, so a failure further down leaves a half-written Writer, which the
    // caller must drop.
    w.U32(acl->AceCount);
    for (WORD i = 0; i < acl->AceCount; ++i) {
        auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(at);
        // The header must be known to fit before AceSize is read. The minimum of 16 covers header,
        // mask and the fixed part of a SID, so that SidValid reads inside the entry.
        if (end - at < static_cast<ptrdiff_t>(sizeof(ACE_HEADER)) || ace->Header.AceSize > end - at ||
            ace->Header.AceSize < kAceHeaderAndMask + 8)
            return false;
        if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE && ace->Header.AceType != ACCESS_DENIED_ACE_TYPE)
            return false;
        auto* sid = reinterpret_cast<const SID*>(&ace->SidStart);
        // The subauthority count comes from the data, so the full SID length is checked against
        // the entry before SidText reads it.
        if (!SidValid(sid) || kAceHeaderAndMask + SidLength(sid) > ace->Header.AceSize) return false;
        w.U32(ace->Header.AceType);
        w.U32(ace->Mask);
        w.Str(SidText(sid));
        // Steps by the stated size, which may be larger than the SID needs.
        at += ace->Header.AceSize;
    }
    return true;
}

// The owner and DACL of an absolute or self-relative descriptor.
bool Parts(const void* descriptor, const SID** owner, const ACL** dacl, WORD* control) {
    // Both layouts begin with the same revision and control fields, so these can be read before it
    // is known which one this is.
    auto* absolute = static_cast<const SECURITY_DESCRIPTOR*>(descriptor);
    if (absolute->Revision != SECURITY_DESCRIPTOR_REVISION) return false;
    *control = absolute->Control;
    if (absolute->Control & SE_SELF_RELATIVE) {
        auto* relative = static_cast<const SECURITY_DESCRIPTOR_RELATIVE*>(descriptor);
        // Self-relative descriptors hold offsets from their own start instead of pointers, and an
        // offset of 0 means the part is absent.
        auto* base = static_cast<const BYTE*>(descriptor);
        *owner = relative->Owner ? reinterpret_cast<const SID*>(base + relative->Owner) : nullptr;
        *dacl = relative->Dacl ? reinterpret_cast<const ACL*>(base + relative->Dacl) : nullptr;
    } else {
        *owner = static_cast<const SID*>(absolute->Owner);
        *dacl = static_cast<const ACL*>(absolute->Dacl);
    }
    // A missing owner is fine, a damaged one is not. The DACL is left for WriteAcl to check.
    return !*owner || SidValid(*owner);
}

// ---------------------------------------------------------------------------
// SDDL
// ---------------------------------------------------------------------------

struct SddlAce {
    BYTE type;
    DWORD mask;
    // Already in binary form, so its size can be added directly to the length of the ACL.
    std::vector<BYTE> sid;
};

std::vector<BYTE> MakeSid(BYTE authority, std::initializer_list<DWORD> subs) {
    std::vector<BYTE> bytes(8 + 4 * subs.size(), 0);
    auto* sid = reinterpret_cast<SID*>(bytes.data());
    sid->Revision = SID_REVISION;
    sid->SubAuthorityCount = static_cast<BYTE>(subs.size());
    // Only the last of the six authority bytes is set, which limits authorities to 0..255.
    sid->IdentifierAuthority.Value[5] = authority;
    DWORD* out = sid->SubAuthority;
    for (DWORD s : subs) *out++ = s;
    return bytes;
}

bool ParseSidText(const std::u16string& text, std::vector<BYTE>* sid) {
    struct Alias {
        const char16_t* name;
        BYTE authority;
        std::initializer_list<DWORD> subs;
    };
    // Two-letter names for well-known SIDs: BA, for example, becomes S-1-5-32-544.
    static const Alias aliases[] = {
        {u"WD", 1, {0}},  {u"SY", 5, {18}}, {u"BA", 5, {32, 544}}, {u"AU", 5, {11}},
        {u"IU", 5, {4}},  {u"OW", 3, {4}},
    };
    for (const Alias& a : aliases)
        if (text == a.name) {
            *sid = MakeSid(a.authority, a.subs);
            return true;
        }
    if (text.rfind(u"S-1-", 0) != 0) return false;
    std::vector<uint64_t> numbers;
    size_t at = 4;
    // The comparison includes the end of the text, so that a trailing dash is caught: for S-1-5-
    // the last round starts at the end, finds an empty number and fails.
    while (at <= text.size()) {
        size_t end = text.find(u'-', at);
        if (end == std::u16string::npos) end = text.size();
        // Ten digits are enough for any 32-bit number and cannot overflow the 64-bit sum.
        if (end == at || end - at > 10) return false;
        uint64_t n = 0;
        for (size_t i = at; i < end; ++i) {
            if (text[i] < u'0' || text[i] > u'9') return false;
            n = n * 10 + (text[i] - u'0');
        }
        numbers.push_back(n);
        at = end + 1;
    }
    // The first number is the authority and must fit in one byte; the rest are subauthorities, so
    // S-1-5-32-544 has two and takes 16 bytes.
    if (numbers.empty() || numbers.size() > 1 + SID_MAX_SUB_AUTHORITIES || numbers[0] > 0xFF) return false;
    sid->assign(8 + 4 * (numbers.size() - 1), 0);
    auto* out = reinterpret_cast<SID*>(sid->data());
    out->Revision = SID_REVISION;
    out->SubAuthorityCount = static_cast<BYTE>(numbers.size() - 1);
    out->IdentifierAuthority.Value[5] = static_cast<BYTE>(numbers[0]);
    for (size_t i = 1; i < numbers.size(); ++i) {
        // Ten digits can still exceed 32 bits, as 4294967296 does. The output is already partly
        // filled then, so callers must ignore it on failure.
        if (numbers[i] > 0xFFFFFFFFu) return false;
        out->SubAuthority[i - 1] = static_cast<DWORD>(numbers[i]);
    }
    return true;
}

bool ParseRights(const std::u16string& text, DWORD* mask) {
    if (text.rfind(u"0x", 0) == 0 || text.rfind(u"0X", 0) == 0) {
        // Allows one to eight digits after the prefix, which is what a 32-bit mask can hold.
        if (text.size() < 3 || text.size() > 10) return false;
        DWORD v = 0;
        for (size_t i = 2; i < text.size(); ++i) {
            char16_t ch = text[i];
            int digit = ch >= u'0' && ch <= u'9' ? ch - u'0' : ch >= u'a' && ch <= u'f' ? ch - u'a' + 10
                        : ch >= u'A' && ch <= u'F' ? ch - u'A' + 10 : -1;
            if (digit < 0) return false;
            v = v << 4 | static_cast<DWORD>(digit);
        }
        *mask = v;
        return true;
    }
    struct Code {
        const char16_t* name;
        DWORD mask;
    };
    // The same letters can mean something else in another field: WD is a right here but a SID in
    // ParseSidText.
    static const Code codes[] = {{u"GA", GENERIC_ALL},       {u"GR", GENERIC_READ},        {u"GW", GENERIC_WRITE},
                                 {u"GX", GENERIC_EXECUTE},   {u"RC", READ_CONTROL},        {u"SD", DELETE},
                                 {u"WD", WRITE_DAC},         {u"WO", WRITE_OWNER},         {u"FA", 0x001F01FF},
                                 {u"FR", FILE_GENERIC_READ}, {u"FW", FILE_GENERIC_WRITE}};
    *mask = 0;
    // Codes are two letters each and simply follow one another: GRGW sets GENERIC_READ and
    // GENERIC_WRITE. Empty text passes with a mask of 0.
    if (text.size() % 2) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        bool found = false;
        for (const Code& c : codes)
            if (text.compare(i, 2, c.name) == 0) {
                *mask |= c.mask;
                found = true;
            }
        if (!found) return false;
    }
    return true;
}

// One "(type;flags;rights;;;sid)" ACE; only allow and deny ACEs without flags.
bool ParseAce(const std::u16string& text, SddlAce* ace) {
    // Empty fields are kept, since meaning depends on position: A;;GA;;;WD splits into six, with
    // the SID text in the last.
    std::vector<std::u16string> fields;
    size_t at = 0;
    for (;;) {
        size_t end = text.find(u';', at);
        fields.push_back(text.substr(at, end == std::u16string::npos ? std::u16string::npos : end - at));
        if (end == std::u16string::npos) break;
        at = end + 1;
    }
    // Flags and both object GUIDs must be empty, so an entry that uses them is refused rather than
    // applied without them.
    if (fields.size() != 6 || !fields[1].empty() || !fields[3].empty() || !fields[4].empty()) return false;
    if (fields[0] == u"A")
        ace->type = ACCESS_ALLOWED_ACE_TYPE;
    else if (fields[0] == u"D")
        ace->type = ACCESS_DENIED_ACE_TYPE;
    else
        return false;
    return ParseRights(fields[2], &ace->mask) && ParseSidText(fields[5], &ace->sid);
}

// Handles the sections in whatever order they come. The outputs are filled along the way, so they
// mean something only when the result is true.
bool ParseSddl(const std::u16string& text, std::vector<BYTE>* owner, bool* hasDacl, WORD* control,
               std::vector<SddlAce>* aces) {
    size_t at = 0;
    while (at < text.size()) {
        if (text.compare(at, 2, u"O:") == 0) {
            // The owner has no end mark, so the next colon is sought and the letter before it
            // belongs to the next section: in O:BAD:P the colon at 5 ends the owner at 4, leaving
            // BA.
            size_t end = text.find(u':', at + 2);
            end = end == std::u16string::npos ? text.size() : end - 1;
            if (!ParseSidText(text.substr(at + 2, end - at - 2), owner)) return false;
            at = end;
        } else if (text.compare(at, 2, u"D:") == 0) {
            *hasDacl = true;
            at += 2;
            while (at < text.size() && text[at] != u'(') {
                if (text[at] == u'P')
                    *control |= SE_DACL_PROTECTED;
                else
                    return false;
                ++at;
            }
            // No entries at all is allowed: D: alone gives an empty DACL, which grants nobody
            // access, unlike text without a D: section.
            while (at < text.size() && text[at] == u'(') {
                size_t close = text.find(u')', at);
                if (close == std::u16string::npos) return false;
                SddlAce ace;
                if (!ParseAce(text.substr(at + 1, close - at - 1), &ace)) return false;
                aces->push_back(std::move(ace));
                at = close + 1;
            }
        } else {
            return false;  // groups and SACLs are not kept here
        }
    }
    return true;
}

}  // namespace

bool qtr5um::SecurityToWire(const void* descriptor, std::vector<uint8_t>* wire) {
    const SID* owner = nullptr;
    const ACL* dacl = nullptr;
    WORD control = 0;
    // On failure *wire is left as it was.
    if (!descriptor || !Parts(descriptor, &owner, &dacl, &control)) return false;
    Writer w;
    bool present = (control & SE_DACL_PRESENT) != 0;
    // Bit 1 says an owner follows, bit 2 that a DACL is present, bit 4 that it is null, which on
    // Windows grants everyone access. An owner with a null DACL gives 7.
    w.U32((owner ? 1u : 0u) | (present ? 2u : 0u) | (present && !dacl ? 4u : 0u));
    w.Str(owner ? SidText(owner) : u"");
    if (present && dacl) {
        if (!WriteAcl(dacl, w)) return false;
    } else {
        // A count of zero keeps the layout the same when there are no entries; the flags tell an
        // absent or null DACL from an empty one.
        w.U32(0);
    }
    std::vector<uint8_t>& frame = w.Frame();
    wire->assign(frame.begin() + 4, frame.end());
    return true;
}

BOOL WINAPI InitializeSecurityDescriptor(PVOID pSecurityDescriptor, DWORD dwRevision) {
    if (!pSecurityDescriptor || dwRevision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // All zero means absolute layout, no owner and no DACL, which the setters below then fill in.
    memset(pSecurityDescriptor, 0, sizeof(SECURITY_DESCRIPTOR));
    static_cast<SECURITY_DESCRIPTOR*>(pSecurityDescriptor)->Revision = SECURITY_DESCRIPTOR_REVISION;
    return TRUE;
}

namespace {

// The setters store pointers, which a self-relative descriptor has no room for, so that layout is
// refused. A null result comes with the last error set.
SECURITY_DESCRIPTOR* Absolute(PVOID descriptor) {
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
    if (!sd || sd->Revision != SECURITY_DESCRIPTOR_REVISION || (sd->Control & SE_SELF_RELATIVE)) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return nullptr;
    }
    return sd;
}

}  // namespace

BOOL WINAPI SetSecurityDescriptorDacl(PVOID pSecurityDescriptor, BOOL bDaclPresent, PVOID pDacl, BOOL bDaclDefaulted) {
    SECURITY_DESCRIPTOR* sd = Absolute(pSecurityDescriptor);
    if (!sd) return FALSE;
    // Only the pointer is stored, so the ACL must outlive the descriptor's use. Present with a
    // null pointer is a null DACL, not a missing one.
    sd->Dacl = bDaclPresent ? pDacl : NULL;
    // Both DACL bits are cleared before being set anew, so a second call replaces the first; other
    // control bits survive.
    sd->Control = static_cast<WORD>((sd->Control & ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED)) |
                                    (bDaclPresent ? SE_DACL_PRESENT : 0) | (bDaclDefaulted ? SE_DACL_DEFAULTED : 0));
    return TRUE;
}

BOOL WINAPI SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID pOwner, BOOL bOwnerDefaulted) {
    SECURITY_DESCRIPTOR* sd = Absolute(pSecurityDescriptor);
    if (!sd) return FALSE;
    // Stored as a pointer as well, and not checked until the descriptor is converted.
    sd->Owner = pOwner;
    sd->Control = static_cast<WORD>((sd->Control & ~SE_OWNER_DEFAULTED) | (bOwnerDefaulted ? SE_OWNER_DEFAULTED : 0));
    return TRUE;
}

BOOL WINAPI IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor) {
    std::vector<uint8_t> wire;
    // A descriptor counts as valid when it can be converted for the host; the bytes are thrown
    // away.
    return SecurityToWire(pSecurityDescriptor, &wire);
}

BOOL WINAPI InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision) {
    // The length is stored in a 16-bit field, hence the upper limit of 0xFFFF.
    if (!pAcl || nAclLength < sizeof(ACL) || nAclLength > 0xFFFF || dwAclRevision != ACL_REVISION) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Clears the header alone; with a count of 0 the bytes behind it are not looked at.
    memset(pAcl, 0, sizeof(ACL));
    pAcl->AclRevision = ACL_REVISION;
    pAcl->AclSize = static_cast<WORD>(nAclLength);
    return TRUE;
}

namespace {

BOOL AddAce(PACL acl, DWORD revision, BYTE type, DWORD mask, PSID sid) {
    if (!acl || revision != ACL_REVISION || !SidValid(sid)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    BYTE* at = reinterpret_cast<BYTE*>(acl) + sizeof(ACL);
    BYTE* end = reinterpret_cast<BYTE*>(acl) + acl->AclSize;
    // Finds the free space by stepping over the existing entries, so their sizes must be correct.
    for (WORD i = 0; i < acl->AceCount; ++i) at += reinterpret_cast<ACE_HEADER*>(at)->AceSize;
    DWORD size = kAceHeaderAndMask + SidLength(static_cast<SID*>(sid));
    // Checked before anything is written, so a full ACL stays unchanged. A SID with two
    // subauthorities needs 24 bytes, so after the 8-byte header an ACL of 32 holds exactly one
    // such entry.
    if (at + size > end) {
        SetLastError(ERROR_ALLOTTED_SPACE_EXCEEDED);
        return FALSE;
    }
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(at);
    ace->Header.AceType = type;
    ace->Header.AceFlags = 0;
    ace->Header.AceSize = static_cast<WORD>(size);
    ace->Mask = mask;
    // SidStart is merely the first four bytes of the SID; the copy runs on into the space reserved
    // by size.
    memcpy(&ace->SidStart, sid, SidLength(static_cast<SID*>(sid)));
    // Raised last, when the entry is complete.
    ++acl->AceCount;
    return TRUE;
}

}  // namespace

BOOL WINAPI AddAccessAllowedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid) {
    return AddAce(pAcl, dwAceRevision, ACCESS_ALLOWED_ACE_TYPE, AccessMask, pSid);
}

BOOL WINAPI AddAccessDeniedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid) {
    return AddAce(pAcl, dwAceRevision, ACCESS_DENIED_ACE_TYPE, AccessMask, pSid);
}

BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount,
                                     DWORD s0, DWORD s1, DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7,
                                     PSID* pSid) {
    // Eight is the number of subauthority arguments, fewer than a SID may have.
    if (!pIdentifierAuthority || !pSid || nSubAuthorityCount == 0 || nSubAuthorityCount > 8) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Comes from LocalAlloc because FreeSid gives it back with LocalFree.
    auto* sid = static_cast<SID*>(LocalAlloc(LPTR, 8 + 4u * nSubAuthorityCount));
    if (!sid) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    sid->Revision = SID_REVISION;
    sid->SubAuthorityCount = nSubAuthorityCount;
    sid->IdentifierAuthority = *pIdentifierAuthority;
    const DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
    memcpy(sid->SubAuthority, subs, 4u * nSubAuthorityCount);
    *pSid = sid;
    return TRUE;
}

PVOID WINAPI FreeSid(PSID pSid) { return LocalFree(pSid); }

// An invalid SID has length 0, as its count could not be relied on.
DWORD WINAPI GetLengthSid(PSID pSid) { return SidValid(pSid) ? SidLength(static_cast<SID*>(pSid)) : 0; }

BOOL WINAPI IsValidSid(PSID pSid) { return SidValid(pSid); }

BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR StringSecurityDescriptor,
                                                                 DWORD StringSDRevision,
                                                                 PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                                 PULONG SecurityDescriptorSize) {
    if (!StringSecurityDescriptor || !SecurityDescriptor || StringSDRevision != SDDL_REVISION_1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<BYTE> owner;
    bool hasDacl = false;
    // Marks the result as self-relative from the start; ParseSddl may add the protected bit.
    WORD control = SE_SELF_RELATIVE;
    std::vector<SddlAce> aces;
    if (!ParseSddl(StringSecurityDescriptor, &owner, &hasDacl, &control, &aces)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD aclSize = sizeof(ACL);
    for (auto& ace : aces) aclSize += kAceHeaderAndMask + static_cast<DWORD>(ace.sid.size());
    // For O:BAD:(A;;GA;;;WD) this is 20 bytes of header, 16 of owner and 28 of ACL (8 + 8 + 12),
    // 64 in all.
    DWORD total = sizeof(SECURITY_DESCRIPTOR_RELATIVE) + static_cast<DWORD>(owner.size()) + (hasDacl ? aclSize : 0);
    // One block holds everything, so the caller frees the whole result with a single LocalFree.
    auto* base = static_cast<BYTE*>(LocalAlloc(LPTR, total));
    if (!base) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    auto* relative = reinterpret_cast<SECURITY_DESCRIPTOR_RELATIVE*>(base);
    relative->Revision = SECURITY_DESCRIPTOR_REVISION;
    DWORD at = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
    if (!owner.empty()) {
        memcpy(base + at, owner.data(), owner.size());
        relative->Owner = at;
        at += static_cast<DWORD>(owner.size());
    }
    if (hasDacl) {
        control |= SE_DACL_PRESENT;
        auto* acl = reinterpret_cast<ACL*>(base + at);
        // The size was summed from these same entries, so they fill the ACL exactly.
        InitializeAcl(acl, aclSize, ACL_REVISION);
        for (auto& ace : aces) AddAce(acl, ACL_REVISION, ace.type, ace.mask, ace.sid.data());
        // An offset like Owner: in the 64-byte example the owner is at 20 and the DACL at 36.
        relative->Dacl = at;
    }
    relative->Control = control;
    *SecurityDescriptor = base;
    if (SecurityDescriptorSize) *SecurityDescriptorSize = total;
    return TRUE;
}

BOOL WINAPI SetKernelObjectSecurity(HANDLE Handle, SECURITY_INFORMATION SecurityInformation,
                                    PSECURITY_DESCRIPTOR SecurityDescriptor) {
    std::vector<uint8_t> wire;
    if (!SecurityToWire(SecurityDescriptor, &wire)) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return FALSE;
    }
    // Only the owner and DACL bits are passed on, as the converted form carries nothing else.
    return Invoke(qtr5host::wire::SetSecurity{
        WireHandle(Handle),
        static_cast<uint32_t>(SecurityInformation & (OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION)),
        std::move(wire)});
}

DWORD WINAPI SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                             PSID psidOwner, PSID, PACL pDacl, PACL) {
    if (ObjectType != SE_KERNEL_OBJECT && ObjectType != SE_FILE_OBJECT) return ERROR_INVALID_PARAMETER;
    // A temporary absolute descriptor that points at the caller's owner and ACL, needed only until
    // the call below returns.
    SECURITY_DESCRIPTOR sd;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    if (SecurityInfo & OWNER_SECURITY_INFORMATION) SetSecurityDescriptorOwner(&sd, psidOwner, FALSE);
    // A null pDacl is passed as present, so it sets a null DACL instead of leaving the old one in
    // place.
    if (SecurityInfo & DACL_SECURITY_INFORMATION) SetSecurityDescriptorDacl(&sd, TRUE, pDacl, FALSE);
    // This call reports errors as its result, so the last error is fetched at once after a
    // failure.
    return SetKernelObjectSecurity(handle, SecurityInfo, &sd) ? ERROR_SUCCESS : GetLastError();
}

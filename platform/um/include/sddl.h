// Security descriptors from their string form (SDDL): the owner ("O:"), and
// a DACL ("D:", with "P" for protected) of allow and deny ACEs whose rights
// are hexadecimal or the usual two-letter codes (GA, GR, GW, GX, RC, SD, WD,
// WO, FA, FR, FW) and whose trustees are SIDs ("S-1-...") or the well-known
// abbreviations WD, SY, BA, AU, IU and OW. The result is a self-relative
// descriptor; LocalFree it.
#pragma once

#include <securitybaseapi.h>

#define SDDL_REVISION_1 1

BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR StringSecurityDescriptor,
                                                                 DWORD StringSDRevision,
                                                                 PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                                 PULONG SecurityDescriptorSize);
#define ConvertStringSecurityDescriptorToSecurityDescriptor ConvertStringSecurityDescriptorToSecurityDescriptorW

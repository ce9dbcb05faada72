/*
 * Answers basic support, checks buffer sizes and reads the channel for the property handlers. The
 * first two write their outcome into ValueSize, so a handler that still needs the original size
 * must read it beforehand. RequestChannel checks nothing itself and relies on an earlier size
 * check.
 */
#include "wavert/kspropertyhelpers.h"

#pragma code_seg("PAGE")

NTSTATUS PropertyBasicSupportGet(PPCPROPERTY_REQUEST PropertyRequest) {
    PAGED_CODE();
    if (PropertyRequest == NULL) return STATUS_INVALID_PARAMETER;
    if (PropertyRequest->Value == NULL || PropertyRequest->ValueSize < sizeof(ULONG)) {
        PropertyRequest->ValueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    // The larger answer is tried first, because a 40-byte buffer would also pass for the 4-byte
    // one.
    if (PropertyRequest->ValueSize >= sizeof(KSPROPERTY_DESCRIPTION)) {
        KSPROPERTY_DESCRIPTION description;
        // Zeroing leaves MembersListCount at 0, so the description announces no member lists.
        RtlZeroMemory(&description, sizeof(description));
        description.AccessFlags = KS_ACCESS_READ_ONLY;
        description.DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
        RtlCopyMemory(PropertyRequest->Value, &description, sizeof(description));
        PropertyRequest->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
        return STATUS_SUCCESS;
    }
    const ULONG access = KS_ACCESS_READ_ONLY;
    RtlCopyMemory(PropertyRequest->Value, &access, sizeof(access));
    PropertyRequest->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
}

NTSTATUS ValidatePropertySizes(PPCPROPERTY_REQUEST PropertyRequest, ULONG ValueBytes, ULONG InstanceBytes) {
    PAGED_CODE();
    if (PropertyRequest == NULL) return STATUS_INVALID_PARAMETER;
    if (PropertyRequest->ValueSize == 0) {
        PropertyRequest->ValueSize = ValueBytes;
        return STATUS_BUFFER_OVERFLOW;
    }
    NTSTATUS status = STATUS_SUCCESS;
    // With ValueBytes 4, a size of 2 is too small, while 8 ends in STATUS_UNSUCCESSFUL.
    if (PropertyRequest->ValueSize < ValueBytes || PropertyRequest->InstanceSize < InstanceBytes) {
        status = STATUS_BUFFER_TOO_SMALL;
    } else if (PropertyRequest->ValueSize != ValueBytes || PropertyRequest->Value == NULL ||
               (InstanceBytes != 0 && PropertyRequest->Instance == NULL)) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) PropertyRequest->ValueSize = 0;
    return status;
}

LONG RequestChannel(const PCPROPERTY_REQUEST* PropertyRequest) {
    PAGED_CODE();
    LONG channel = 0;
    // A byte copy asks nothing of the buffer's alignment.
    RtlCopyMemory(&channel, PropertyRequest->Instance, sizeof(channel));
    return channel;
}

#pragma code_seg()

// Two checks every KS property handler of the filter makes: the basic-support
// answer of a read-only property, and the sizes of a request's value and
// instance buffers.
#pragma once

#include <portcls.h>

// Access flags of a property that is only read, and of one also set.
#define KS_ACCESS_READ_ONLY (KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET)
#define KS_ACCESS_READ_WRITE (KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET)

// A full description (40 bytes or more), the access flags alone (4 to 39),
// or STATUS_BUFFER_TOO_SMALL; ValueSize is the bytes answered.
_IRQL_requires_max_(PASSIVE_LEVEL) _Must_inspect_result_ NTSTATUS
    PropertyBasicSupportGet(_Inout_ PPCPROPERTY_REQUEST PropertyRequest);

// Success only for a value buffer of exactly ValueBytes and at least
// InstanceBytes of instance data; a zero-length value is a size query
// (STATUS_BUFFER_OVERFLOW with the size). Every other failure leaves
// ValueSize 0.
_IRQL_requires_max_(PASSIVE_LEVEL) _Must_inspect_result_ NTSTATUS
    ValidatePropertySizes(_Inout_opt_ PPCPROPERTY_REQUEST PropertyRequest, _In_ ULONG ValueBytes,
                          _In_ ULONG InstanceBytes);

// The first LONG of the instance data: the channel of a node request. The
// caller has checked that at least four bytes are there.
_IRQL_requires_max_(PASSIVE_LEVEL) LONG RequestChannel(_In_ const PCPROPERTY_REQUEST* PropertyRequest);

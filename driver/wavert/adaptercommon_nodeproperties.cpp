// Volume and mute of the filter's feature-unit nodes. KS channel c is Audio
// Class channel c + 1 (0 is the master); KS levels are 1/65536 dB, the
// device's 1/256 dB. Volume is per channel, mute on the master channel only.
// Every request comes from outside: sizes, buffers and channels are checked
// before use, and every byte of a reply that is reported is written.
#include "adaptercommon.h"

#include "usb/audiounit.h"
#include "wavert/kspropertyhelpers.h"
#include "wavert/miniportwavert.h"
#include "trace.h"

namespace {

// The lowest value of each format is a marker for silence, not a number to scale: -32768 * 256 is
// -8388608, not 0x80000000. The two level conversions therefore map one marker to the other before
// any arithmetic.
const LONG KsMinusInfinity = (LONG)0x80000000;
const SHORT DeviceMinusInfinity = (SHORT)0x8000;
// A request may carry -1 in place of a channel. Volume SET, mute GET and mute SET accept it; a
// volume GET refuses it, because channels can differ in level.
const LONG AllChannels = -1;
// Variant types of the value in a basic-support answer.
const ULONG VariantInteger = 3;   // VT_I4
const ULONG VariantBoolean = 11;  // VT_BOOL

// A full per-channel basic-support answer.
struct SteppedRangesReply {
    KSPROPERTY_DESCRIPTION Description;
    KSPROPERTY_MEMBERSHEADER Header;
    // KSPROPERTY_STEPPING_LONG per channel follow.
};
// 40 bytes of description and 16 of header. SteppedRangesSize and SteppingEntry both count from
// this size, so a member added to the structure would move every range in the answer.
static_assert(sizeof(SteppedRangesReply) == 56, "the stepping ranges begin at 56");

ULONG SteppedRangesSize(LONG Channels) {
    // Two channels need 56 + 2 * 16 = 88 bytes; no channels leave the bare 56. Channels must not
    // be negative, since the cast to ULONG would turn it into a huge count.
    return sizeof(SteppedRangesReply) + sizeof(KSPROPERTY_STEPPING_LONG) * (ULONG)Channels;
}

// A device value of -256 (-1 dB) becomes -65536. Every SHORT times 256 fits in a LONG.
LONG DeviceToKsLevel(SHORT Value) { return Value == DeviceMinusInfinity ? KsMinusInfinity : (LONG)Value * 256; }

// To the nearest 1/256 dB, halves away from zero.
SHORT KsToDeviceLevel(LONG Level) {
    // The marker is caught first, because the rounding below would reduce it to an ordinary value
    // whose low 16 bits are 0.
    if (Level == KsMinusInfinity) return DeviceMinusInfinity;
    const LONGLONG level = Level;
    // Division truncates toward zero, so half a unit is added on the side of the sign: 384 gives
    // 512 / 256 = 2, and -384 gives -512 / 256 = -2.
    const LONGLONG rounded = level >= 0 ? (level + 128) / 256 : (level - 128) / 256;
    // Only the low 16 bits are kept, so a level outside the SHORT range would wrap.
    // SetRoundedChannelVolume clamps into the device's own range before the level gets here.
    return (SHORT)(USHORT)((ULONGLONG)rounded & 0xFFFF);
}

// To the nearest multiple of Step (halves away from zero), then into the
// range. The arithmetic is 64-bit: a level near either end of a LONG never
// wraps, so the extremes saturate at the range's ends.
LONG RoundAndClampLevel(LONG Level, LONG Minimum, LONG Maximum, ULONG Step) {
    LONGLONG level = Level;
    // A step of 0 means no rounding and must not reach the division. Multiples are counted from 0,
    // not from Minimum: with a step of 256, -400 becomes 256 * (-528 / 256) = -512.
    if (Step != 0 && level % (LONGLONG)Step != 0) {
        const LONGLONG step = Step;
        level = level >= 0 ? step * ((level + step / 2) / step) : step * ((level - step / 2) / step);
    }
    // Clamping comes after rounding, since rounding can carry a level past an end of the range.
    // The result may then be an end that is not itself a multiple of Step.
    if (level < Minimum) level = Minimum;
    if (level > Maximum) level = Maximum;
    return (LONG)level;
}

// A GET or SET of one channel: the value and instance sizes checked, the channel read.
NTSTATUS ReadChannelRequest(PPCPROPERTY_REQUEST PropertyRequest, ULONG ValueBytes, PLONG Channel) {
    // The channel is read from the instance data only once its size has passed. Whether the
    // channel exists on the node is not decided here; that is left to the code that knows the
    // node's channel count.
    NTSTATUS status = ValidatePropertySizes(PropertyRequest, ValueBytes, sizeof(LONG));
    if (NT_SUCCESS(status)) *Channel = RequestChannel(PropertyRequest);
    return status;
}

BOOLEAN IsBasicSupport(const PCPROPERTY_REQUEST* PropertyRequest) {
    return (PropertyRequest->Verb & KSPROPERTY_TYPE_BASICSUPPORT) != 0;
}

VOID FillDescription(KSPROPERTY_DESCRIPTION* Description, ULONG Size, ULONG VariantType) {
    RtlZeroMemory(Description, sizeof(*Description));
    Description->AccessFlags = KS_ACCESS_READ_WRITE;
    // Size is the length of the whole answer, even when only this description fits. A caller that
    // sent a short buffer learns from it how much to allocate for the next request.
    Description->DescriptionSize = Size;
    Description->PropTypeSet.Set = KSPROPTYPESETID_General;
    Description->PropTypeSet.Id = VariantType;
    Description->PropTypeSet.Flags = 0;
    Description->MembersListCount = 1;
}

VOID FillMembersHeader(KSPROPERTY_MEMBERSHEADER* Header, LONG Channels) {
    Header->MembersFlags = KSPROPERTY_MEMBER_STEPPEDRANGES;
    Header->MembersSize = sizeof(KSPROPERTY_STEPPING_LONG);
    Header->MembersCount = (ULONG)Channels;
    // The multichannel flag goes with MembersCount: there is one range per channel, in channel
    // order, rather than one range for all.
    Header->Flags = KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL;
}

KSPROPERTY_STEPPING_LONG* SteppingEntry(PVOID Value, LONG Channel) {
    // Channel 0 starts at byte 56 and channel 1 at 72. The buffer must already be known to hold
    // SteppedRangesSize of more than Channel channels.
    return reinterpret_cast<KSPROPERTY_STEPPING_LONG*>(static_cast<PUCHAR>(Value) + sizeof(SteppedRangesReply)) +
           Channel;
}

// The sizes every basic-support answer shares: the access flags alone, the
// description alone, or (TRUE) room for the whole answer.
NTSTATUS AnswerBasicSupportSize(PPCPROPERTY_REQUEST PropertyRequest, ULONG Size, ULONG VariantType, BOOLEAN* Whole) {
    *Whole = FALSE;
    // Without room for even the access flags nothing is written, and the size is set to 0 to say
    // so.
    if (PropertyRequest->Value == NULL || PropertyRequest->ValueSize < sizeof(ULONG)) {
        PropertyRequest->ValueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    // From 4 to 39 bytes, the caller gets the access flags alone, and the reported size shrinks to
    // the 4 bytes written.
    if (PropertyRequest->ValueSize < sizeof(KSPROPERTY_DESCRIPTION)) {
        const ULONG access = KS_ACCESS_READ_WRITE;
        RtlCopyMemory(PropertyRequest->Value, &access, sizeof(access));
        PropertyRequest->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    FillDescription(static_cast<KSPROPERTY_DESCRIPTION*>(PropertyRequest->Value), Size, VariantType);
    // The description is already in place here. If the ranges do not fit, the request still
    // succeeds with those 40 bytes, and Whole stays FALSE so that the caller stops without
    // touching the rest of the buffer.
    if (PropertyRequest->ValueSize < Size) {
        PropertyRequest->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
        return STATUS_SUCCESS;
    }
    *Whole = TRUE;
    return STATUS_SUCCESS;
}

}  // namespace

#pragma code_seg("PAGE")

// Looks the node up in the filter description that the wave miniport supplies, and returns a
// pointer into that table, which the caller does not own. NULL covers a missing miniport, a
// missing description or an index past the last node.
FilterNodeRecord* CAdapterCommon::GetNodeDescriptor(ULONG NodeIndex) {
    PAGED_CODE();
    IMiniportWaveRTPrivate* miniport = m_WaveMiniport;
    PPCFILTER_DESCRIPTOR descriptor = NULL;
    if (miniport == NULL || !NT_SUCCESS(miniport->GetDescription(&descriptor)) || descriptor == NULL) return NULL;
    if (descriptor->NodeCount == 0 || descriptor->Nodes == NULL || NodeIndex >= descriptor->NodeCount) return NULL;
    // The table is indexed below as an array of FilterNodeRecord, so its stride must be exactly
    // that size; with any other NodeSize the pointer would land inside some other entry.
    if (descriptor->NodeSize != sizeof(FilterNodeRecord)) return NULL;
    return reinterpret_cast<FilterNodeRecord*>(const_cast<PCNODE_DESCRIPTOR*>(descriptor->Nodes)) + NodeIndex;
}

// The node's feature unit and its KS channel count, or NULL.
CFeatureUnit* CAdapterCommon::FeatureUnitOfNode(ULONG Node, PLONG KsChannels) {
    PAGED_CODE();
    *KsChannels = 0;
    FilterNodeRecord* record = GetNodeDescriptor(Node);
    CFeatureUnit* unit = record != NULL ? AsFeatureUnit(record->Entity) : NULL;
    if (unit == NULL) return NULL;
    // Entry 0 is the master, so 3 entries mean 2 KS channels. A count of 0 is kept as it is rather
    // than becoming -1. A unit with only a master is still returned, with 0 channels, so callers
    // must check the count as well as the pointer.
    const int entries = unit->GetChannelEntryCount();
    *KsChannels = entries >= 1 ? entries - 1 : entries;
    return unit;
}

// Entry point for requests on a node; those aimed at the filter itself are turned away. Dispatch
// goes by property id alone, without comparing the property set. The handlers below rely on the
// request and its PropertyItem having been checked here.
STDMETHODIMP_(NTSTATUS) CAdapterCommon::HandleNodeProperty(PPCPROPERTY_REQUEST PropertyRequest) {
    PAGED_CODE();
    if (PropertyRequest == NULL || PropertyRequest->PropertyItem == NULL) return STATUS_INVALID_PARAMETER;
    if (PropertyRequest->Node == PCFILTER_NODE) return STATUS_UNSUCCESSFUL;
    NTSTATUS status;
    switch (PropertyRequest->PropertyItem->Id) {
    case KSPROPERTY_AUDIO_VOLUMELEVEL:
        status = HandleVolumeProperty(PropertyRequest);
        break;
    case KSPROPERTY_AUDIO_MUTE:
        status = HandleMuteProperty(PropertyRequest);
        break;
    default:
        status = STATUS_UNSUCCESSFUL;
        break;
    }
    TraceEvents(NT_SUCCESS(status) ? TRACE_LEVEL_VERBOSE : TRACE_LEVEL_WARNING, TRACE_WAVERT,
                "Node %lu property %lu verb %lx: %!STATUS!", PropertyRequest->Node, PropertyRequest->PropertyItem->Id,
                PropertyRequest->Verb, status);
    return status;
}

NTSTATUS CAdapterCommon::HandleVolumeProperty(PPCPROPERTY_REQUEST PropertyRequest) {
    PAGED_CODE();
    // Basic support is handled first because it has its own rules for buffer sizes and does not
    // read a channel; ReadChannelRequest would apply the wrong checks.
    if (IsBasicSupport(PropertyRequest)) return VolumeBasicSupport(PropertyRequest);
    LONG channel = 0;
    NTSTATUS status = ReadChannelRequest(PropertyRequest, sizeof(LONG), &channel);
    if (!NT_SUCCESS(status)) return status;
    const ULONG node = PropertyRequest->Node;
    if (PropertyRequest->Verb & KSPROPERTY_TYPE_GET) {
        LONG minimum = 0;
        LONG maximum = 0;
        ULONG step = 0;
        status = GetChannelVolumeRange(node, channel, &minimum, &maximum, &step);
        if (!NT_SUCCESS(status)) return status;
        LONG level = 0;
        status = GetChannelVolume(node, channel, &level);
        if (NT_SUCCESS(status)) RtlCopyMemory(PropertyRequest->Value, &level, sizeof(level));
        PropertyRequest->ValueSize = sizeof(LONG);
        return status;
    }
    if (!(PropertyRequest->Verb & KSPROPERTY_TYPE_SET)) return STATUS_SUCCESS;
    LONG level = 0;
    RtlCopyMemory(&level, PropertyRequest->Value, sizeof(level));
    if (channel != AllChannels) {
        // The level comes back rounded and clamped and is copied into the caller's buffer, so the
        // caller sees what was sent to the device. If the range could not be read, it is still the
        // requested level.
        status = SetRoundedChannelVolume(node, channel, &level);
        RtlCopyMemory(PropertyRequest->Value, &level, sizeof(level));
        return status;
    }
    // All channels: each is rounded and clamped into its own range; the
    // value answered is the first channel's.
    LONG channels = 0;
    if (FeatureUnitOfNode(node, &channels) == NULL || channels < 1) return STATUS_INVALID_PARAMETER;
    // The request is kept apart so that one channel's limits do not affect the next. Asked for 0
    // with maxima of -65536 and 0, the channels are set to -65536 and 0, and -65536 is answered.
    // The loop stops at the first failure; channels already set keep their new level.
    const LONG requested = level;
    for (LONG k = 0; k < channels && NT_SUCCESS(status); k++) {
        LONG channelLevel = requested;
        status = SetRoundedChannelVolume(node, k, &channelLevel);
        if (k == 0) level = channelLevel;
    }
    RtlCopyMemory(PropertyRequest->Value, &level, sizeof(level));
    return status;
}

// The level is rounded to the channel's step and clamped into its range
// first, and left as set.
NTSTATUS CAdapterCommon::SetRoundedChannelVolume(ULONG Node, LONG Channel, PLONG Level) {
    PAGED_CODE();
    LONG minimum = 0;
    LONG maximum = 0;
    ULONG step = 0;
    // Both the step and the limits are read from the channel on each call. A request for minus
    // infinity is clamped like any other level, so the device is sent its minimum rather than the
    // silence marker.
    NTSTATUS status = GetChannelVolumeRange(Node, Channel, &minimum, &maximum, &step);
    if (!NT_SUCCESS(status)) return status;
    *Level = RoundAndClampLevel(*Level, minimum, maximum, step);
    return SetChannelVolume(Node, Channel, *Level);
}

NTSTATUS CAdapterCommon::GetChannelVolume(ULONG Node, LONG Channel, PLONG Level) {
    PAGED_CODE();
    LONG channels = 0;
    CFeatureUnit* unit = FeatureUnitOfNode(Node, &channels);
    // KS channels run from 0 to channels - 1 here, and AllChannels is refused. The + 1 in the
    // device call below skips the master.
    if (unit == NULL || Level == NULL || Channel < 0 || Channel >= channels) return STATUS_INVALID_PARAMETER;
    SHORT value = DeviceMinusInfinity;
    NTSTATUS status = m_UsbDevice.GetVolume(unit, (UCHAR)(Channel + 1), &value);
    if (NT_SUCCESS(status)) *Level = DeviceToKsLevel(value);
    return status;
}

NTSTATUS CAdapterCommon::GetChannelVolumeRange(ULONG Node, LONG Channel, PLONG Minimum, PLONG Maximum, PULONG Step) {
    PAGED_CODE();
    LONG channels = 0;
    CFeatureUnit* unit = FeatureUnitOfNode(Node, &channels);
    if (unit == NULL || Minimum == NULL || Maximum == NULL || Step == NULL || Channel < 0 || Channel >= channels) {
        return STATUS_INVALID_PARAMETER;
    }
    SHORT minimum = 0;
    SHORT maximum = 0;
    USHORT resolution = 0;
    NTSTATUS status = m_UsbDevice.GetVolumeRange(unit, (UCHAR)(Channel + 1), &minimum, &maximum, &resolution);
    // Scaling from 1/256 dB to 1/65536 dB: a minimum of -12800 (-50 dB) becomes -3276800. Even a
    // resolution of 65535 gives 16776960, which fits. On failure the outputs are left untouched.
    if (NT_SUCCESS(status)) {
        *Minimum = (LONG)minimum * 256;
        *Maximum = (LONG)maximum * 256;
        *Step = (ULONG)resolution * 256;
    }
    return status;
}

// Sends a level as given, only converting its unit; neither step nor range is applied here. With
// AllChannels the same value goes to every channel.
NTSTATUS CAdapterCommon::SetChannelVolume(ULONG Node, LONG Channel, LONG Level) {
    PAGED_CODE();
    LONG channels = 0;
    CFeatureUnit* unit = FeatureUnitOfNode(Node, &channels);
    if (unit == NULL) return STATUS_INVALID_PARAMETER;
    const SHORT value = KsToDeviceLevel(Level);
    if (Channel == AllChannels) {
        if (channels < 1) return STATUS_INVALID_PARAMETER;
        NTSTATUS status = STATUS_SUCCESS;
        // k is already the device's channel number, so it starts at 1 to leave the master alone. A
        // failure ends the loop, and the channels before it stay changed.
        for (LONG k = 1; k <= channels && NT_SUCCESS(status); k++)
            status = m_UsbDevice.SetVolume(unit, (UCHAR)k, value);
        return status;
    }
    if (Channel < 0 || Channel >= channels) return STATUS_INVALID_PARAMETER;
    return m_UsbDevice.SetVolume(unit, (UCHAR)(Channel + 1), value);
}

// The whole answer is zeroed before it is filled; a range read that fails
// part-way answers nothing.
NTSTATUS CAdapterCommon::VolumeBasicSupport(PPCPROPERTY_REQUEST PropertyRequest) {
    PAGED_CODE();
    LONG channels = 0;
    if (FeatureUnitOfNode(PropertyRequest->Node, &channels) == NULL) return STATUS_UNSUCCESSFUL;
    const ULONG size = SteppedRangesSize(channels);
    BOOLEAN whole = FALSE;
    NTSTATUS status = AnswerBasicSupportSize(PropertyRequest, size, VariantInteger, &whole);
    if (!whole) return status;
    // Zeroing starts after the description, which AnswerBasicSupportSize has just filled, and must
    // come before the header and ranges are written. It also covers the Reserved field of each
    // range, which the loop does not set.
    RtlZeroMemory(static_cast<PUCHAR>(PropertyRequest->Value) + sizeof(KSPROPERTY_DESCRIPTION),
                  size - sizeof(KSPROPERTY_DESCRIPTION));
    FillMembersHeader(&static_cast<SteppedRangesReply*>(PropertyRequest->Value)->Header, channels);
    for (LONG i = 0; i < channels && NT_SUCCESS(status); i++) {
        KSPROPERTY_STEPPING_LONG* entry = SteppingEntry(PropertyRequest->Value, i);
        LONG minimum = 0;
        LONG maximum = 0;
        ULONG step = 0;
        status = GetChannelVolumeRange(PropertyRequest->Node, i, &minimum, &maximum, &step);
        entry->SteppingDelta = step;
        entry->Bounds.SignedMinimum = minimum;
        entry->Bounds.SignedMaximum = maximum;
    }
    // The loop ends at the first failed read, so some ranges may be missing. A size of 0 keeps the
    // partly filled buffer from being reported as an answer.
    PropertyRequest->ValueSize = NT_SUCCESS(status) ? size : 0;
    return status;
}

NTSTATUS CAdapterCommon::HandleMuteProperty(PPCPROPERTY_REQUEST PropertyRequest) {
    PAGED_CODE();
    if (IsBasicSupport(PropertyRequest)) return MuteBasicSupport(PropertyRequest);
    LONG channel = 0;
    NTSTATUS status = ReadChannelRequest(PropertyRequest, sizeof(ULONG), &channel);
    if (!NT_SUCCESS(status)) return status;
    const ULONG node = PropertyRequest->Node;
    if (PropertyRequest->Verb & KSPROPERTY_TYPE_GET) {
        ULONG mute = 0;
        status = GetChannelMute(node, channel, &mute);
        if (NT_SUCCESS(status)) {
            const ULONG value = mute != 0 ? 1 : 0;
            RtlCopyMemory(PropertyRequest->Value, &value, sizeof(value));
        }
        PropertyRequest->ValueSize = sizeof(ULONG);
        return status;
    }
    if (!(PropertyRequest->Verb & KSPROPERTY_TYPE_SET)) return STATUS_SUCCESS;
    LONG channels = 0;
    CFeatureUnit* unit = FeatureUnitOfNode(node, &channels);
    // SetMute takes no channel, so the channel is checked here. Any valid one, or -1, acts on the
    // same master mute: muting channel 1 silences the whole unit.
    if (unit == NULL || channel < AllChannels || channel >= channels) return STATUS_INVALID_PARAMETER;
    ULONG value = 0;
    RtlCopyMemory(&value, PropertyRequest->Value, sizeof(value));
    return m_UsbDevice.SetMute(unit, value != 0 ? 1 : 0);
}

NTSTATUS CAdapterCommon::GetChannelMute(ULONG Node, LONG Channel, PULONG Mute) {
    PAGED_CODE();
    LONG channels = 0;
    CFeatureUnit* unit = FeatureUnitOfNode(Node, &channels);
    // The channel is only checked, never passed on: each valid channel, and -1, reads back the one
    // master mute.
    if (unit == NULL || Mute == NULL || Channel < AllChannels || Channel >= channels) return STATUS_INVALID_PARAMETER;
    UCHAR mute = 0;
    NTSTATUS status = m_UsbDevice.GetMute(unit, &mute);
    if (NT_SUCCESS(status)) *Mute = mute;
    return status;
}

// As the volume's, with boolean steps and no device request.
NTSTATUS CAdapterCommon::MuteBasicSupport(PPCPROPERTY_REQUEST PropertyRequest) {
    PAGED_CODE();
    LONG channels = 0;
    if (FeatureUnitOfNode(PropertyRequest->Node, &channels) == NULL) return STATUS_UNSUCCESSFUL;
    const ULONG size = SteppedRangesSize(channels);
    BOOLEAN whole = FALSE;
    NTSTATUS status = AnswerBasicSupportSize(PropertyRequest, size, VariantBoolean, &whole);
    if (!whole) return status;
    FillMembersHeader(&static_cast<SteppedRangesReply*>(PropertyRequest->Value)->Header, channels);
    for (LONG i = 0; i < channels; i++) {
        KSPROPERTY_STEPPING_LONG* entry = SteppingEntry(PropertyRequest->Value, i);
        entry->SteppingDelta = 1;
        // This answer is not zeroed beforehand as the volume's is, so every field of each range
        // has to be written here, Reserved included; otherwise old buffer contents would be
        // reported as part of the reply.
        entry->Reserved = 0;
        entry->Bounds.SignedMinimum = 0;
        entry->Bounds.SignedMaximum = 1;
    }
    PropertyRequest->ValueSize = size;
    return STATUS_SUCCESS;
}

#pragma code_seg()

/*
 * Moves 32-bit samples between interleaved unit frames and per-channel host buffers, one channel
 * at a time. Both directions find a channel's unit and slot through the same lookup and skip a
 * channel that has no slot or no host buffer, leaving its destination unchanged.
 */
#include "channelcopy.h"

namespace {

// The slot of channel c within its unit, or -1 when the map does not place it
// in a slot of the frame (a channel the map does not hold).
LONG SlotOf(_In_ const ChannelMap* map, _In_ LONG channel, _In_ ULONG slotsPerFrame, _Out_ ULONG* unit) {
    *unit = 0;
    if (channel < 0 || (ULONG)channel >= map->count) return -1;
    *unit = map->unitOf[channel];
    if (*unit >= ASIO_MAX_UNITS) return -1;
    // Signed, so a channel below its unit's first one gives a negative slot and is refused. With
    // firstOf {0, 18, 36}, channel 20 of unit 1 gets slot 2.
    const LONG slot = channel - (LONG)map->firstOf[*unit];
    return slot >= 0 && (ULONG)slot < slotsPerFrame ? slot : -1;
}

}  // namespace

VOID DeinterleaveInput(_In_ const ChannelMap* map, _In_ const ActiveChannels* inputs, _In_ const UnitFrames* source,
                       _In_ ULONG hostIndex) {
    const ULONG frames = source->frames;
    const ULONG stride = source->slotsPerFrame;
    for (ULONG i = 0; i < inputs->count; i++) {
        ULONG unit = 0;
        const LONG slot = SlotOf(map, inputs->channel[i], stride, &unit);
        LONG* host = inputs->buffer[i];
        if (slot < 0 || host == NULL) continue;
        // Skips to the chosen half: with 64 frames, hostIndex 1 starts at sample 64.
        host += (SIZE_T)hostIndex * frames;
        const LONG* frame = source->unit[unit] + slot;
        for (ULONG f = 0; f < frames; f++, frame += stride) host[f] = *frame;
    }
}

VOID InterleaveOutput(_In_ const ChannelMap* map, _In_ const ActiveChannels* outputs, _In_ const UnitFrames* target,
                      _In_ ULONG hostIndex) {
    const ULONG frames = target->frames;
    const ULONG stride = target->slotsPerFrame;
    for (ULONG i = 0; i < outputs->count; i++) {
        ULONG unit = 0;
        const LONG slot = SlotOf(map, outputs->channel[i], stride, &unit);
        const LONG* host = outputs->buffer[i];
        if (slot < 0 || host == NULL) continue;
        host += (SIZE_T)hostIndex * frames;
        LONG* frame = target->unit[unit] + slot;
        for (ULONG f = 0; f < frames; f++, frame += stride) *frame = host[f];
    }
}

// The periods of a run, on the driver's thread: inputs read (recorded,
// checked for the loopback pattern), outputs written (the pattern, the WAV
// file or silence). Everything the period touches is allocated before the
// driver starts.
#include "asiosession.h"

#include "samplecodec.h"

#include <algorithm>

namespace asiohost {
namespace {

// Process-wide because the driver's callbacks carry no context argument. It is null outside a
// session's life, so each callback checks before using it.
std::atomic<Session*> current{nullptr};

constexpr uint32_t kPatternFrameMask = 0x00FFFFFF;

// The frame number a pattern sample of the pair carries, modulo 2^24.
uint32_t PatternFrame(int32_t sample, long pair) {
    // XOR with the same tag undoes the one LoopbackSample applied. Frame 5 of pair 1 is sent as
    // 0x20000600; the tag removed leaves 0x600, the shift 6, and minus one gives 5.
    uint32_t bits = static_cast<uint32_t>(sample) ^ (static_cast<uint32_t>(pair) << 29);
    return ((bits >> 8) - 1) & kPatternFrameMask;
}

}  // namespace

int32_t LoopbackSample(unsigned long long frame, long pair) {
    // Counting from 1 keeps frame 0 of pair 0 from looking like silence, which Check skips while
    // it waits for a lock.
    uint32_t counted = (static_cast<uint32_t>(frame + 1) & kPatternFrameMask) << 8;
    if (counted == 0) counted = 1u << 8;  // the wrap: still not silence
    return static_cast<int32_t>(counted ^ (static_cast<uint32_t>(pair) << 29));
}

Session::Session(SessionSetup sessionSetup) : setup(std::move(sessionSetup)) {
    // Manual reset: once set it stays set, so a wait that begins after the run has ended returns
    // at once.
    finished = CreateEventW(NULL, TRUE, FALSE, NULL);
    scratch.resize(static_cast<size_t>(setup.frames));
    recording.resize(static_cast<size_t>(setup.recordFrames) * setup.inputs.size());
    if (setup.loopback) {
        // Surplus channels on the longer side get no pair. Without loopback the list stays empty,
        // which is what turns checking off in ReadInputs.
        size_t count = std::min(setup.inputs.size(), setup.outputs.size());
        for (size_t k = 0; k < count; ++k) {
            LoopbackPair pair;
            pair.output = setup.outputs[k].channel;
            pair.input = setup.inputs[k].channel;
            pairs.push_back(pair);
        }
    }
    callbacks.bufferSwitch = BufferSwitch;
    callbacks.sampleRateDidChange = SampleRateChanged;
    callbacks.asioMessage = Message;
    callbacks.bufferSwitchTimeInfo = BufferSwitchTimeInfo;
}

Session::~Session() {
    Session* self = this;
    // Clears the pointer only if it is still this session's; one that a later session has stored
    // stays in place.
    current.compare_exchange_strong(self, nullptr);
    if (finished) CloseHandle(finished);
}

// Call once per session, as entries are appended. ReadInputs and WriteOutputs find their buffers
// by this order: input i at i, output o at the input count plus o.
ASIOError Session::CreateBuffers() {
    for (auto& input : setup.inputs)
        buffers.push_back(ASIOBufferInfo{ASIOTrue, static_cast<LONG>(input.channel), {nullptr, nullptr}});
    for (auto& output : setup.outputs)
        buffers.push_back(ASIOBufferInfo{ASIOFalse, static_cast<LONG>(output.channel), {nullptr, nullptr}});
    // Published before the call so that an asioMessage query made during createBuffers already
    // sees this session's settings.
    current = this;
    return setup.driver->createBuffers(buffers.data(), static_cast<LONG>(buffers.size()),
                                       static_cast<LONG>(setup.frames), &callbacks);
}

bool Session::BuffersGiven() const {
    for (auto& buffer : buffers)
        if (!buffer.buffers[0] || !buffer.buffers[1]) return false;
    return true;
}

void Session::BufferSwitch(LONG index, ASIOBool) {
    if (Session* session = current.load()) session->Period(index);
}

ASIOTime* Session::BufferSwitchTimeInfo(ASIOTime*, LONG index, ASIOBool) {
    if (Session* session = current.load()) {
        session->usedTimeInfo = true;
        session->Period(index);
    }
    return nullptr;
}

void Session::SampleRateChanged(ASIOSampleRate) {}

LONG Session::Message(LONG selector, LONG value, void*, double*) {
    Session* session = current.load();
    switch (selector) {
    case kAsioSelectorSupported:
        // Time code is listed because the selector is understood, even though its own answer below
        // is 0.
        return value == kAsioResetRequest || value == kAsioEngineVersion || value == kAsioResyncRequest ||
                       value == kAsioLatenciesChanged || value == kAsioSupportsTimeInfo ||
                       value == kAsioSupportsTimeCode || value == kAsioBufferSizeChange
                   ? 1
                   : 0;
    case kAsioEngineVersion:
        return 2;
    case kAsioResetRequest:
    case kAsioBufferSizeChange:
        // Both mean: dispose the buffers and start again; this host stops.
        if (session) {
            // The flag goes up before the event, so a thread woken by it finds ResetRequested()
            // true.
            session->resetRequested = true;
            SetEvent(session->finished);
        }
        return 1;
    case kAsioResyncRequest:
    case kAsioLatenciesChanged:
        return 1;
    case kAsioSupportsTimeInfo:
        // The answer lets the driver choose between bufferSwitchTimeInfo and plain bufferSwitch.
        return session && session->setup.timeInfo ? 1 : 0;
    case kAsioSupportsTimeCode:
        return 0;
    default:
        return 0;
    }
}

void Session::Period(LONG index) {
    if (index != 0 && index != 1) return;
    unsigned long long done = periods.load();
    // Switches that arrive after the last counted period touch neither buffers nor figures, which
    // keeps the count exact.
    if (setup.periods && done >= setup.periods) return;
    // Inputs and outputs of a period share this start frame, so delays are counted on one
    // timeline. With 64 frames, the period after three finished ones starts at 192.
    unsigned long long hostFrame = done * static_cast<unsigned long long>(setup.frames);
    ReadInputs(index, hostFrame);
    WriteOutputs(index, hostFrame);
    if (setup.outputReady) setup.driver->outputReady();
    // Stored after the work, so Periods() counts finished periods only. The separate load and
    // store rely on periods not overlapping.
    periods = done + 1;
    if (setup.periods && done + 1 == setup.periods) SetEvent(finished);
}

void Session::ReadInputs(LONG index, unsigned long long hostFrame) {
    size_t width = setup.inputs.size();
    size_t frames = static_cast<size_t>(setup.frames);
    // Only whole periods are recorded: with room for 100 frames and periods of 64, one is kept and
    // recording ends there.
    bool record = recorded + frames <= setup.recordFrames;
    for (size_t i = 0; i < width; ++i) {
        DecodeSamples(setup.inputs[i].type, buffers[i].buffers[index], scratch.data(), frames);
        if (record)
            for (size_t f = 0; f < frames; ++f) recording[(recorded + f) * width + i] = scratch[f];
        if (i >= pairs.size()) continue;
        LoopbackPair& pair = pairs[i];
        for (size_t f = 0; f < frames; ++f) Check(pair, static_cast<long>(i), hostFrame + f, scratch[f]);
    }
    // Advanced after the channel loop, so every channel of the period lands in the same frames.
    if (record) recorded += frames;
}

// Locks on the first pattern sample back, then checks each frame against the
// pattern at that delay; a sample of the pattern at another delay (a slip,
// or units drifting apart) moves the lock there.
void Session::Check(LoopbackPair& pair, long k, unsigned long long at, int32_t sample) {
    if (!pair.locked && sample == 0) return;  // silence before the pattern comes back
    long long source = static_cast<long long>(at) - pair.roundTrip;
    if (pair.locked && source >= 0 && sample == LoopbackSample(static_cast<unsigned long long>(source), k)) {
        ++pair.verified;
        return;
    }
    // Silence after the lock counts as a mismatch but keeps the delay, since a zero sample gives
    // no frame number to lock on.
    if (pair.locked) ++pair.mismatched;
    if (sample == 0) return;
    uint32_t sent = PatternFrame(sample, k);
    // Subtraction modulo 2^24 survives the counter's wrap: at 16777220 with 16777210 sent, the
    // delay is 10.
    long long delay = static_cast<long long>((static_cast<uint32_t>(at) - sent) & kPatternFrameMask);
    if (!pair.locked) {
        pair.locked = true;
        pair.minRoundTrip = pair.maxRoundTrip = delay;
        ++pair.verified;
    } else if (delay != pair.roundTrip) {
        // Damage confined to the low 8 bits decodes to the same delay, so it counts as a mismatch
        // without a relock.
        ++pair.relocks;
        pair.minRoundTrip = std::min(pair.minRoundTrip, delay);
        pair.maxRoundTrip = std::max(pair.maxRoundTrip, delay);
    }
    pair.roundTrip = delay;
}

void Session::WriteOutputs(LONG index, unsigned long long hostFrame) {
    size_t frames = static_cast<size_t>(setup.frames);
    // Zero channels means no file; the test also avoids dividing by zero.
    size_t playFrames = setup.playChannels ? setup.play.size() / setup.playChannels : 0;
    for (size_t o = 0; o < setup.outputs.size(); ++o) {
        for (size_t f = 0; f < frames; ++f) {
            unsigned long long at = hostFrame + f;
            int32_t sample = 0;
            // The pattern takes precedence on paired outputs. Others play the file channel of the
            // same position, then silence once it ends.
            if (setup.loopback && o < pairs.size())
                sample = LoopbackSample(at, static_cast<long>(o));
            else if (o < setup.playChannels && at < playFrames)
                sample = setup.play[static_cast<size_t>(at) * setup.playChannels + o];
            scratch[f] = sample;
        }
        EncodeSamples(setup.outputs[o].type, scratch.data(), buffers[setup.inputs.size() + o].buffers[index], frames);
    }
}

}  // namespace asiohost

/*
 * Plays a WAV file into a simulated USB audio unit and, if an output is named, records what comes
 * back. PlayAndRecord checks the input and boots the machine, Stream plugs in the unit and opens
 * its pins, and Run moves the audio. The file reads and writes happen inside the callbacks given
 * to the engine streams, while Run only polls their counters until enough frames have passed.
 * Teardown runs in the reverse order: streams, pins, filter, unit, machine.
 */
#include "wavplayer.h"

#include "audiodriverservice.h"
#include "audioendpoint.h"
#include "enginestream.h"
#include "probeunit.h"

#include <simkm/machine.h>
#include <simkm/pnp.h>
#include <simkm/usbbus.h>

#include "sim/qtr5unit.h"

#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace qtr5wavplay {

namespace {

const char kUsage[] =
    "usage: qtr5wavplay [--speed super|high|full] [--record OUT.wav] [--bits 16|24|32] [--channels N]\n"
    "                   [--tail SECONDS] [--scale FACTOR] IN.wav";

// Returns 0 for every other encoding, such as float or 8-bit, which PlayAndRecord uses to refuse
// the file before booting.
unsigned BitsOf(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_16:
        return 16;
    case SF_FORMAT_PCM_24:
        return 24;
    case SF_FORMAT_PCM_32:
        return 32;
    default:
        return 0;
    }
}

// Any value other than 16 or 24 becomes 32-bit PCM, so the depth has to be checked beforehand, as
// PlayAndRecord does.
int SubformatOf(unsigned bits) {
    return bits == 16 ? SF_FORMAT_PCM_16 : bits == 24 ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_32;
}

simkm::usb::Speed SimSpeed(BusSpeed speed) {
    return speed == BusSpeed::High   ? simkm::usb::Speed::High
           : speed == BusSpeed::Full ? simkm::usb::Speed::Full
                                     : simkm::usb::Speed::Super;
}

// Closes its file at scope end, which covers the early returns. It must not be copied, since both
// copies would close the same handle.
struct SoundFile {
    SNDFILE* file = nullptr;
    ~SoundFile() {
        if (file) sf_close(file);
    }
};

// Works on a copy of the result, so the rate, channels, bits and frame counts gathered so far
// reach the caller along with the error.
Result Fail(Result r, int code, std::string message) {
    r.exitCode = code;
    r.message = std::move(message);
    return r;
}

// Opens a direction's pin in the file's layout; a message names what the pin offers instead.
bool OpenPin(qtr5engine::Filter& filter, bool capture, unsigned channels, unsigned bits,
             std::unique_ptr<qtr5engine::Pin>* pin, KSDATAFORMAT_WAVEFORMATEXTENSIBLE* format, std::string* message) {
    ULONG id = 0;
    NTSTATUS status = filter.FindStreamingPin(capture, &id);
    // On success this fills in the format that CreatePin gets below and that Run later reads its
    // channel and bit counts from.
    if (NT_SUCCESS(status)) status = filter.Intersect(id, {channels, bits}, format);
    if (status == STATUS_NO_MATCH) {
        std::vector<KSDATARANGE_AUDIO> ranges;
        filter.DataRanges(id, &ranges);
        ULONG most = 0;
        for (const auto& r : ranges) most = r.MaximumChannels > most ? r.MaximumChannels : most;
        *message = std::string(capture ? "the capture" : "the playback") + " pin offers no " +
                   std::to_string(channels) + "-channel " + std::to_string(bits) + "-bit format (it offers 2 or " +
                   std::to_string(most) + " channels of 16, 24 or 32 bits)";
        return false;
    }
    if (NT_SUCCESS(status)) status = filter.CreatePin(id, &format->DataFormat, pin);
    if (!NT_SUCCESS(status)) {
        char text[96];
        std::snprintf(text, sizeof text, "%s pin not opened (status 0x%08X)", capture ? "capture" : "playback",
                      static_cast<unsigned>(status));
        *message = text;
        return false;
    }
    return true;
}

// Streams until every input frame went through the render pin and the
// recording holds the input's length and the tail.
Result Run(const Options& options, SNDFILE* in, const SF_INFO& info, SNDFILE* out, qtr5engine::Pin* render,
           const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& renderFormat, qtr5engine::Pin* capture,
           const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& captureFormat, std::FILE* progress, std::string* message) {
    Result result;
    result.rate = static_cast<unsigned>(info.samplerate);
    result.channels = renderFormat.WaveFormatExt.Format.nChannels;
    result.bits = renderFormat.WaveFormatExt.Format.wBitsPerSample;
    // A fiftieth of a second, or 20 ms: 960 frames at 48000 Hz, 882 at 44100 Hz.
    const ULONG bufferFrames = result.rate / 50;
    const uint64_t total = static_cast<uint64_t>(info.frames);
    // One second at 48000 Hz with a tail of 0.1 s makes 48000 + 4800 = 52800 frames to record.
    const uint64_t toRecord = total + static_cast<uint64_t>(options.tailSeconds * result.rate);
    const unsigned channels = result.channels;
    // Atomic because the sink adds to it while the polling loop below reads it. The sink holds a
    // reference, so this has to outlive the recording stream.
    std::atomic<uint64_t> recorded{0};
    // libsndfile counts in frames, the buffer in samples. If 500 of 960 stereo frames are left,
    // 1000 samples are read and the other 920 zeroed. After the end of the file whole buffers are
    // silence, which keeps playback going while the tail is recorded.
    qtr5engine::RenderSource source = [in, channels](uint64_t, ULONG frames, LONG* samples) {
        const sf_count_t got = sf_readf_int(in, reinterpret_cast<int*>(samples), frames);
        const size_t filled = got > 0 ? static_cast<size_t>(got) * channels : 0;
        std::memset(samples + filled, 0, (static_cast<size_t>(frames) * channels - filled) * sizeof(LONG));
    };
    // The last block is cut to what is still wanted: with 300 frames left, a block of 960 adds
    // 300. Later blocks add nothing, so the count stops exactly at toRecord.
    qtr5engine::CaptureSink sink = [out, &recorded, toRecord](uint64_t, ULONG frames, const LONG* samples) {
        const uint64_t left = toRecord - recorded.load();
        const sf_count_t n = static_cast<sf_count_t>(frames < left ? frames : left);
        if (n > 0) sf_writef_int(out, reinterpret_cast<const int*>(samples), n);
        recorded += static_cast<uint64_t>(n);
    };
    qtr5engine::StreamSettings renderSettings;
    renderSettings.channels = channels;
    renderSettings.bits = result.bits;
    renderSettings.bufferFrames = bufferFrames;
    qtr5engine::StreamSettings captureSettings;
    captureSettings.capture = true;
    captureSettings.channels = captureFormat.WaveFormatExt.Format.nChannels;
    captureSettings.bits = captureFormat.WaveFormatExt.Format.wBitsPerSample;
    captureSettings.bufferFrames = bufferFrames;
    qtr5engine::EngineStream playback(render, renderSettings, source, nullptr);
    std::unique_ptr<qtr5engine::EngineStream> recording;
    if (capture) recording = std::make_unique<qtr5engine::EngineStream>(capture, captureSettings, nullptr, sink);
    // Capture starts first, so it is already running when the first frame is played. If it fails,
    // playback is not started.
    NTSTATUS status = recording ? recording->Start() : STATUS_SUCCESS;
    if (NT_SUCCESS(status)) status = playback.Start();
    if (!NT_SUCCESS(status)) {
        char text[64];
        std::snprintf(text, sizeof text, "the streams did not start (status 0x%08X)", static_cast<unsigned>(status));
        return Fail(result, 1, text);
    }
    for (;;) {
        const qtr5engine::StreamStats played = playback.Stats();
        // The stream goes on counting the silence after the input's end, so played frames can
        // exceed the total; the progress line and the result cap them for that reason.
        const bool renderDone = played.frames >= total;
        const bool recordDone = !recording || recorded.load() >= toRecord;
        if (progress) {
            std::fprintf(progress, "\r  played %.2f s of %.2f s, recorded %.2f s",
                         double(played.frames < total ? played.frames : total) / result.rate,
                         double(total) / result.rate, double(recorded.load()) / result.rate);
            std::fflush(progress);
        }
        const bool failed = !played.running || (recording && !recording->Stats().running);
        // A stream that stops once both goals are reached is no failure. Without a recording, only
        // the played frames decide.
        if ((renderDone && recordDone) || failed) {
            if (failed && !(renderDone && recordDone)) *message = "the unit stopped streaming";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (progress) std::fprintf(progress, "\n");
    // Both streams are stopped before the final counts are taken, so the sink no longer adds to
    // the recorded frames.
    playback.Stop();
    if (recording) recording->Stop();
    result.framesPlayed = playback.Stats().frames < total ? playback.Stats().frames : total;
    result.framesRecorded = recorded.load();
    // An empty message means success here, so the caller has to pass one in that is empty.
    if (!message->empty()) return Fail(result, 1, *message);
    return result;
}

Result Stream(const Options& options, SNDFILE* in, const SF_INFO& info, std::FILE* progress) {
    Result result;
    result.rate = static_cast<unsigned>(info.samplerate);
    result.channels = static_cast<unsigned>(info.channels);
    result.bits = BitsOf(info.format);
    NTSTATUS status = qtr5tools::RegisterAudioDriver();
    // A name collision counts as success: the service name is already taken, and the run goes on
    // with it.
    if (!NT_SUCCESS(status) && status != STATUS_OBJECT_NAME_COLLISION)
        return Fail(result, 1, "the driver service could not be registered");
    auto bus = std::make_unique<simkm::usb::Bus>();
    qtr5sim::UnitConfig config;
    config.speed = SimSpeed(options.speed);
    config.padPackets = true;
    simkm::usb::PortOptions portOptions;
    portOptions.timeScale = options.timeScale;
    simkm::usb::PortId port = qtr5tools::PlugAtRate(*bus, config, result.rate, portOptions);
    std::string message;
    Result outcome = result;
    {
        // The filter, pins and output file live only in this block, so they are all closed before
        // the unit is unplugged below.
        auto paths = qtr5engine::WaveRtFilterPaths(simkm::pnp::InstanceIdOf(qtr5tools::AudioPdo(*bus, port)));
        std::unique_ptr<qtr5engine::Filter> filter;
        if (paths.empty() || !NT_SUCCESS(qtr5engine::Filter::Open(paths[0], &filter))) {
            qtr5tools::UnplugUnit(*bus, port);
            return Fail(result, 1, "the unit has no WaveRT filter");
        }
        ULONG current = 0, lowest = 0, highest = 0;
        filter->GetSampleRates(&current, &lowest, &highest);
        // Nothing here resamples, so the unit has to run at the file's own rate or the pitch would
        // change.
        if (current != result.rate) {
            // This return skips the unplugging after the block, so it does its own, and closes the
            // filter first to keep the same order.
            filter.reset();
            qtr5tools::UnplugUnit(*bus, port);
            return Fail(result, 1,
                        "the unit does not run at " + std::to_string(result.rate) + " Hz (it runs at " +
                            std::to_string(current) + " Hz)");
        }
        // Declared after the filter, so the pins are destroyed before it.
        std::unique_ptr<qtr5engine::Pin> render, capture;
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE renderFormat = {}, captureFormat = {};
        const unsigned recordChannels = options.recordChannels ? options.recordChannels : result.channels;
        const unsigned recordBits = options.recordBits ? options.recordBits : result.bits;
        // The capture pin is opened only when an output is named. Otherwise it stays null, and Run
        // takes that to mean no recording.
        bool ok = OpenPin(*filter, false, result.channels, result.bits, &render, &renderFormat, &message);
        if (ok && !options.output.empty())
            ok = OpenPin(*filter, true, recordChannels, recordBits, &capture, &captureFormat, &message);
        SoundFile out;
        // The output is opened only once both pins have accepted their formats, because opening
        // for writing truncates an existing file.
        if (ok && capture) {
            SF_INFO outInfo = {};
            outInfo.samplerate = info.samplerate;
            outInfo.channels = static_cast<int>(recordChannels);
            outInfo.format = SF_FORMAT_WAV | SubformatOf(recordBits);
            out.file = sf_open(options.output.c_str(), SFM_WRITE, &outInfo);
            if (!out.file) {
                ok = false;
                message = "cannot write " + options.output + ": " + sf_strerror(nullptr);
            }
        }
        if (ok)
            outcome = Run(options, in, info, out.file, render.get(), renderFormat, capture.get(), captureFormat,
                          progress, &message);
        else
            outcome = Fail(result, 1, message);
    }
    qtr5tools::UnplugUnit(*bus, port);
    return outcome;
}

}  // namespace

// Every check comes before Boot, so a refused file or option needs no shutdown, and after Boot
// there is a single way out through Shutdown.
Result PlayAndRecord(const Options& options, std::FILE* progress) {
    Result result;
    SF_INFO info = {};
    SoundFile in;
    in.file = sf_open(options.input.c_str(), SFM_READ, &info);
    // With no handle to ask, sf_strerror(nullptr) gives the reason for the failed open.
    if (!in.file) return Fail(result, 1, "cannot read " + options.input + ": " + sf_strerror(nullptr));
    if ((info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_WAV || BitsOf(info.format) == 0)
        return Fail(result, 1, options.input + " is no 16-, 24- or 32-bit PCM WAV file");
    if (options.recordBits != 0 && options.recordBits != 16 && options.recordBits != 24 && options.recordBits != 32)
        return Fail(result, 2, "--bits takes 16, 24 or 32");
    const bool fullSpeed = options.speed == BusSpeed::Full;
    const int rate = info.samplerate;
    // 44100 Hz passes at every bus speed, the other five rates only at high and super speed: 48000
    // Hz is refused at full.
    if (rate != 44100 &&
        (fullSpeed || (rate != 48000 && rate != 88200 && rate != 96000 && rate != 176400 && rate != 192000)))
        return Fail(result, 1, "the unit does not run at " + std::to_string(rate) + " Hz");
    if (progress)
        std::fprintf(progress, "qtr5wavplay: %s, %d Hz, %d channels of %u bits\n", options.input.c_str(), rate,
                     info.channels, BitsOf(info.format));
    simkm::Boot();
    result = Stream(options, in.file, info, progress);
    simkm::Shutdown();
    return result;
}

// Options are written as they are read, so after a false return some may already be changed.
bool ParseArguments(int argc, char** argv, Options* options, std::string* message) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that comes last without its value matches no branch below and ends in the
        // usage text.
        const bool hasValue = i + 1 < argc;
        if (arg == "--speed" && hasValue) {
            const std::string v = argv[++i];
            if (v == "super")
                options->speed = BusSpeed::Super;
            else if (v == "high")
                options->speed = BusSpeed::High;
            else if (v == "full")
                options->speed = BusSpeed::Full;
            else
                return *message = kUsage, false;
        } else if (arg == "--record" && hasValue) {
            options->output = argv[++i];
        } else if (arg == "--bits" && hasValue) {
            // Only converted here; PlayAndRecord checks the depth, so --bits 20 gets through and
            // is refused there with exit code 2.
            options->recordBits = static_cast<unsigned>(std::atoi(argv[++i]));
        } else if (arg == "--channels" && hasValue) {
            options->recordChannels = static_cast<unsigned>(std::atoi(argv[++i]));
        } else if (arg == "--tail" && hasValue) {
            options->tailSeconds = std::atof(argv[++i]);
        } else if (arg == "--scale" && hasValue) {
            options->timeScale = std::atof(argv[++i]);
        } else if (!arg.empty() && arg[0] != '-' && options->input.empty()) {
            // Only the first bare name is taken; a second one finds the input already set and ends
            // in the usage text.
            options->input = arg;
        } else {
            *message = kUsage;
            return false;
        }
    }
    // The tail may be 0 to 60 seconds, both included; the scale must be above 0 and at most 1.
    if (options->input.empty() || options->tailSeconds < 0 || options->tailSeconds > 60 || options->timeScale <= 0 ||
        options->timeScale > 1) {
        *message = kUsage;
        return false;
    }
    return true;
}

}  // namespace qtr5wavplay

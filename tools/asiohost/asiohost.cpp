// The host's commands: the driver list, the driver's report, registration
// through the module's exports, and a streaming run.
#include "asiohost.h"

#include "asiodriverlist.h"
#include "asiosession.h"
#include "samplecodec.h"

#include <objbase.h>
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <winfmt.h>

namespace asiohost {
namespace {

constexpr DWORD kProgressMs = 250;
constexpr DWORD kGenerousMs = 60000;
constexpr LONG kMaxChannels = 1024;  // more than any driver has: a count beyond is a fault

const char* const kUsage =
    "usage: qtr5asiohost [command] [options]\n"
    "commands:\n"
    "  --list                 the drivers under HKLM\\SOFTWARE\\ASIO\n"
    "  --info                 what the driver offers\n"
    "  --stream               stream (the default)\n"
    "  --register PATH        call the module's DllRegisterServer\n"
    "  --unregister PATH      call the module's DllUnregisterServer\n"
    "options:\n"
    "  --driver NAME          the driver's name under SOFTWARE\\ASIO (default: the first)\n"
    "  --rate HZ              set the sample rate first\n"
    "  --buffer FRAMES        buffer size (default: the driver's preferred)\n"
    "  --inputs LIST          channel numbers (0,1,4), 'all' or 'none' (default all)\n"
    "  --outputs LIST         the same for outputs\n"
    "  --no-time-info         answer kAsioSupportsTimeInfo with 0 (bufferSwitch)\n"
    "  --output-ready         call outputReady after each buffer switch\n"
    "  --play FILE.wav        file channel k to selected output k\n"
    "  --record FILE.wav      selected inputs, 32-bit PCM\n"
    "  --loopback             selected output k carries a pattern checked on selected input k\n"
    "  --seconds S            stream for S seconds (default 1)\n"
    "  --periods N            stream exactly N periods\n"
    "  --quiet                no progress line\n";

bool ParseChannels(const char* text, bool* all, std::vector<long>* list) {
    list->clear();
    *all = strcmp(text, "all") == 0;
    if (*all || strcmp(text, "none") == 0) return true;
    for (const char* at = text; *at;) {
        char* end = nullptr;
        long channel = strtol(at, &end, 10);
        if (end == at || channel < 0) return false;
        list->push_back(channel);
        at = *end == ',' ? end + 1 : end;
        if (*end && *end != ',') return false;
    }
    return !list->empty();
}

bool ParseNumber(const char* text, double* value) {
    char* end = nullptr;
    *value = strtod(text, &end);
    return end != text && *end == 0 && *value >= 0;
}

std::string HresultText(HRESULT hr) {
    char text[16];
    snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

Result Failure(int code, std::string text) {
    Result result;
    result.exitCode = code;
    result.error = std::move(text);
    return result;
}

// Calls DllRegisterServer or DllUnregisterServer of the module at the path.
Result RegisterModule(const Options& options, FILE* out) {
    std::u16string path = winfmt::Utf8ToUtf16(options.modulePath.c_str());
    HMODULE module = LoadLibraryW(path.c_str());
    if (!module) return Failure(1, "cannot load " + options.modulePath);
    const char* name = options.command == Command::Register ? "DllRegisterServer" : "DllUnregisterServer";
    auto entry = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    Result result;
    if (!entry) {
        result = Failure(1, std::string(options.modulePath) + " has no " + name);
    } else {
        HRESULT hr = entry();
        fprintf(out, "%s: %s\n", name, HresultText(hr).c_str());
        if (FAILED(hr)) result = Failure(1, std::string(name) + " failed");
    }
    FreeLibrary(module);
    return result;
}

// The driver, created and initialised, released when it goes.
struct DriverDeleter {
    void operator()(IASIO* driver) const { driver->Release(); }
};
using DriverPtr = std::unique_ptr<IASIO, DriverDeleter>;

DriverPtr OpenDriver(const Options& options, FILE* out, Result* result) {
    std::vector<AsioDriverEntry> entries = ListAsioDrivers();
    const AsioDriverEntry* chosen = nullptr;
    for (auto& entry : entries)
        if (options.driver.empty() || entry.name == options.driver) {
            chosen = &entry;
            break;
        }
    if (!chosen) {
        *result = Failure(1, options.driver.empty() ? "no ASIO driver is registered"
                                                    : "no ASIO driver named \"" + options.driver + "\"");
        return nullptr;
    }
    HRESULT hr = S_OK;
    DriverPtr driver(CreateAsioDriver(*chosen, &hr));
    if (!driver) {
        *result = Failure(1, "cannot create \"" + chosen->name + "\": " + HresultText(hr));
        return nullptr;
    }
    if (!driver->init(NULL)) {
        char message[ASIO_ERROR_MESSAGE_SIZE] = {};
        driver->getErrorMessage(message);
        message[ASIO_ERROR_MESSAGE_SIZE - 1] = 0;
        *result = Failure(1, "init failed: " + std::string(message));
        return nullptr;
    }
    char name[ASIO_DRIVER_NAME_SIZE] = {};
    driver->getDriverName(name);
    name[ASIO_DRIVER_NAME_SIZE - 1] = 0;
    fprintf(out, "driver: %s (version %ld)\n", name, static_cast<long>(driver->getDriverVersion()));
    return driver;
}

void ReportChannels(IASIO* driver, LONG count, ASIOBool input, FILE* out) {
    for (LONG channel = 0; channel < count; ++channel) {
        ASIOChannelInfo info = {};
        info.channel = channel;
        info.isInput = input;
        if (driver->getChannelInfo(&info) != ASE_OK) {
            fprintf(out, "%s %ld: no information\n", input ? "input" : "output", static_cast<long>(channel));
            continue;
        }
        info.name[ASIO_CHANNEL_NAME_SIZE - 1] = 0;
        fprintf(out, "%s %ld: \"%s\" group %ld type %s%s\n", input ? "input" : "output", static_cast<long>(channel),
                info.name, static_cast<long>(info.channelGroup), SampleTypeName(info.type),
                info.isActive ? " active" : "");
    }
}

// What the driver offers: channels with names, buffer sizes, rate, clocks, latencies.
Result Report(IASIO* driver, FILE* out) {
    Result result;
    LONG inputs = 0, outputs = 0;
    if (driver->getChannels(&inputs, &outputs) != ASE_OK) return Failure(1, "getChannels failed");
    if (inputs < 0 || outputs < 0 || inputs > kMaxChannels || outputs > kMaxChannels)
        return Failure(
            1, "the driver reports " + std::to_string(inputs) + " inputs and " + std::to_string(outputs) + " outputs");
    result.inputs = inputs;
    result.outputs = outputs;
    fprintf(out, "channels: %ld in, %ld out\n", static_cast<long>(inputs), static_cast<long>(outputs));
    ReportChannels(driver, inputs, ASIOTrue, out);
    ReportChannels(driver, outputs, ASIOFalse, out);
    LONG minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    if (driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity) == ASE_OK)
        fprintf(out, "buffer sizes: min %ld max %ld preferred %ld granularity %ld\n", static_cast<long>(minSize),
                static_cast<long>(maxSize), static_cast<long>(preferred), static_cast<long>(granularity));
    result.bufferSize = preferred;
    ASIOSampleRate rate = 0;
    if (driver->getSampleRate(&rate) == ASE_OK) fprintf(out, "sample rate: %.0f\n", rate);
    result.rate = rate;
    fprintf(out, "rates offered:");
    for (double candidate : {32000.0, 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0})
        if (driver->canSampleRate(candidate) == ASE_OK) fprintf(out, " %.0f", candidate);
    fprintf(out, "\n");
    ASIOClockSource clocks[8] = {};
    LONG clockCount = 8;
    if (driver->getClockSources(clocks, &clockCount) == ASE_OK)
        for (LONG i = 0; i < clockCount && i < 8; ++i) {
            clocks[i].name[sizeof clocks[i].name - 1] = 0;
            fprintf(out, "clock source %ld: %s%s\n", static_cast<long>(clocks[i].index), clocks[i].name,
                    clocks[i].isCurrentSource ? " (current)" : "");
        }
    LONG inputLatency = 0, outputLatency = 0;
    if (driver->getLatencies(&inputLatency, &outputLatency) == ASE_OK)
        fprintf(out, "latencies: input %ld output %ld samples\n", static_cast<long>(inputLatency),
                static_cast<long>(outputLatency));
    result.inputLatency = inputLatency;
    result.outputLatency = outputLatency;
    return result;
}

// The selected channels with their sample types; false with a message when
// one is out of range or of a type this host does not handle.
bool SelectChannels(IASIO* driver, ASIOBool input, bool all, const std::vector<long>& list, LONG count,
                    std::vector<SessionChannel>* chosen, std::string* error) {
    std::vector<long> channels = list;
    if (all)
        for (LONG channel = 0; channel < count; ++channel) channels.push_back(channel);
    for (long channel : channels) {
        ASIOChannelInfo info = {};
        info.channel = channel;
        info.isInput = input;
        if (driver->getChannelInfo(&info) != ASE_OK) {
            *error = std::string(input ? "input " : "output ") + std::to_string(channel) + " does not exist";
            return false;
        }
        if (!SampleTypeSupported(info.type)) {
            *error = std::string("sample type ") + SampleTypeName(info.type) + " is not handled";
            return false;
        }
        chosen->push_back(SessionChannel{channel, info.type});
    }
    return true;
}

bool LoadPlayFile(const std::string& path, double rate, SessionSetup* setup, FILE* out, std::string* error) {
    SF_INFO info = {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        *error = "cannot read " + path + ": " + sf_strerror(nullptr);
        return false;
    }
    setup->playChannels = static_cast<unsigned>(info.channels);
    setup->play.resize(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    sf_count_t got = sf_readf_int(file, setup->play.data(), info.frames);
    setup->play.resize(static_cast<size_t>(got) * static_cast<size_t>(info.channels));
    sf_close(file);
    if (info.samplerate != static_cast<int>(rate))
        fprintf(out, "note: %s is at %d Hz, the driver at %.0f Hz\n", path.c_str(), info.samplerate, rate);
    return true;
}

bool WriteRecording(const std::string& path, const Session& session, size_t channels, double rate, std::string* error) {
    SF_INFO info = {};
    info.samplerate = static_cast<int>(rate);
    info.channels = static_cast<int>(channels);
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_32;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) {
        *error = "cannot write " + path + ": " + sf_strerror(nullptr);
        return false;
    }
    sf_writef_int(file, session.Recording().data(), static_cast<sf_count_t>(session.RecordedFrames()));
    sf_close(file);
    return true;
}

// Waits for the run's end, printing the progress line meanwhile.
void AwaitEnd(const Options& options, IASIO* driver, const Session& session, double rate, FILE* out) {
    auto started = std::chrono::steady_clock::now();
    bool tty = isatty(fileno(out));
    for (;;) {
        DWORD result = WaitForSingleObject(session.Finished(), kProgressMs);
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (options.progress) {
            ASIOSamples position = {};
            ASIOTimeStamp stamp = {};
            unsigned long long samples = 0;
            if (driver->getSamplePosition(&position, &stamp) == ASE_OK)
                samples = (static_cast<unsigned long long>(position.hi) << 32) | position.lo;
            fprintf(out, "streaming: %.1f s, %llu periods, sample position %llu (%.1f s of audio)%s", elapsed,
                    session.Periods(), samples, rate > 0 ? samples / rate : 0.0, tty ? "\r" : "\n");
            fflush(out);
        }
        if (result == WAIT_OBJECT_0) break;
        if (options.periods == 0 && elapsed >= options.seconds) break;
        if (options.periods && elapsed * 1000 > kGenerousMs) break;  // a driver that stopped calling
    }
    if (options.progress && tty) fprintf(out, "\n");
}

void ReportRun(const Result& result, FILE* out) {
    fprintf(out, "streamed: %llu periods of %ld frames, sample position %llu, %s\n", result.periods, result.bufferSize,
            result.samplePosition, result.usedTimeInfo ? "bufferSwitchTimeInfo" : "bufferSwitch");
    fprintf(out, "latencies: input %ld output %ld samples (reported)\n", result.inputLatency, result.outputLatency);
    for (auto& pair : result.loopback) {
        if (!pair.locked) {
            fprintf(out, "loopback output %ld -> input %ld: pattern never came back\n", pair.output, pair.input);
            continue;
        }
        long reported = result.inputLatency + result.outputLatency;
        fprintf(out,
                "loopback output %ld -> input %ld: round trip %lld samples measured, %ld reported (input + "
                "output), difference %lld; frames verified %llu, mismatched %llu; drift %lld samples (%u "
                "relocks)\n",
                pair.output, pair.input, pair.roundTrip, reported, pair.roundTrip - reported, pair.verified,
                pair.mismatched, pair.maxRoundTrip - pair.minRoundTrip, pair.relocks);
    }
    if (result.resetRequested) fprintf(out, "reset request from the driver: streaming stopped\n");
}

Result Stream(const Options& options, IASIO* driver, FILE* out) {
    if (options.rate > 0) {
        ASIOError set = driver->setSampleRate(options.rate);
        if (set != ASE_OK)
            return Failure(1, "setSampleRate(" + std::to_string(options.rate) + ") answered " +
                                  std::to_string(static_cast<long>(set)));
    }
    Result result = Report(driver, out);
    if (result.exitCode) return result;
    SessionSetup setup;
    setup.driver = driver;
    setup.frames = options.bufferSize ? options.bufferSize : result.bufferSize;
    if (setup.frames <= 0) return Failure(1, "the driver offers no buffer size");
    setup.timeInfo = options.timeInfo;
    setup.outputReady = options.outputReady;
    setup.loopback = options.loopback;
    setup.periods = options.periods;
    std::string error;
    if (!SelectChannels(driver, ASIOTrue, options.allInputs, options.inputs, result.inputs, &setup.inputs, &error) ||
        !SelectChannels(driver, ASIOFalse, options.allOutputs, options.outputs, result.outputs, &setup.outputs, &error))
        return Failure(1, error);
    if (setup.inputs.empty() && setup.outputs.empty()) return Failure(2, "no channel selected");
    if (!options.play.empty() && !LoadPlayFile(options.play, result.rate, &setup, out, &error))
        return Failure(1, error);
    if (!options.record.empty()) {
        double seconds = options.periods ? 0 : options.seconds + 1;
        unsigned long long periodFrames = options.periods * static_cast<unsigned long long>(setup.frames);
        setup.recordFrames = options.periods ? periodFrames : static_cast<unsigned long long>(seconds * result.rate);
    }
    Session session(std::move(setup));
    ASIOError created = session.CreateBuffers();
    if (created != ASE_OK) return Failure(1, "createBuffers answered " + std::to_string(static_cast<long>(created)));
    if (!session.BuffersGiven()) {
        driver->disposeBuffers();
        return Failure(1, "createBuffers answered ASE_OK without buffers");
    }
    LONG inputLatency = 0, outputLatency = 0;
    driver->getLatencies(&inputLatency, &outputLatency);  // now for the buffer size in use
    result.inputLatency = inputLatency;
    result.outputLatency = outputLatency;
    result.bufferSize = options.bufferSize ? options.bufferSize : result.bufferSize;
    ASIOError started = driver->start();
    if (started != ASE_OK) {
        driver->disposeBuffers();
        return Failure(1, "start answered " + std::to_string(static_cast<long>(started)));
    }
    AwaitEnd(options, driver, session, result.rate, out);
    ASIOSamples position = {};
    ASIOTimeStamp stamp = {};
    if (driver->getSamplePosition(&position, &stamp) == ASE_OK)
        result.samplePosition = (static_cast<unsigned long long>(position.hi) << 32) | position.lo;
    driver->stop();
    driver->disposeBuffers();
    result.periods = session.Periods();
    result.usedTimeInfo = session.UsedTimeInfo();
    result.resetRequested = session.ResetRequested();
    result.loopback = session.Loopback();
    ReportRun(result, out);
    if (!options.record.empty() &&
        !WriteRecording(options.record, session, options.allInputs ? result.inputs : options.inputs.size(), result.rate,
                        &error))
        return Failure(1, error);
    if (result.resetRequested) result.exitCode = 3;
    return result;
}

}  // namespace

const char* Usage() { return kUsage; }

bool ParseOptions(int argc, char** argv, Options* options, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        auto needs = [&](const char* what) {
            if (value) return true;
            *error = arg + " needs " + what;
            return false;
        };
        double number = 0;
        if (arg == "--list") {
            options->command = Command::List;
        } else if (arg == "--info") {
            options->command = Command::Info;
        } else if (arg == "--stream") {
            options->command = Command::Stream;
        } else if (arg == "--register" || arg == "--unregister") {
            if (!needs("a module path")) return false;
            options->command = arg == "--register" ? Command::Register : Command::Unregister;
            options->modulePath = argv[++i];
        } else if (arg == "--driver") {
            if (!needs("a name")) return false;
            options->driver = argv[++i];
        } else if (arg == "--rate" || arg == "--buffer" || arg == "--seconds" || arg == "--periods") {
            if (!needs("a number")) return false;
            if (!ParseNumber(argv[++i], &number)) {
                *error = arg + ": not a number: " + argv[i];
                return false;
            }
            if (arg == "--rate") options->rate = number;
            if (arg == "--buffer") options->bufferSize = static_cast<long>(number);
            if (arg == "--seconds") options->seconds = number;
            if (arg == "--periods") options->periods = static_cast<unsigned long long>(number);
        } else if (arg == "--inputs" || arg == "--outputs") {
            if (!needs("a channel list")) return false;
            bool input = arg == "--inputs";
            if (!ParseChannels(argv[++i], input ? &options->allInputs : &options->allOutputs,
                               input ? &options->inputs : &options->outputs)) {
                *error = arg + ": not a channel list: " + argv[i];
                return false;
            }
        } else if (arg == "--no-time-info") {
            options->timeInfo = false;
        } else if (arg == "--output-ready") {
            options->outputReady = true;
        } else if (arg == "--play" || arg == "--record") {
            if (!needs("a file")) return false;
            (arg == "--play" ? options->play : options->record) = argv[++i];
        } else if (arg == "--loopback") {
            options->loopback = true;
        } else if (arg == "--quiet") {
            options->progress = false;
        } else {
            *error = "unknown option " + arg;
            return false;
        }
    }
    return true;
}

Result Run(const Options& options, FILE* out) {
    if (options.command == Command::Register || options.command == Command::Unregister)
        return RegisterModule(options, out);
    if (options.command == Command::List) {
        Result result;
        for (auto& entry : ListAsioDrivers()) {
            WCHAR clsid[40];
            StringFromGUID2(entry.clsid, clsid, 40);
            fprintf(out, "%s: %s %s\n", entry.name.c_str(), winfmt::Utf16ToUtf8(clsid).c_str(),
                    entry.description.c_str());
            result.drivers.push_back(entry.name);
        }
        return result;
    }
    // Hosts create ASIO drivers on an apartment thread.
    if (FAILED(CoInitialize(NULL))) return Failure(1, "CoInitialize failed");
    Result result;
    {
        DriverPtr driver = OpenDriver(options, out, &result);
        if (driver)
            result = options.command == Command::Info ? Report(driver.get(), out) : Stream(options, driver.get(), out);
    }
    CoUninitialize();
    return result;
}

}  // namespace asiohost

// Trace providers: QTR5_TRACE and WppEnableProvider set a provider's level and
// flags; enabled messages become one line each, "[provider] L<level> <function>:
// <text>", in QTR5_TRACE_FILE (appended) or on standard error.
#include <wpptrace.h>

#include <stdarg.h>
#include <winfmt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Keeps a process-wide list of trace providers together with the settings that decide what they
// print. WppInitTracing registers a provider and computes its level and flags from the
// environment, then from earlier WppEnableProvider calls, so a setting made before its provider
// exists still takes effect. The trace calls test the provider's own fields, and formatting
// happens just for messages that pass. WriteLine then takes the registry lock, which also guards
// the provider list and the settings.
struct Setting {
    std::string name;  // "*" for every provider
    UCHAR level;
    ULONG flags;
};

struct Registry {
    std::mutex lock;
    // Borrowed pointers: a provider must stay valid until WppCleanup removes it, because
    // WppEnableProvider writes through each entry.
    std::vector<WPP_PROVIDER*> providers;
    std::vector<Setting> enabled;  // from WppEnableProvider, in call order
    std::FILE* output = nullptr;
    bool outputChosen = false;
};

Registry& TheRegistry() {
    static Registry* registry = new Registry;  // outlives every static provider
    return *registry;
}

// Text made of blanks alone gives an empty string, which ParseNumber and ParseSetting both refuse.
std::string Trim(const std::string& s) {
    size_t begin = s.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    size_t end = s.find_last_not_of(" \t");
    return s.substr(begin, end - begin + 1);
}

// Leaves *value untouched on failure. The max test matters where unsigned long has 64 bits:
// strtoul then takes 1FFFFFFFF without an error although it does not fit a ULONG.
bool ParseNumber(const std::string& text, int base, unsigned long max, unsigned long* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text.c_str(), &end, base);
    // strtoul accepts a minus sign and wraps the value, hence the test of the first character;
    // callers trim first, so no blank can hide the sign.
    if (errno != 0 || *end != '\0' || v > max || text[0] == '-') return false;
    *value = v;
    return true;
}

// One "name:level[:flags]" entry; flags are hex and default to all.
bool ParseSetting(const std::string& entry, Setting* setting) {
    size_t colon = entry.find(':');
    if (colon == std::string::npos) return false;
    setting->name = Trim(entry.substr(0, colon));
    std::string rest = entry.substr(colon + 1);
    size_t second = rest.find(':');
    unsigned long level = 0, flags = 0xFFFFFFFF;
    // With no second colon, substr(0, npos) takes all of rest. "usb:4:0F" gives level 4 and flags
    // 15; "usb:4" gives level 4 and all flags; "usb:4:1:2" is refused because "1:2" is not a
    // number.
    if (!ParseNumber(Trim(rest.substr(0, second)), 10, 255, &level)) return false;
    if (second != std::string::npos && !ParseNumber(Trim(rest.substr(second + 1)), 16, 0xFFFFFFFF, &flags)) {
        return false;
    }
    setting->level = static_cast<UCHAR>(level);
    setting->flags = static_cast<ULONG>(flags);
    return !setting->name.empty();
}

std::vector<Setting> SettingsFromEnvironment() {
    std::vector<Setting> settings;
    const char* value = std::getenv("QTR5_TRACE");
    if (!value) return settings;
    std::string text = value;
    size_t begin = 0;
    while (begin <= text.size()) {
        size_t end = text.find(',', begin);
        if (end == std::string::npos) end = text.size();
        Setting setting;
        // A malformed entry is dropped alone and the others still apply. ParseSetting may have
        // filled in the name before failing, so each entry gets a fresh Setting.
        if (ParseSetting(text.substr(begin, end - begin), &setting)) settings.push_back(setting);
        begin = end + 1;
    }
    return settings;
}

void Apply(WPP_PROVIDER* provider, UCHAR level, ULONG flags) {
    // Level 0 must also clear the flags: a message of level 0 would pass the level test in
    // Enabled, and only the empty mask stops it.
    provider->Flags = level != 0 ? flags : 0;
    provider->Level = level;
}

// A setting naming the provider wins over "*"; among equals the later one wins.
void ApplySettings(WPP_PROVIDER* provider, const std::vector<Setting>& settings) {
    const Setting* chosen = nullptr;
    for (const Setting& s : settings) {
        if (s.name == provider->Name)
            chosen = &s;
        else if (s.name == "*" && (!chosen || chosen->name == "*"))
            chosen = &s;
    }
    if (chosen) Apply(provider, chosen->level, chosen->flags);
}

// The caller holds the registry lock. The choice is made once, at the first line written; a file
// that cannot be opened means standard error from then on, without another try.
std::FILE* Output(Registry& registry) {
    if (!registry.outputChosen) {
        registry.outputChosen = true;
        const char* path = std::getenv("QTR5_TRACE_FILE");
        if (path && *path) registry.output = std::fopen(path, "a");
        if (!registry.output) registry.output = stderr;
    }
    return registry.output;
}

void WriteLine(WPP_PROVIDER* provider, UCHAR level, const char* function, std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::string line = "[";
    line += provider->Name ? provider->Name : "?";
    line += "] L";
    line += std::to_string(level);
    line += ' ';
    line += function ? function : "?";
    line += ": ";
    line += text;
    line += '\n';
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    std::FILE* out = Output(registry);
    // The complete line goes out in one call under the lock, so lines from different threads do
    // not mix.
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

bool Enabled(const WPP_PROVIDER* provider, UCHAR level, ULONG flags) {
    // With Level 4 and Flags 0x3, a message of level 4 and flag 0x2 passes, while level 5 or flag
    // 0x4 does not. A message with flags 0 never passes.
    return provider && provider->Level >= level && (provider->Flags & flags) != 0;
}

}  // namespace

void WppInitTracing(WPP_PROVIDER* provider) {
    if (!provider) return;
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    auto& list = registry.providers;
    if (std::find(list.begin(), list.end(), provider) == list.end()) list.push_back(provider);
    // Clears old values first, since ApplySettings changes nothing when no setting matches.
    Apply(provider, 0, 0);
    ApplySettings(provider, SettingsFromEnvironment());
    // Applied last, so even a "*" from WppEnableProvider beats an environment entry that names the
    // provider.
    ApplySettings(provider, registry.enabled);
    provider->Initialized = 1;
}

void WppCleanup(WPP_PROVIDER* provider) {
    if (!provider) return;
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    auto& list = registry.providers;
    list.erase(std::remove(list.begin(), list.end(), provider), list.end());
    // Turns the provider off, but its entries in registry.enabled stay and apply again if it is
    // initialized later.
    Apply(provider, 0, 0);
    provider->Initialized = 0;
}

void WppEnableProvider(const char* name, UCHAR level, ULONG flags) {
    if (!name) return;
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    auto& enabled = registry.enabled;
    bool all = std::strcmp(name, "*") == 0;  // "*" replaces every earlier choice
    enabled.erase(
        std::remove_if(enabled.begin(), enabled.end(), [&](const Setting& s) { return all || s.name == name; }),
        enabled.end());
    enabled.push_back({name, level, flags});
    for (WPP_PROVIDER* provider : registry.providers) ApplySettings(provider, enabled);
}

void WppTraceMessage(WPP_PROVIDER* provider, UCHAR level, ULONG flags, const char* function, const char* format, ...) {
    if (!Enabled(provider, level, flags)) return;
    va_list args;
    va_start(args, format);
    std::string text = winfmt::ToString(format, args);
    va_end(args);
    WriteLine(provider, level, function, std::move(text));
}

void WppTraceMessageW(WPP_PROVIDER* provider, UCHAR level, ULONG flags, const char* function, const char16_t* format,
                      ...) {
    if (!Enabled(provider, level, flags)) return;
    va_list args;
    va_start(args, format);
    std::u16string text = winfmt::ToString(format, args);
    va_end(args);
    WriteLine(provider, level, function, winfmt::Utf16ToUtf8(text.data(), text.size()));
}

// The processor topology from Linux's sysfs, as Windows's records: one per
// core, package, NUMA node and distinct cache, for the first 64 processors.
#include <windows.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

const char kCpuRoot[] = "/sys/devices/system/cpu/";
constexpr int kMaxProcessors = 64;

// Reads the first line without its newline. False means the file could not be opened or was empty.
bool ReadLine(const std::string& path, std::string* line) {
    std::ifstream in(path);
    return static_cast<bool>(std::getline(in, *line));
}

int ReadNumber(const std::string& path, int fallback) {
    std::string line;
    if (!ReadLine(path, &line)) return fallback;
    try {
        // stoi stops at the first character that is not part of the number, so "32K" gives 32.
        // Text without a leading number, or one too large for int, throws and gives the fallback.
        return std::stoi(line);
    } catch (...) {
        return fallback;
    }
}

// "0-3,8" -> the mask of those processors (below 64).
ULONG_PTR ParseCpuList(const std::string& list) {
    // For "0-3,8" the first piece sets bits 0 to 3 (0x0F) and the second bit 8 (0x100), giving
    // 0x10F.
    ULONG_PTR mask = 0;
    std::stringstream ranges(list);
    std::string range;
    while (std::getline(ranges, range, ',')) {
        int first = 0, last = 0;
        char dash = 0;
        std::stringstream parts(range);
        // A piece with no number, as from an empty list, adds nothing.
        if (!(parts >> first)) continue;
        // A single number such as "8" has no dash, so the second read fails and the range is 8 to
        // 8.
        last = (parts >> dash >> last) ? last : first;
        // The bound keeps the shift within the 64 bits of the mask: "62-70" sets bits 62 and 63
        // only.
        for (int cpu = first; cpu <= last && cpu < kMaxProcessors; ++cpu)
            if (cpu >= 0) mask |= ULONG_PTR(1) << cpu;
    }
    return mask;
}

ULONG_PTR OnlineProcessors() {
    std::string line;
    if (ReadLine(std::string(kCpuRoot) + "online", &line)) return ParseCpuList(line);
    // Without the sysfs list, processors are taken to be numbered from 0 without gaps, so a count
    // of 4 gives 0xF.
    long count = sysconf(_SC_NPROCESSORS_ONLN);
    if (count < 1) count = 1;
    if (count > kMaxProcessors) count = kMaxProcessors;
    // Shifting a 64-bit value by 64 is undefined, so the full mask is written out separately.
    return count == kMaxProcessors ? ~ULONG_PTR(0) : (ULONG_PTR(1) << count) - 1;
}

PROCESSOR_CACHE_TYPE CacheType(const std::string& text) {
    if (text == "Data") return CacheData;
    if (text == "Instruction") return CacheInstruction;
    // Also the answer for an empty text, which is what AddCaches passes when the type file cannot
    // be read.
    return CacheUnified;
}

SYSTEM_LOGICAL_PROCESSOR_INFORMATION Record(LOGICAL_PROCESSOR_RELATIONSHIP relationship, ULONG_PTR mask) {
    // Zeroed first, so the fields of the union that a caller does not fill read as 0.
    SYSTEM_LOGICAL_PROCESSOR_INFORMATION record = {};
    record.ProcessorMask = mask;
    record.Relationship = relationship;
    return record;
}

// Adds the caches that one processor sees. The key of level, type and mask merges those seen from
// several processors: a level 3 cache shared by processors 0-7 is met eight times but kept once.
// The type keeps level 1 data and instruction caches apart, as they can share a mask.
void AddCaches(int cpu, std::map<std::tuple<int, int, ULONG_PTR>, SYSTEM_LOGICAL_PROCESSOR_INFORMATION>* caches) {
    for (int index = 0;; ++index) {
        std::string dir =
            std::string(kCpuRoot) + "cpu" + std::to_string(cpu) + "/cache/index" + std::to_string(index) + "/";
        int level = ReadNumber(dir + "level", -1);
        // The index directories are numbered from 0, so the first one without a readable level
        // ends the walk.
        if (level < 0) return;
        std::string type, shared;
        ReadLine(dir + "type", &type);
        // Without a sharing list the cache is taken as private to this processor.
        ULONG_PTR mask = ReadLine(dir + "shared_cpu_list", &shared) ? ParseCpuList(shared) : ULONG_PTR(1) << cpu;
        SYSTEM_LOGICAL_PROCESSOR_INFORMATION record = Record(RelationCache, mask);
        record.Cache.Level = static_cast<BYTE>(level);
        record.Cache.Type = CacheType(type);
        record.Cache.Associativity = static_cast<BYTE>(ReadNumber(dir + "ways_of_associativity", 0));
        record.Cache.LineSize = static_cast<WORD>(ReadNumber(dir + "coherency_line_size", 0));
        // "32K" reads as 32 and becomes 32768 bytes; an unreadable size stays 0.
        record.Cache.Size = static_cast<DWORD>(ReadNumber(dir + "size", 0)) * 1024;  // "32K"
        caches->emplace(std::make_tuple(level, static_cast<int>(record.Cache.Type), mask), record);
    }
}

std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> Topology() {
    std::map<std::pair<int, int>, ULONG_PTR> cores;
    std::map<int, ULONG_PTR> packages;
    std::map<std::tuple<int, int, ULONG_PTR>, SYSTEM_LOGICAL_PROCESSOR_INFORMATION> caches;
    ULONG_PTR online = OnlineProcessors();
    for (int cpu = 0; cpu < kMaxProcessors; ++cpu) {
        if (!(online & (ULONG_PTR(1) << cpu))) continue;
        std::string topology = std::string(kCpuRoot) + "cpu" + std::to_string(cpu) + "/topology/";
        int package = ReadNumber(topology + "physical_package_id", 0);
        // Core numbers can repeat between packages, so cores are keyed by both. Processors 0 and 4
        // with package 0 and core 0 give one core with mask 0x11. If the files are missing, each
        // processor becomes its own core in package 0.
        int core = ReadNumber(topology + "core_id", cpu);
        cores[{package, core}] |= ULONG_PTR(1) << cpu;
        packages[package] |= ULONG_PTR(1) << cpu;
        AddCaches(cpu, &caches);
    }
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> records;
    for (const auto& core : cores) records.push_back(Record(RelationProcessorCore, core.second));
    // One record, with node number 0 from the zeroed structure, covers all online processors.
    records.push_back(Record(RelationNumaNode, online));
    for (const auto& cache : caches) records.push_back(cache.second);
    for (const auto& package : packages) records.push_back(Record(RelationProcessorPackage, package.second));
    return records;
}

}  // namespace

extern "C" BOOL WINAPI GetLogicalProcessorInformation(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION Buffer,
                                                      PDWORD ReturnedLength) {
    if (!ReturnedLength) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> records = Topology();
    DWORD needed = static_cast<DWORD>(records.size() * sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    // Callers usually ask twice: first with no buffer to learn the size, then with one. The
    // topology is read anew on each call, so the size is checked again here. A null buffer gets
    // this answer whatever length was passed.
    if (!Buffer || *ReturnedLength < needed) {
        *ReturnedLength = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    memcpy(Buffer, records.data(), needed);
    *ReturnedLength = needed;
    return TRUE;
}

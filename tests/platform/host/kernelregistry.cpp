// Kernel-side registry calls for the tests.
#include "kernelregistry.h"

#include <wdm.h>

#include <simkm/machine.h>

#include <vector>

namespace kreg {

namespace {

// Carries one registry request to a system thread and its results back. The public functions fill
// in a job, Submit has Run carry it out with the Zw calls, and the caller then reads the results
// from the same object. Kind 0 creates the key and sets a value, 1 queries a value twice, and
// anything else only opens the key.
struct Job {
    std::u16string path, name;
    uint32_t value = 0, probe = 0;
    int32_t probeStatus = 0;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    int kind = 0;
};

void Run(PVOID context) {
    auto* j = static_cast<Job*>(context);
    // UNICODE_STRING lengths are in bytes, without a terminator: a name of 4 characters has length
    // 8. The buffers belong to the job, which outlives the calls.
    UNICODE_STRING path = {static_cast<USHORT>(j->path.size() * 2), static_cast<USHORT>(j->path.size() * 2),
                           j->path.data()};
    UNICODE_STRING name = {static_cast<USHORT>(j->name.size() * 2), static_cast<USHORT>(j->name.size() * 2),
                           j->name.data()};
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE key = NULL;
    if (j->kind == 0) {
        ULONG disposition;
        j->status = ZwCreateKey(&key, KEY_ALL_ACCESS, &oa, 0, NULL, REG_OPTION_NON_VOLATILE, &disposition);
        if (NT_SUCCESS(j->status)) j->status = ZwSetValueKey(key, &name, 0, REG_DWORD, &j->value, sizeof j->value);
    } else if (j->kind == 1) {
        j->status = ZwOpenKey(&key, KEY_READ, &oa);
        if (NT_SUCCESS(j->status)) {
            std::vector<UCHAR> buffer(j->probe);
            ULONG needed = 0;
            // The first query may fail by design. Its status is kept apart, and needed receives
            // the size for the second query.
            j->probeStatus = ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer.data(), j->probe, &needed);
            buffer.assign(needed, 0);
            j->status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer.data(), needed, &needed);
            auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
            // Only a REG_DWORD of 4 bytes is taken over; for other types the value stays 0 while
            // the status still reports success.
            if (NT_SUCCESS(j->status) && info->Type == REG_DWORD && info->DataLength == 4)
                memcpy(&j->value, info->Data, 4);
        }
    } else {
        j->status = ZwOpenKey(&key, KEY_READ, &oa);
    }
    // key stays NULL when the create or open failed, so there is nothing to close.
    if (key) ZwClose(key);
}

int32_t Submit(Job& j) {
    // The job is on the caller's stack, so this must not return before Run has finished.
    simkm::RunOnSystemThread(Run, &j);
    return j.status;
}

}  // namespace

int32_t SetDword(const std::u16string& keyPath, const std::u16string& name, uint32_t value) {
    Job j;
    j.path = keyPath;
    j.name = name;
    j.value = value;
    return Submit(j);
}

int32_t QueryDword(const std::u16string& keyPath, const std::u16string& name, uint32_t probeLength,
                   int32_t* probeStatus, uint32_t* value) {
    Job j;
    j.path = keyPath;
    j.name = name;
    j.probe = probeLength;
    j.kind = 1;
    int32_t st = Submit(j);
    *probeStatus = j.probeStatus;
    *value = j.value;
    return st;
}

int32_t OpenMissing(const std::u16string& keyPath) {
    Job j;
    j.path = keyPath;
    j.kind = 2;
    return Submit(j);
}

}  // namespace kreg

// The answering test driver.
#include <wdm.h>

#include <ksmedia.h>

#include <simkm/pnp.h>

#include "answerdriver.h"

#include <cstring>
#include <map>
#include <mutex>

namespace answer {
namespace {

// Creates one audio test device in DriverEntry and answers its control requests from a table the
// test fills. SetDevice stores the device's data and empties the table, so SetAnswer calls have to
// come after it; DriverEntry then builds the device from a copy of that data. Requests go through
// Dispatch to Control and end in Complete. The lock guards device and answers, while theDevice and
// links are handled by DriverEntry and Unload without it.
std::mutex lock;
DeviceSpec device;
std::map<uint32_t, Answer> answers;
PDEVICE_OBJECT theDevice;
std::vector<UNICODE_STRING> links;

// Returns the status from its parameter, because the IRP must not be touched once
// IoCompleteRequest has been called.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS Control(PIRP irp, PIO_STACK_LOCATION stack) {
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    Answer chosen;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto found = answers.find(code);
        if (found == answers.end()) return Complete(irp, STATUS_NOT_SUPPORTED, 0);
        chosen = found->second;
    }
    // The smaller of answer and output length: 8 bytes set and 4 asked for give 4, 3 bytes set
    // give 3. A failing status reports 0 bytes.
    ULONG copied = static_cast<ULONG>(chosen.bytes.size()) < out ? static_cast<ULONG>(chosen.bytes.size()) : out;
    if (copied != 0) memcpy(irp->AssociatedIrp.SystemBuffer, chosen.bytes.data(), copied);
    return Complete(irp, chosen.status, NT_SUCCESS(chosen.status) ? copied : 0);
}

NTSTATUS Dispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE:
        return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_DEVICE_CONTROL:
        return Control(irp, stack);
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// Also the cleanup for a DriverEntry that fails after IoCreateDevice. Interfaces are disabled and
// their strings freed while the device object still exists.
VOID Unload(PDRIVER_OBJECT) {
    for (UNICODE_STRING& link : links) {
        IoSetDeviceInterfaceState(&link, FALSE);
        RtlFreeUnicodeString(&link);
    }
    links.clear();
    simkm::pnp::DeleteDeviceNode(theDevice);
    IoDeleteDevice(theDevice);
    theDevice = NULL;
}

}  // namespace

void SetDevice(const DeviceSpec& spec) {
    std::lock_guard<std::mutex> guard(lock);
    device = spec;
    answers.clear();
}

void SetAnswer(uint32_t code, const Answer& value) {
    std::lock_guard<std::mutex> guard(lock);
    answers[code] = value;
}

Answer ULongAnswer(uint32_t value) {
    Answer result;
    result.bytes.resize(sizeof value);
    memcpy(result.bytes.data(), &value, sizeof value);
    return result;
}

// No NUL is added: u"ANS1" becomes 8 bytes.
Answer TextAnswer(const std::u16string& text) {
    Answer result;
    result.bytes.resize(text.size() * sizeof(char16_t));
    if (!text.empty()) memcpy(result.bytes.data(), text.data(), result.bytes.size());
    return result;
}

int32_t DriverEntry(struct _DRIVER_OBJECT* driver, struct _UNICODE_STRING*) {
    // The constant is the highest index, not the count, hence <=.
    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) driver->MajorFunction[i] = Dispatch;
    driver->DriverUnload = Unload;
    NTSTATUS status = IoCreateDevice(driver, 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &theDevice);
    if (!NT_SUCCESS(status)) return status;
    theDevice->Flags &= ~DO_DEVICE_INITIALIZING;
    DeviceSpec spec;
    {
        std::lock_guard<std::mutex> guard(lock);
        spec = device;
    }
    simkm::pnp::DeviceNodeInfo info;
    info.instanceId = spec.instanceId;
    info.hardwareIds = spec.hardwareIds;
    info.description = spec.description;
    status = simkm::pnp::CreateDeviceNode(theDevice, info);
    for (const std::u16string& text : spec.references) {
        // Catches a failed CreateDeviceNode on the first pass, and on later ones a failure to
        // enable the previous interface.
        if (!NT_SUCCESS(status)) break;
        UNICODE_STRING reference;
        RtlInitUnicodeString(&reference, text.c_str());
        UNICODE_STRING link;
        status = IoRegisterDeviceInterface(theDevice, &KSCATEGORY_AUDIO, &reference, &link);
        if (!NT_SUCCESS(status)) break;
        // Stored before it is enabled, so that Unload frees the string even if the next call
        // fails.
        links.push_back(link);
        status = IoSetDeviceInterfaceState(&link, TRUE);
    }
    if (!NT_SUCCESS(status)) Unload(driver);
    return status;
}

}  // namespace answer

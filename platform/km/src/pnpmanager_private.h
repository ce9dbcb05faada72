// The PnP manager's state, shared by its files: the driver services, one
// record per reported PDO, and the worker thread's queue.
#pragma once

#include <simkm/devices.h>

#include "kernel_private.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace simkm::pnpmgr {

using devices::DeviceState;
using devices::SentIrp;

struct Service {
    devices::DriverService registration;
    PDRIVER_OBJECT driver = nullptr;
    unsigned devices = 0;  // stacks the driver has on devices
    unsigned loads = 0;
};

struct Record {
    PDEVICE_OBJECT pdo = nullptr;  // referenced while the record lives
    std::u16string instanceId;
    std::function<void()> deletePdo;
    bool rootDevice = false;  // made by the PnP manager's own bus
    Service* service = nullptr;
    DeviceState state = DeviceState::Arriving;
    bool present = true;
    bool hasStack = false;  // a driver attached in AddDevice
    bool busy = false;      // a start, stop or removal is under way: opens wait
    ULONG openFiles = 0;
    unsigned pendingOps = 0;  // queued operations for this device
    NTSTATUS startStatus = STATUS_SUCCESS;
    DEVICE_POWER_STATE power = PowerDeviceD0;
    DEVICE_CAPABILITIES capabilities{};
    std::vector<SentIrp> log;
    std::map<PDEVICE_OBJECT, POWER_STATE> objectPower;  // what PoSetPowerState was told, per device object
};
using RecordRef = std::shared_ptr<Record>;

struct Op {
    enum class Kind { Arrive, Missing, FilesClosed, Task };
    Kind kind = Kind::Task;
    RecordRef record;
    std::function<void()> task;
};

struct Manager {
    std::mutex lock;
    std::condition_variable changed;  // queue, records or states changed
    std::deque<Op> queue;
    bool running = false;
    bool stopping = false;
    bool working = false;  // the thread is handling an operation
    bool finished = true;  // the thread has left its loop
    PKTHREAD thread = nullptr;
    std::vector<RecordRef> records;  // arrival order
    std::vector<std::unique_ptr<Service>> services;
    PDRIVER_OBJECT rootDriver = nullptr;
};

Manager& M();
bool OnPnpThread();
// With M().lock held.
RecordRef RecordOfLocked(PDEVICE_OBJECT pdo);
// The record of the stack a device object belongs to (its PDO's), or null.
RecordRef RecordOfStack(PDEVICE_OBJECT device);
void Enqueue(Op op);
// Runs fn on the PnP thread and waits for its answer.
NTSTATUS RunOnPnpThread(const char* what, const std::function<NTSTATUS()>& fn);
void LogIrp(const RecordRef& record, const SentIrp& irp);

// The PnP thread's work (pnpmanager_sequences.cpp).
void HandleArrival(const RecordRef& record);
void HandleMissing(const RecordRef& record);
void HandleFilesClosed(const RecordRef& record);
void ForgetRecord(const RecordRef& record);

// The root bus (pnpmanager_root.cpp).
void StopRootBus();

// Power IRPs the machine sends, waited for on the PnP thread (powermanager.cpp).
NTSTATUS SendPowerAndWait(const RecordRef& record, UCHAR minor, DEVICE_POWER_STATE state);

}  // namespace simkm::pnpmgr

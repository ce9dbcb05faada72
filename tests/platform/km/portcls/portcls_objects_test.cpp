// PortCls's objects on their own: resource lists, service groups, the port
// factory, adapter-driver registration, and the kernel COM base.
#include <gtest/gtest.h>
#include <portcls.h>
#include <simkm/machine.h>
#include <simkm/pool.h>
#include <stdunk.h>

#include <atomic>
#include <thread>

namespace {

// Each test gets a freshly booted machine and has to release its kernel objects before the
// shutdown in TearDown.
class PortClsObjectsTest : public ::testing::Test {
protected:
    void SetUp() override { simkm::Boot(); }
    void TearDown() override { simkm::Shutdown(); }
};

// A raw and a translated list of one bus with the given entries.
struct Resources {
    explicit Resources(std::initializer_list<UCHAR> types) {
        // CM_RESOURCE_LIST already contains one descriptor, so the buffer has room for one more
        // than needed. The vector zeroes whatever the loop does not set.
        bytes.resize(sizeof(CM_RESOURCE_LIST) + types.size() * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR));
        auto* list = reinterpret_cast<PCM_RESOURCE_LIST>(bytes.data());
        list->Count = 1;
        list->List[0].InterfaceType = PCIBus;
        list->List[0].BusNumber = 2;
        list->List[0].PartialResourceList.Count = static_cast<ULONG>(types.size());
        ULONG i = 0;
        for (UCHAR type : types) {
            PCM_PARTIAL_RESOURCE_DESCRIPTOR d = &list->List[0].PartialResourceList.PartialDescriptors[0] + i;
            d->Type = type;
            // Starts follow the position in the list, 0x1000, 0x2000, 0x3000, so a test can tell
            // from the start which entry it was given.
            d->u.Generic.Start.QuadPart = 0x1000 * (i + 1);
            i++;
        }
    }
    PCM_RESOURCE_LIST List() { return reinterpret_cast<PCM_RESOURCE_LIST>(bytes.data()); }
    std::vector<UCHAR> bytes;
};

// Entries are 4-byte packed: their 64-bit start is read by value.
LONGLONG StartOf(PCM_PARTIAL_RESOURCE_DESCRIPTOR d) { return d->u.Generic.Start.QuadPart; }

TEST_F(PortClsObjectsTest, ResourceListsCopyTheFirstBusAndFindEntriesByType) {
    Resources raw({CmResourceTypePort, CmResourceTypeInterrupt, CmResourceTypePort});
    Resources translated({CmResourceTypePort, CmResourceTypeInterrupt, CmResourceTypePort});
    PRESOURCELIST list = nullptr;
    // The translated list comes before the raw one in this call.
    ASSERT_EQ(PcNewResourceList(&list, NULL, PagedPool, translated.List(), raw.List()), STATUS_SUCCESS);
    EXPECT_EQ(list->NumberOfEntries(), 3u);
    EXPECT_EQ(list->NumberOfEntriesOfType(CmResourceTypePort), 2u);
    EXPECT_EQ(list->NumberOfEntriesOfType(CmResourceTypeDma), 0u);
    // The index counts within the type. The ports are entries 0 and 2, so port 1 is the third
    // entry with start 0x3000, and asking for port 2 further down finds nothing.
    PCM_PARTIAL_RESOURCE_DESCRIPTOR second = list->FindTranslatedEntry(CmResourceTypePort, 1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(StartOf(second), 0x3000);
    EXPECT_NE(second, &translated.List()->List[0].PartialResourceList.PartialDescriptors[0] + 2);  // a copy
    EXPECT_EQ(StartOf(list->FindUntranslatedEntry(CmResourceTypeInterrupt, 0)), 0x2000);
    EXPECT_EQ(list->FindTranslatedEntry(CmResourceTypePort, 2), nullptr);
    EXPECT_EQ(list->TranslatedList()->List[0].BusNumber, 2u);
    // The list has room for exactly the entries it copied, so nothing can be added to it.
    EXPECT_EQ(list->AddEntry(second, second), STATUS_INSUFFICIENT_RESOURCES);  // full

    PRESOURCELIST sub = nullptr;
    // A sublist starts empty with the given capacity, here 1, and takes its bus header from the
    // parent, as the InterfaceType check shows.
    ASSERT_EQ(PcNewResourceSublist(&sub, NULL, NonPagedPool, list, 1), STATUS_SUCCESS);
    EXPECT_EQ(sub->NumberOfEntries(), 0u);
    // The parent has one interrupt, so index 1 does not exist. The failed call uses up no room:
    // the next one still fits, and only the port after it finds the sublist full.
    EXPECT_EQ(sub->AddEntryFromParent(list, CmResourceTypeInterrupt, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sub->AddEntryFromParent(list, CmResourceTypeInterrupt, 0), STATUS_SUCCESS);
    EXPECT_EQ(StartOf(sub->FindUntranslatedEntry(CmResourceTypeInterrupt, 0)), 0x2000);
    EXPECT_EQ(sub->TranslatedList()->List[0].InterfaceType, PCIBus);
    EXPECT_EQ(sub->AddEntryFromParent(list, CmResourceTypePort, 0), STATUS_INSUFFICIENT_RESOURCES);
    sub->Release();
    list->Release();

    PRESOURCELIST empty = nullptr;
    // Two NULL lists are valid input and make an empty list on which lookups still work.
    ASSERT_EQ(PcNewResourceList(&empty, NULL, PagedPool, NULL, NULL), STATUS_SUCCESS);
    EXPECT_EQ(empty->NumberOfEntries(), 0u);
    EXPECT_EQ(empty->FindTranslatedEntry(CmResourceTypePort, 0), nullptr);
    empty->Release();
    Resources shorter({CmResourceTypePort});
    // Three translated entries against one raw entry are refused, since the two lists must pair
    // up. No list comes back to release, and the pool check below shows that the failed call kept
    // no memory.
    EXPECT_EQ(PcNewResourceList(&empty, NULL, PagedPool, translated.List(), shorter.List()), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(simkm::pool::OutstandingAllocations("PcRl"), 0u);
}

// A sink that counts its services and remembers the IRQL of the last one.
class CountingSink : public IServiceSink {
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID* out) override {
        *out = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    // The sinks live on the test's stack, so reaching zero deletes nothing. The count is there to
    // show whether a group gives back each reference it takes.
    STDMETHODIMP_(ULONG) AddRef() override { return ++references; }
    STDMETHODIMP_(ULONG) Release() override { return --references; }
    STDMETHODIMP_(void) RequestService() override {
        // The IRQL and the count are stored before the event is set, so a thread woken by the
        // event sees the values of this service.
        irql = KeGetCurrentIrql();
        services++;
        KeSetEvent(&serviced, IO_NO_INCREMENT, FALSE);
    }
    // A synchronization event is reset by the wait it satisfies, so each further wait needs a
    // further service.
    CountingSink() { KeInitializeEvent(&serviced, SynchronizationEvent, FALSE); }

    // Starts at 1 for the test itself. The members are atomic because a DPC writes them while the
    // test thread reads.
    std::atomic<ULONG> references{1};
    std::atomic<int> services{0};
    std::atomic<KIRQL> irql{PASSIVE_LEVEL};
    KEVENT serviced;
};

TEST_F(PortClsObjectsTest, AServiceGroupRunsItsMembersFromItsDpcOrFromATimer) {
    PSERVICEGROUP group = nullptr;
    ASSERT_EQ(PcNewServiceGroup(&group, NULL), STATUS_SUCCESS);
    CountingSink a, b;
    EXPECT_EQ(group->AddMember(&a), STATUS_SUCCESS);
    EXPECT_EQ(group->AddMember(&b), STATUS_SUCCESS);
    // One reference is the sink's initial one, the other the group's.
    EXPECT_EQ(a.references, 2u);
    LARGE_INTEGER timeout;
    // A negative timeout is relative and counts 100 ns units, so this is 30 seconds. It is only an
    // upper bound that turns a lost service into a failure instead of a hang.
    timeout.QuadPart = -30LL * 10000000;
    group->RequestService();
    ASSERT_EQ(KeWaitForSingleObject(&a.serviced, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    ASSERT_EQ(KeWaitForSingleObject(&b.serviced, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    EXPECT_EQ(a.irql, DISPATCH_LEVEL);
    // The DPC holds its members until the last of them is serviced.
    KeFlushQueuedDpcs();
    // The member's count can be checked at once only because the flush above has ended the DPC's
    // own hold on it.
    group->RemoveMember(&b);
    EXPECT_EQ(b.references, 1u);
    // With b removed, this request reaches a alone, which gives the totals of 2 and 1 below.
    group->RequestService();
    ASSERT_EQ(KeWaitForSingleObject(&a.serviced, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    KeFlushQueuedDpcs();
    EXPECT_EQ(a.services, 2);
    EXPECT_EQ(b.services, 1);

    // Delayed requests need the group's timer, which this call sets up, so it has to come before
    // RequestDelayedService.
    group->SupportDelayedService();
    // Starts from an unsignaled event, so that only the timer's service can satisfy the wait.
    KeClearEvent(&a.serviced);
    group->RequestDelayedService(static_cast<ULONGLONG>(-10LL * 10000));  // 10 ms from now
    ASSERT_EQ(KeWaitForSingleObject(&a.serviced, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    EXPECT_EQ(a.irql, DISPATCH_LEVEL);  // from the timer's DPC
    // Due in an hour, so it cannot fire during the test. It is cancelled before the release, since
    // a pending timer must not outlive its group.
    group->RequestDelayedService(static_cast<ULONGLONG>(-3600LL * 10000000));
    group->CancelDelayedService();
    group->Release();
    // Member a was not removed by hand; releasing the group gave its reference back.
    EXPECT_EQ(a.references, 1u);
    EXPECT_EQ(simkm::pool::OutstandingAllocations("PcSg"), 0u);
}

TEST_F(PortClsObjectsTest, PortsComeOnlyForTheClassesPortClsHas) {
    // A non-null start value makes the check below meaningful: it passes only if the failing call
    // clears the output.
    PPORT port = reinterpret_cast<PPORT>(1);
    const GUID other = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    EXPECT_EQ(PcNewPort(&port, other), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(port, nullptr);
    PMINIPORT miniport = reinterpret_cast<PMINIPORT>(1);
    // CLSID_PortWaveRT names a port, and asking the miniport factory for it must fail.
    EXPECT_EQ(PcNewMiniport(&miniport, CLSID_PortWaveRT), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(miniport, nullptr);

    ASSERT_EQ(PcNewPort(&port, CLSID_PortMidi), STATUS_SUCCESS);
    struct Query {
        const GUID* id;
        bool offered;
    };
    // The last two entries are the counterexamples: the interface of another port type, and one
    // that belongs to miniports.
    for (const Query& q : {Query{&IID_IUnknown, true}, Query{&IID_IPort, true}, Query{&IID_IPortMidi, true},
                           Query{&IID_IServiceSink, true}, Query{&IID_IUnregisterSubdevice, true},
                           Query{&IID_IPortWaveRT, false}, Query{&IID_IMiniport, false}}) {
        PVOID out = reinterpret_cast<PVOID>(1);
        NTSTATUS status = port->QueryInterface(*q.id, &out);
        EXPECT_EQ(NT_SUCCESS(status), q.offered);
        EXPECT_EQ(out != nullptr, q.offered);
        // A granted interface comes with a reference. Keeping one would leave the port in the pool
        // after the final release and fail the check at the end.
        if (out) static_cast<PUNKNOWN>(out)->Release();
    }
    // A port whose Init was never called, or got no miniport, holds nothing.
    EXPECT_EQ(port->Init(NULL, NULL, NULL, NULL, NULL), STATUS_INVALID_PARAMETER);
    port->Release();
    EXPECT_EQ(simkm::pool::OutstandingAllocations("PcPt"), 0u);
}

// --- adapter-driver registration

NTSTATUS AddNothing(PDRIVER_OBJECT, PDEVICE_OBJECT) { return STATUS_SUCCESS; }

// An entry routine has no context parameter, so it leaves its findings in this global for the
// test. Each load overwrites those of the load before.
struct EntrySeen {
    NTSTATUS status;
    bool tableFilled;
    bool unloadSet;
    bool addDeviceSet;
} seen;

NTSTATUS RegisteringEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
    seen.status = PcInitializeAdapterDriver(driver, path, AddNothing);
    seen.tableFilled = true;
    // A single slot with another routine turns the flag false for good.
    for (auto dispatch : driver->MajorFunction) seen.tableFilled &= dispatch == PcDispatchIrp;
    seen.unloadSet = driver->DriverUnload != nullptr;
    seen.addDeviceSet = driver->DriverExtension->AddDevice == AddNothing;
    return seen.status;
}

TEST_F(PortClsObjectsTest, AdapterDriverRegistrationFillsTheTableEvenWhenItFails) {
    const char* tags[] = {"PcDr"};
    PDRIVER_OBJECT driver = nullptr;
    // Makes the first allocation with this tag fail, so registration runs out of memory. The
    // checks below show that the driver object is filled in all the same, and the second load then
    // goes through.
    simkm::pool::FailAllocation("PcDr", 1);
    EXPECT_EQ(simkm::LoadDriver("pcfail", RegisteringEntry, &driver, tags, 1), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(seen.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(seen.tableFilled);
    EXPECT_TRUE(seen.unloadSet);
    EXPECT_TRUE(seen.addDeviceSet);

    ASSERT_EQ(simkm::LoadDriver("pcgood", RegisteringEntry, &driver, tags, 1), STATUS_SUCCESS);
    EXPECT_EQ(simkm::pool::OutstandingAllocations("PcDr"), 1u);
    simkm::UnloadDriver(driver);  // PortCls's unload frees its record, or the unload check stops
}

TEST_F(PortClsObjectsTest, AdapterDevicesNeedPortClsRoomAndPortClsDevices) {
    const char* tags[] = {"PcDr", "PcDv"};
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(simkm::LoadDriver("pcdev", RegisteringEntry, &driver, tags, 2), STATUS_SUCCESS);
    PDEVICE_OBJECT pdo = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo), STATUS_SUCCESS);
    // Needed only as a valid pointer: no start request is sent in this test, so it does not run.
    auto start = [](PDEVICE_OBJECT, PIRP, PRESOURCELIST) -> NTSTATUS { return STATUS_SUCCESS; };
    // One byte less than PortCls needs for itself is refused, while 0, used further down, asks for
    // the default size.
    EXPECT_EQ(PcAddAdapterDevice(driver, pdo, start, 1, PORT_CLASS_DEVICE_EXTENSION_SIZE - 1),
              STATUS_INVALID_PARAMETER);
    simkm::pool::FailAllocation("PcDv", 1);
    EXPECT_EQ(PcAddAdapterDevice(driver, pdo, start, 1, 0), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(pdo->AttachedDevice, nullptr);  // nothing left attached

    PPORT port = nullptr;
    ASSERT_EQ(PcNewPort(&port, CLSID_PortWaveRT), STATUS_SUCCESS);
    // The port is only a convenient COM object here. This call is refused for the device and the
    // later one for the object, because a port has no IAdapterPowerManagement; the status is the
    // same.
    EXPECT_EQ(PcRegisterAdapterPowerManagement(port, pdo), STATUS_INVALID_PARAMETER);  // not a PortCls FDO
    ASSERT_EQ(PcAddAdapterDevice(driver, pdo, start, 1, 0), STATUS_SUCCESS);
    PDEVICE_OBJECT fdo = pdo->AttachedDevice;
    ASSERT_NE(fdo, nullptr);
    // The requested size was 0, and the device still got PortCls's full extension.
    EXPECT_EQ(fdo->Size, sizeof(DEVICE_OBJECT) + PORT_CLASS_DEVICE_EXTENSION_SIZE);
    EXPECT_EQ(PcRegisterAdapterPowerManagement(port, fdo), STATUS_INVALID_PARAMETER);  // a port is no adapter
    port->Release();

    // Removal is PortCls's: it detaches and deletes the FDO and frees its context.
    PIRP irp = IoAllocateIrp(fdo->StackSize, FALSE);
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = IRP_MJ_PNP;
    sp->MinorFunction = IRP_MN_REMOVE_DEVICE;
    // PnP requests start out with STATUS_NOT_SUPPORTED, so a driver that does not handle one can
    // leave the status as it is.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    // STATUS_MORE_PROCESSING_REQUIRED stops the completion here, so the IRP stays the test's own:
    // its status can still be read, and IoFreeIrp below is its only release.
    IoSetCompletionRoutine(
        irp, [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS { return STATUS_MORE_PROCESSING_REQUIRED; }, NULL, TRUE, TRUE,
        TRUE);
    IoCallDriver(fdo, irp);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_INVALID_DEVICE_REQUEST);  // the PDO of this test handles nothing
    IoFreeIrp(irp);
    EXPECT_EQ(pdo->AttachedDevice, nullptr);
    // The PDO goes only after the FDO above it has been detached, and the driver only after its
    // last device.
    IoDeleteDevice(pdo);
    simkm::UnloadDriver(driver);
}

// --- kernel COM

class CCounted : public IUnknown, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CCounted(PUNKNOWN outer) : CUnknown(outer) {}
    ~CCounted() override { destroyed++; }
    ULONG field;  // zero from the pool allocation
    // Static, so it can be read after the object's memory is gone. Nothing resets it, hence the
    // running values 0, 1 and 2 in the test.
    static inline int destroyed = 0;
};

NTSTATUS CCounted::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown)) {
        *Interface = PVOID(PUNKNOWN(this));
        PUNKNOWN(*Interface)->AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = NULL;
    return STATUS_INVALID_PARAMETER;
}

TEST_F(PortClsObjectsTest, KernelComObjectsLiveInPoolUntilTheirLastRelease) {
    // The code writes the tag as 'tseT' because its bytes lie in memory in reverse order, where
    // they read "Test", the name the pool helpers use.
    simkm::pool::FailAllocation("Test", 1);
    EXPECT_EQ(new (NonPagedPool, 'tseT') CCounted(NULL), nullptr);  // no object is made on failed memory
    CCounted* object = new (NonPagedPool, 'tseT') CCounted(NULL);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->field, 0u);
    EXPECT_EQ(simkm::pool::OutstandingAllocations("Test"), 1u);
    PUNKNOWN unknown = object;
    // The count goes from 0 to 1, as construction itself takes no reference.
    EXPECT_EQ(unknown->AddRef(), 1u);  // through the object's own outer unknown
    PUNKNOWN again = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(&again)), STATUS_SUCCESS);
    // The query raised the count to 2, so giving its reference back leaves 1 and the object lives
    // on.
    EXPECT_EQ(again->Release(), 1u);
    EXPECT_EQ(CCounted::destroyed, 0);
    EXPECT_EQ(unknown->Release(), 0u);
    EXPECT_EQ(CCounted::destroyed, 1);
    EXPECT_EQ(simkm::pool::OutstandingAllocations("Test"), 0u);

    // An aggregated object's interfaces answer for the outer one; its own
    // count is the non-delegating one.
    struct Outer : IUnknown {
        STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID* out) override {
            *out = NULL;
            return STATUS_INVALID_PARAMETER;
        }
        STDMETHODIMP_(ULONG) AddRef() override { return ++references; }
        STDMETHODIMP_(ULONG) Release() override { return --references; }
        ULONG references = 1;
    } outer;
    CCounted* inner = new (NonPagedPool, 'tseT') CCounted(&outer);
    ASSERT_NE(inner, nullptr);
    // The creator holds an aggregated object through its non-delegating count; a plain AddRef
    // would go to the outer object instead.
    inner->NonDelegatingAddRef();
    // The outer count goes from 1 to 2 and back. That it was still 1 also shows that the inner
    // object took no reference on its outer one, which would tie the two into a cycle.
    EXPECT_EQ(PUNKNOWN(inner)->AddRef(), 2u);
    EXPECT_EQ(PUNKNOWN(inner)->Release(), 1u);
    EXPECT_EQ(CCounted::destroyed, 1);
    // Only this count decides over the inner object's life, so it is destroyed here although the
    // outer object still stands at 1.
    EXPECT_EQ(inner->NonDelegatingRelease(), 0u);
    EXPECT_EQ(CCounted::destroyed, 2);
}

}  // namespace

// Resource lists: the translated and raw resources of the device's first
// bus, as the start routine and the miniports see them.
#include "portcls_private.h"

namespace simkm::portcls {

namespace {

// Keeps two parallel arrays, translated and raw, in which the same position describes the same
// resource. One count_ serves both, so entries must be added in pairs. Capacity is fixed at
// creation and the buffers never grow.
class CResourceList : public IResourceList, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CResourceList(PUNKNOWN outer) : CUnknown(outer) {}
    ~CResourceList() override {
        // Either pointer may be null here, because a failed Init leaves the cleanup to this
        // destructor.
        if (translated_) ExFreePoolWithTag(translated_, kResourceListTag);
        if (untranslated_) ExFreePoolWithTag(untranslated_, kResourceListTag);
    }

    // Room for maximum entries in both lists, with the first bus's entries copied.
    NTSTATUS Init(POOL_TYPE pool, ULONG maximum, PCM_RESOURCE_LIST translated, PCM_RESOURCE_LIST untranslated) {
        maximum_ = maximum;
        translated_ = NewList(pool, maximum, translated);
        untranslated_ = NewList(pool, maximum, untranslated);
        if (!translated_ || !untranslated_) return STATUS_INSUFFICIENT_RESOURCES;
        // Only the translated list is counted; PcNewResourceList has already refused lists of
        // unequal length. The clamp keeps count_ within the space allocated.
        count_ = EntriesOf(translated);
        if (count_ > maximum_) count_ = maximum_;
        // NewList copies the entries but leaves this field zero, so it is set here for both lists.
        Partial(translated_)->Count = count_;
        Partial(untranslated_)->Count = count_;
        return STATUS_SUCCESS;
    }

    STDMETHODIMP_(ULONG) NumberOfEntries() override { return count_; }

    STDMETHODIMP_(ULONG) NumberOfEntriesOfType(CM_RESOURCE_TYPE Type) override {
        ULONG n = 0;
        for (ULONG i = 0; i < count_; ++i)
            if (Entry(translated_, i)->Type == Type) n++;
        return n;
    }

    STDMETHODIMP_(PCM_PARTIAL_RESOURCE_DESCRIPTOR) FindTranslatedEntry(CM_RESOURCE_TYPE Type, ULONG Index) override {
        return Find(translated_, Type, Index);
    }

    STDMETHODIMP_(PCM_PARTIAL_RESOURCE_DESCRIPTOR) FindUntranslatedEntry(CM_RESOURCE_TYPE Type, ULONG Index) override {
        return Find(untranslated_, Type, Index);
    }

    STDMETHODIMP_(NTSTATUS) AddEntry(PCM_PARTIAL_RESOURCE_DESCRIPTOR Translated,
                                     PCM_PARTIAL_RESOURCE_DESCRIPTOR Untranslated) override {
        if (!Translated || !Untranslated) return STATUS_INVALID_PARAMETER;
        // A list made by PcNewResourceList is full from the start, since its maximum equals its
        // entry count. Room to add exists in a sublist: with a maximum of 2, the third call fails.
        if (count_ >= maximum_) return STATUS_INSUFFICIENT_RESOURCES;
        *Entry(translated_, count_) = *Translated;
        *Entry(untranslated_, count_) = *Untranslated;
        count_++;
        Partial(translated_)->Count = count_;
        Partial(untranslated_)->Count = count_;
        // A list created empty has a bus count of 0, which readers take as no resources at all.
        // The first entry turns it into a list of one bus.
        translated_->Count = untranslated_->Count = 1;
        return STATUS_SUCCESS;
    }

    STDMETHODIMP_(NTSTATUS) AddEntryFromParent(IResourceList* Parent, CM_RESOURCE_TYPE Type, ULONG Index) override {
        if (!Parent) return STATUS_INVALID_PARAMETER;
        // The same type and index are looked up in both of the parent's lists to keep the pair
        // together. The results point into the parent's memory, but AddEntry copies the
        // descriptors, so the sublist does not depend on the parent afterwards.
        PCM_PARTIAL_RESOURCE_DESCRIPTOR t = Parent->FindTranslatedEntry(Type, Index);
        PCM_PARTIAL_RESOURCE_DESCRIPTOR u = Parent->FindUntranslatedEntry(Type, Index);
        if (!t || !u) return STATUS_INVALID_PARAMETER;
        return AddEntry(t, u);
    }

    // The caller gets the object's own buffer, not a copy, so the pointer is good only while the
    // list object lives.
    STDMETHODIMP_(PCM_RESOURCE_LIST) TranslatedList() override { return translated_; }
    STDMETHODIMP_(PCM_RESOURCE_LIST) UntranslatedList() override { return untranslated_; }

private:
    static ULONG EntriesOf(PCM_RESOURCE_LIST list) {
        // A null list and one without a bus both count as empty, which keeps List[0] from being
        // read when it is not there.
        return list && list->Count ? list->List[0].PartialResourceList.Count : 0;
    }

    static PCM_PARTIAL_RESOURCE_LIST Partial(PCM_RESOURCE_LIST list) { return &list->List[0].PartialResourceList; }

    static PCM_PARTIAL_RESOURCE_DESCRIPTOR Entry(PCM_RESOURCE_LIST list, ULONG i) {
        // The array is declared with one element and continues past it in the same allocation, so
        // entries are reached by pointer arithmetic. The caller keeps i below the capacity.
        return &Partial(list)->PartialDescriptors[0] + i;
    }

    static PCM_RESOURCE_LIST NewList(POOL_TYPE pool, ULONG maximum, PCM_RESOURCE_LIST from) {
        // CM_RESOURCE_LIST already contains one descriptor, so a maximum of 3 adds two more. A
        // maximum of 0 adds none; without the test, 0 - 1 would wrap to a huge size.
        SIZE_T size = sizeof(CM_RESOURCE_LIST) + (maximum ? maximum - 1 : 0) * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
        auto* list = static_cast<PCM_RESOURCE_LIST>(ExAllocatePoolWithTag(pool, size, kResourceListTag));
        if (!list) return nullptr;
        // Zeroing makes a list without a source read as empty and leaves unused entries blank.
        RtlZeroMemory(list, size);
        if (from && from->Count) {
            list->Count = 1;
            list->List[0].InterfaceType = from->List[0].InterfaceType;
            list->List[0].BusNumber = from->List[0].BusNumber;
            list->List[0].PartialResourceList.Version = from->List[0].PartialResourceList.Version;
            list->List[0].PartialResourceList.Revision = from->List[0].PartialResourceList.Revision;
            // The smaller number wins: 5 source entries with a maximum of 3 copy 3, and 2 with a
            // maximum of 3 copy 2.
            ULONG n = EntriesOf(from) < maximum ? EntriesOf(from) : maximum;
            for (ULONG i = 0; i < n; ++i) *Entry(list, i) = *Entry(from, i);
        }
        return list;
    }

    PCM_PARTIAL_RESOURCE_DESCRIPTOR Find(PCM_RESOURCE_LIST list, CM_RESOURCE_TYPE type, ULONG index) {
        for (ULONG i = 0; i < count_; ++i) {
            PCM_PARTIAL_RESOURCE_DESCRIPTOR e = Entry(list, i);
            // The index counts only entries of the wanted type, since a type mismatch skips the
            // decrement. For memory, interrupt, memory and index 1, the first memory entry lowers
            // index to 0, the interrupt leaves it, and the second memory entry is returned.
            if (e->Type == type && index-- == 0) return e;
        }
        return nullptr;
    }

    ULONG maximum_ = 0;
    ULONG count_ = 0;
    PCM_RESOURCE_LIST translated_ = nullptr;
    PCM_RESOURCE_LIST untranslated_ = nullptr;
};

NTSTATUS CResourceList::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IResourceList)) {
        *Interface = PVOID(PRESOURCELIST(this));
        PUNKNOWN(*Interface)->AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = NULL;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS NewList(PRESOURCELIST* out, PUNKNOWN outer, POOL_TYPE pool, ULONG maximum, PCM_RESOURCE_LIST translated,
                 PCM_RESOURCE_LIST untranslated) {
    if (!out) return STATUS_INVALID_PARAMETER;
    *out = NULL;
    auto* list = new (pool, kResourceListTag) CResourceList(outer);
    if (!list) return STATUS_INSUFFICIENT_RESOURCES;
    // The non-delegating call counts on this object even when an outer object aggregates it. The
    // reference is the one the caller receives, or the one released below if Init fails, which
    // destroys the object and whatever buffers it got.
    list->NonDelegatingAddRef();
    NTSTATUS status = list->Init(pool, maximum, translated, untranslated);
    if (!NT_SUCCESS(status)) {
        list->NonDelegatingRelease();
        return status;
    }
    *out = PRESOURCELIST(list);
    return STATUS_SUCCESS;
}

ULONG EntriesIn(PCM_RESOURCE_LIST list) { return list && list->Count ? list->List[0].PartialResourceList.Count : 0; }

}  // namespace

}  // namespace simkm::portcls

using namespace simkm::portcls;

NTSTATUS PcNewResourceList(PRESOURCELIST* OutResourceList, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                           PCM_RESOURCE_LIST TranslatedResources, PCM_RESOURCE_LIST UntranslatedResources) {
    // Unequal counts would break the pairing by position. Two null lists both count 0 and pass,
    // giving an empty list.
    if (EntriesIn(TranslatedResources) != EntriesIn(UntranslatedResources)) return STATUS_INVALID_PARAMETER;
    return NewList(OutResourceList, OuterUnknown, PoolType, EntriesIn(TranslatedResources), TranslatedResources,
                   UntranslatedResources);
}

NTSTATUS PcNewResourceSublist(PRESOURCELIST* OutResourceList, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                              PRESOURCELIST ParentList, ULONG MaximumEntries) {
    // A sublist starts empty and takes its entries later, so a capacity of zero would make it
    // useless and is refused.
    if (!ParentList || MaximumEntries == 0) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = NewList(OutResourceList, OuterUnknown, PoolType, MaximumEntries, NULL, NULL);
    if (!NT_SUCCESS(status)) return status;
    // The sublist describes the parent's bus.
    PCM_RESOURCE_LIST parent = ParentList->TranslatedList();
    // These are the sublist's own buffers, so writing through them sets its header directly. Its
    // bus count stays 0 until the first AddEntry.
    PCM_RESOURCE_LIST mine = (*OutResourceList)->TranslatedList();
    PCM_RESOURCE_LIST parentRaw = ParentList->UntranslatedList();
    PCM_RESOURCE_LIST mineRaw = (*OutResourceList)->UntranslatedList();
    if (parent && parent->Count) {
        mine->List[0].InterfaceType = parent->List[0].InterfaceType;
        mine->List[0].BusNumber = parent->List[0].BusNumber;
    }
    // Raw and translated headers live in separate buffers, so each is filled from its own
    // counterpart. If the parent has no bus, the zeros from NewList remain.
    if (parentRaw && parentRaw->Count) {
        mineRaw->List[0].InterfaceType = parentRaw->List[0].InterfaceType;
        mineRaw->List[0].BusNumber = parentRaw->List[0].BusNumber;
    }
    return STATUS_SUCCESS;
}

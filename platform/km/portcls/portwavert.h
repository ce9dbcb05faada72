// The WaveRT port and its KS objects: a filter per open of the subdevice,
// and the pins opened on a filter, each with the port stream through which
// its miniport stream allocates the cyclic buffer.
#pragma once

#include "ksfilter.h"
#include "portcommon.h"

#include <map>
#include <vector>

namespace simkm::portcls {

constexpr ULONG kPagesTag = 'tRcP';  // "PcRt": cyclic-buffer pages of WaveRT streams

class CPortWaveRT : public CPortBase<IPortWaveRT> {
public:
    DECLARE_STD_UNKNOWN();
    explicit CPortWaveRT(PUNKNOWN outer) : CPortBase(outer) {}

    STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                                 PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) override;
    STDMETHODIMP_(const GUID*) PortCategory() override { return &KSCATEGORY_REALTIME; }
    // A create on the subdevice opens a filter.
    STDMETHODIMP_(NTSTATUS) NewFile(PIRP Irp) override;

    // Pin instances over all filters of the port; creation is serialised.
    std::mutex& PinCreationLock() { return creation_; }
    bool TakeInstance(ULONG pin, ULONG possible);
    void GiveInstance(ULONG pin);
    ULONG Instances(ULONG pin);

private:
    std::mutex creation_;
    std::mutex lock_;
    std::map<ULONG, ULONG> instances_;
};

// One open of the filter. It holds the port and the miniport, so that both
// outlive a withdrawal of the subdevice while the file is open.
class WaveRtFilter : public KsFilter {
public:
    WaveRtFilter(CPortWaveRT* port, PMINIPORTWAVERT miniport, PPCFILTER_DESCRIPTOR descriptor);
    ~WaveRtFilter() override;

    NTSTATUS CreateChild(PIRP irp) override;
    NTSTATUS Property(PropertyCall* call) override;
    ULONG Instances(ULONG pin) override;

    CPortWaveRT* Port() const { return port_; }
    PMINIPORTWAVERT Miniport() const { return miniport_; }

private:
    CPortWaveRT* port_;
    PMINIPORTWAVERT miniport_;
};

// The buffer pages of one pin's stream, and their mappings. Pages the
// miniport never freed are a leak when the pin goes.
class CPortWaveRTStream : public IPortWaveRTStream, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CPortWaveRTStream() : CUnknown(nullptr) {}
    ~CPortWaveRTStream() override;

    STDMETHODIMP_(PMDL) AllocatePagesForMdl(PHYSICAL_ADDRESS HighAddress, SIZE_T TotalBytes) override;
    STDMETHODIMP_(PMDL) AllocateContiguousPagesForMdl(PHYSICAL_ADDRESS LowAddress, PHYSICAL_ADDRESS HighAddress,
                                                      SIZE_T TotalBytes) override;
    STDMETHODIMP_(PVOID) MapAllocatedPages(PMDL MemoryDescriptorList, MEMORY_CACHING_TYPE CacheType) override;
    STDMETHODIMP_(void) UnmapAllocatedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) override;
    STDMETHODIMP_(void) FreePagesFromMdl(PMDL MemoryDescriptorList) override;
    STDMETHODIMP_(ULONG) GetPhysicalPagesCount(PMDL MemoryDescriptorList) override;
    STDMETHODIMP_(PHYSICAL_ADDRESS) GetPhysicalPageAddress(PMDL MemoryDescriptorList, ULONG Index) override;

    // Whether the MDL is one of this stream's, with its bytes.
    bool Owns(PMDL mdl, ULONG* bytes);

private:
    struct Pages {
        PMDL mdl;
        PUCHAR memory;
        SIZE_T size;
        bool mapped;
    };
    Pages* Find(PMDL mdl);

    std::mutex lock_;
    std::vector<Pages> pages_;
};

// Opens a pin on the filter from a create request; completes it.
NTSTATUS CreateWaveRtPin(WaveRtFilter* filter, PIRP irp);

// Default intersection of two audio ranges, as the port makes it when the
// miniport leaves it to the port.
NTSTATUS PortIntersection(const KSDATARANGE* client, const KSDATARANGE* pin, ULONG outputLength, PVOID result,
                          ULONG* resultLength);

}  // namespace simkm::portcls

// The WaveRT filter's descriptor, built at run time from the device's Audio
// Class entities: one pin per terminal (streaming sinks carry the data ranges
// that hold the current rate, the others are bridge pins), one node per unit
// or feature-unit control group plus the converters, and the connections of
// the capture and the render chain. The builder's operations are members of
// CUsbAudioDevice (usbaudiodevice.h); this header holds its record types.
#pragma once

#include <portcls.h>

class CAudioEntity;
class CTerminal;

// The tail both record kinds end with: an element reached through a chain
// link is told apart and numbered without knowing its kind beforehand.
struct FilterChainEntry {
    ULONG Index;      // position in the pin or the node array
    BYTE IsPin;       // 1 for a pin record, 0 for a node record
    LIST_ENTRY Link;  // the chain; linked to itself while in none
};

// One element of the descriptor's pin array (PinSize is its size).
struct FilterPinRecord {
    PCPIN_DESCRIPTOR Descriptor;
    CTerminal* Terminal;  // the terminal the pin stands for
    FilterChainEntry Chain;
};

// One element of the descriptor's node array (NodeSize is its size).
struct FilterNodeRecord {
    PCNODE_DESCRIPTOR Descriptor;
    CAudioEntity* Entity;  // the unit behind the node; NULL for the ADC and DAC
    FilterChainEntry Chain;
};

// The record a chain link belongs to, as a pin or a node (NULL for the other kind).
FilterChainEntry* ChainEntryOfLink(_In_ PLIST_ENTRY Link);
FilterPinRecord* PinOfChainEntry(_In_ FilterChainEntry* Entry);
FilterNodeRecord* NodeOfChainEntry(_In_ FilterChainEntry* Entry);
// The entity behind a chain element: a pin's terminal or a node's unit.
CAudioEntity* EntityOfChainEntry(_In_ FilterChainEntry* Entry);

// Walks the device's entity list in descriptor order, returning the entities
// Matches accepts.
class CEntityIterator {
public:
    CEntityIterator(_In_ CAudioEntity* First, _In_ BOOLEAN AudioClass20)
        : m_Cursor(First), m_AudioClass20(AudioClass20) {}
    virtual ~CEntityIterator() {}

    virtual CAudioEntity* Next();
    virtual BOOLEAN Matches(_In_ CAudioEntity* Entity);

protected:
    CAudioEntity* m_Cursor;
    BOOLEAN m_AudioClass20;
};

// Input and output terminals.
class CTerminalIterator : public CEntityIterator {
public:
    using CEntityIterator::CEntityIterator;
    BOOLEAN Matches(_In_ CAudioEntity* Entity) override;
};

// Units: every entity that is neither a terminal nor (on Audio Class 2.0) a clock.
class CUnitIterator : public CEntityIterator {
public:
    using CEntityIterator::CEntityIterator;
    BOOLEAN Matches(_In_ CAudioEntity* Entity) override;
};

// A short name of a terminal type, node type or category GUID, for traces;
// "Unknown" for any other.
PCSTR GetNodeTypeName(_In_ const GUID* Type);

// The plain analog range every bridge pin carries.
extern const KSDATARANGE BridgeDataRange;

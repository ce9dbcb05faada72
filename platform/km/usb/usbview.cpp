/*
 * Cuts a configuration descriptor set into one view per function. SplitConfiguration walks the
 * bytes into a list of offsets, lengths and types, marks which association owns which interface,
 * and has BuildView copy each function's descriptors behind a fresh header. A set that fails a
 * check on the way goes to RawView, which returns the bytes unchanged as a single function, so the
 * result is never empty. The offsets index the original byte vector, which must therefore stay as
 * it is during the split.
 */
#include "usbview.h"

#include <algorithm>
#include <array>

namespace simkm::usb {
namespace {

constexpr size_t HeaderSize = sizeof(USB_CONFIGURATION_DESCRIPTOR);

struct Descriptor {
    size_t offset;
    UCHAR length;
    UCHAR type;
};

struct Association {
    size_t offset;
    UCHAR first;
    UCHAR count;
};

// Every descriptor of the set, or false when one is malformed.
bool Walk(const std::vector<UCHAR>& bytes, std::vector<Descriptor>* out) {
    size_t offset = 0;
    while (offset < bytes.size()) {
        size_t left = bytes.size() - offset;
        if (left < 2) return false;
        UCHAR length = bytes[offset];
        // A length of 0 would loop forever, and 1 would leave no room for the type byte. Entries
        // found before a malformed one stay in the list, and RawView still uses them.
        if (length < 2 || length > left) return false;
        out->push_back({offset, length, bytes[offset + 1]});
        offset += length;
    }
    return true;
}

bool HeaderIsSound(const std::vector<UCHAR>& bytes) {
    return bytes.size() >= HeaderSize && bytes[0] >= HeaderSize && bytes[1] == USB_CONFIGURATION_DESCRIPTOR_TYPE;
}

// Has to cope with bytes that failed the checks: fewer than 9 give an interface count of 0, and
// without a usable interface descriptor the number and class stay 0.
FunctionView RawView(const std::vector<UCHAR>& bytes, const std::vector<Descriptor>& descriptors) {
    FunctionView view;
    view.configuration = bytes;
    view.interfaceCount = bytes.size() >= HeaderSize ? bytes[4] : 0;
    for (const Descriptor& d : descriptors) {
        if (d.type == USB_INTERFACE_DESCRIPTOR_TYPE && d.length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            view.firstInterface = bytes[d.offset + 2];
            view.functionClass = bytes[d.offset + 5];
            break;
        }
    }
    return view;
}

// The descriptors of the listed interfaces, behind a rewritten header and the
// function's own association (if any); other associations are left out.
FunctionView BuildView(const std::vector<UCHAR>& bytes, const std::vector<Descriptor>& descriptors,
                       const std::array<bool, 256>& member, UCHAR firstInterface, const Association* association) {
    FunctionView view;
    view.partOfComposite = true;
    view.firstInterface = firstInterface;
    std::vector<UCHAR>& out = view.configuration;
    out.assign(bytes.begin(), bytes.begin() + HeaderSize);
    // Just 9 header bytes are copied, so a header that was longer needs its length byte set to
    // match.
    out[0] = HeaderSize;
    if (association != nullptr) {
        size_t length = bytes[association->offset];
        out.insert(out.end(), bytes.begin() + association->offset, bytes.begin() + association->offset + length);
    }
    // Carries over from an interface descriptor to the endpoint and class descriptors behind it,
    // until the next interface or association. Descriptors ahead of the first interface are
    // therefore dropped.
    bool inside = false;
    bool first = true;
    for (const Descriptor& d : descriptors) {
        if (d.offset == 0) continue;
        if (d.type == USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE) {
            inside = false;
            continue;
        }
        if (d.type == USB_INTERFACE_DESCRIPTOR_TYPE) {
            inside = d.length >= sizeof(USB_INTERFACE_DESCRIPTOR) && member[bytes[d.offset + 2]];
            if (inside && first) {
                view.functionClass = bytes[d.offset + 5];
                first = false;
            }
        }
        if (inside) out.insert(out.end(), bytes.begin() + d.offset, bytes.begin() + d.offset + d.length);
    }
    view.interfaceCount = (UCHAR)std::count(member.begin(), member.end(), true);
    // The total length is known only now. It is stored low byte first: 300 bytes give 0x2C and
    // 0x01.
    out[2] = (UCHAR)(out.size() & 0xFF);
    out[3] = (UCHAR)(out.size() >> 8);
    out[4] = view.interfaceCount;
    return view;
}

}  // namespace

std::vector<FunctionView> SplitConfiguration(const std::vector<UCHAR>& bytes) {
    std::vector<Descriptor> descriptors;
    if (!HeaderIsSound(bytes) || !Walk(bytes, &descriptors)) return {RawView(bytes, descriptors)};

    std::array<bool, 256> present{};
    std::vector<UCHAR> order;  // interface numbers in the order they first appear
    std::vector<Association> associations;
    for (const Descriptor& d : descriptors) {
        if (d.type == USB_INTERFACE_DESCRIPTOR_TYPE && d.length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            UCHAR number = bytes[d.offset + 2];
            // Alternate settings repeat their interface's number, so a number is listed once, at
            // its first appearance.
            if (!present[number]) order.push_back(number);
            present[number] = true;
        } else if (d.type == USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE) {
            if (d.length < sizeof(USB_INTERFACE_ASSOCIATION_DESCRIPTOR)) return {RawView(bytes, descriptors)};
            associations.push_back({d.offset, bytes[d.offset + 2], bytes[d.offset + 3]});
        }
    }
    if (associations.empty()) return {RawView(bytes, descriptors)};

    // owner[i]: 1 + the association that holds interface i, 0 for none.
    std::array<size_t, 256> owner{};
    for (size_t a = 0; a < associations.size(); ++a) {
        const Association& association = associations[a];
        // Interface numbers fit one byte, so first 250 with count 10 is refused; it would index
        // past the 256 entries of owner.
        if (association.count == 0 || association.first + association.count > 256) return {RawView(bytes, descriptors)};
        for (unsigned i = association.first; i < association.first + association.count; ++i) {
            if (!present[i] || owner[i] != 0) return {RawView(bytes, descriptors)};
            owner[i] = a + 1;
        }
    }

    std::vector<FunctionView> views;
    std::vector<bool> emitted(associations.size());
    // Interfaces 0, 1 and 2 with an association of first 1 and count 2 give two views, {0} and {1,
    // 2}. An association's view is made at the first of its members in order, and emitted skips
    // the others.
    for (UCHAR number : order) {
        std::array<bool, 256> member{};
        const Association* association = nullptr;
        if (owner[number] == 0) {
            member[number] = true;
        } else {
            size_t a = owner[number] - 1;
            if (emitted[a]) continue;
            emitted[a] = true;
            association = &associations[a];
            for (unsigned i = association->first; i < association->first + association->count; ++i) member[i] = true;
        }
        UCHAR firstInterface = association != nullptr ? association->first : number;
        views.push_back(BuildView(bytes, descriptors, member, firstInterface, association));
    }
    return views;
}

}  // namespace simkm::usb

// Encoding and decoding of the wire structures of protocol.h, from their
// definitions alone: a structure is its fields in order, each as protocol.h
// says its type travels. Both sides use it, so neither can disagree with the
// description.
#pragma once

#include <qtr5host/protocol.h>

#include <stddef.h>

#include <type_traits>
#include <utility>

namespace qtr5host {

namespace codec {

// Stands for any field when counting a structure's fields (never called).
struct AnyField {
    template <class T>
    operator T() const;
};

template <class T, class... Fields>
concept BracesWith = requires {
    T{std::declval<Fields>()...};
};

template <class T, class... Fields>
constexpr size_t FieldCount() {
    if constexpr (BracesWith<T, Fields..., AnyField>) {
        return FieldCount<T, Fields..., AnyField>();
    } else {
        return sizeof...(Fields);
    }
}

template <class T, class Visit>
void ForEachField(T& value, Visit&& visit) {
    constexpr size_t n = FieldCount<std::remove_const_t<T>>();
    static_assert(n <= 12, "wire structures have at most 12 fields");
    if constexpr (n == 1) {
        auto& [a] = value;
        visit(a);
    } else if constexpr (n == 2) {
        auto& [a, b] = value;
        visit(a), visit(b);
    } else if constexpr (n == 3) {
        auto& [a, b, c] = value;
        visit(a), visit(b), visit(c);
    } else if constexpr (n == 4) {
        auto& [a, b, c, d] = value;
        visit(a), visit(b), visit(c), visit(d);
    } else if constexpr (n == 5) {
        auto& [a, b, c, d, e] = value;
        visit(a), visit(b), visit(c), visit(d), visit(e);
    } else if constexpr (n == 6) {
        auto& [a, b, c, d, e, f] = value;
        visit(a), visit(b), visit(c), visit(d), visit(e), visit(f);
    } else if constexpr (n == 7) {
        auto& [a, b, c, d, e, f, g] = value;
        visit(a), visit(b), visit(c), visit(d), visit(e), visit(f), visit(g);
    } else if constexpr (n == 8) {
        auto& [a, b, c, d, e, f, g, h] = value;
        visit(a), visit(b), visit(c), visit(d), visit(e), visit(f), visit(g), visit(h);
    } else if constexpr (n == 9) {
        auto& [a, b, c, d, e, f, g, h, i] = value;
        visit(a), visit(b), visit(c), visit(d), visit(e), visit(f), visit(g), visit(h), visit(i);
    } else if constexpr (n == 10) {
        auto& [a, b, c, d, e, f, g, h, i, j] = value;
        visit(a), visit(b), visit(c), visit(d), visit(e), visit(f), visit(g), visit(h), visit(i), visit(j);
    } else if constexpr (n == 11) {
        auto& [a, b, c, d, e, f, g, h, i, j, k] = value;
        visit(a), visit(b), visit(c), visit(d), visit(e), visit(f), visit(g), visit(h), visit(i), visit(j), visit(k);
    } else if constexpr (n == 12) {
        auto& [a, b, c, d, e, f, g, h, i, j, k, l] = value;
        visit(a), visit(b), visit(c), visit(d), visit(e), visit(f), visit(g), visit(h), visit(i), visit(j), visit(k),
            visit(l);
    }
}

template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {
    using Element = T;
};

template <class T>
constexpr bool kIsLeaf =
    std::is_same_v<T, uint32_t> || std::is_same_v<T, int32_t> || std::is_same_v<T, uint64_t> ||
    std::is_same_v<T, wire::Text> || std::is_same_v<T, wire::Bytes> || std::is_same_v<T, wire::Guid>;

// The fewest bytes a value of T takes: a count is checked against it before
// anything is made room for.
template <class T>
size_t MinimumSize() {
    if constexpr (std::is_same_v<T, uint64_t>) {
        return 8;
    } else if constexpr (std::is_same_v<T, wire::Guid>) {
        return 16;
    } else if constexpr (kIsLeaf<T> || IsList<T>::value) {
        return 4;
    } else {
        T value{};
        size_t size = 0;
        ForEachField(value, [&](auto& field) { size += MinimumSize<std::remove_cvref_t<decltype(field)>>(); });
        return size;
    }
}

}  // namespace codec

template <class T>
void Encode(Writer& out, const T& value) {
    if constexpr (std::is_same_v<T, uint32_t>) {
        out.U32(value);
    } else if constexpr (std::is_same_v<T, int32_t>) {
        out.I32(value);
    } else if constexpr (std::is_same_v<T, uint64_t>) {
        out.U64(value);
    } else if constexpr (std::is_same_v<T, wire::Text>) {
        out.Str(value);
    } else if constexpr (std::is_same_v<T, wire::Bytes>) {
        out.Bytes(value.data(), value.size());
    } else if constexpr (std::is_same_v<T, wire::Guid>) {
        out.Guid(value.bytes);
    } else if constexpr (codec::IsList<T>::value) {
        out.U32(static_cast<uint32_t>(value.size()));
        for (const auto& element : value) Encode(out, element);
    } else {
        static_assert(std::is_aggregate_v<T>, "wire structures are aggregates of field types");
        codec::ForEachField(value, [&](const auto& field) { Encode(out, field); });
    }
}

// Any field that is missing or malformed fails in, and a failed reader
// yields zeros and empty values from then on.
template <class T>
void Decode(Reader& in, T& value) {
    if constexpr (std::is_same_v<T, uint32_t>) {
        value = in.U32();
    } else if constexpr (std::is_same_v<T, int32_t>) {
        value = in.I32();
    } else if constexpr (std::is_same_v<T, uint64_t>) {
        value = in.U64();
    } else if constexpr (std::is_same_v<T, wire::Text>) {
        value = in.Str();
    } else if constexpr (std::is_same_v<T, wire::Bytes>) {
        value = in.Blob();
    } else if constexpr (std::is_same_v<T, wire::Guid>) {
        in.Guid(value.bytes);
    } else if constexpr (codec::IsList<T>::value) {
        using Element = typename codec::IsList<T>::Element;
        uint32_t count = in.U32();
        if (in.failed() || count > in.Remaining() / codec::MinimumSize<Element>()) {
            in.Fail();
            return;
        }
        value.resize(count);
        for (auto& element : value) Decode(in, element);
    } else {
        codec::ForEachField(value, [&](auto& field) { Decode(in, field); });
    }
}

// Decodes a whole body: false when a field is missing or bytes are left over.
template <class T>
bool DecodeAll(Reader& in, T* value) {
    Decode(in, *value);
    return !in.failed() && in.AtEnd();
}

// A request's frame: its code, then its fields.
template <class Request>
Writer RequestFrame(const Request& request) {
    static_assert(wire::kOpOf<Request> != Op::None, "not a request of QTR5_REQUESTS");
    Writer out;
    out.U32(static_cast<uint32_t>(wire::kOpOf<Request>));
    Encode(out, request);
    return out;
}

// A reply's frame: the Win32 error, then every field of the reply.
template <class Reply>
Writer ReplyFrame(uint32_t error, const Reply& reply) {
    Writer out;
    out.U32(error);
    Encode(out, reply);
    return out;
}

// A push's frame: its kind, then its fields.
template <class Body>
inline constexpr Push kPushOf = Push::IoCompletion;
template <>
inline constexpr Push kPushOf<wire::WindowMessage> = Push::WindowMessage;
template <>
inline constexpr Push kPushOf<wire::DeviceChange> = Push::DeviceChange;

template <class Body>
Writer PushFrame(const Body& body) {
    static_assert(std::is_same_v<Body, wire::IoCompletion> || kPushOf<Body> != Push::IoCompletion,
                  "not a push of protocol.h");
    Writer out;
    out.U32(static_cast<uint32_t>(kPushOf<Body>));
    Encode(out, body);
    return out;
}

}  // namespace qtr5host

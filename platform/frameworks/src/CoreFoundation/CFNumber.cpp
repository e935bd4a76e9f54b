/*
 * Implements numbers and booleans. A number is widened on creation to a 64-bit integer or a
 * double, with its declared type kept beside it, and CFNumberGetValue narrows it again to whatever
 * type the caller asks for through store. Number objects do not change after construction. The two
 * booleans are static objects that take no part in reference counting.
 */
#include "CFValues.hpp"

#include <cmath>
#include <cstring>
#include <limits>

using namespace ostrel::platform;

namespace {

bool isFloatType(CFNumberType type) {
    return type == kCFNumberFloat32Type || type == kCFNumberFloat64Type || type == kCFNumberFloatType ||
           type == kCFNumberDoubleType;
}

// Converts the active representation, chosen by floating, to T and reports whether the value
// survived. The result is written even when it did not: 3.7 read as a 32-bit integer stores 3 and
// returns false.
template <class T> bool store(void* destination, std::int64_t integer, double real, bool floating) {
    T value;
    bool exact;
    if constexpr (std::is_floating_point_v<T>) {
        value = floating ? static_cast<T>(real) : static_cast<T>(integer);
        // NaN never equals itself, so it is accepted explicitly. Integers are checked by a round
        // trip: 16777217 becomes 16777216 as a float, so the result is inexact.
        exact = floating ? static_cast<double>(value) == real || std::isnan(real)
                         : static_cast<std::int64_t>(value) == integer;
    } else {
        if (floating) {
            value = static_cast<T>(real);
            exact = static_cast<double>(value) == real;
        } else {
            value = static_cast<T>(integer);
            // The range is tested on the 64-bit source, not on the narrowed value: 300 does not
            // fit int8_t, whose maximum is 127, so this gives false.
            exact = integer >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                    integer <= static_cast<std::int64_t>(std::numeric_limits<T>::max());
        }
    }
    // memcpy writes exactly sizeof(T) bytes and puts no alignment demand on the destination.
    std::memcpy(destination, &value, sizeof value);
    return exact;
}

CFNumberObject* asNumber(CFNumberRef number) {
    return cast<CFNumberObject>(number, CFTypeKind::number);
}

// Built immortal, so retain and release leave them alone. A counted static object would be deleted
// at its last release although it never came from new.
const CFBooleanObject trueObject{true};
const CFBooleanObject falseObject{false};

} // namespace

namespace ostrel::platform {

bool CFNumberObject::equals(const CFObject& other) const {
    const auto& that = static_cast<const CFNumberObject&>(other);
    const double a = floating ? realValue : static_cast<double>(integerValue);
    const double b = that.floating ? that.realValue : static_cast<double>(that.integerValue);
    // Two integers are compared as integers because a double cannot tell all of them apart:
    // 9007199254740992 and 9007199254740993 convert to the same double. A mixed pair goes through
    // double, so integer 1 equals 1.0.
    if (!floating && !that.floating)
        return integerValue == that.integerValue;
    return a == b;
}

CFHashCode CFNumberObject::hash() const {
    return floating ? std::hash<double>{}(realValue) : std::hash<std::int64_t>{}(integerValue);
}

} // namespace ostrel::platform

extern "C" {

// The cast to CFObject comes first so that the reference holds the base address, as it does for
// the objects CFNumberCreate returns.
const CFBooleanRef kCFBooleanTrue = reinterpret_cast<CFBooleanRef>(static_cast<const CFObject*>(&trueObject));
const CFBooleanRef kCFBooleanFalse =
    reinterpret_cast<CFBooleanRef>(static_cast<const CFObject*>(&falseObject));

CFTypeID CFNumberGetTypeID(void) {
    return static_cast<CFTypeID>(CFTypeKind::number);
}
CFTypeID CFBooleanGetTypeID(void) {
    return static_cast<CFTypeID>(CFTypeKind::boolean);
}

Boolean CFBooleanGetValue(CFBooleanRef boolean) {
    return cast<CFBooleanObject>(boolean, CFTypeKind::boolean)->value;
}

// The type decides how many bytes are read from value, so it must match what the caller points to.
// A null value or an unlisted type gives null.
CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* value) {
    if (value == nullptr)
        return nullptr;
    std::int64_t integer = 0;
    double real = 0;
    switch (type) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType:
        integer = *static_cast<const std::int8_t*>(value);
        break;
    case kCFNumberSInt16Type:
    case kCFNumberShortType:
        integer = *static_cast<const std::int16_t*>(value);
        break;
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
        integer = *static_cast<const std::int32_t*>(value);
        break;
    // The long and CFIndex types are read as eight bytes, which assumes a 64-bit platform.
    case kCFNumberSInt64Type:
    case kCFNumberLongType:
    case kCFNumberLongLongType:
    case kCFNumberCFIndexType:
        integer = *static_cast<const std::int64_t*>(value);
        break;
    case kCFNumberFloat32Type:
    case kCFNumberFloatType:
        real = *static_cast<const float*>(value);
        break;
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
        real = *static_cast<const double*>(value);
        break;
    default:
        return nullptr;
    }
    // Only one of integer and real was filled in; the other is still 0, and the floating flag
    // tells readers which to use.
    return reinterpret_cast<CFNumberRef>(
        static_cast<CFObject*>(new CFNumberObject(type, isFloatType(type), integer, real)));
}

CFNumberType CFNumberGetType(CFNumberRef number) {
    return asNumber(number)->type;
}

Boolean CFNumberIsFloatType(CFNumberRef number) {
    return asNumber(number)->floating;
}

// The requested type may differ from the stored one. False means either a lossy conversion, with
// the converted value already written, or an unlisted type, with nothing written.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value) {
    const CFNumberObject* n = asNumber(number);
    switch (type) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType:
        return store<std::int8_t>(value, n->integerValue, n->realValue, n->floating);
    case kCFNumberSInt16Type:
    case kCFNumberShortType:
        return store<std::int16_t>(value, n->integerValue, n->realValue, n->floating);
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
        return store<std::int32_t>(value, n->integerValue, n->realValue, n->floating);
    case kCFNumberSInt64Type:
    case kCFNumberLongType:
    case kCFNumberLongLongType:
    case kCFNumberCFIndexType:
        return store<std::int64_t>(value, n->integerValue, n->realValue, n->floating);
    case kCFNumberFloat32Type:
    case kCFNumberFloatType:
        return store<float>(value, n->integerValue, n->realValue, n->floating);
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
        return store<double>(value, n->integerValue, n->realValue, n->floating);
    default:
        return false;
    }
}

} // extern "C"

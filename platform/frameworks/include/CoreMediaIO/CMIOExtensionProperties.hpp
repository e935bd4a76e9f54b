// Linux twin of an Objective-C API (see CMIOExtension.hpp).
// Properties of the camera-extension framework: the keys, a property's state
// and the properties objects with which provider, device and stream sources
// answer the framework's queries. A properties object starts from a property
// dictionary; its setters fill it (setting nothing, or an invalid time,
// removes the property). Not thread-safe: a source makes one per answer.
#pragma once

#include <CoreMedia/CMTime.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>

using CMIOExtensionProperty = std::string;
using CMIOExtensionPropertySet = std::set<CMIOExtensionProperty>;

inline const CMIOExtensionProperty CMIOExtensionPropertyProviderManufacturer =
    "CMIOExtensionPropertyProviderManufacturer";
inline const CMIOExtensionProperty CMIOExtensionPropertyDeviceTransportType =
    "CMIOExtensionPropertyDeviceTransportType";
inline const CMIOExtensionProperty CMIOExtensionPropertyDeviceModel = "CMIOExtensionPropertyDeviceModel";
inline const CMIOExtensionProperty CMIOExtensionPropertyStreamActiveFormatIndex =
    "CMIOExtensionPropertyStreamActiveFormatIndex";
inline const CMIOExtensionProperty CMIOExtensionPropertyStreamFrameDuration =
    "CMIOExtensionPropertyStreamFrameDuration";
inline const CMIOExtensionProperty CMIOExtensionPropertyStreamSinkBufferQueueSize =
    "CMIOExtensionPropertyStreamSinkBufferQueueSize";
inline const CMIOExtensionProperty CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup =
    "CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup";

// A property's value: a text, a number or a time.
using CMIOExtensionPropertyValue = std::variant<std::string, std::int64_t, CMTime>;

class CMIOExtensionPropertyState {
public:
    explicit CMIOExtensionPropertyState(CMIOExtensionPropertyValue value) : value_(std::move(value)) {}
    const CMIOExtensionPropertyValue& value() const { return value_; }

private:
    CMIOExtensionPropertyValue value_;
};

using CMIOExtensionPropertyDictionary = std::map<CMIOExtensionProperty, CMIOExtensionPropertyState>;

// What the three properties classes share: the dictionary and typed access to it.
class CMIOExtensionPropertyStore {
public:
    explicit CMIOExtensionPropertyStore(CMIOExtensionPropertyDictionary dictionary)
        : dictionary_(std::move(dictionary)) {}

    const CMIOExtensionPropertyDictionary& propertiesDictionary() const { return dictionary_; }
    void setPropertyState(const CMIOExtensionProperty& property,
                          std::optional<CMIOExtensionPropertyState> state);

protected:
    std::optional<std::string> text(const CMIOExtensionProperty& property) const;
    std::optional<std::int64_t> number(const CMIOExtensionProperty& property) const;
    CMTime time(const CMIOExtensionProperty& property) const; // kCMTimeInvalid when absent
    void setText(const CMIOExtensionProperty& property, std::optional<std::string> value);
    void setNumber(const CMIOExtensionProperty& property, std::optional<std::int64_t> value);
    void setTime(const CMIOExtensionProperty& property, CMTime value);

private:
    CMIOExtensionPropertyDictionary dictionary_;
};

class CMIOExtensionProviderProperties : public CMIOExtensionPropertyStore {
public:
    explicit CMIOExtensionProviderProperties(CMIOExtensionPropertyDictionary dictionary)
        : CMIOExtensionPropertyStore(std::move(dictionary)) {}

    std::optional<std::string> manufacturer() const {
        return text(CMIOExtensionPropertyProviderManufacturer);
    }
    void setManufacturer(std::optional<std::string> value) {
        setText(CMIOExtensionPropertyProviderManufacturer, std::move(value));
    }
};

class CMIOExtensionDeviceProperties : public CMIOExtensionPropertyStore {
public:
    explicit CMIOExtensionDeviceProperties(CMIOExtensionPropertyDictionary dictionary)
        : CMIOExtensionPropertyStore(std::move(dictionary)) {}

    std::optional<std::int64_t> transportType() const {
        return number(CMIOExtensionPropertyDeviceTransportType);
    }
    void setTransportType(std::optional<std::int64_t> value) {
        setNumber(CMIOExtensionPropertyDeviceTransportType, value);
    }
    std::optional<std::string> model() const { return text(CMIOExtensionPropertyDeviceModel); }
    void setModel(std::optional<std::string> value) {
        setText(CMIOExtensionPropertyDeviceModel, std::move(value));
    }
};

class CMIOExtensionStreamProperties : public CMIOExtensionPropertyStore {
public:
    explicit CMIOExtensionStreamProperties(CMIOExtensionPropertyDictionary dictionary)
        : CMIOExtensionPropertyStore(std::move(dictionary)) {}

    std::optional<std::int64_t> activeFormatIndex() const {
        return number(CMIOExtensionPropertyStreamActiveFormatIndex);
    }
    void setActiveFormatIndex(std::optional<std::int64_t> value) {
        setNumber(CMIOExtensionPropertyStreamActiveFormatIndex, value);
    }
    CMTime frameDuration() const { return time(CMIOExtensionPropertyStreamFrameDuration); }
    void setFrameDuration(CMTime value) { setTime(CMIOExtensionPropertyStreamFrameDuration, value); }
    std::optional<std::int64_t> sinkBufferQueueSize() const {
        return number(CMIOExtensionPropertyStreamSinkBufferQueueSize);
    }
    void setSinkBufferQueueSize(std::optional<std::int64_t> value) {
        setNumber(CMIOExtensionPropertyStreamSinkBufferQueueSize, value);
    }
    std::optional<std::int64_t> sinkBuffersRequiredForStartup() const {
        return number(CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup);
    }
    void setSinkBuffersRequiredForStartup(std::optional<std::int64_t> value) {
        setNumber(CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup, value);
    }
};

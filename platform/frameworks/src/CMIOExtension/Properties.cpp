/*
 * Keeps property states in a dictionary and reads or writes them as text, numbers or times. The
 * typed setters all go through setPropertyState, where a missing value removes the entry, so
 * absence is stored as no entry at all. The typed getters give the same answer for a property that
 * is absent and for one holding another type. No lock is taken here, so callers sharing a store
 * across threads must arrange their own.
 */
#include <CoreMediaIO/CMIOExtensionProperties.hpp>

// An existing state is replaced, and clearing a property that was never set does nothing.
void CMIOExtensionPropertyStore::setPropertyState(const CMIOExtensionProperty& property,
                                                  std::optional<CMIOExtensionPropertyState> state) {
    if (state)
        dictionary_.insert_or_assign(property, std::move(*state));
    else
        dictionary_.erase(property);
}

std::optional<std::string> CMIOExtensionPropertyStore::text(const CMIOExtensionProperty& property) const {
    const auto found = dictionary_.find(property);
    if (found == dictionary_.end())
        return std::nullopt;
    // After setNumber(p, 5), text(p) lands here with a null pointer and gives nullopt instead of
    // throwing.
    if (const auto* value = std::get_if<std::string>(&found->second.value()))
        return *value;
    return std::nullopt;
}

std::optional<std::int64_t> CMIOExtensionPropertyStore::number(const CMIOExtensionProperty& property) const {
    const auto found = dictionary_.find(property);
    if (found == dictionary_.end())
        return std::nullopt;
    if (const auto* value = std::get_if<std::int64_t>(&found->second.value()))
        return *value;
    return std::nullopt;
}

// Absence is told by kCMTimeInvalid rather than an optional, so callers test the result with
// CMTIME_IS_VALID.
CMTime CMIOExtensionPropertyStore::time(const CMIOExtensionProperty& property) const {
    const auto found = dictionary_.find(property);
    if (found == dictionary_.end())
        return kCMTimeInvalid;
    if (const auto* value = std::get_if<CMTime>(&found->second.value()))
        return *value;
    return kCMTimeInvalid;
}

void CMIOExtensionPropertyStore::setText(const CMIOExtensionProperty& property,
                                         std::optional<std::string> value) {
    if (value)
        setPropertyState(property, CMIOExtensionPropertyState(std::move(*value)));
    else
        setPropertyState(property, std::nullopt);
}

void CMIOExtensionPropertyStore::setNumber(const CMIOExtensionProperty& property,
                                           std::optional<std::int64_t> value) {
    if (value)
        setPropertyState(property, CMIOExtensionPropertyState(*value));
    else
        setPropertyState(property, std::nullopt);
}

// An invalid time removes the property, which matches what time() returns for an absent one.
// Indefinite and infinite times carry the valid flag and are therefore stored.
void CMIOExtensionPropertyStore::setTime(const CMIOExtensionProperty& property, CMTime value) {
    if (CMTIME_IS_VALID(value))
        setPropertyState(property, CMIOExtensionPropertyState(value));
    else
        setPropertyState(property, std::nullopt);
}

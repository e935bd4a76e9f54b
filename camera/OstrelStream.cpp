#include "OstrelStream.hpp"

#include "CameraConstants.hpp"

#include <Ostrel/CFOwned.hpp>
#include <Security/Security.h>

#include <optional>
#include <string>
#include <utility>

namespace ostrel::camera {
namespace {

// The signing team from the extension's own info dictionary, when it is
// exactly ten characters, each A to Z or 0 to 9, as a team identifier is.
std::optional<std::string> signingTeam() {
    const std::optional<std::string> team = mainBundleInfoString(teamIdentifierKey);
    if (!team || team->size() != 10)
        return std::nullopt;
    for (const char c : *team)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return std::nullopt;
    return team;
}

// Finds the code of the process `pid`; false when there is none.
bool copyGuestCode(std::int32_t pid, CFOwned<SecCodeRef>& code) {
    const CFOwned<CFNumberRef> pidNumber(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &pid));
    const void* keys[] = {kSecGuestAttributePid};
    const void* values[] = {pidNumber.get()};
    const CFOwned<CFDictionaryRef> attributes(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1,
                                                                 &kCFTypeDictionaryKeyCallBacks,
                                                                 &kCFTypeDictionaryValueCallBacks));
    const OSStatus status =
        SecCodeCopyGuestWithAttributes(nullptr, attributes.get(), kSecCSDefaultFlags, code.out());
    return status == errSecSuccess && code.get() != nullptr;
}

// Builds the requirement that the bridge of `team` satisfies; false when it
// cannot be made. The team is ten upper-case letters or digits and the
// identifier a constant, so neither can change the requirement's structure.
bool createBridgeRequirement(const std::string& team, CFOwned<SecRequirementRef>& requirement) {
    const std::string text = std::string("anchor apple generic and identifier ") + "\"" +
                             relaySigningIdentifier + "\"" + " and certificate leaf[subject.OU] = " + "\"" +
                             team + "\"";
    const CFOwned<CFStringRef> requirementText(
        CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8));
    const OSStatus status =
        SecRequirementCreateWithString(requirementText.get(), kSecCSDefaultFlags, requirement.out());
    return status == errSecSuccess && requirement.get() != nullptr;
}

} // namespace

OstrelStream::OstrelStream(std::weak_ptr<OstrelStreamOwner> owner, bool sink, CMFormatDescriptionRef format)
    : format_(format), owner_(std::move(owner)), sink_(sink) {}

const char* OstrelStream::localizedName() const {
    return sink_ ? sinkStreamName : sourceStreamName;
}

const char* OstrelStream::streamID() const {
    return sink_ ? cameraSinkStreamID : cameraSourceStreamID;
}

CameraPropertySet OstrelStream::availableProperties() const {
    if (sink_)
        return {CameraProperty::streamActiveFormatIndex, CameraProperty::streamFrameDuration,
                CameraProperty::streamSinkBufferQueueSize,
                CameraProperty::streamSinkBuffersRequiredForStartup};
    return {CameraProperty::streamActiveFormatIndex, CameraProperty::streamFrameDuration};
}

StreamPropertyValues OstrelStream::streamProperties(const CameraPropertySet& properties) const {
    StreamPropertyValues answer;
    if (properties.contains(CameraProperty::streamActiveFormatIndex))
        answer.activeFormatIndex = activeFormatIndex_.load(std::memory_order_relaxed);
    if (properties.contains(CameraProperty::streamFrameDuration))
        answer.frameDuration = frameDuration;
    if (sink_) {
        answer.sinkBufferQueueSize = sinkBufferQueueSize;
        answer.sinkBuffersRequiredForStartup = sinkBuffersRequiredForStartup;
    }
    return answer;
}

bool OstrelStream::setStreamProperties() {
    // One format only: whatever is asked for, the first stays active.
    activeFormatIndex_.store(0, std::memory_order_relaxed);
    return true;
}

bool OstrelStream::authorizedToStartStreamForClient(const std::shared_ptr<CameraClient>& client) {
    if (!sink_)
        return true;
    // A camera that is gone feeds nothing: no code-signing work for it.
    const auto owner = owner_.lock();
    if (!owner || !client || !authorizedToFeed(*client))
        return false;
    return owner->accept(client);
}

bool OstrelStream::authorizedToFeed(const CameraClient& client) const {
    // Cheap checks first: no code-signing call for a client that is not even
    // claiming to be the bridge, nor while the team is unusable.
    const auto signingID = client.signingID();
    if (!signingID || *signingID != relaySigningIdentifier)
        return false;
    const std::optional<std::string> team = signingTeam();
    if (!team)
        return false;
    CFOwned<SecCodeRef> code;
    if (!copyGuestCode(client.pid(), code))
        return false;
    CFOwned<SecRequirementRef> requirement;
    if (!createBridgeRequirement(*team, requirement))
        return false;
    return SecCodeCheckValidity(code.get(), kSecCSDefaultFlags, requirement.get()) == errSecSuccess;
}

// Neither ever fails; without a camera there is nothing to start or stop.
bool OstrelStream::startStream() {
    if (const auto owner = owner_.lock())
        owner->start(sink_);
    return true;
}

bool OstrelStream::stopStream() {
    if (const auto owner = owner_.lock())
        owner->stop(sink_);
    return true;
}

} // namespace ostrel::camera

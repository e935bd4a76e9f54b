#include "OstrelStream.hpp"

#include "CameraConstants.hpp"

#include <Foundation/NSBundle.hpp>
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
    const std::any value = NSBundle::mainBundle()->objectForInfoDictionaryKey(teamIdentifierKey);
    const auto* team = std::any_cast<std::string>(&value);
    if (team == nullptr || team->size() != 10)
        return std::nullopt;
    for (const char c : *team)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return std::nullopt;
    return *team;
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

std::shared_ptr<OstrelStream> OstrelStream::create(std::weak_ptr<OstrelStreamOwner> owner, bool sink,
                                                   CMFormatDescriptionRef format) {
    // The object exists (steps 1 to 3) before the framework stream that
    // refers back to it can be made (steps 4 and 5).
    auto stream = std::make_shared<OstrelStream>(ConstructionKey{}, std::move(owner), sink, format);
    const NSUUID streamID(sink ? cameraSinkStreamID : cameraSourceStreamID);
    stream->stream_ = std::make_shared<CMIOExtensionStream>(
        sink ? sinkStreamName : sourceStreamName, streamID,
        sink ? CMIOExtensionStreamDirectionSink : CMIOExtensionStreamDirectionSource,
        CMIOExtensionStreamClockTypeHostTime, stream->weak_from_this());
    return stream;
}

OstrelStream::OstrelStream(ConstructionKey, std::weak_ptr<OstrelStreamOwner> owner, bool sink,
                           CMFormatDescriptionRef format)
    : formats_{std::make_shared<CMIOExtensionStreamFormat>(format, frameDuration, frameDuration,
                                                           std::nullopt)},
      owner_(std::move(owner)), sink_(sink) {}

std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> OstrelStream::formats() {
    return formats_;
}

CMIOExtensionPropertySet OstrelStream::availableProperties() {
    if (sink_)
        return {CMIOExtensionPropertyStreamActiveFormatIndex, CMIOExtensionPropertyStreamFrameDuration,
                CMIOExtensionPropertyStreamSinkBufferQueueSize,
                CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup};
    return {CMIOExtensionPropertyStreamActiveFormatIndex, CMIOExtensionPropertyStreamFrameDuration};
}

std::shared_ptr<CMIOExtensionStreamProperties>
OstrelStream::streamPropertiesForProperties(const CMIOExtensionPropertySet& properties,
                                            std::shared_ptr<NSError>*) {
    auto answer = std::make_shared<CMIOExtensionStreamProperties>(CMIOExtensionPropertyDictionary{});
    if (properties.contains(CMIOExtensionPropertyStreamActiveFormatIndex))
        answer->setActiveFormatIndex(activeFormatIndex_.load(std::memory_order_relaxed));
    if (properties.contains(CMIOExtensionPropertyStreamFrameDuration))
        answer->setFrameDuration(frameDuration);
    if (sink_) {
        answer->setSinkBufferQueueSize(sinkBufferQueueSize);
        answer->setSinkBuffersRequiredForStartup(sinkBuffersRequiredForStartup);
    }
    return answer;
}

bool OstrelStream::setStreamProperties(const std::shared_ptr<CMIOExtensionStreamProperties>&,
                                       std::shared_ptr<NSError>*) {
    // One format only: whatever is asked for, the first stays active.
    activeFormatIndex_.store(0, std::memory_order_relaxed);
    return true;
}

bool OstrelStream::authorizedToStartStreamForClient(const std::shared_ptr<CMIOExtensionClient>& client) {
    if (!sink_)
        return true;
    // A camera that is gone feeds nothing: no code-signing work for it.
    const auto owner = owner_.lock();
    if (!owner || !client || !authorizedToFeed(*client))
        return false;
    return owner->accept(client);
}

bool OstrelStream::authorizedToFeed(const CMIOExtensionClient& client) const {
    // Cheap checks first: no code-signing call for a client that is not even
    // claiming to be the bridge, nor while the team is unusable.
    const auto& signingID = client.signingID();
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
bool OstrelStream::startStreamAndReturnError(std::shared_ptr<NSError>*) {
    if (const auto owner = owner_.lock())
        owner->start(sink_);
    return true;
}

bool OstrelStream::stopStreamAndReturnError(std::shared_ptr<NSError>*) {
    if (const auto owner = owner_.lock())
        owner->stop(sink_);
    return true;
}

} // namespace ostrel::camera

#include "OstrelStream.hpp"

#include "CameraConstants.hpp"

#include <Foundation/NSBundle.hpp>
#include <Security/Security.h>

#include <string>

namespace ostrel::camera {
namespace {

// Releases a CF reference made in this unit when the scope ends.
class Owned {
public:
    explicit Owned(CFTypeRef reference = nullptr) : reference_(reference) {}
    ~Owned() {
        if (reference_ != nullptr)
            CFRelease(reference_);
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;

private:
    CFTypeRef reference_;
};

// Exactly ten characters, each A to Z or 0 to 9, as a team identifier is.
bool wellFormedTeam(const std::string& team) {
    if (team.size() != 10)
        return false;
    for (const char c : team)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

} // namespace

std::shared_ptr<OstrelStream> OstrelStream::create(OstrelStreamOwner& owner, bool sink,
                                                   CMFormatDescriptionRef format) {
    // The object exists (steps 1 to 3) before the framework stream that
    // refers back to it can be made (steps 4 and 5).
    auto stream = std::make_shared<OstrelStream>(ConstructionKey{}, owner, sink, format);
    const auto streamID = NSUUID::withUUIDString(sink ? cameraSinkStreamID : cameraSourceStreamID).value();
    stream->stream_ = std::make_shared<CMIOExtensionStream>(
        sink ? sinkStreamName : sourceStreamName, streamID,
        sink ? CMIOExtensionStreamDirectionSink : CMIOExtensionStreamDirectionSource,
        CMIOExtensionStreamClockTypeHostTime, stream->weak_from_this());
    return stream;
}

OstrelStream::OstrelStream(ConstructionKey, OstrelStreamOwner& owner, bool sink,
                           CMFormatDescriptionRef format)
    : formats_{std::make_shared<CMIOExtensionStreamFormat>(format, frameDuration, frameDuration,
                                                           std::nullopt)},
      owner_(owner), sink_(sink) {}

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
    if (!client || !authorizedToFeed(*client))
        return false;
    return owner_.accept(client);
}

bool OstrelStream::authorizedToFeed(const CMIOExtensionClient& client) const {
    // Cheap checks first: no code-signing call for a client that is not even
    // claiming to be the bridge.
    const auto& signingID = client.signingID();
    if (!signingID || *signingID != relaySigningIdentifier)
        return false;

    const std::any value = NSBundle::mainBundle()->objectForInfoDictionaryKey(teamIdentifierKey);
    const auto* team = std::any_cast<std::string>(&value);
    if (team == nullptr || !wellFormedTeam(*team))
        return false;

    const std::int32_t pid = client.pid();
    CFNumberRef pidNumber = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &pid);
    Owned ownedNumber(pidNumber);
    const void* keys[] = {kSecGuestAttributePid};
    const void* values[] = {pidNumber};
    CFDictionaryRef attributes =
        CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                           &kCFTypeDictionaryValueCallBacks);
    Owned ownedAttributes(attributes);
    SecCodeRef code = nullptr;
    const OSStatus guestStatus =
        SecCodeCopyGuestWithAttributes(nullptr, attributes, kSecCSDefaultFlags, &code);
    Owned ownedCode(code);
    if (guestStatus != errSecSuccess || code == nullptr)
        return false;

    // The team is ten upper-case letters or digits and the identifier a
    // constant, so neither can change the requirement's structure.
    const std::string text = std::string("anchor apple generic and identifier ") + "\"" +
                             relaySigningIdentifier + "\"" + " and certificate leaf[subject.OU] = " + "\"" +
                             *team + "\"";
    CFStringRef requirementText =
        CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8);
    Owned ownedText(requirementText);
    SecRequirementRef requirement = nullptr;
    const OSStatus requirementStatus =
        SecRequirementCreateWithString(requirementText, kSecCSDefaultFlags, &requirement);
    Owned ownedRequirement(requirement);
    if (requirementStatus != errSecSuccess || requirement == nullptr)
        return false;

    return SecCodeCheckValidity(code, kSecCSDefaultFlags, requirement) == errSecSuccess;
}

bool OstrelStream::startStreamAndReturnError(std::shared_ptr<NSError>*) {
    owner_.start(sink_);
    return true;
}

bool OstrelStream::stopStreamAndReturnError(std::shared_ptr<NSError>*) {
    owner_.stop(sink_);
    return true;
}

} // namespace ostrel::camera

// The registry of object IDs: gives every object of a plug-in its ID and finds
// the object behind an ID that the audio server passes in.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <memory>
#include <mutex>
#include <unordered_map>

namespace aspl {

class Object;

// Thread-safe; not real-time safe (locks).
class Dispatcher {
public:
    Dispatcher() = default;
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Registers `object` under `wantedID`, or under the next free ID (from 2
    // upward, 1 being the plug-in object's) when `wantedID` is unknown (0).
    AudioObjectID RegisterObject(Object& object, AudioObjectID wantedID = kAudioObjectUnknown);
    void UnregisterObject(AudioObjectID objectID);

    // The live object, or null for an unknown ID or an object being destroyed.
    std::shared_ptr<Object> FindObject(AudioObjectID objectID) const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<AudioObjectID, Object*> objects_;
    AudioObjectID nextID_ = kAudioObjectPlugInObject + 1;
};

} // namespace aspl

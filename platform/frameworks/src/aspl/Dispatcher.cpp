#include <aspl/Dispatcher.hpp>
#include <aspl/Object.hpp>

#include <stdexcept>

namespace aspl {

AudioObjectID Dispatcher::RegisterObject(Object& object, AudioObjectID wantedID) {
    std::lock_guard lock(mutex_);
    AudioObjectID id = wantedID;
    if (id == kAudioObjectUnknown) {
        while (objects_.count(nextID_) != 0)
            ++nextID_;
        id = nextID_++;
    } else if (objects_.count(id) != 0) {
        throw std::logic_error("aspl: object ID " + std::to_string(id) + " is taken");
    }
    objects_[id] = &object;
    return id;
}

void Dispatcher::UnregisterObject(AudioObjectID objectID) {
    std::lock_guard lock(mutex_);
    objects_.erase(objectID);
}

std::shared_ptr<Object> Dispatcher::FindObject(AudioObjectID objectID) const {
    std::lock_guard lock(mutex_);
    auto found = objects_.find(objectID);
    if (found == objects_.end())
        return nullptr;
    // An object whose last owner is gone but whose destructor has not yet
    // unregistered it (that waits for this lock) yields null here.
    return found->second->weak_from_this().lock();
}

} // namespace aspl

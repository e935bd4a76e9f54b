// The last N frames the viewer received, kept as an application that
// displays or encodes frames late would keep them. When one is let go its
// pixels are hashed again: a platform that rewrote a buffer still held by a
// reader shows as a frame changed after receipt.
//
// Used from one thread (the viewer's main thread).
#pragma once

#include <CoreMedia/CoreMedia.h>

#include <cstddef>
#include <cstdint>
#include <deque>

namespace ostrel::tools {

class HeldFrames {
public:
    explicit HeldFrames(std::size_t capacity) : capacity(capacity) {}
    ~HeldFrames();
    HeldFrames(const HeldFrames&) = delete;
    HeldFrames& operator=(const HeldFrames&) = delete;

    // Keeps a reference of its own on the sample; lets the oldest go when
    // more than `capacity` are held. Returns how many frames let go had
    // changed since receipt.
    std::size_t hold(CMSampleBufferRef sample, std::uint64_t hashAtReceipt);
    // Lets every held frame go; returns how many had changed.
    std::size_t releaseAll();

private:
    struct Held {
        CMSampleBufferRef sample;
        std::uint64_t hash;
    };
    static bool letGo(const Held& held); // true when the pixels changed

    std::size_t capacity;
    std::deque<Held> frames;
};

} // namespace ostrel::tools

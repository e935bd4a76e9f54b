// Exact-count reads straight from a file descriptor, with no buffering layer
// in between, so the bridge reads each packet in as few system calls as the
// pipe allows.
#pragma once

#include <cstddef>

namespace ostrel::relay {

enum class ReadOutcome {
    complete,   // all bytes arrived
    endOfInput, // a read returned 0 first
    failed,     // a read failed with an error other than EINTR
};

// Reads exactly `count` bytes from `descriptor` into `buffer`. A read
// interrupted by a signal is repeated; a short read continues where it
// stopped. Blocks; any thread.
ReadOutcome readFully(int descriptor, void* buffer, std::size_t count);

// Asks for a pipe buffer of up to `bytes` on `descriptor` where the system
// lets a reader size its pipe, so that a writer of large packets and this
// reader take turns a few times per packet rather than at every few pages.
// Changes nothing else: a descriptor that is not a pipe, a smaller limit or a
// system without the setting leave the input as it was. Any thread.
void widenPipe(int descriptor, std::size_t bytes);

} // namespace ostrel::relay

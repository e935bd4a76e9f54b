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

} // namespace ostrel::relay

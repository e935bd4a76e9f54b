// Builds the object graph that publishes the virtual microphone.
#pragma once

#include <aspl/Driver.hpp>

#include <memory>

namespace ostrel::audio {

// The driver of one device, "Ostrel Microphone", with an input and an output
// stream (each with volume and mute) and one Loopback as the device's control
// and I/O handler. Keeps no reference of its own. Throws only what the
// allocations throw.
std::shared_ptr<aspl::Driver> makeDriver();

} // namespace ostrel::audio

/*
 * Supplies the default behaviour of the control and I/O callbacks. Starting I/O succeeds, a new
 * client gets a plain Client built from its info, and reading input delivers silence. The
 * remaining callbacks do nothing, so the processing steps leave their samples unchanged and
 * written output is discarded.
 */
#include <aspl/ControlRequestHandler.hpp>
#include <aspl/IORequestHandler.hpp>

#include <CoreAudio/AudioHardwareBase.h>

#include <cstring>

namespace aspl {

ControlRequestHandler::~ControlRequestHandler() = default;

OSStatus ControlRequestHandler::OnStartIO() {
    return kAudioHardwareNoError;
}

void ControlRequestHandler::OnStopIO() {}

// Each call makes a new Client and keeps no reference to it, so its lifetime depends on the
// returned pointer.
std::shared_ptr<Client> ControlRequestHandler::OnAddClient(const ClientInfo& clientInfo) {
    return std::make_shared<Client>(clientInfo);
}

void ControlRequestHandler::OnRemoveClient(std::shared_ptr<Client>) {}

IORequestHandler::~IORequestHandler() = default;

void IORequestHandler::OnReadClientInput(const std::shared_ptr<Client>&, const std::shared_ptr<Stream>&,
                                         Float64, Float64, void* bytes, UInt32 bytesCount) {
    // The buffer must be filled even without a source, or the client would receive whatever bytes
    // were in it. Zero bytes are silence for float and signed integer samples.
    std::memset(bytes, 0, bytesCount);
}

void IORequestHandler::OnProcessClientInput(const std::shared_ptr<Client>&, const std::shared_ptr<Stream>&,
                                            Float64, Float64, Float32*, UInt32, UInt32) {}

void IORequestHandler::OnProcessClientOutput(const std::shared_ptr<Client>&, const std::shared_ptr<Stream>&,
                                             Float64, Float64, Float32*, UInt32, UInt32) {}

void IORequestHandler::OnWriteClientOutput(const std::shared_ptr<Client>&, const std::shared_ptr<Stream>&,
                                           Float64, Float64, const Float32*, UInt32, UInt32) {}

void IORequestHandler::OnProcessMixedOutput(const std::shared_ptr<Stream>&, Float64, Float64, Float32*,
                                            UInt32, UInt32) {}

void IORequestHandler::OnWriteMixedOutput(const std::shared_ptr<Stream>&, Float64, Float64, const void*,
                                          UInt32) {}

} // namespace aspl

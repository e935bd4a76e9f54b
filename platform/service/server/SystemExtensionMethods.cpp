#include "PlatformService.hpp"

namespace ostrel::platform::service {

// The machine has no installed extensions yet: the extension manager that
// installs, approves and launches them registers itself here.
void registerSystemExtensionMethods(PlatformService& service) {
    service.registerMethod("systemExtensions.list", [](const Peer&, Message&, const Responder& responder) {
        responder.reply({{"extensions", nlohmann::json::array()}});
    });
    service.registerMethod(
        "systemExtensions.approve", [](const Peer&, Message& request, const Responder& responder) {
            const std::string identifier =
                request.body.is_object() ? request.body.value("identifier", std::string()) : std::string();
            responder.fail("no extension waiting for approval: " + identifier);
        });
    service.registerMethod("systemExtensions.reset", [](const Peer&, Message&, const Responder& responder) {
        responder.reply({{"removed", 0}});
    });
}

} // namespace ostrel::platform::service

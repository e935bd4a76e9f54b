// What the system log says when a camera stays black: a client the
// extension refused, and a sink stream whose feeder sends no fresh frames.
#include "ClientsAndStreams.hpp"

#include <OstrelPlatform/Clock.hpp>
#include <OstrelPlatform/StatusText.hpp>
#include <OstrelPlatform/SystemLog.hpp>

#include <algorithm>

namespace ostrel::platform {
namespace {

// The camera's own freshness rule: a frame older than this is not shown.
constexpr std::uint64_t freshFrameNanoseconds = 500'000'000;

std::string describe(const CMIOExtensionClient& client) {
    return "pid " + std::to_string(client.pid()) + " (" + client.signingID().value_or("unsigned") + ")";
}

// The pid of another client that started `stream`, or 0.
std::int32_t otherFeeder(const CMIOExtensionStream& stream, const ExtensionConnection* asking) {
    auto& state = ExtensionConnection::stateOf(stream);
    std::lock_guard lock(state.mutex);
    for (const auto& feeder : state.feeders)
        if (const auto other = feeder.lock(); other && other.get() != asking)
            return other->client->pid();
    return 0;
}

} // namespace

void ExtensionConnection::logRefusal(const CMIOExtensionStream& stream,
                                     const std::vector<CodeSigningCall>& calls) const {
    std::string reason;
    const auto failed =
        std::find_if(calls.begin(), calls.end(), [](const auto& call) { return call.status != 0; });
    if (calls.empty())
        reason = "before any code-signing call: the extension decided on its signing identifier or its "
                 "team setting";
    else if (failed != calls.end())
        reason = "by the code-signing check: " + failed->function + " returned " + statusText(failed->status);
    else if (const std::int32_t holder = otherFeeder(stream, this))
        reason = "while pid " + std::to_string(holder) + " feeds it";
    else
        reason = "after its code signature passed";
    const char* kind = stream.direction() == CMIOExtensionStreamDirectionSource ? "source" : "sink";
    writeSystemLog("cmio", describe(*client) + " was refused at " + kind + " stream \"" +
                               stream.localizedName() + "\" " + reason);
}

void ExtensionConnection::noteFreshness(const std::string& streamID) {
    auto owner = provider.lock();
    auto stream = owner ? findStream(*owner, streamID) : nullptr;
    if (!stream)
        return;
    std::uint64_t lastFrame;
    {
        auto& state = stateOf(*stream);
        std::lock_guard lock(state.mutex);
        lastFrame = state.lastScheduledOutputNanoseconds;
    }
    const std::uint64_t now = hostTimeNanoseconds();
    std::string change;
    {
        std::lock_guard lock(mutex);
        const std::uint64_t since = std::max(lastFrame, feedingSinceNanoseconds);
        const bool stale = now > since + freshFrameNanoseconds;
        if (stale == staleLogged)
            return;
        staleLogged = stale;
        change = stale
                     ? (lastFrame < feedingSinceNanoseconds ? " has sent no frame for 0.5 s since it started"
                                                            : " has had no new frame for 0.5 s") +
                           std::string(": readers get black frames")
                     : " has new frames again";
    }
    writeSystemLog("cmio", "sink stream \"" + stream->localizedName() + "\" fed by pid " +
                               std::to_string(client->pid()) + change);
}

} // namespace ostrel::platform

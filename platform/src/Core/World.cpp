/*
 * Holds the simulated world that the platform's calls consult, together with the faults they
 * should report. The first query loads it from the JSON file named by OSTREL_PLATFORM_WORLD, while
 * tests can replace it or add faults directly. One mutex guards world, faults and reset handlers;
 * two atomic flags let injectedStatus return early when there is nothing to inject. Replacing the
 * world first runs the handlers, so other parts can drop what they built on the old one.
 */
#include <OstrelPlatform/Runtime.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace ostrel::platform {
namespace {

using nlohmann::json;

// The first succeedFirst calls pass, then the next remaining calls fail with status, then calls
// pass again. With 2 and 1, calls one and two succeed, the third fails and the fourth succeeds.
struct Fault {
    std::int32_t status;
    int succeedFirst;
    int remaining; // negative: unlimited
};

struct State {
    std::mutex mutex;
    std::atomic<bool> loaded{false};
    World world;
    std::unordered_map<std::string, Fault> faults;
    std::vector<std::function<void()>> resetHandlers;
};

State& state() {
    static State* instance = new State; // outlives every static destructor that may still call in
    return *instance;
}

// Any fault at all: lets the common path skip the lock.
std::atomic<bool> anyFault{false};

// Names must match exactly, here and in the similar functions below. An unknown one throws, so a
// typing error in a world file is noticed instead of leaving the default.
testing::SinkConsumer consumerFromText(const std::string& text) {
    if (text == "none")
        return testing::SinkConsumer::none;
    if (text == "immediate")
        return testing::SinkConsumer::immediate;
    if (text == "paced")
        return testing::SinkConsumer::paced;
    throw std::invalid_argument("unknown sink consumer \"" + text + "\"");
}

testing::SinkQueueMode queueModeFromText(const std::string& text) {
    if (text == "normal")
        return testing::SinkQueueMode::normal;
    if (text == "full")
        return testing::SinkQueueMode::full;
    if (text == "refuse")
        return testing::SinkQueueMode::refuse;
    throw std::invalid_argument("unknown sink queue mode \"" + text + "\"");
}

// The caller must hold the mutex. A second fault for the same call replaces the first along with
// its counts.
void addFaultLocked(State& s, const std::string& call, std::int32_t status, int afterCalls, int times) {
    s.faults[call] = Fault{status, afterCalls, times};
    anyFault.store(true, std::memory_order_release);
}

testing::CodeAnchor anchorFromText(const std::string& text) {
    if (text == "apple")
        return testing::CodeAnchor::apple;
    if (text == "appleGeneric")
        return testing::CodeAnchor::appleGeneric;
    if (text == "none")
        return testing::CodeAnchor::none;
    throw std::invalid_argument("unknown code anchor \"" + text + "\"");
}

// Accepts a plain name for an event without details, or an object whose key names the kind. The
// keys are tried in order, so an object with both "failed" and "replacing" is a failure.
testing::SystemExtensionEvent systemExtensionEventFromJSON(const json& item) {
    using Kind = testing::SystemExtensionEvent::Kind;
    testing::SystemExtensionEvent event;
    if (item.is_string()) {
        const auto name = item.get<std::string>();
        if (name == "needsUserApproval")
            event.kind = Kind::needsUserApproval;
        else if (name == "completed")
            event.kind = Kind::completed;
        else if (name == "willCompleteAfterReboot")
            event.kind = Kind::willCompleteAfterReboot;
        else if (name == "failed")
            event.kind = Kind::failed;
        else if (name == "replacing")
            event.kind = Kind::replacing;
        else
            throw std::invalid_argument("unknown system extension event \"" + name + "\"");
    } else if (item.contains("failed")) {
        event.kind = Kind::failed;
        event.description = item.at("failed").get<std::string>();
        event.code = item.value("code", event.code);
    } else if (item.contains("replacing")) {
        event.kind = Kind::replacing;
        const auto& versions = item.at("replacing");
        event.existingVersion = versions.value("existingVersion", event.existingVersion);
        event.newVersion = versions.value("newVersion", event.newVersion);
    } else if (item.contains("delayMilliseconds")) {
        event.kind = Kind::delay;
        // The world file uses milliseconds and the event nanoseconds: 5 becomes 5,000,000.
        event.nanoseconds = item.at("delayMilliseconds").get<std::uint64_t>() * 1'000'000ull;
    } else {
        throw std::invalid_argument("unknown system extension event " + item.dump());
    }
    return event;
}

// The outer list has one entry per request and each inner list that request's events in order. An
// empty inner list still counts as a request.
std::vector<std::vector<testing::SystemExtensionEvent>> systemExtensionRequestsFromJSON(const json& list) {
    std::vector<std::vector<testing::SystemExtensionEvent>> requests;
    for (const auto& events : list) {
        auto& request = requests.emplace_back();
        for (const auto& item : events)
            request.push_back(systemExtensionEventFromJSON(item));
    }
    return requests;
}

// Keys that are missing keep the defaults of World, so a document names only what differs. A value
// of the wrong type throws. Faults are collected only when the caller passes a map for them.
World parseWorld(const json& document, std::unordered_map<std::string, Fault>* faults) {
    World world;
    if (auto camera = document.find("camera"); camera != document.end()) {
        auto& c = world.camera;
        c.present = camera->value("present", c.present);
        c.uidInLowerCase = camera->value("uidInLowerCase", c.uidInLowerCase);
        c.outputStreams = camera->value("outputStreams", c.outputStreams);
        c.sinkQueueCapacity = camera->value("sinkQueueCapacity", c.sinkQueueCapacity);
        if (camera->contains("sinkQueue"))
            c.sinkQueueMode = queueModeFromText(camera->at("sinkQueue").get<std::string>());
        if (camera->contains("sinkConsumer"))
            c.sinkConsumer = consumerFromText(camera->at("sinkConsumer").get<std::string>());
        c.pixelBufferBytesPerRow = camera->value("pixelBufferBytesPerRow", c.pixelBufferBytesPerRow);
    }
    if (auto microphone = document.find("microphone"); microphone != document.end()) {
        world.microphone.present = microphone->value("present", world.microphone.present);
        world.microphone.selectable = microphone->value("selectable", world.microphone.selectable);
    }
    world.otherCameras = document.value("otherCameras", world.otherCameras);
    world.unreadableCameraUID = document.value("unreadableCameraUID", world.unreadableCameraUID);
    world.uidTranslationFails = document.value("uidTranslationFails", world.uidTranslationFails);
    world.halOutputComponent = document.value("halOutputComponent", world.halOutputComponent);
    world.renderCycleFrames = document.value("renderCycleFrames", world.renderCycleFrames);
    if (auto codes = document.find("codeIdentities"); codes != document.end()) {
        for (const auto& code : *codes) {
            testing::CodeIdentity identity;
            // The process identifier is the one required field, because an identity without it
            // could not be matched to a process.
            identity.pid = code.at("pid").get<std::int32_t>();
            identity.isSigned = code.value("signed", identity.isSigned);
            identity.signingIdentifier = code.value("signingIdentifier", identity.signingIdentifier);
            identity.teamIdentifier = code.value("teamIdentifier", identity.teamIdentifier);
            if (code.contains("anchor"))
                identity.anchor = anchorFromText(code.at("anchor").get<std::string>());
            identity.intact = code.value("intact", identity.intact);
            world.codeIdentities.push_back(std::move(identity));
        }
    }
    if (auto extensions = document.find("systemExtensions"); extensions != document.end()) {
        auto& e = world.systemExtensions;
        if (extensions->contains("bundledExtensions"))
            e.bundledExtensions = extensions->at("bundledExtensions").get<std::vector<std::string>>();
        if (extensions->contains("activations"))
            e.activations = systemExtensionRequestsFromJSON(extensions->at("activations"));
        if (extensions->contains("deactivations"))
            e.deactivations = systemExtensionRequestsFromJSON(extensions->at("deactivations"));
    }
    if (faults != nullptr) {
        // Without "afterCalls" and "times", a fault begins with the first call and never ends. Of
        // two entries for the same call the later one counts.
        if (auto list = document.find("faults"); list != document.end()) {
            for (const auto& fault : *list) {
                (*faults)[fault.at("call").get<std::string>()] =
                    Fault{fault.at("status").get<std::int32_t>(), fault.value("afterCalls", 0),
                          fault.value("times", -1)};
            }
        }
    }
    return world;
}

// The setting is read once per process; a broken setting is a broken test
// setup, so it ends the process instead of silently running another world.
void loadLocked(State& s) {
    if (s.loaded.load(std::memory_order_relaxed))
        return;
    // Set even when no file is named, so the default world then stays and the environment is not
    // read again.
    s.loaded.store(true, std::memory_order_release);
    const char* path = std::getenv("OSTREL_PLATFORM_WORLD");
    if (path == nullptr || *path == '\0')
        return;
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    // Catches a file that cannot be opened. An empty one gets past this check, but the parser
    // rejects it and the process ends below.
    if (!file)
        std::abort();
    try {
        s.world = parseWorld(json::parse(text.str()), &s.faults);
    } catch (const std::exception&) {
        std::abort();
    }
    if (!s.faults.empty())
        anyFault.store(true, std::memory_order_release);
}

// Handlers run from a copy and without the lock, since one that calls world() or onWorldReset()
// would otherwise deadlock on the mutex. A handler added during the run is first called at the
// next reset.
void runResetHandlers() {
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard lock(state().mutex);
        handlers = state().resetHandlers;
    }
    for (auto& handler : handlers)
        handler();
}

} // namespace

// Returns a copy, so the caller's view does not change when a test sets another world.
World world() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    loadLocked(s);
    return s.world;
}

// Gives the status a call should report, 0 meaning that it proceeds normally. Each query that
// finds a fault uses up one of its counts, so callers should ask once per simulated call.
std::int32_t injectedStatus(std::string_view call, std::string_view selector) {
    // Both flags are needed: before loading, the absence of faults proves nothing, because the
    // world file may still bring some.
    if (!anyFault.load(std::memory_order_acquire) && state().loaded.load(std::memory_order_acquire))
        return 0;
    auto& s = state();
    std::lock_guard lock(s.mutex);
    loadLocked(s);
    auto match = s.faults.end();
    // A fault for "call:selector" takes precedence over one for the whole call. It does so even
    // when used up, as its entry stays in the map and then yields 0.
    if (!selector.empty())
        match = s.faults.find(std::string(call) + ":" + std::string(selector));
    if (match == s.faults.end())
        match = s.faults.find(std::string(call));
    if (match == s.faults.end())
        return 0;
    Fault& fault = match->second;
    if (fault.succeedFirst > 0) {
        --fault.succeedFirst;
        return 0;
    }
    // Zero means used up; a negative count is never decreased and so fails without end.
    if (fault.remaining == 0)
        return 0;
    if (fault.remaining > 0)
        --fault.remaining;
    return fault.status;
}

// Handlers cannot be removed, so whatever one captures must live as long as the process.
void onWorldReset(std::function<void()> handler) {
    std::lock_guard lock(state().mutex);
    state().resetHandlers.push_back(std::move(handler));
}

namespace testing {

void injectStatus(const std::string& call, std::int32_t status, int afterCalls, int times) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Loading first keeps a world file read later from overwriting the fault added here.
    loadLocked(s);
    addFaultLocked(s, call, status, afterCalls, times);
}

void clearFaults() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.faults.clear();
    anyFault.store(false, std::memory_order_release);
}

// Handlers run before the switch, so one that asks for the world still gets the old one. Earlier
// faults are dropped with it.
void setWorld(const World& newWorld) {
    runResetHandlers();
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Counts as loaded from now on, so the world file cannot replace a world set by a test.
    s.loaded.store(true, std::memory_order_release);
    s.world = newWorld;
    s.faults.clear();
    anyFault.store(false, std::memory_order_release);
}

World currentWorld() { return world(); }

// Only parses: the current world stays as it is, and any "faults" in the text are ignored.
// Malformed text throws.
World worldFromJSON(const std::string& text) { return parseWorld(json::parse(text), nullptr); }

// Returns to the built-in defaults, not to the world file, and to the real clock.
void reset() {
    setWorld(World{});
    useRealClock();
}

} // namespace testing
} // namespace ostrel::platform

/*
 * Holds the simulated world of this process and builds it from JSON. The first call to world()
 * reads the file named by the setting, unless a test has set a world before that, and also hands
 * the faults listed there to the fault table. Callers receive copies, so a world they hold does
 * not change under them. Replacing the world first runs the reset handlers, then swaps the value
 * and clears the faults. One mutex guards the state, and handlers are run outside it.
 */
#include <OstrelPlatform/Faults.hpp>
#include <OstrelPlatform/Testing.hpp>
#include <OstrelPlatform/World.hpp>
#include <OstrelPlatform/WorldChoice.hpp>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace ostrel::platform {
namespace {

using nlohmann::json;

// A fault named by the world's setting, added once the world is in place.
struct SettingFault {
    std::string call;
    std::int32_t status;
    // Number of calls that succeed before the fault starts.
    int afterCalls;
    // Number of calls that then fail; a negative number means no limit.
    int times;
};

// The mutex guards every other field. Reset handlers are never removed, so whatever they capture
// must stay valid for the rest of the process.
struct State {
    std::mutex mutex;
    bool loaded = false; // the setting has been read, or a test set the world
    World world;
    std::vector<std::function<void()>> resetHandlers;
};

State& state() {
    static State* instance = new State; // outlives every static destructor that may still call in
    return *instance;
}

// Names must match exactly, case included. An unknown one throws instead of falling back to a
// default, so a misspelt setting cannot quietly select another behaviour; the two converters below
// do the same.
SinkConsumer consumerFromText(const std::string& text) {
    if (text == "none")
        return SinkConsumer::none;
    if (text == "immediate")
        return SinkConsumer::immediate;
    if (text == "paced")
        return SinkConsumer::paced;
    throw std::invalid_argument("unknown sink consumer \"" + text + "\"");
}

SinkQueueMode queueModeFromText(const std::string& text) {
    if (text == "normal")
        return SinkQueueMode::normal;
    if (text == "full")
        return SinkQueueMode::full;
    if (text == "refuse")
        return SinkQueueMode::refuse;
    throw std::invalid_argument("unknown sink queue mode \"" + text + "\"");
}

CodeAnchor anchorFromText(const std::string& text) {
    if (text == "apple")
        return CodeAnchor::apple;
    if (text == "appleGeneric")
        return CodeAnchor::appleGeneric;
    if (text == "none")
        return CodeAnchor::none;
    throw std::invalid_argument("unknown code anchor \"" + text + "\"");
}

// Accepts either a bare name, which sets only the kind and leaves the details at their defaults,
// or an object whose key selects the kind and carries details. The keys are tried in the order
// failed, replacing, delayMilliseconds, and the first one present decides. Anything else throws.
SystemExtensionEvent systemExtensionEventFromJSON(const json& item) {
    using Kind = SystemExtensionEvent::Kind;
    SystemExtensionEvent event;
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
        // Milliseconds become nanoseconds: 250 gives 250,000,000.
        event.nanoseconds = item.at("delayMilliseconds").get<std::uint64_t>() * 1'000'000ull;
    } else {
        throw std::invalid_argument("unknown system extension event " + item.dump());
    }
    return event;
}

// The outer list has one entry per request and the inner list that request's events in order. For
// example, [["needsUserApproval", "completed"], ["failed"]] gives two requests, with two events
// and one. An empty inner list still counts as a request.
std::vector<std::vector<SystemExtensionEvent>> systemExtensionRequestsFromJSON(const json& list) {
    std::vector<std::vector<SystemExtensionEvent>> requests;
    for (const auto& events : list) {
        auto& request = requests.emplace_back();
        for (const auto& item : events)
            request.push_back(systemExtensionEventFromJSON(item));
    }
    return requests;
}

// Starts from a default World and overwrites only what the document names, so an absent key keeps
// its default. Keys not looked up here are ignored, while a value of the wrong type makes the JSON
// library throw. Faults are not part of a World, so they go to the separate list, or are skipped
// when that is null.
World parseWorld(const json& document, std::vector<SettingFault>* faults) {
    World world;
    if (auto camera = document.find("camera"); camera != document.end()) {
        auto& c = world.camera;
        c.present = camera->value("present", c.present);
        c.uid = camera->value("uid", c.uid);
        c.name = camera->value("name", c.name);
        c.width = camera->value("width", c.width);
        c.height = camera->value("height", c.height);
        c.pixelFormat = camera->value("pixelFormat", c.pixelFormat);
        c.uidInLowerCase = camera->value("uidInLowerCase", c.uidInLowerCase);
        c.outputStreams = camera->value("outputStreams", c.outputStreams);
        c.sinkQueueCapacity = camera->value("sinkQueueCapacity", c.sinkQueueCapacity);
        // Enumerations are stored as text, so they need a conversion and cannot use value() with a
        // default as the plain fields do.
        if (camera->contains("sinkQueue"))
            c.sinkQueueMode = queueModeFromText(camera->at("sinkQueue").get<std::string>());
        if (camera->contains("sinkConsumer"))
            c.sinkConsumer = consumerFromText(camera->at("sinkConsumer").get<std::string>());
        c.pixelBufferBytesPerRow = camera->value("pixelBufferBytesPerRow", c.pixelBufferBytesPerRow);
        c.sinkConsumerTimes = camera->value("sinkConsumerTimes", c.sinkConsumerTimes);
    }
    if (auto microphone = document.find("microphone"); microphone != document.end()) {
        world.microphone.present = microphone->value("present", world.microphone.present);
        world.microphone.uid = microphone->value("uid", world.microphone.uid);
        world.microphone.name = microphone->value("name", world.microphone.name);
        world.microphone.selectable = microphone->value("selectable", world.microphone.selectable);
    }
    world.otherCameras = document.value("otherCameras", world.otherCameras);
    world.unreadableCameraUID = document.value("unreadableCameraUID", world.unreadableCameraUID);
    world.uidTranslationFails = document.value("uidTranslationFails", world.uidTranslationFails);
    world.halOutputComponent = document.value("halOutputComponent", world.halOutputComponent);
    world.renderCycleFrames = document.value("renderCycleFrames", world.renderCycleFrames);
    if (auto codes = document.find("codeIdentities"); codes != document.end()) {
        for (const auto& code : *codes) {
            CodeIdentity identity;
            // The only required key of an identity: at() throws when it is missing.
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
        // A list that is present replaces the default whole, even when it is empty.
        if (extensions->contains("bundledExtensions"))
            e.bundledExtensions = extensions->at("bundledExtensions").get<std::vector<std::string>>();
        if (extensions->contains("activations"))
            e.activations = systemExtensionRequestsFromJSON(extensions->at("activations"));
        if (extensions->contains("deactivations"))
            e.deactivations = systemExtensionRequestsFromJSON(extensions->at("deactivations"));
    }
    if (faults != nullptr) {
        if (auto list = document.find("faults"); list != document.end()) {
            for (const auto& fault : *list) {
                // By default a fault applies from the first call and never runs out. With
                // afterCalls 2 and times 1, two calls succeed, the third fails and later ones run
                // normally.
                faults->push_back(SettingFault{fault.at("call").get<std::string>(),
                                               fault.at("status").get<std::int32_t>(),
                                               fault.value("afterCalls", 0), fault.value("times", -1)});
            }
        }
    }
    return world;
}

// The setting is read once per process; a broken setting is a broken test
// setup, so it ends the process instead of silently running another world.
void loadLocked(State& s) {
    if (s.loaded)
        return;
    s.loaded = true;
    const char* path = std::getenv("OSTREL_PLATFORM_WORLD");
    // Without a setting the default World stays in place and counts as loaded.
    if (path == nullptr || *path == '\0')
        return;
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    // A file that could not be opened leaves the stream failed. An empty file passes this test but
    // is refused by the parser below.
    if (!file)
        std::abort();
    std::vector<SettingFault> faults;
    try {
        s.world = parseWorld(json::parse(text.str()), &faults);
    } catch (const std::exception&) {
        std::abort();
    }
    // Added only after the whole document has parsed. The state's mutex is held here, so addFault
    // must not ask for the world, which would lock it a second time. If two entries name the same
    // call, the later one replaces the earlier.
    for (const auto& fault : faults)
        addFault(fault.call, fault.status, fault.afterCalls, fault.times);
}

// Works on a copy without holding the mutex, so a handler may call world() or register another
// handler, which first runs at the next reset.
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

// Returns a snapshot; a caller that keeps it does not see a later setWorld.
World world() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    loadLocked(s);
    return s.world;
}

void onWorldReset(std::function<void()> handler) {
    std::lock_guard lock(state().mutex);
    state().resetHandlers.push_back(std::move(handler));
}

namespace testing {

// The reset handlers run before the swap and before the lock is taken, so a handler that calls
// world() does not deadlock and still gets the old world.
void setWorld(const World& newWorld) {
    inProcessWorldAskedFor();
    runResetHandlers();
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Marks the setting as dealt with, so a later world() cannot load the file over the test's
    // world.
    s.loaded = true;
    s.world = newWorld;
    // Drops injected faults along with the old world, so a test has to inject its own after this
    // call. The fault table's mutex is taken inside the state's mutex; code holding the former
    // must therefore not call world().
    clearFaults();
}

World currentWorld() {
    return world();
}

// Only parses: the current world stays as it is, faults in the text are ignored, and errors reach
// the caller as exceptions instead of ending the process.
World worldFromJSON(const std::string& text) {
    return parseWorld(json::parse(text), nullptr);
}

// Goes to the default World, not back to the one named by the setting. The clock is switched last,
// so reset handlers still run on the virtual clock if a test had turned it on.
void reset() {
    setWorld(World{});
    useRealClock();
}

} // namespace testing
} // namespace ostrel::platform

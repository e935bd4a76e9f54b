#include "CameraTestSupport.hpp"
#include "OstrelCameraSources.hpp"

#include <gtest/gtest.h>

namespace testing_ = ostrel::platform::testing;
using namespace ostrel;
using namespace ostrel::camera;
using namespace ostrel::camera::testsupport;
using testing_::ExtensionClient;

namespace {

constexpr char sourceStreamID[] = "0AD8C8C2-C85C-4DCF-AFA9-70415819E241";
constexpr char sinkStreamID[] = "0AD8C8C2-C85C-4DCF-AFA9-70415819E242";
constexpr std::uint64_t interval = 33'333'333;

class SinkAdmission : public ::testing::Test {
protected:
    void SetUp() override {
        useWorld({bridgeIdentity(bridgePid), bridgeIdentity(secondBridgePid)});
        testing_::setMainBundleInfoDictionary({{"OstrelTeamIdentifier", std::string(team)}});
        source = OstrelCameraProviderSource::create();
    }
    void TearDown() override {
        clients.clear();
        source.reset();
        testing_::reset();
    }

    static void useWorld(std::vector<testing_::CodeIdentity> identities) {
        testing_::World world;
        world.codeIdentities = std::move(identities);
        // Replacing the world also restores the main bundle; keep what the test set.
        const auto info = NSBundle::mainBundle()->infoDictionary();
        testing_::setWorld(world);
        testing_::setMainBundleInfoDictionary(info);
        // Ticks come when the test moves the clock.
        testing_::useVirtualClock();
    }

    std::shared_ptr<ExtensionClient> connect(std::optional<std::string> signingID, std::int32_t pid,
                                             std::optional<NSUUID> clientID = std::nullopt) {
        auto client = ExtensionClient::connect(source->provider(), {std::move(signingID), pid, clientID});
        clients.push_back(client);
        return client;
    }
    std::shared_ptr<ExtensionClient> bridge(std::int32_t pid = bridgePid) {
        return connect(relaySigningIdentifier, pid);
    }

    // One tick of the camera's timer, after everything queued before. The
    // admitted sink client, while it feeds, is asked for a frame at each.
    static void tick() {
        settle();
        testing_::advanceClock(interval);
        settle();
    }

    std::shared_ptr<OstrelCameraProviderSource> source;
    std::vector<std::shared_ptr<ExtensionClient>> clients;
};

TEST_F(SinkAdmission, OnlyTheSignedBridgeOfTheTeamIsAdmitted) {
    struct Case {
        const char* name;
        std::optional<std::string> signingID;
        std::any team;                                  // the info dictionary's value; empty: key missing
        std::vector<testing_::CodeIdentity> identities; // the world's code identities
        bool codeSigningCalled;
        bool admitted;
    };
    const std::vector<testing_::CodeIdentity> signedBridge = {bridgeIdentity(bridgePid)};
    const Case cases[] = {
        {"the bridge", relaySigningIdentifier, std::string(team), signedBridge, true, true},
        {"no signing identifier", std::nullopt, std::string(team), signedBridge, false, false},
        {"another signing identifier", "com.ostrel.OstrelRelayX", std::string(team), signedBridge, false,
         false},
        {"identifier differs in case", "com.ostrel.ostrelrelay", std::string(team), signedBridge, false,
         false},
        {"team missing", relaySigningIdentifier, std::any(), signedBridge, false, false},
        {"team not a string", relaySigningIdentifier, std::any(std::int64_t{1234567890}), signedBridge, false,
         false},
        {"team in lower case", relaySigningIdentifier, std::string("ostrelteam"), signedBridge, false, false},
        {"team of 9 characters", relaySigningIdentifier, std::string("OSTRELTEA"), signedBridge, false,
         false},
        {"team of 11 characters", relaySigningIdentifier, std::string("OSTRELTEAM1"), signedBridge, false,
         false},
        {"team with a line end", relaySigningIdentifier, std::string("OSTRELTEAM\n"), signedBridge, false,
         false},
        {"team at the range edges",
         relaySigningIdentifier,
         std::string("AZ09AZ09AZ"),
         {bridgeIdentity(bridgePid, "AZ09AZ09AZ")},
         true,
         true},
        // Each neighbour of a range, signed into the bridge's certificate too,
        // so only the team check stands between it and the sink.
        {"team with '[' just after Z",
         relaySigningIdentifier,
         std::string("OSTRELTEA["),
         {bridgeIdentity(bridgePid, "OSTRELTEA[")},
         false,
         false},
        {"team with '@' just before A",
         relaySigningIdentifier,
         std::string("@STRELTEAM"),
         {bridgeIdentity(bridgePid, "@STRELTEAM")},
         false,
         false},
        {"team with '/' just before 0",
         relaySigningIdentifier,
         std::string("OSTRELTEA/"),
         {bridgeIdentity(bridgePid, "OSTRELTEA/")},
         false,
         false},
        {"team with ':' just after 9",
         relaySigningIdentifier,
         std::string("OSTRELTEA:"),
         {bridgeIdentity(bridgePid, "OSTRELTEA:")},
         false,
         false},
        {"code not found", relaySigningIdentifier, std::string(team), {}, true, false},
        {"signed by another team",
         relaySigningIdentifier,
         std::string(team),
         {bridgeIdentity(bridgePid, "OTHERTEAM1")},
         true,
         false},
        {"changed after signing",
         relaySigningIdentifier,
         std::string(team),
         {{bridgePid, true, relaySigningIdentifier, team, testing_::CodeAnchor::appleGeneric, false}},
         true,
         false},
        {"self-signed",
         relaySigningIdentifier,
         std::string(team),
         {{bridgePid, true, relaySigningIdentifier, team, testing_::CodeAnchor::none, true}},
         true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NSPropertyListDictionary info;
        if (c.team.has_value())
            info["OstrelTeamIdentifier"] = c.team;
        testing_::setMainBundleInfoDictionary(info);
        useWorld(c.identities);
        source = OstrelCameraProviderSource::create();
        auto candidate = connect(c.signingID, bridgePid);
        auto viewer = connect(std::nullopt, 900);

        const std::uint64_t callsBefore = testing_::codeSigningCallCount();
        EXPECT_EQ(candidate->startStream(sinkStreamID), c.admitted);
        EXPECT_EQ(testing_::codeSigningCallCount() > callsBefore, c.codeSigningCalled);
        // The admitted bridge is the sink's client: the first tick asks it for a frame.
        settle();
        EXPECT_EQ(candidate->consumeRequests(), c.admitted ? 1u : 0u);
        // Readers of the source stream are never asked for anything.
        const std::uint64_t callsBeforeReader = testing_::codeSigningCallCount();
        EXPECT_TRUE(viewer->startStream(sourceStreamID));
        EXPECT_TRUE(candidate->startStream(sourceStreamID));
        EXPECT_EQ(testing_::codeSigningCallCount(), callsBeforeReader);
        clients.clear();
    }
}

TEST_F(SinkAdmission, OneBridgeAtATimeUntilItStopsOrDisconnects) {
    enum class Release { stopSink, disconnect };
    for (const Release release : {Release::stopSink, Release::disconnect}) {
        SCOPED_TRACE(release == Release::stopSink ? "first stops its sink" : "first disconnects");
        source = OstrelCameraProviderSource::create();
        auto first = bridge(bridgePid);
        auto second = bridge(secondBridgePid);
        ASSERT_TRUE(first->startStream(sinkStreamID));
        EXPECT_FALSE(second->startStream(sinkStreamID));
        tick();
        EXPECT_EQ(first->consumeRequests(), 2u); // the timer's first tick, at once, and this one

        // The same client, also through another client object with its
        // clientID, is admitted again and is then the one held: the camera
        // asks that object for frames.
        EXPECT_TRUE(first->startStream(sinkStreamID));
        auto sameClient = connect(relaySigningIdentifier, bridgePid, first->client()->clientID());
        EXPECT_TRUE(source->camera()->ostrelCamera()->accept(
            std::make_shared<FrameworkClient>(sameClient->client())));
        EXPECT_FALSE(second->startStream(sinkStreamID));
        const std::uint64_t firstRequests = first->consumeRequests();
        tick();
        EXPECT_EQ(sameClient->consumeRequests(), 1u);
        EXPECT_EQ(first->consumeRequests(), firstRequests);

        // A client other than the admitted one leaving changes nothing.
        auto reader = connect(std::nullopt, 900);
        reader->disconnect();
        second->disconnect();
        second = bridge(secondBridgePid);
        tick();
        EXPECT_EQ(sameClient->consumeRequests(), 2u);
        EXPECT_FALSE(second->startStream(sinkStreamID));

        if (release == Release::stopSink) {
            EXPECT_TRUE(first->stopStream(sinkStreamID));
        } else {
            first->disconnect();
        }
        // Released: nobody is asked for frames, and the sink is free.
        tick();
        EXPECT_EQ(sameClient->consumeRequests(), 2u);
        EXPECT_TRUE(second->startStream(sinkStreamID));
        settle();
        EXPECT_EQ(second->consumeRequests(), 1u);
        clients.clear();
    }
}

TEST_F(SinkAdmission, DisconnectOfTheHeldClientByAnyObjectWithItsClientIDEndsTheFeed) {
    auto first = bridge();
    ASSERT_TRUE(first->startStream(sinkStreamID));
    settle();
    const std::uint64_t requests = first->consumeRequests();
    ASSERT_EQ(requests, 1u);
    // The framework may describe the same client with a new object.
    source->disconnectClient(
        std::make_shared<CMIOExtensionClient>(first->client()->clientID(), std::nullopt, 0));
    tick();
    EXPECT_EQ(first->consumeRequests(), requests);
    EXPECT_TRUE(bridge(secondBridgePid)->startStream(sinkStreamID));
}

} // namespace

// The microphone across the processes of one machine, as a recording
// application hears it: the platform service, the audio server with the
// built plug-in, the camera (the bridge needs both devices), `OstrelRelay
// stream` fed by the packet generator, and OstrelRecorder. Every frame a
// recorder hears is compared bit for bit with the generator's audio log;
// silence inside the program is allowed only where a counter says why.
// Timing (the wall-clock delay) is reported, never asserted.
#include "MachineAudioTestSupport.hpp"
#include "MachineTestSupport.hpp"
#include <algorithm>

#include <AudioMarker.hpp>
#include <OstrelPlatform/Testing.hpp>
#include <OstrelPlatformService/AudioProtocol.hpp>
#include <OstrelPlatformService/CameraProtocol.hpp>
#include <OstrelPlatformService/ServiceProtocol.hpp>

#include <gmock/gmock.h>
#include <sndfile.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace ostrel::platform::service::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using tools::AudioMarker;

// How long the program plays in the main run: 30 s, long enough for the
// machine's stalls to show; OSTREL_MICROPHONE_SECONDS sets another length
// (6 s at least) and prints the same figures.
int programLength() {
    const char* setting = std::getenv("OSTREL_MICROPHONE_SECONDS");
    const int seconds = setting != nullptr ? std::atoi(setting) : 0;
    return seconds >= 6 ? seconds : 30;
}
constexpr std::int64_t loopbackDelay = 1024;

using Frame = std::array<float, 2>;

bool silent(const Frame& frame) {
    return frame[0] == 0.0f && frame[1] == 0.0f;
}
bool sameBits(const Frame& a, const Frame& b) {
    return std::memcmp(a.data(), b.data(), sizeof(Frame)) == 0;
}

std::vector<Frame> framesOf(const std::vector<float>& samples) {
    std::vector<Frame> frames(samples.size() / 2);
    std::memcpy(frames.data(), samples.data(), frames.size() * sizeof(Frame));
    return frames;
}

// The generator's audio log: every frame it wrote, in program order.
std::vector<Frame> readAudioLog(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), {});
    std::vector<Frame> frames(bytes.size() / sizeof(Frame));
    std::memcpy(frames.data(), bytes.data(), frames.size() * sizeof(Frame));
    return frames;
}

std::vector<Frame> readWav(const fs::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
    if (file == nullptr)
        return {};
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.samplerate, 48000);
    std::vector<float> samples(static_cast<std::size_t>(info.frames) * 2);
    EXPECT_EQ(sf_readf_float(file, samples.data(), info.frames), info.frames);
    sf_close(file);
    return framesOf(samples);
}

// What the audio server handed the plug-in's output stream, by output
// sample time (the server's mix log), and the players' sum it was made from.
class MixTimeline {
public:
    explicit MixTimeline(const fs::path& path) {
        std::ifstream file(path, std::ios::binary);
        for (;;) {
            double sampleTime = 0;
            std::uint32_t frames = 0, channels = 0;
            if (!file.read(reinterpret_cast<char*>(&sampleTime), sizeof sampleTime) ||
                !file.read(reinterpret_cast<char*>(&frames), sizeof frames) ||
                !file.read(reinterpret_cast<char*>(&channels), sizeof channels))
                break;
            std::vector<float> written(std::size_t{frames} * channels), sent(written.size());
            if (channels != 2 ||
                !file.read(reinterpret_cast<char*>(written.data()),
                           std::streamsize(written.size() * sizeof(float))) ||
                !file.read(reinterpret_cast<char*>(sent.data()),
                           std::streamsize(sent.size() * sizeof(float))))
                break;
            const auto at = static_cast<std::int64_t>(sampleTime);
            if (frames_.empty())
                first_ = at;
            if (at < first_ + std::int64_t(frames_.size()))
                continue; // never happens: output times only grow
            frames_.resize(std::size_t(at - first_), Frame{});
            sent_.resize(frames_.size(), Frame{});
            present_.resize(frames_.size(), false);
            const auto added = framesOf(written);
            frames_.insert(frames_.end(), added.begin(), added.end());
            const auto addedSent = framesOf(sent);
            sent_.insert(sent_.end(), addedSent.begin(), addedSent.end());
            present_.resize(frames_.size(), true);
            last_ = at + frames;
            ++cycles_;
        }
    }
    // The frame mixed at output sample time `t`, if a mix was written there.
    const Frame* at(std::int64_t t) const {
        if (t < first_ || t >= first_ + std::int64_t(frames_.size()) || !present_[std::size_t(t - first_)])
            return nullptr;
        return &frames_[std::size_t(t - first_)];
    }
    // What the players sent for output sample time `t`, before the device's
    // processing (volume, mute), if a mix was written there.
    const Frame* sentAt(std::int64_t t) const {
        return at(t) != nullptr ? &sent_[std::size_t(t - first_)] : nullptr;
    }
    std::int64_t first() const { return first_; }
    std::int64_t end() const { return last_; }
    std::size_t cycles() const { return cycles_; }
    // Whether a mix was written for the cycle from `t` on and was silence throughout.
    bool silentCycle(std::int64_t t, std::int64_t frames = 512) const {
        for (std::int64_t i = t; i < t + frames; ++i)
            if (const Frame* frame = at(i); frame == nullptr || !silent(*frame))
                return false;
        return true;
    }
    // Output sample time of the last frame other than silence mixed before `before`, or -1.
    std::int64_t lastSoundBefore(std::int64_t before) const {
        for (std::int64_t t = std::min(before, last_) - 1; t >= first_; --t)
            if (const Frame* frame = at(t); frame != nullptr && !silent(*frame))
                return t;
        return -1;
    }
    // Output sample time of every marker in the mix, by program position.
    std::map<std::uint32_t, std::vector<std::int64_t>> markers() const {
        std::map<std::uint32_t, std::vector<std::int64_t>> found;
        for (std::size_t i = 0; i + AudioMarker::frames <= frames_.size(); ++i)
            if (present_[i])
                if (const auto marker = AudioMarker::read(frames_[i].data()))
                    found[marker->position].push_back(first_ + std::int64_t(i));
        return found;
    }

private:
    std::int64_t first_ = 0, last_ = 0;
    std::vector<Frame> frames_;
    std::vector<Frame> sent_;
    std::vector<bool> present_;
    std::size_t cycles_ = 0;
};

// What a recorder wrote and said.
struct Recording {
    json summary;
    std::int64_t firstInputSampleTime = 0;
    std::vector<Frame> frames;

    std::int64_t endInputSampleTime() const { return firstInputSampleTime + std::int64_t(frames.size()); }
    const Frame& at(std::int64_t inputSampleTime) const {
        return frames[static_cast<std::size_t>(inputSampleTime - firstInputSampleTime)];
    }
};

// A stretch of silence inside the program, in input sample times, and the
// program frames that never arrived around it.
struct Gap {
    std::int64_t inputSampleTime = 0;
    std::int64_t frames = 0;
    std::int64_t programFramesLost = 0;
};

// A recording set against the program it should carry, frame by frame:
// each frame is the next program frame, silence (a gap opens), or, after a
// skip, a later program frame (the smallest later position that matches
// four frames; the tone repeats every 1,200 frames, so a skip of more may
// be placed early, which the next marker corrects: only its position
// counts). A heard marker sets the position; one before the position
// expected means the program went back. Anything else is altered.
struct Comparison {
    std::vector<std::pair<std::int64_t, std::int64_t>> markers; // (program position, input sample time)
    std::vector<Gap> gaps;                                      // closed by a program frame heard after them
    std::vector<Gap> silences; // the silent stretches of those gaps, where they are
    std::int64_t heard = 0;    // frames equal to their program frame
    std::int64_t altered = 0;  // frames neither their program frame nor silence
    std::string firstAltered;
    std::int64_t silenceBefore = 0;     // frames before the program's first frame heard
    std::int64_t lastProgramInput = -1; // input sample time of the last program frame heard
    std::int64_t lastProgramPosition = -1;

    bool intact() const { return altered == 0; }
    std::int64_t lost() const {
        std::int64_t frames = 0;
        for (const Gap& gap : gaps)
            frames += gap.programFramesLost;
        return frames;
    }
};

Comparison compare(const Recording& recording, const std::vector<Frame>& program) {
    Comparison result;
    const auto& frames = recording.frames;
    const auto count = static_cast<std::int64_t>(frames.size());
    const auto length = static_cast<std::int64_t>(program.size());
    std::int64_t position = -1; // the program frame expected next; -1 before the first marker
    std::optional<Gap> open;
    auto matchesFrom = [&](std::int64_t index, std::int64_t at, std::int64_t run) {
        for (std::int64_t k = 0; k < run; ++k)
            if (index + k >= count || at + k >= length ||
                !sameBits(frames[std::size_t(index + k)], program[std::size_t(at + k)]))
                return false;
        return true;
    };
    auto alter = [&](std::int64_t index, const std::string& why) {
        if (result.altered++ == 0)
            result.firstAltered =
                "input sample time " + std::to_string(recording.firstInputSampleTime + index) + ": " + why;
    };
    auto openGap = [&](std::int64_t index) {
        if (!open)
            open = Gap{recording.firstInputSampleTime + index, 0, 0};
    };
    for (std::int64_t i = 0; i < count; ++i) {
        const Frame& frame = frames[std::size_t(i)];
        if (i + std::int64_t(AudioMarker::frames) <= count)
            if (const auto marker = AudioMarker::read(frame.data())) {
                result.markers.push_back({marker->position, recording.firstInputSampleTime + i});
                if (position < 0)
                    result.silenceBefore = i;
                else if (marker->position < position)
                    alter(i, "marker " + std::to_string(marker->position) + " where " +
                                 std::to_string(position) + " was due");
                else if (marker->position > position && !open && !result.gaps.empty()) {
                    // The last skip was placed too early by whole periods of the tone.
                    result.gaps.back().programFramesLost += marker->position - position;
                } else if (marker->position > position) {
                    openGap(i);
                    open->programFramesLost += marker->position - position;
                }
                position = marker->position;
            }
        if (position >= 0 && position < length && sameBits(frame, program[std::size_t(position)])) {
            if (open) {
                result.gaps.push_back(*open);
                open.reset();
            }
            ++result.heard;
            result.lastProgramInput = recording.firstInputSampleTime + i;
            result.lastProgramPosition = position++;
            continue;
        }
        if (silent(frame)) {
            if (position >= 0 && position < length) {
                openGap(i);
                open->frames += 1;
            }
            continue;
        }
        // A skip: the program goes on at a later position (before any marker:
        // its first frames were lost).
        if (position < 0) {
            result.silenceBefore = i;
            position = 0;
            if (sameBits(frame, program[0])) {
                --i;
                continue;
            }
        }
        std::int64_t later = position + 1;
        // Up to 2 s on: a stalled bridge refuses what overflows its ring, then skips.
        const std::int64_t bound = std::min(length, position + 96'000);
        while (later < bound && !matchesFrom(i, later, 4))
            ++later;
        if (later >= bound) {
            if (result.altered == 0) {
                // Where in the program these frames are, if anywhere: for the report.
                std::int64_t found = 0;
                while (found < length && !matchesFrom(i, found, 4))
                    ++found;
                alter(i, "neither silence nor the program (position " + std::to_string(position) +
                             " due; found at " + (found < length ? std::to_string(found) : "none") + ")");
            } else {
                alter(i, "");
            }
            continue;
        }
        openGap(i);
        open->programFramesLost += later - position;
        result.gaps.push_back(*open);
        open.reset();
        ++result.heard;
        result.lastProgramInput = recording.firstInputSampleTime + i;
        result.lastProgramPosition = later;
        position = later + 1;
    }
    for (const Gap& gap : result.gaps)
        if (gap.frames > 0)
            result.silences.push_back(gap);
    // A skip placed early leaves the frames after it unmatched until the next
    // marker: gaps with no marker heard between them are one gap.
    std::vector<Gap> merged;
    std::size_t nextMarker = 0;
    for (const Gap& gap : result.gaps) {
        bool markerBetween = false;
        if (!merged.empty()) {
            const std::int64_t previousEnd = merged.back().inputSampleTime + merged.back().frames;
            while (nextMarker < result.markers.size() && result.markers[nextMarker].second <= previousEnd)
                ++nextMarker;
            markerBetween = nextMarker < result.markers.size() &&
                            result.markers[nextMarker].second <= gap.inputSampleTime;
        }
        if (merged.empty() || markerBetween) {
            merged.push_back(gap);
            continue;
        }
        merged.back().frames += gap.frames;
        merged.back().programFramesLost += gap.programFramesLost;
    }
    result.gaps = std::move(merged);
    return result;
}

// Whether the recorder's whole input cycle around `t` is silence: what a
// cycle it missed leaves in its file.
bool silentInputCycle(const Recording& recording, std::int64_t t) {
    const std::int64_t from = t - ((t % 512) + 512) % 512;
    for (std::int64_t i = std::max(from, recording.firstInputSampleTime);
         i < std::min(from + 512, recording.endInputSampleTime()); ++i)
        if (!silent(recording.at(i)))
            return false;
    return true;
}

// The loopback, frame by frame: what a recorder hears at input sample time t
// is exactly what was mixed at output sample time t - 1,024, and silence
// where nothing was mixed there; or silence throughout a cycle the recorder
// missed (at most as many as it counted). Returns the frames that are none
// of these.
std::int64_t loopbackMismatches(const Recording& recording, const MixTimeline& mix, std::string& first) {
    std::int64_t wrong = 0;
    std::set<std::int64_t> missed;
    const auto recorderMissed = recording.summary.value("cyclesMissed", 0);
    for (std::int64_t t = recording.firstInputSampleTime; t < recording.endInputSampleTime(); ++t) {
        const Frame* mixed = mix.at(t - loopbackDelay);
        const Frame& heard = recording.at(t);
        if (mixed != nullptr ? sameBits(heard, *mixed) : silent(heard))
            continue;
        if (silent(heard) && silentInputCycle(recording, t) &&
            (missed.size() < std::size_t(recorderMissed) || missed.contains(t - ((t % 512) + 512) % 512))) {
            missed.insert(t - ((t % 512) + 512) % 512);
            continue;
        }
        if (wrong++ == 0)
            first = "input sample time " + std::to_string(t) +
                    (mixed ? " differs from its mix" : " is not silent");
    }
    return wrong;
}

std::string describe(const Comparison& comparison) {
    std::ostringstream text;
    text << comparison.heard << " frames heard, " << comparison.altered << " altered ("
         << comparison.firstAltered << "), " << comparison.markers.size() << " markers, gaps:";
    for (const Gap& gap : comparison.gaps)
        text << " [" << gap.inputSampleTime << " +" << gap.frames << ", " << gap.programFramesLost
             << " lost]";
    return text.str();
}

// A run of whole cycles, [from, to) in sample times.
struct Span {
    std::int64_t from = 0, to = 0;
    bool empty() const { return to <= from; }
    // Whether the stretch from `start` of `frames` frames meets the span (touching counts).
    bool meets(std::int64_t start, std::int64_t frames) const {
        return start <= to && start + frames >= from;
    }
};

std::int64_t cycleStart(std::int64_t t) {
    return t - ((t % 512) + 512) % 512;
}

// Where the output mute was on, as the device's processing shows it: the
// cycles whose mix it zeroed although the players sent sound, in output
// sample times. `altered` counts cycles it changed otherwise (at 0 dB,
// none); `soundInside` the cycles inside the span with sound mixed.
Span zeroedByTheDevice(const MixTimeline& mix, std::int64_t& altered, std::int64_t& soundInside) {
    std::vector<std::int64_t> zeroed;
    for (std::int64_t cycle = mix.first(); cycle < mix.end(); cycle += 512) {
        if (mix.at(cycle) == nullptr)
            continue;
        bool writtenSilent = true, sentSilent = true, same = true;
        for (std::int64_t t = cycle; t < cycle + 512; ++t) {
            writtenSilent = writtenSilent && silent(*mix.at(t));
            sentSilent = sentSilent && silent(*mix.sentAt(t));
            same = same && sameBits(*mix.at(t), *mix.sentAt(t));
        }
        if (writtenSilent && !sentSilent)
            zeroed.push_back(cycle);
        else if (!same)
            ++altered;
    }
    if (zeroed.empty())
        return {};
    const Span span{zeroed.front(), zeroed.back() + 512};
    for (std::int64_t cycle = span.from; cycle < span.to; cycle += 512)
        soundInside += mix.at(cycle) != nullptr && !mix.silentCycle(cycle) ? 1 : 0;
    return span;
}

// Where the input mute was on, as the recording shows it: the longest
// stretch of wholly silent input cycles among which sound had been mixed
// 1,024 frames before, in input sample times. `elsewhere` counts such
// cycles outside it (cycles the recorder missed look alike).
Span unheardCycles(const Recording& recording, const MixTimeline& mix, std::int64_t& elsewhere) {
    auto silentCycle = [&](std::int64_t cycle) {
        for (std::int64_t t = std::max(cycle, recording.firstInputSampleTime);
             t < std::min(cycle + 512, recording.endInputSampleTime()); ++t)
            if (!silent(recording.at(t)))
                return false;
        return true;
    };
    auto soundMixed = [&](std::int64_t cycle) {
        for (std::int64_t t = cycle; t < cycle + 512; ++t)
            if (const Frame* mixed = mix.at(t - loopbackDelay); mixed != nullptr && !silent(*mixed))
                return true;
        return false;
    };
    std::vector<std::pair<Span, std::int64_t>> runs; // each with its count of unheard cycles
    std::optional<std::pair<Span, std::int64_t>> run;
    for (std::int64_t cycle = cycleStart(recording.firstInputSampleTime);
         cycle < recording.endInputSampleTime(); cycle += 512) {
        if (!silentCycle(cycle)) {
            if (run && run->second > 0)
                runs.push_back(*run);
            run.reset();
            continue;
        }
        if (!run)
            run = {Span{cycle, cycle}, 0};
        run->first.to = cycle + 512;
        run->second += soundMixed(cycle) ? 1 : 0;
    }
    if (run && run->second > 0)
        runs.push_back(*run);
    if (runs.empty())
        return {};
    const auto longest = std::max_element(runs.begin(), runs.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; });
    for (const auto& other : runs)
        elsewhere += &other != &*longest ? other.second : 0;
    return longest->first;
}

// The bridge's report lines, read on a thread of their own so that its
// acknowledgements never fill the pipe; the test waits for counts of them.
class BridgeLines {
public:
    explicit BridgeLines(ChildProcess& relay) : thread_([this, &relay] { read(relay); }) {}
    ~BridgeLines() { thread_.join(); }
    BridgeLines(const BridgeLines&) = delete;
    BridgeLines& operator=(const BridgeLines&) = delete;

    // Waits until `count` audio packets were accepted; false if the bridge
    // ended or went quiet first.
    bool waitForAudio(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ended_ || audioAccepted_ >= count; });
        return audioAccepted_ >= count;
    }
    std::size_t audioRefused() {
        std::lock_guard lock(mutex_);
        return audioRefused_;
    }
    std::string error() {
        std::lock_guard lock(mutex_);
        return error_;
    }

private:
    void read(ChildProcess& relay) {
        for (std::string line; !(line = relay.readLine()).empty();) {
            const json report = json::parse(line, nullptr, false);
            std::lock_guard lock(mutex_);
            if (report.is_object() && report.value("ack", 0) == 2)
                ++(report.value("accepted", false) ? audioAccepted_ : audioRefused_);
            if (report.is_object() && report.contains("error"))
                error_ = line;
            changed_.notify_all();
        }
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t audioAccepted_ = 0, audioRefused_ = 0;
    std::string error_;
    bool ended_ = false;
    std::thread thread_;
};

class MicrophoneMachine : public ::testing::Test {
protected:
    void SetUp() override {
        fs::copy(BUILT_APP, app, fs::copy_options::recursive);
        ostrel::platform::testing::enterMachine(root.folder);
        ::setenv("OSTREL_PLATFORM_MAIN_BUNDLE", app.c_str(), 1);
        ASSERT_THAT(service.readLine(), HasSubstr("\"ready\"")) << service.readAllErrors();
        watcher = connectTo(root);
        ASSERT_TRUE(watcher);
        events.attach(*watcher);
        ASSERT_TRUE(watcher->request(protocol::common::subscribe, {{"topics", {"cmio", "audio"}}}).ok());
        audio = std::make_unique<MachineAudioServer>(
            root, MachineAudioServer::withPlugIn,
            std::vector<std::string>{"OSTREL_AUDIO_SERVER_MIX_LOG=" + mixLog.string()});
        ASSERT_FALSE(audio->waitUntilReady().is_null()) << audio->process().readAllErrors();
        activateCamera();
    }
    void TearDown() override {
        ostrel::platform::testing::leaveMachine();
        ::unsetenv("OSTREL_PLATFORM_MAIN_BUNDLE");
    }

    void activateCamera() {
        ASSERT_EQ(machinetesting::activateCameraExtension(queue.get(), failureBound), "completed");
        ASSERT_TRUE(events.waitFor(protocol::camera::devicesPublished));
    }

    std::vector<std::string> machine() const { return {"OSTREL_PLATFORM_ROOT=" + root.folder.string()}; }
    fs::path file(const std::string& name) const { return temporary.parent() / name; }

    // `OstrelRelay stream` of the app fed through a FIFO by the generator,
    // paced, for `seconds` of program; the FIFO stays open after the last
    // packet, so the bridge plays out what it holds and goes on running.
    struct Bridge {
        std::unique_ptr<ChildProcess> generator;
        std::unique_ptr<ChildProcess> relay;
        std::unique_ptr<BridgeLines> lines;
        fs::path audioLog;
    };
    Bridge startBridge(const std::string& name, int seconds) {
        const fs::path fifo = file("feed-" + name);
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        Bridge bridge;
        bridge.audioLog = file(name + ".f32");
        const auto commands = machinetesting::fedBridgeCommands(
            std::string(OSTREL_GENERATOR_PATH) + " --pace --seconds " + std::to_string(seconds) +
                " --audio-log " + bridge.audioLog.string(),
            fifo, (app / "Contents/MacOS/OstrelRelay").string(), machinetesting::FeedEnd::holdOpen);
        bridge.generator = std::make_unique<ChildProcess>(commands.generator);
        bridge.relay = std::make_unique<ChildProcess>(commands.relay, machine());
        bridge.lines = std::make_unique<BridgeLines>(*bridge.relay);
        return bridge;
    }
    // Ends the feed and returns what the server says the bridge's I/O did.
    // The bridge sees the end of its input: between packets it exits 0; if
    // the generator was still writing, the cut packet ends it with
    // "Incomplete media packet" and 1.
    json endBridge(Bridge& bridge) {
        bridge.generator.reset(); // kills the generator's group, closing the FIFO
        const int status = bridge.relay->wait();
        bridge.lines->waitForAudio(SIZE_MAX); // until its last line is read
        const std::string error = bridge.lines->error();
        EXPECT_TRUE(status == 0 ||
                    (status == 1 && error.find("Incomplete media packet") != std::string::npos))
            << status << " " << error;
        return ioEnded(bridge.relay->pid());
    }

    // With `markers`, the recorder writes its markers' lines to name.markers.
    std::unique_ptr<ChildProcess> startRecorder(const std::string& name, double seconds,
                                                bool markers = false) {
        std::vector<std::string> arguments{OSTREL_RECORDER_PATH, "--seconds", std::to_string(seconds),
                                           "--output", file(name + ".wav").string()};
        if (markers)
            arguments.insert(arguments.end(), {"--markers-log", file(name + ".markers").string()});
        auto recorder = std::make_unique<ChildProcess>(arguments, machine());
        const json started = json::parse(recorder->readLine(), nullptr, false);
        EXPECT_EQ(started.value("state", ""), "recording") << recorder->readAllErrors();
        return recorder;
    }
    Recording finishRecording(ChildProcess& recorder, const std::string& name,
                              const std::string& state = "finished") {
        Recording recording;
        // Each read waits a bounded time; a long recording takes several.
        std::string line;
        for (int tries = 0; line.empty() && tries < 10; ++tries)
            line = recorder.readLine();
        recording.summary = json::parse(line, nullptr, false);
        EXPECT_EQ(recorder.wait(), 0) << recorder.readAllErrors();
        EXPECT_EQ(recording.summary.value("state", ""), state) << recording.summary.dump();
        recording.firstInputSampleTime =
            static_cast<std::int64_t>(recording.summary.value("firstInputSampleTime", 0.0));
        recording.frames = readWav(file(name + ".wav"));
        return recording;
    }

    // The server's account of a process's I/O once it ended: cycles, missed, overrun.
    json ioEnded(int pid) { return waitForEventOf(events, protocol::audio::endedIO, pid); }

    // Every gap must be explained at its place, looking at what was mixed
    // 1,024 frames before it:
    //  - sound was mixed but silence heard: the recorder missed cycles;
    //  - nothing was mixed at all: the server skipped cycles after a stall;
    //  - silence was mixed: the bridge contributed it, for whole cycles it
    //    missed at the server (no more than the server counted) or because
    //    its staging ring ran dry (its reading stalled longer than the
    //    generator's lead). The bridge counts no underruns, so the mix log
    //    is the witness that the bridge itself rendered that silence; the
    //    program goes on in order after it. Those are returned and printed.
    // `muted` leaves out the loopback check for a test that muted the input.
    int expectGapsExplained(const Comparison& comparison, const Recording& recording, const json& bridgeIO,
                            bool muted = false) {
        if (comparison.gaps.empty())
            return 0;
        const MixTimeline mix(mixLog);
        std::ifstream log(root.systemLog());
        const std::string text((std::istreambuf_iterator<char>(log)), {});
        const bool serverSkipped = text.find("overload, skipped") != std::string::npos;
        const bool recorderMissed = recording.summary.value("cyclesMissed", 0) > 0;
        std::set<std::int64_t> silentCycles;
        std::string unexplained;
        int ranDry = 0;
        for (const Gap& gap : comparison.silences) {
            bool dry = false;
            for (std::int64_t t = gap.inputSampleTime; t < gap.inputSampleTime + gap.frames; ++t) {
                const std::int64_t output = t - loopbackDelay;
                const Frame* mixed = mix.at(output);
                const std::int64_t cycle = output - (output % 512 + 512) % 512;
                std::string why;
                if (mixed == nullptr)
                    why = serverSkipped ? "" : "nothing mixed, and the server skipped nothing";
                else if (!silent(*mixed))
                    why = recorderMissed ? "" : "sound mixed, silence heard, and the recorder missed nothing";
                else if (mix.silentCycle(cycle) &&
                         std::int64_t(silentCycles.size()) < bridgeIO.value("missed", 0))
                    silentCycles.insert(cycle);
                else if (!silentCycles.contains(cycle))
                    dry = true;
                if (!why.empty() && unexplained.empty())
                    unexplained = "input sample time " + std::to_string(t) + ": " + why;
            }
            ranDry += dry ? 1 : 0;
        }
        // Program frames lost with no silence heard were never mixed (the
        // loopback check compares every frame heard with the mix): the
        // bridge dropped them itself, pulled for a cycle it missed or skipped
        // by its ring after a stall, which it does not count either.
        int skipped = 0;
        for (const Gap& gap : comparison.gaps)
            skipped += gap.frames == 0 && gap.programFramesLost > 0 ? 1 : 0;
        std::string firstWrong;
        if (!muted) {
            EXPECT_EQ(loopbackMismatches(recording, mix, firstWrong), 0) << firstWrong;
        }
        std::string audioLines;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            if (line.find("audio") != std::string::npos || line.find("AudioServer") != std::string::npos)
                audioLines += line + "\n";
        EXPECT_EQ(unexplained, "") << describe(comparison) << "; recorder " << recording.summary.dump()
                                   << "; bridge I/O " << bridgeIO.dump() << "\nsystem log:\n"
                                   << audioLines;
        if (ranDry > 0 || skipped > 0)
            std::printf("the bridge's ring ran dry %d times and it dropped program frames %d times: %s\n",
                        ranDry, skipped, describe(comparison).c_str());
        return ranDry;
    }

    TemporaryRoot temporary;
    const MachineRoot& root = temporary.root;
    const fs::path app = temporary.parent() / "Ostrel.app";
    ChildProcess service{
        {OSTREL_PLATFORM_SERVICE_PATH, "--root", root.folder.string(), "--trust", BUILD_ANCHOR},
        {"OSTREL_PLATFORM_AUTO_APPROVE_EXTENSIONS=1"}};
    // Before the connection, so that the connection's event thread has
    // ended before the recorder it writes into goes.
    EventRecorder events;
    std::unique_ptr<ServiceConnection> watcher;
    const fs::path mixLog = temporary.parent() / "mix.f32";
    std::unique_ptr<MachineAudioServer> audio;
    machinetesting::SerialQueue queue{"com.ostrel.test.activation"};
};

TEST_F(MicrophoneMachine, RecordersHearExactlyTheGeneratorsSamplesInOrder) {
    const int programSeconds = programLength();
    // The video path runs too: a conferencing application reads the camera.
    ChildProcess viewer({OSTREL_VIEWER_PATH, "--quiet"}, machine());
    // The whole program and silence on both sides: ended (SIGTERM keeps what
    // it recorded) once the bridge has taken the last packet and a recorder
    // started then has recorded a second, far more than the bridge's lead
    // and the loopback's delay. How long the start takes (under the
    // sanitizers) does not matter.
    auto whole = startRecorder("whole", programSeconds + 60, true);
    auto killed = startRecorder("killed", programSeconds + 60);
    Bridge bridge = startBridge("program", programSeconds);
    ASSERT_TRUE(bridge.lines->waitForAudio(1)) << bridge.lines->error() << bridge.relay->readAllErrors();
    auto second = startRecorder("second", programSeconds / 2.0);
    ASSERT_TRUE(bridge.lines->waitForAudio(100)) << bridge.lines->error();
    // A recorder killed mid-run disturbs neither the bridge nor the others.
    killed->signal(SIGKILL);
    EXPECT_EQ(killed->wait(), -SIGKILL);
    EXPECT_FALSE(ioEnded(killed->pid()).is_null());

    const Recording shorter = finishRecording(*second, "second");
    ASSERT_TRUE(bridge.lines->waitForAudio(std::size_t(programSeconds) * 100)) << bridge.lines->error();
    auto tail = startRecorder("tail", 1);
    finishRecording(*tail, "tail");
    whole->signal(SIGTERM);
    const Recording recording = finishRecording(*whole, "whole", "ended early");
    const json bridgeIO = endBridge(bridge);
    const std::vector<Frame> program = readAudioLog(bridge.audioLog);
    ASSERT_EQ(program.size(), std::size_t(programSeconds) * 48000);
    EXPECT_EQ(bridge.lines->audioRefused(), 0u) << "the bridge's ring never overflows";

    const Comparison comparison = compare(recording, program);
    EXPECT_TRUE(comparison.intact()) << describe(comparison);
    ASSERT_FALSE(comparison.markers.empty()) << describe(comparison);
    // The recorder's own line for each marker it heard, where it heard it.
    std::ifstream markerLines(file("whole.markers"));
    std::vector<std::pair<std::int64_t, std::int64_t>> listed;
    for (std::string line; std::getline(markerLines, line);) {
        const json marker = json::parse(line, nullptr, false);
        listed.emplace_back(marker.value("position", std::int64_t{-1}),
                            std::int64_t(marker.value("inputSampleTime", -1.0)));
        EXPECT_GT(marker.value("hostTime", std::uint64_t{0}), 0u) << line;
    }
    EXPECT_EQ(listed, comparison.markers);
    EXPECT_EQ(std::int64_t(listed.size()), recording.summary.value("markers", std::int64_t{-1}));
    EXPECT_LE(comparison.markers.front().first, comparison.lost()) << "the program is heard from its start";
    // Where the end went missing: sound mixed after the last frame heard
    // (output time past its input time - 1,024) was lost on the way to the
    // recorder; none means the bridge never sent it.
    const MixTimeline mix(mixLog);
    EXPECT_EQ(comparison.lastProgramPosition, std::int64_t(program.size()) - 1)
        << describe(comparison) << "; last program frame heard at input sample time "
        << comparison.lastProgramInput << " of " << recording.firstInputSampleTime << " to "
        << recording.endInputSampleTime() << "; last sound mixed at output sample time "
        << mix.lastSoundBefore(mix.end()) << " (mix log " << mix.first() << " to " << mix.end()
        << "); recorder " << recording.summary.dump() << "; bridge I/O " << bridgeIO.dump();
    EXPECT_EQ(comparison.heard + comparison.lost(), std::int64_t(program.size())) << describe(comparison);
    const int ranDry = expectGapsExplained(comparison, recording, bridgeIO);
    // Without a gap every marker is heard at the same offset from its position.
    if (comparison.gaps.empty()) {
        for (const auto& [position, inputSampleTime] : comparison.markers)
            EXPECT_EQ(inputSampleTime - position,
                      comparison.markers.front().second - comparison.markers.front().first);
    }

    // Through the plug-in: every frame heard exactly 1,024 frames after it
    // was mixed, and each marker heard at its mixed output sample time + 1,024.
    std::string firstWrong;
    EXPECT_EQ(loopbackMismatches(recording, mix, firstWrong), 0) << firstWrong;
    const auto mixedMarkers = mix.markers();
    std::size_t delayed = 0;
    for (const auto& [position, inputSampleTime] : comparison.markers) {
        const auto found = mixedMarkers.find(std::uint32_t(position));
        ASSERT_NE(found, mixedMarkers.end()) << "marker " << position << " was never mixed";
        ASSERT_EQ(found->second.size(), 1u) << "marker " << position << " mixed once";
        EXPECT_EQ(inputSampleTime - found->second.front(), loopbackDelay) << "marker " << position;
        ++delayed;
    }
    // Every marker is heard but those among the program frames lost in a gap.
    EXPECT_GE(std::int64_t(delayed), std::int64_t(program.size() / 4800) - comparison.lost() / 4800 -
                                         std::int64_t(comparison.gaps.size()));

    // Two recorders agree sample for sample where both recorded.
    const std::int64_t from = std::max(recording.firstInputSampleTime, shorter.firstInputSampleTime);
    const std::int64_t to = std::min(recording.endInputSampleTime(), shorter.endInputSampleTime());
    ASSERT_GT(to - from, 48000);
    // A cycle one of them missed (silent throughout, within its own count)
    // was not recorded by it.
    std::set<std::int64_t> missedByOne;
    auto missedBy = [&](const Recording& one, std::int64_t cycle, std::int64_t& left) {
        if (left == 0 || !silentInputCycle(one, cycle))
            return false;
        --left;
        return true;
    };
    std::int64_t wholeLeft = recording.summary.value("cyclesMissed", 0);
    std::int64_t shorterLeft = shorter.summary.value("cyclesMissed", 0);
    std::int64_t disagreeing = 0;
    for (std::int64_t t = from; t < to; ++t) {
        if (sameBits(recording.at(t), shorter.at(t)))
            continue;
        const std::int64_t cycle = t - ((t % 512) + 512) % 512;
        if (missedByOne.contains(cycle))
            continue;
        if (missedBy(recording, cycle, wholeLeft) || missedBy(shorter, cycle, shorterLeft)) {
            missedByOne.insert(cycle);
            continue;
        }
        ++disagreeing;
    }
    EXPECT_EQ(disagreeing, 0) << "over input sample times " << from << " to " << to << "; "
                              << recording.summary.dump() << " " << shorter.summary.dump();

    viewer.signal(SIGTERM);
    json seen;
    for (std::string line; !(line = viewer.readLine()).empty();)
        if (const json parsed = json::parse(line, nullptr, false);
            parsed.is_object() && parsed.contains("summary"))
            seen = parsed;
    EXPECT_EQ(viewer.wait(), 0);
    EXPECT_GT(seen.value("distinctFrames", 0), 0) << seen.dump();

    // Reported, never asserted: the machine is shared. The marker's host
    // time is its write by the generator, which writes audio 2,560 frames
    // (53.3 ms) before it is due to play; the video latency is from the
    // frame's write to its delivery to the viewer.
    const json delay = recording.summary["delayNanoseconds"];
    const double audioMs = delay.value("median", 0) / 1e6;
    const double videoMs = seen["latencyMs"].value("p50", 0.0);
    std::printf("program %d s, video to the camera and a viewer: %lld frames heard bit for bit, %zu gaps "
                "(%d where the bridge's ring ran dry), %zu markers; bridge I/O at the server %s\n"
                "audio delay, marker write to recorder arrival (ms): median %.2f, min %.2f, max %.2f; "
                "first 5 s %.2f, last 5 s %.2f (drift %.2f)\n"
                "video latency, frame write to viewer delivery (ms): p50 %.2f; sound after picture for "
                "what the host writes at one moment: %.2f ms (%.2f ms without the generator's lead)\n",
                programSeconds, static_cast<long long>(comparison.heard), comparison.gaps.size(), ranDry,
                comparison.markers.size(), bridgeIO.dump().c_str(), audioMs, delay.value("min", 0) / 1e6,
                delay.value("max", 0) / 1e6, delay.value("firstFiveSecondsMedian", 0) / 1e6,
                delay.value("lastFiveSecondsMedian", 0) / 1e6,
                (delay.value("lastFiveSecondsMedian", 0) - delay.value("firstFiveSecondsMedian", 0)) / 1e6,
                videoMs, audioMs - videoMs, audioMs - 2560 / 48.0 - videoMs);
}

TEST_F(MicrophoneMachine, AKilledBridgeFallsSilentAndANewBridgeIsHeardAgain) {
    // Ended (SIGTERM keeps what it recorded) once a recorder started after
    // the next bridge's 50th packet has recorded a second: however slowly a
    // loaded machine starts the bridges, the next one is in the recording.
    auto recorder = startRecorder("recording", 60);
    Bridge first = startBridge("first", 30);
    ASSERT_TRUE(first.lines->waitForAudio(200)) << first.lines->error() << first.relay->readAllErrors();
    first.relay->signal(SIGKILL);
    EXPECT_EQ(first.relay->wait(), -SIGKILL);
    const json firstIO = ioEnded(first.relay->pid());
    ASSERT_FALSE(firstIO.is_null());
    first.generator.reset();

    Bridge next = startBridge("next", 30);
    ASSERT_TRUE(next.lines->waitForAudio(50)) << next.lines->error() << next.relay->readAllErrors();
    auto tail = startRecorder("tail", 1);
    finishRecording(*tail, "tail");
    recorder->signal(SIGTERM);
    const Recording recording = finishRecording(*recorder, "recording", "ended early");
    const json nextIO = endBridge(next);

    // The recording holds the first program up to some frame, silence, and
    // the next program from its start.
    const std::vector<Frame> firstProgram = readAudioLog(first.audioLog);
    const std::vector<Frame> nextProgram = readAudioLog(next.audioLog);
    Recording before = recording, after = recording;
    const Comparison firstHeard = compare(recording, firstProgram);
    ASSERT_GE(firstHeard.markers.size(), 2u) << describe(firstHeard);
    // Split where the next program's first marker is heard.
    std::int64_t split = -1;
    for (std::size_t i = 0; i + AudioMarker::frames <= recording.frames.size(); ++i)
        if (const auto marker = AudioMarker::read(recording.frames[i].data());
            marker && marker->position == 0 && std::int64_t(i) > firstHeard.silenceBefore) {
            split = std::int64_t(i);
            break;
        }
    ASSERT_GT(split, 0) << "the next bridge is heard";
    before.frames.resize(std::size_t(split));
    after.frames.erase(after.frames.begin(), after.frames.begin() + split);
    after.firstInputSampleTime += split;
    const Comparison firstPart = compare(before, firstProgram);
    const Comparison nextPart = compare(after, nextProgram);
    EXPECT_TRUE(firstPart.intact()) << describe(firstPart);
    EXPECT_TRUE(nextPart.intact()) << describe(nextPart);
    expectGapsExplained(firstPart, recording, firstIO);
    expectGapsExplained(nextPart, recording, nextIO);
    // After the killed bridge's last frame: silence only, until the next one.
    ASSERT_GE(firstPart.lastProgramInput, 0);
    for (std::int64_t t = firstPart.lastProgramInput + 1; t < after.firstInputSampleTime; ++t)
        ASSERT_TRUE(silent(recording.at(t))) << "input sample time " << t;
    EXPECT_EQ(nextPart.markers.front().first, 0);
    // The loopback plays out what was mixed before the kill: the killed
    // bridge's last frame is heard at the output sample time it was mixed
    // at + 1,024, silence from there on (checked above).
    const MixTimeline mix(mixLog);
    const std::int64_t lastMixed = mix.lastSoundBefore(after.firstInputSampleTime - loopbackDelay);
    EXPECT_EQ(firstPart.lastProgramInput, lastMixed + loopbackDelay);
    std::string firstWrong;
    EXPECT_EQ(loopbackMismatches(recording, mix, firstWrong), 0) << firstWrong;
    std::printf("killed bridge: last program frame %lld mixed at output sample time %lld, heard at input "
                "sample time %lld; its I/O %s; next bridge heard from input sample time %lld\n",
                static_cast<long long>(firstPart.lastProgramPosition), static_cast<long long>(lastMixed),
                static_cast<long long>(firstPart.lastProgramInput), firstIO.dump().c_str(),
                static_cast<long long>(after.firstInputSampleTime));
}

// The audio server killed and started again, as the system restarts its
// daemons: the recorder, never restarted, waits while "Ostrel Microphone"
// is gone and records it again once it is back. The bridge from before
// plays into a device that is gone (its output unit is called no more), so
// a new bridge is started, as a host's supervision does: the recording
// holds the first program up to where the server died, then the next
// program from its first frame, both bit for bit.
TEST_F(MicrophoneMachine, AfterTheAudioServerRestartsTheRecorderRecordsTheHostAgain) {
    auto recorder = startRecorder("recording", 60);
    Bridge first = startBridge("first", 60);
    ASSERT_TRUE(first.lines->waitForAudio(200)) << first.lines->error() << first.relay->readAllErrors();
    audio->process().signal(SIGKILL);
    ASSERT_EQ(audio->process().wait(), -SIGKILL);
    const json waiting = json::parse(recorder->readLine(), nullptr, false);
    EXPECT_EQ(waiting.value("state", ""), "waiting") << waiting.dump() << recorder->readAllErrors();
    audio = std::make_unique<MachineAudioServer>(root);
    ASSERT_FALSE(audio->waitUntilReady().is_null()) << audio->process().readAllErrors();
    const json back = json::parse(recorder->readLine(), nullptr, false);
    EXPECT_EQ(back.value("state", ""), "recording") << back.dump() << recorder->readAllErrors();
    EXPECT_EQ(back.value("reattached", 0), 1) << back.dump();

    // The bridge goes on, its program no longer taken: the host ends that run.
    first.generator.reset();
    first.relay->wait();
    Bridge next = startBridge("next", 30);
    ASSERT_TRUE(next.lines->waitForAudio(50)) << next.lines->error() << next.relay->readAllErrors();
    auto tail = startRecorder("tail", 1);
    finishRecording(*tail, "tail");
    recorder->signal(SIGTERM);
    const Recording recording = finishRecording(*recorder, "recording", "ended early");
    EXPECT_EQ(recording.summary.value("reattached", 0), 1) << recording.summary.dump();
    EXPECT_GT(recording.summary.value("framesWhileGone", 0), 0) << recording.summary.dump();
    endBridge(next);

    const std::vector<Frame> firstProgram = readAudioLog(first.audioLog);
    const std::vector<Frame> nextProgram = readAudioLog(next.audioLog);
    const Comparison firstHeard = compare(recording, firstProgram);
    ASSERT_GE(firstHeard.markers.size(), 2u) << describe(firstHeard);
    std::int64_t split = -1;
    for (std::size_t i = 0; i + AudioMarker::frames <= recording.frames.size(); ++i)
        if (const auto marker = AudioMarker::read(recording.frames[i].data());
            marker && marker->position == 0 && std::int64_t(i) > firstHeard.silenceBefore) {
            split = std::int64_t(i);
            break;
        }
    ASSERT_GT(split, 0) << "the next bridge is heard";
    Recording before = recording, after = recording;
    before.frames.resize(std::size_t(split));
    after.frames.erase(after.frames.begin(), after.frames.begin() + split);
    after.firstInputSampleTime += split;
    const Comparison firstPart = compare(before, firstProgram);
    const Comparison nextPart = compare(after, nextProgram);
    EXPECT_TRUE(firstPart.intact()) << describe(firstPart);
    EXPECT_TRUE(nextPart.intact()) << describe(nextPart);
    EXPECT_EQ(nextPart.markers.front().first, 0);
    EXPECT_GE(nextPart.markers.size(), 2u) << describe(nextPart);
    EXPECT_GT(nextPart.heard, 0);
}

TEST_F(MicrophoneMachine, OutputAndInputMuteFromAnotherProcessSilenceThePlayingBridge) {
    auto recorder = startRecorder("recording", 8);
    Bridge bridge = startBridge("program", 8);
    auto mute = [&](const char* scope, int value) {
        ChildProcess program({OSTREL_MACHINE_AUDIO_PROGRAM, "mute", scope, std::to_string(value)}, machine());
        const json answer = json::parse(program.readLine(), nullptr, false);
        EXPECT_EQ(program.wait(), 0);
        EXPECT_EQ(answer.value("set", -1), 0) << answer.dump();
        EXPECT_EQ(answer.value("value", -1), value) << answer.dump();
    };
    std::size_t packets = 100;
    auto after = [&](std::size_t more) {
        packets += more;
        ASSERT_TRUE(bridge.lines->waitForAudio(packets)) << bridge.lines->error();
    };
    ASSERT_NO_FATAL_FAILURE(after(0));
    mute("output", 1);
    ASSERT_NO_FATAL_FAILURE(after(100));
    mute("output", 0);
    ASSERT_NO_FATAL_FAILURE(after(100));
    mute("input", 1);
    ASSERT_NO_FATAL_FAILURE(after(100));
    mute("input", 0);
    const Recording recording = finishRecording(*recorder, "recording");
    const json bridgeIO = endBridge(bridge);

    const std::vector<Frame> program = readAudioLog(bridge.audioLog);
    const Comparison comparison = compare(recording, program);
    EXPECT_TRUE(comparison.intact()) << describe(comparison);

    // Where each mute was on is read from what the device did, not from
    // when the commands ran: on a loaded machine the bridge may also run dry
    // or stall next to a mute, and its silence must not be taken for it.
    // Output mute zeroes the mix before the plug-in stores it, whole cycles
    // of it, and changes nothing else.
    const MixTimeline mix(mixLog);
    std::int64_t altered = 0, soundWhileMuted = 0;
    const Span outputMuted = zeroedByTheDevice(mix, altered, soundWhileMuted);
    ASSERT_FALSE(outputMuted.empty()) << "no cycle of the bridge's sound was zeroed";
    EXPECT_EQ(altered, 0) << "cycles the device changed other than by the mute";
    EXPECT_EQ(soundWhileMuted, 0) << "cycles of sound mixed between output sample times " << outputMuted.from
                                  << " and " << outputMuted.to;
    // Input mute silences what recorders get, whole cycles of it.
    std::int64_t unheardElsewhere = 0;
    const Span inputMuted = unheardCycles(recording, mix, unheardElsewhere);
    ASSERT_FALSE(inputMuted.empty()) << "no sound mixed went unheard";
    EXPECT_LE(unheardElsewhere, recording.summary.value("cyclesMissed", 0)) << recording.summary.dump();
    // One after the other, as they were set.
    EXPECT_LE(outputMuted.to + loopbackDelay, inputMuted.from);

    // The loopback kept recording while the input was muted: outside the
    // input mute, every frame heard is the frame mixed 1,024 frames before,
    // the output mute's zeroes and the frames mixed during the input mute
    // included.
    Recording unmuted = recording;
    for (std::int64_t t = inputMuted.from; t < inputMuted.to; ++t)
        if (t >= recording.firstInputSampleTime && t < recording.endInputSampleTime()) {
            const Frame* mixed = mix.at(t - loopbackDelay);
            unmuted.frames[std::size_t(t - recording.firstInputSampleTime)] = mixed ? *mixed : Frame{};
        }
    std::string firstWrong;
    EXPECT_EQ(loopbackMismatches(unmuted, mix, firstWrong), 0) << "outside the input mute: " << firstWrong;

    // The bridge went on playing through both mutes: what it sent then is
    // never heard, and the program goes on after them in order.
    auto soundFrames = [&](const Span& outputTimes, bool beforeTheDevice) {
        std::int64_t frames = 0;
        for (std::int64_t t = outputTimes.from; t < outputTimes.to; ++t)
            if (const Frame* frame = beforeTheDevice ? mix.sentAt(t) : mix.at(t))
                frames += silent(*frame) ? 0 : 1;
        return frames;
    };
    auto lostAround = [&](const Span& inputTimes) {
        std::int64_t frames = 0;
        for (const Gap& gap : comparison.gaps)
            frames += inputTimes.meets(gap.inputSampleTime, gap.frames) ? gap.programFramesLost : 0;
        return frames;
    };
    const Span outputMutedHeard{outputMuted.from + loopbackDelay, outputMuted.to + loopbackDelay};
    const Span inputMutedMixed{inputMuted.from - loopbackDelay, inputMuted.to - loopbackDelay};
    const std::int64_t sentWhileOutputMuted = soundFrames(outputMuted, true);
    const std::int64_t mixedWhileInputMuted = soundFrames(inputMutedMixed, false);
    EXPECT_GT(mixedWhileInputMuted, 0);
    EXPECT_GE(lostAround(outputMutedHeard), sentWhileOutputMuted) << describe(comparison);
    EXPECT_GE(lostAround(inputMuted), mixedWhileInputMuted) << describe(comparison);

    // Any other gap is explained where it is, as in every recording.
    Comparison others = comparison;
    auto outsideTheMutes = [&](std::vector<Gap>& gaps) {
        std::erase_if(gaps, [&](const Gap& gap) {
            return outputMutedHeard.meets(gap.inputSampleTime, gap.frames) ||
                   inputMuted.meets(gap.inputSampleTime, gap.frames);
        });
    };
    outsideTheMutes(others.gaps);
    outsideTheMutes(others.silences);
    expectGapsExplained(others, recording, bridgeIO, true);
    std::printf("output muted at output sample times %lld to %lld (%lld frames of the bridge's sound "
                "zeroed), input muted at input sample times %lld to %lld (%lld frames mixed unheard); %s\n",
                static_cast<long long>(outputMuted.from), static_cast<long long>(outputMuted.to),
                static_cast<long long>(sentWhileOutputMuted), static_cast<long long>(inputMuted.from),
                static_cast<long long>(inputMuted.to), static_cast<long long>(mixedWhileInputMuted),
                describe(comparison).c_str());
}

} // namespace
} // namespace ostrel::platform::service::testing

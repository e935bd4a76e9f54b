/*
 * Explains why a camera shows black by replaying the system log from its start.
 * diagnoseBlackCamera parses each line and feeds those that fit to a LogReplay, which keeps only
 * what still matters after the latest line. When the log ends, that state becomes findings: one
 * path for a camera that is not published, another for one that is. Lines must arrive in log
 * order, because later events cancel earlier ones. The patterns repeat the log's wording, so a
 * change of wording there needs the same change here.
 */
#include "CameraDiagnosis.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <set>

namespace ostrel::platform::control {
namespace {

// "<UTC time> <process>[<pid>] <subsystem>: <message>"
struct LogLine {
    std::string time; // of day, to the millisecond, as a person reads it
    int pid = 0;
    std::string subsystem;
    std::string message;
};

// Gives nothing for a line that does not have the whole form, and the caller skips it.
// "2026-12-17T02:31:05.123Z host[41] cmio: text" becomes time "02:31:05.123", pid 41, subsystem
// "cmio" and message "text".
std::optional<LogLine> parse(const std::string& text) {
    static const std::regex form(R"~(^(\S+) \S+\[(\d+)\] (\S+): (.*)$)~");
    std::smatch match;
    if (!std::regex_match(text, match, form))
        return std::nullopt;
    // A 24-character stamp has its T at index 10, so the twelve characters from index 11 are the
    // time of day without the closing Z. A stamp of another shape is kept whole.
    std::string time = match[1];
    // 2026-12-17T02:31:05.123Z: the day is the same for a whole run.
    if (time.size() == 24 && time[10] == 'T')
        time = time.substr(11, 12);
    return LogLine{time, std::stoi(match[2]), match[3], match[4]};
}

// Quotes of the log keep names literal in the patterns built from them.
std::string literal(const std::string& text) {
    // In the replacement, $& stands for the matched character and the backslash before it is
    // literal: "Cam (2)" becomes "Cam \(2\)". Without this, a bracket in a device name would act
    // as a group and shift the numbers of the groups after it.
    static const std::regex special(R"~([.^$|()\[\]{}*+?\\])~");
    return std::regex_replace(text, special, R"~(\$&)~");
}

std::string pidText(int pid) {
    return "pid " + std::to_string(pid);
}

// The state of one camera as the log tells it. What is known of extensions is kept by identifier
// and outlives the device; publisher, feeder, refusals and freshness belong to the current
// publication. Call apply for each line in order, then diagnosis, which changes nothing.
class LogReplay {
public:
    explicit LogReplay(const std::string& device);
    void apply(const LogLine& line);
    BlackCameraDiagnosis diagnosis() const;

private:
    struct Feeder {
        int pid = 0;
        std::string signing;
        std::string since;
    };
    // One process turned away from the sink stream. What detail holds depends on reason: the
    // message of the code-signing check, or the pid, as text, of the feeder that held the sink;
    // otherwise it is empty.
    struct Refusal {
        BlackCameraReason reason;
        int pid = 0;
        std::string who; // "pid N (identifier)"
        std::string stream;
        std::string detail;
        std::string time;
    };
    // A feeder whose start went away with the extension process it was made in; kept until some
    // feeder starts the stream again.
    struct Lost {
        int feeder = 0;
        int extension = 0;
        std::string time;
    };
    struct Freshness {
        int feeder = 0;
        bool stale = false;
        bool neverFed = false;
        std::string time;
    };
    struct Ended {
        std::string identifier;
        int pid = 0;
        std::string how;
        // Says that the log announced another launch, not that the launch has happened.
        bool relaunched = false;
        std::string time;
    };

    // These handlers return whether they recognized the line; apply uses the answer to pass a cmio
    // line on to the next one.
    bool systemExtensions(const LogLine& line);
    bool devices(const LogLine& line);
    bool streams(const LogLine& line);
    bool framework(const LogLine& line);
    void lostFeeder(int pid, const std::string& how, const std::string& time);
    std::string cameraExtension() const;
    void absentFindings(BlackCameraDiagnosis& diagnosis) const;
    void presentFindings(BlackCameraDiagnosis& diagnosis) const;

    // Built for each replay because they contain the device's name; patterns without it are static
    // inside the handlers.
    const std::string device_;
    const std::regex published_, removed_, started_, stopped_, lostStart_;

    std::map<std::string, std::string> waiting_; // identifier -> since
    std::map<int, std::string> identifierOf_;    // launched pid -> identifier
    // Identifier to the reason given for not launching it; a later launch erases the entry.
    std::map<std::string, std::string> launchProblem_;
    std::map<std::string, std::string> failedActivation_; // identifier -> what failed, when
    std::map<std::string, std::string> uninstalledAt_;
    std::map<std::string, Ended> ended_; // the latest end of each extension
    std::string publisherIdentifier_;    // learned from the last publication

    // Whether the camera is published now. The publisher's pid and identifier stay set after a
    // removal, so that absentFindings can still name the extension.
    bool present_ = false;
    int publisher_ = 0;
    std::string publishedAt_;
    std::optional<Feeder> feeder_;
    std::optional<std::string> lastStop_; // how the last feeder let go, for a person
    std::optional<Lost> lost_;
    std::vector<Refusal> refusals_;
    std::optional<Freshness> freshness_;
};

// Each pattern fits lines about this device alone, with its name quoted and escaped. The handlers
// read groups by number: in lostStart_ group 1 is the feeder's pid, 2 the stream and 3 the pid of
// the extension that ended. A new group must not shift these.
LogReplay::LogReplay(const std::string& device)
    : device_(device),
      published_("^extension published .*\"" + literal(device) + R"~(" \(.*\) from pid (\d+)$)~"),
      removed_("^device removed: \"" + literal(device) + R"~(" \(.*\) of pid (\d+), (.*)$)~"),
      started_(R"~(^pid (\d+) \((.*)\) started sink stream "(.*)" of ")~" + literal(device) + "\"$"),
      stopped_(R"~(^pid (\d+) stopped sink stream "(.*)" of ")~" + literal(device) + "\"$"),
      lostStart_(R"~(^pid (\d+) lost its start of sink stream "(.*)" of ")~" + literal(device) +
                 R"~(": the extension of pid (\d+) ended.*)~") {}

// The cmio handlers run in turn until one knows the line. Lines of other subsystems are ignored.
void LogReplay::apply(const LogLine& line) {
    if (line.subsystem == "systemextensions")
        systemExtensions(line);
    else if (line.subsystem == "cmio" && !devices(line) && !streams(line))
        framework(line);
}

bool LogReplay::systemExtensions(const LogLine& line) {
    static const std::regex waiting(R"~(^(\S+) is waiting for the user's approval$)~");
    static const std::regex approved(R"~(^the user approved (\S+)$)~");
    static const std::regex launched(R"~(^launched (\S+) \(pid (\d+)\)$)~");
    // The lazy group stops before the optional ending. "ended with signal 9; it will be launched
    // again" gives "with signal 9" and a matched group 4; a greedy group would swallow the ending,
    // and no relaunch would ever be seen.
    static const std::regex ended(R"~(^(\S+) \(pid (\d+)\) ended (.*?)(; it will be launched again)?$)~");
    static const std::regex uninstalled(R"~(^uninstalled (\S+)$)~");
    static const std::regex notLaunching(R"~(^not launching (\S+): (.*)$)~");
    static const std::regex failed(R"~(^request to activate (\S+) finished: failed \((-?\d+)\): (.*)$)~");
    // A request that starts or completes later supersedes an earlier
    // failure: that failure is history, not the reason now.
    static const std::regex requested(R"~(^request to activate (\S+) from .*$)~");
    static const std::regex completed(R"~(^request to activate (\S+) finished: completed$)~");
    std::smatch match;
    const std::string& message = line.message;
    if (std::regex_match(message, match, waiting)) {
        // try_emplace keeps the first time, so a repeated waiting line does not move the start of
        // the wait.
        waiting_.try_emplace(match[1], line.time);
        failedActivation_.erase(match[1]);
    } else if (std::regex_match(message, match, approved)) {
        waiting_.erase(match[1]);
    } else if (std::regex_match(message, match, launched)) {
        // A launch settles the wait, the launch problem, the failed request and the
        // uninstallation. The entry in ended_ stays on purpose: until the camera is published
        // again, that end is still the explanation.
        waiting_.erase(match[1]);
        launchProblem_.erase(match[1]);
        failedActivation_.erase(match[1]);
        uninstalledAt_.erase(match[1]);
        // Links the pid to its identifier for devices(), since a publication line names only the
        // pid. A pid used again simply takes the newer identifier.
        identifierOf_[std::stoi(match[2])] = match[1];
    } else if (std::regex_match(message, match, ended)) {
        ended_[match[1]] = {match[1], std::stoi(match[2]), match[3], match[4].matched, line.time};
    } else if (std::regex_match(message, match, uninstalled)) {
        waiting_.erase(match[1]);
        uninstalledAt_[match[1]] = line.time;
    } else if (std::regex_match(message, match, notLaunching)) {
        launchProblem_[match[1]] = match[2];
    } else if (std::regex_match(message, match, failed)) {
        // Worded to follow "failed " in absentFindings, for example "at 02:31:05.123 (code 4):
        // message".
        failedActivation_[match[1]] = "at " + line.time + " (code " + match[2].str() + "): " + match[3].str();
    } else if (std::regex_match(message, match, requested) || std::regex_match(message, match, completed)) {
        failedActivation_.erase(match[1]);
    } else {
        return false;
    }
    return true;
}

// Follows the camera's publication and removal. A repeated publication by the same process, with
// no removal between, keeps the feeder, the refusals and the first publication time.
bool LogReplay::devices(const LogLine& line) {
    std::smatch match;
    if (std::regex_match(line.message, match, published_)) {
        const int pid = std::stoi(match[1]);
        if (!present_ || pid != publisher_) {
            // A new process publishes it: what was refused or fed before was
            // about the one before.
            refusals_.clear();
            // lost_ is not cleared along with these: the lost start happened under the earlier
            // process, and it is what explains a restart once the new one publishes.
            freshness_.reset();
            feeder_.reset();
            publishedAt_ = line.time;
        }
        present_ = true;
        publisher_ = pid;
        if (auto identifier = identifierOf_.find(pid); identifier != identifierOf_.end())
            publisherIdentifier_ = identifier->second;
        return true;
    }
    // What depends on the device's presence goes; refusals may stay, because the next publication
    // clears them and absentFindings does not read them.
    if (std::regex_match(line.message, match, removed_)) {
        present_ = false;
        feeder_.reset();
        freshness_.reset();
        return true;
    }
    return false;
}

// Does nothing unless pid is the current feeder, so another process that stops or ends cannot
// displace it. The sentence it leaves in lastStop_ is later added to the noFeeder finding.
void LogReplay::lostFeeder(int pid, const std::string& how, const std::string& time) {
    if (!feeder_ || feeder_->pid != pid)
        return;
    lastStop_ = "the last feeder, " + pidText(pid) + ", " + how + " at " + time;
    feeder_.reset();
    freshness_.reset();
}

bool LogReplay::streams(const LogLine& line) {
    // This line names no device, so it may be about a process that never fed this camera; the pid
    // test in lostFeeder sorts that out.
    static const std::regex ended(R"~(^pid (\d+) ended; the streams it started were stopped$)~");
    std::smatch match;
    if (std::regex_match(line.message, match, started_)) {
        feeder_ = Feeder{std::stoi(match[1]), match[2], line.time};
        // A successful start answers an earlier loss, whichever process makes it.
        lost_.reset();
        // Refused before this feeder came in: no longer why the camera is black.
        refusals_.clear();
        freshness_.reset();
    } else if (std::regex_match(line.message, match, stopped_)) {
        lostFeeder(std::stoi(match[1]), "stopped the sink stream", line.time);
    } else if (std::regex_match(line.message, match, ended)) {
        lostFeeder(std::stoi(match[1]), "ended", line.time);
    } else if (std::regex_match(line.message, match, lostStart_)) {
        const int pid = std::stoi(match[1]);
        // Recorded even when feeder_ is already empty, since a removal or a new publication logged
        // earlier will have reset it. Testing for the feeder first would lose the restart in that
        // order of lines.
        lost_ = Lost{pid, std::stoi(match[3]), line.time};
        if (feeder_ && feeder_->pid == pid)
            feeder_.reset();
        freshness_.reset();
    } else {
        return false;
    }
    return true;
}

bool LogReplay::framework(const LogLine& line) {
    // The framework writes from inside the extension's process: only the one
    // that publishes the camera speaks for it.
    if (!present_ || line.pid != publisher_)
        return false;
    static const std::regex refused(R"~(^(pid (\d+) \(.*\)) was refused at sink stream "(.*)" (.*)$)~");
    static const std::regex fresh(R"~(^sink stream "(.*)" fed by pid (\d+) (.*)$)~");
    std::smatch match;
    if (std::regex_match(line.message, match, refused)) {
        // Starts with the reason for a refusal that neither preceded the code-signing check nor
        // came from it. The tests below replace it when the wording says otherwise, so an
        // unfamiliar wording keeps this one.
        Refusal refusal{BlackCameraReason::refusedAfterCodeSigning,
                        std::stoi(match[2]),
                        match[1],
                        match[3],
                        {},
                        line.time};
        // Needs a named string: detail holds iterators into it, and they must stay valid while the
        // groups are read.
        const std::string how = match[4];
        std::smatch detail;
        static const std::regex codeSigning(R"~(^by the code-signing check: (.*)$)~");
        static const std::regex held(R"~(^while pid (\d+) feeds it$)~");
        if (how.starts_with("before any code-signing call")) {
            refusal.reason = BlackCameraReason::refusedBeforeCodeSigning;
        } else if (std::regex_match(how, detail, codeSigning)) {
            refusal.reason = BlackCameraReason::refusedByCodeSigning;
            refusal.detail = detail[1];
        } else if (std::regex_match(how, detail, held)) {
            refusal.reason = BlackCameraReason::heldByAnotherFeeder;
            refusal.detail = detail[1];
        }
        // Keeps one refusal for each pid, and the newest goes last. Refusals of pids 7, 8 and 7
        // again leave 8, then 7, so a process that keeps retrying does not fill the report.
        std::erase_if(refusals_, [&](const Refusal& earlier) { return earlier.pid == refusal.pid; });
        refusals_.push_back(std::move(refusal));
        return true;
    }
    if (std::regex_match(line.message, match, fresh)) {
        const std::string change = match[3];
        // Each line replaces the previous state. "has sent no frame" sets both stale and neverFed,
        // "has new frames again" sets neither, and other wording means that frames came once and
        // then stopped.
        freshness_ = Freshness{std::stoi(match[2]), !change.starts_with("has new frames again"),
                               change.starts_with("has sent no frame"), line.time};
        return true;
    }
    return false;
}

std::string LogReplay::cameraExtension() const {
    return publisherIdentifier_;
}

// Goes from the most specific explanation to the most general. Waiting extensions are listed
// first, then the trouble of the extension last known to publish this camera, then failed
// requests, and only when none of these apply the plain statement that nothing is activated.
void LogReplay::absentFindings(BlackCameraDiagnosis& diagnosis) const {
    for (const auto& [identifier, since] : waiting_)
        diagnosis.findings.push_back(
            {BlackCameraReason::waitingForApproval,
             "the system extension " + identifier + " is waiting for the user's approval (since " + since +
                 "): it is not launched until a person approves it (here: OstrelPlatformControl approve " +
                 identifier + ")",
             0});
    const std::string identifier = cameraExtension();
    // An uninstalled extension is expected to have ended, so its end is not reported as the cause;
    // the text at the bottom mentions the deactivation instead.
    if (!identifier.empty() && !uninstalledAt_.contains(identifier)) {
        // Asked before the recorded end, because a refused launch tells why the extension is still
        // not running, while the end tells only that it stopped.
        if (auto problem = launchProblem_.find(identifier); problem != launchProblem_.end()) {
            diagnosis.findings.push_back(
                {BlackCameraReason::extensionNotRunning,
                 "the camera's extension " + identifier + " is not launched: " + problem->second, 0});
            return;
        }
        if (auto ended = ended_.find(identifier); ended != ended_.end()) {
            const Ended& end = ended->second;
            diagnosis.findings.push_back(
                {BlackCameraReason::extensionNotRunning,
                 "the camera's extension " + identifier + " (" + pidText(end.pid) + ") ended " + end.how +
                     " at " + end.time +
                     (end.relaunched ? " and has not published \"" + device_ + "\" again yet"
                                     : " and was not launched again"),
                 end.pid});
            return;
        }
    }
    // A pending approval is explanation enough, so neither failed requests nor the general finding
    // is added to it.
    if (!waiting_.empty())
        return;
    // Reports the failures of all extensions, since the log line does not tell which of them would
    // have published this camera.
    for (const auto& [failedIdentifier, failure] : failedActivation_)
        diagnosis.findings.push_back({BlackCameraReason::notActivated,
                                      "the request to activate " + failedIdentifier + " failed " + failure +
                                          "; no extension publishes \"" + device_ + "\"",
                                      0});
    if (!failedActivation_.empty())
        return;
    std::string text = "no extension publishes \"" + device_ + "\": the camera extension is not activated";
    if (auto removed = uninstalledAt_.find(identifier);
        !identifier.empty() && removed != uninstalledAt_.end())
        text += " (" + identifier + " was deactivated at " + removed->second + ")";
    diagnosis.findings.push_back({BlackCameraReason::notActivated, text, 0});
}

// Adds findings in a fixed order: stale frames, a restart, refusals and, last, the absence of a
// feeder. Several can stand together, such as a refusal followed by noFeeder.
void LogReplay::presentFindings(BlackCameraDiagnosis& diagnosis) const {
    const std::string sink = "the sink stream of \"" + device_ + "\"";
    // The pids must agree, so that a freshness line about another process is not held against the
    // current feeder.
    if (feeder_ && freshness_ && freshness_->feeder == feeder_->pid && freshness_->stale)
        diagnosis.findings.push_back({BlackCameraReason::staleFrames,
                                      pidText(feeder_->pid) + " started " + sink + " at " + feeder_->since +
                                          " but " +
                                          (freshness_->neverFed ? std::string("has sent no frame")
                                                                : std::string("has sent no new frame")) +
                                          " for more than 0.5 s (since " + freshness_->time +
                                          "): frames are stale, so the camera sends black",
                                      feeder_->pid});
    // Only without a feeder: once one has started, an old loss no longer explains a black picture.
    // The message pairs the process that ended with the one publishing now.
    if (!feeder_ && lost_)
        diagnosis.findings.push_back(
            {BlackCameraReason::extensionRestarted,
             "the camera extension restarted: " + pidText(lost_->extension) + " ended at " + lost_->time +
                 " and " + pidText(publisher_) + " publishes \"" + device_ + "\" since " + publishedAt_ +
                 "; the feeder " + pidText(lost_->feeder) +
                 " lost the sink stream with it (its frames are no longer taken) and must start it again",
             lost_->feeder});
    // Walks backwards to put the newest refusal first.
    for (auto refusal = refusals_.rbegin(); refusal != refusals_.rend(); ++refusal) {
        const std::string refused =
            refusal->who + " was refused at " + sink + " (\"" + refusal->stream + "\") at " + refusal->time;
        switch (refusal->reason) {
        case BlackCameraReason::refusedBeforeCodeSigning:
            diagnosis.findings.push_back(
                {refusal->reason,
                 refused +
                     " before any code-signing call: the extension decided on its signing identifier or its "
                     "team setting" +
                     (refusal->who.ends_with("(unsigned)")
                          ? std::string(
                                "; the platform found no valid code signature on it, so it carries no "
                                "signing identifier")
                          : std::string()),
                 refusal->pid});
            break;
        case BlackCameraReason::refusedByCodeSigning:
            diagnosis.findings.push_back({refusal->reason,
                                          refused + " by the code-signing check (" + refusal->detail + ")",
                                          refusal->pid});
            break;
        case BlackCameraReason::heldByAnotherFeeder:
            diagnosis.findings.push_back(
                {refusal->reason, refused + ": the sink was held by another feeder, pid " + refusal->detail,
                 refusal->pid});
            break;
        // Takes refusedAfterCodeSigning, the reason a refusal starts with in framework().
        default:
            diagnosis.findings.push_back(
                {refusal->reason, refused + " although its code signature passed", refusal->pid});
            break;
        }
    }
    // Added even after a restart or refusals, which tell why there is no feeder. The return leaves
    // fedBy unset.
    if (!feeder_) {
        diagnosis.findings.push_back({BlackCameraReason::noFeeder,
                                      "no feeder has started " + sink + " (published by " +
                                          pidText(publisher_) + " since " + publishedAt_ + ")" +
                                          (lastStop_ ? "; " + *lastStop_ : std::string()),
                                      0});
        return;
    }
    // Filled only when nothing else was found, so fedBy never appears beside a finding; one
    // refusal since the feeder started is enough to leave it out.
    if (diagnosis.findings.empty())
        diagnosis.fedBy = pidText(feeder_->pid) + " (" + feeder_->signing + ") feeds " + sink + " since " +
                          feeder_->since + ", with fresh frames as far as the platform knows";
}

BlackCameraDiagnosis LogReplay::diagnosis() const {
    BlackCameraDiagnosis diagnosis;
    if (present_)
        presentFindings(diagnosis);
    else
        absentFindings(diagnosis);
    return diagnosis;
}

} // namespace

// The switch has no default, so a compiler that checks enumerations can point out a reason added
// without a name. The final return covers values outside the enumeration. The strings are
// literals, so callers need not copy or free them.
const char* reasonName(BlackCameraReason reason) {
    switch (reason) {
    case BlackCameraReason::waitingForApproval:
        return "waitingForApproval";
    case BlackCameraReason::notActivated:
        return "notActivated";
    case BlackCameraReason::extensionNotRunning:
        return "extensionNotRunning";
    case BlackCameraReason::extensionRestarted:
        return "extensionRestarted";
    case BlackCameraReason::staleFrames:
        return "staleFrames";
    case BlackCameraReason::refusedBeforeCodeSigning:
        return "refusedBeforeCodeSigning";
    case BlackCameraReason::refusedByCodeSigning:
        return "refusedByCodeSigning";
    case BlackCameraReason::heldByAnotherFeeder:
        return "heldByAnotherFeeder";
    case BlackCameraReason::refusedAfterCodeSigning:
        return "refusedAfterCodeSigning";
    case BlackCameraReason::noFeeder:
        return "noFeeder";
    }
    return "unknown";
}

// Reads the stream to its end and starts from empty state on each call. To ask about a second
// device, the log must be given again from the beginning. An empty log yields a notActivated
// finding, since nothing was ever published.
BlackCameraDiagnosis diagnoseBlackCamera(std::istream& systemLog, const std::string& device) {
    LogReplay replay(device);
    for (std::string text; std::getline(systemLog, text);)
        if (const auto line = parse(text))
            replay.apply(*line);
    return replay.diagnosis();
}

} // namespace ostrel::platform::control

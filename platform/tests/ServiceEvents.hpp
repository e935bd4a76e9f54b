// The platform service's events as one connection receives them, each with
// the time it arrived, waited on one by one with a bound that only a failure
// reaches. Shared by the service's tests and the machine benches, so it
// needs neither GoogleTest nor a test fixture.
#pragma once

#include <OstrelPlatformService/ServiceConnection.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::platform::service::testing {

// Long enough never to be reached by a service that works; only a broken
// one makes a test wait this long, and then fail instead of hanging.
inline constexpr std::chrono::seconds failureBound{20};

struct RecordedEvent {
    Message message;
    std::chrono::steady_clock::time_point at; // when this process received it
};

// Declare it before the connection it is attached to: the connection's
// event thread hands it events until the connection is gone.
class EventRecorder {
public:
    void attach(ServiceConnection& connection) {
        connection.setEventHandler([this](Message event) {
            std::lock_guard lock(mutex_);
            events_.push_back({std::move(event), std::chrono::steady_clock::now()});
            changed_.notify_all();
        });
    }
    // The first event from now on named `name` whose body's text `member`
    // contains `text`; those before it are dropped.
    std::optional<RecordedEvent> waitForEvent(const std::string& name, const std::string& member = {},
                                              const std::string& text = {}) {
        std::unique_lock lock(mutex_);
        std::optional<RecordedEvent> found;
        changed_.wait_for(lock, failureBound, [&] {
            for (auto event = events_.begin(); event != events_.end(); ++event) {
                if (event->message.name != name)
                    continue;
                if (!member.empty() &&
                    event->message.body.value(member, std::string()).find(text) == std::string::npos)
                    continue;
                found = std::move(*event);
                events_.erase(events_.begin(), event + 1);
                return true;
            }
            return false;
        });
        return found;
    }
    std::optional<Message> waitFor(const std::string& name, const std::string& member = {},
                                   const std::string& text = {}) {
        auto found = waitForEvent(name, member, text);
        return found ? std::optional<Message>(std::move(found->message)) : std::nullopt;
    }
    // The next `count` events, fewer when the bound passes first.
    std::vector<Message> take(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, failureBound, [&] { return events_.size() >= count; });
        std::vector<Message> taken;
        while (!events_.empty() && taken.size() < count) {
            taken.push_back(std::move(events_.front().message));
            events_.pop_front();
        }
        return taken;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<RecordedEvent> events_;
};

} // namespace ostrel::platform::service::testing

// The plug-in's persistent settings, kept by the audio server under string
// keys (the host interface's storage calls). Values survive the server's
// restarts on the platform; each read reports whether the key held a value
// of the wanted kind.
#pragma once

#include <aspl/Context.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace aspl {

// Any non-real-time thread. Before the driver is initialised there is no
// server to ask: reads find nothing and writes fail.
class Storage {
public:
    explicit Storage(std::shared_ptr<const Context> context);
    virtual ~Storage();
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    std::pair<std::vector<UInt8>, bool> ReadBytes(std::string key) const;
    std::pair<std::string, bool> ReadString(std::string key) const;
    bool WriteBytes(std::string key, std::vector<UInt8> value);
    bool WriteString(std::string key, std::string value);
    bool DeleteValue(std::string key);

private:
    const std::shared_ptr<const Context> context_;
};

} // namespace aspl

/*
 * Converts the host's C client record into a ClientInfo, with a real bool and text, and builds a
 * Client from one.
 */
#include <aspl/Client.hpp>

#include "PropertyValue.hpp"

namespace aspl {

Client::Client(const ClientInfo& info)
    : clientID_(info.ClientID), processID_(info.ProcessID), isNativeEndian_(info.IsNativeEndian),
      bundleID_(info.BundleID) {}

Client::~Client() = default;

ClientInfo ClientInfoOf(const AudioServerPlugInClientInfo& info) {
    return ClientInfo{info.mClientID, info.mProcessID, info.mIsNativeEndian != 0, TextOf(info.mBundleID)};
}

} // namespace aspl

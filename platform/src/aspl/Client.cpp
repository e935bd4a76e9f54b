/*
 * Copies the server's client record into a Client, turning its bundle ID into text.
 */
#include <aspl/Client.hpp>

#include "PropertyValue.hpp"

namespace aspl {

Client::Client(const AudioServerPlugInClientInfo& info)
    : clientID_(info.mClientID), processID_(info.mProcessID), isNativeEndian_(info.mIsNativeEndian != 0),
      bundleID_(TextOf(info.mBundleID)) {}

} // namespace aspl

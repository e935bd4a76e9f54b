// The Linux twin of the Objective-C Foundation classes the stand-in and the
// Linux skins need: errors, UUIDs, property lists and bundles with their info
// dictionaries, as C++ value classes keeping the selector names.
#pragma once

#include <Foundation/NSBundle.hpp>
#include <Foundation/NSError.hpp>
#include <Foundation/NSPropertyList.hpp>
#include <Foundation/NSUUID.hpp>

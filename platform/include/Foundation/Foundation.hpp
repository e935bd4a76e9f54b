// The Foundation stand-in: errors, UUIDs, property lists, bundles with
// their info dictionaries, and the fatal-error routine.
#pragma once

#include <Foundation/FatalError.hpp>
#include <Foundation/NSBundle.hpp>
#include <Foundation/NSError.hpp>
#include <Foundation/NSPropertyList.hpp>
#include <Foundation/NSUUID.hpp>

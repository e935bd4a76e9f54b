// The Foundation stand-in: errors, UUIDs, property lists and bundles with
// their info dictionaries.
#pragma once

#include <Foundation/NSBundle.hpp>
#include <Foundation/NSError.hpp>
#include <Foundation/NSPropertyList.hpp>
#include <Foundation/NSUUID.hpp>

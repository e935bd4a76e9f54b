// The Foundation stand-in: errors, UUIDs, bundles with their info
// dictionaries, and the fatal-error routine.
#pragma once

#include <Foundation/FatalError.h>
#include <Foundation/NSBundle.h>
#include <Foundation/NSError.h>
#include <Foundation/NSUUID.h>

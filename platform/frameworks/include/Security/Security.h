// The Security stand-in: the code-signing services, over the code identities
// of the simulated world.
#pragma once

#include <Security/SecBase.h>
#include <Security/SecCode.h>
#include <Security/SecRequirement.h>

#pragma once

#include <CoreMediaIO/CMIOHardware.h>

// The platform's general error codes that its frameworks return, which the
// platform declares apart from the basic types (a deliverable reaches the
// ones it may see through the framework that returns them, for instance
// kAudio_ParamError through CoreAudio). For the stand-in's own sources only.
#pragma once

#include <MacTypes.h>

enum : OSStatus {
    unimpErr = -4,
    paramErr = -50,
    memFullErr = -108,
};

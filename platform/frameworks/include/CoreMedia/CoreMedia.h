// The CoreMedia stand-in: times and the host clock, video format
// descriptions, sample buffers made for image buffers, simple queues.
#pragma once

#include <CoreMedia/CMFormatDescription.h>
#include <CoreMedia/CMSampleBuffer.h>
#include <CoreMedia/CMSimpleQueue.h>
#include <CoreMedia/CMSync.h>
#include <CoreMedia/CMTime.h>

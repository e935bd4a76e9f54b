// Which world this process's platform calls reach, decided in this one place
// and once per process, on first use:
// - OSTREL_PLATFORM_ROOT=<folder>: the machine at that folder, through its
//   platform service;
// - else OSTREL_PLATFORM_WORLD=<file>, or a test that asked for it
//   (testing::useInProcessWorld, setWorld, reset): the in-process world;
// - else none: the process is in no machine and in no test, so it behaves as
//   in a machine whose service is not running (nothing pretends to be there).
// Only a test, or a platform program given its machine on its command line,
// changes the choice later.
//
// Threads: any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace ostrel::platform {

enum class WorldKind {
    machine,   // a machine's root: its service answers
    inProcess, // a test's world, simulated in this process
    none,      // no machine and no test: answered as a machine with no service
};

// The one answer to "which world": every framework chooses its backend by
// it (in the in-process world the simulated one, else the machine's, which
// outside any machine fails as with no service running).
WorldKind worldKind();

// The machine's root folder (absolute), only in a machine.
std::optional<std::filesystem::path> machineRootFolder();

// For a platform program given its machine's root on its command line (the
// service, the audio server): the process and the children it starts (the
// setting) belong to that machine from now on.
void joinMachine(const std::filesystem::path& root);

// A test shaped the in-process world (setWorld, reset): outside a machine,
// the process has it from now on.
void inProcessWorldAskedFor();

} // namespace ostrel::platform

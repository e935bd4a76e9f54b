#include <OstrelPlatform/Clock.hpp>
#include <OstrelPlatform/Testing.hpp>
#include <OstrelPlatform/Trace.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace ostrel::platform {
namespace {

// The marks file: a header, then the records in the order their writers
// claimed them. A record's mark is stored last, so a reader that finds it
// non-zero finds the record whole.
constexpr std::uint64_t marksMagic = 0x534b52414d4c5354; // "TSLMARKS"
constexpr std::size_t markCapacity = 1 << 16;            // 2 MiB of records

struct MarkRecord {
    std::atomic<std::uint32_t> mark;
    std::uint32_t reserved;
    std::uint64_t hostTime;
    std::uint64_t surface;
    std::int64_t value;
};
static_assert(sizeof(MarkRecord) == 32);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

struct MarksHeader {
    std::uint64_t magic;
    std::uint64_t capacity;
    std::atomic<std::uint64_t> claimed; // may pass the capacity: those marks were not kept
    std::uint64_t reserved;
};
static_assert(sizeof(MarksHeader) == 32);

struct MarksFile {
    MarksHeader* header = nullptr;
    MarkRecord* records = nullptr;
};

// Made, sized and populated when the platform loads, before any frame, so
// that no mark faults a page in or makes a system call.
MarksFile openMarks() {
    const char* folder = std::getenv("OSTREL_PLATFORM_TRACE_MARKS");
    if (folder == nullptr || *folder == '\0')
        return {};
    const std::string path = std::string(folder) + "/marks-" + std::to_string(::getpid());
    const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor < 0)
        return {};
    const std::size_t size = sizeof(MarksHeader) + markCapacity * sizeof(MarkRecord);
    void* bytes = MAP_FAILED;
    if (::ftruncate(descriptor, static_cast<off_t>(size)) == 0)
        bytes = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, descriptor, 0);
    ::close(descriptor);
    if (bytes == MAP_FAILED)
        return {};
    auto* header = static_cast<MarksHeader*>(bytes);
    header->magic = marksMagic;
    header->capacity = markCapacity;
    return {header, reinterpret_cast<MarkRecord*>(header + 1)};
}

const MarksFile marks = openMarks();

} // namespace

void traceEvent(std::string_view event) {
    // Opened once; a missing setting leaves the descriptor at -1.
    static const int descriptor = [] {
        const char* path = std::getenv("OSTREL_PLATFORM_TRACE");
        if (path == nullptr || *path == '\0')
            return -1;
        return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    }();
    if (descriptor < 0)
        return;
    std::string line(event);
    line += '\n';
    // One write per line: O_APPEND keeps lines whole even from several threads.
    [[maybe_unused]] const ssize_t written = ::write(descriptor, line.data(), line.size());
}

void traceMark(TraceMark mark, std::uint64_t surface, std::int64_t value) {
    if (marks.header == nullptr)
        return;
    const std::uint64_t index = marks.header->claimed.fetch_add(1, std::memory_order_relaxed);
    if (index >= markCapacity)
        return;
    MarkRecord& record = marks.records[index];
    record.hostTime = hostTimeNanoseconds();
    record.surface = surface;
    record.value = value;
    // release: a reader that sees the mark sees the fields before it.
    record.mark.store(static_cast<std::uint32_t>(mark), std::memory_order_release);
}

namespace testing {

std::vector<TraceMarkRecord> readTraceMarks(const std::filesystem::path& file) {
    std::vector<TraceMarkRecord> read;
    std::ifstream in(file, std::ios::binary);
    std::uint64_t header[4] = {};
    if (!in.read(reinterpret_cast<char*>(header), sizeof header) || header[0] != marksMagic)
        return read;
    const std::uint64_t kept = std::min<std::uint64_t>(header[2], header[1]);
    for (std::uint64_t i = 0; i < kept; ++i) {
        struct {
            std::uint32_t mark, reserved;
            std::uint64_t hostTime, surface;
            std::int64_t value;
        } record{};
        if (!in.read(reinterpret_cast<char*>(&record), sizeof record))
            break;
        if (record.mark != 0)
            read.push_back({record.mark, record.hostTime, record.surface, record.value});
    }
    return read;
}

} // namespace testing

} // namespace ostrel::platform

// The viewer's background snapshot writer with its real thread (run under
// ThreadSanitizer too): nothing queued is lost, each file holds the pixels
// as they were when queued, although the caller reuses its memory, and a
// snapshot due while the writer is busy is refused at once, never waited for.
#include <PngWriter.hpp>
#include <SnapshotWriter.hpp>

#include <gtest/gtest.h>
#include <png.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace ostrel::tools {
namespace {

// The first pixel of a PNG as RGB.
std::vector<std::uint8_t> firstPixel(const std::string& path) {
    png_image image;
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0)
        return {};
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0)
        return {};
    return {pixels[0], pixels[1], pixels[2]};
}

// Encodes as PNG like the writer's default, and lets a test follow the
// writer thread and hold it up in the middle of an encoding.
class GatedPngEncoder {
public:
    SnapshotWriter::Encoder encoder() {
        return [this](const std::string& path, const FrameView& pixels) {
            // Counted as ended however the encoding ends (a failure throws).
            struct Ended {
                GatedPngEncoder& gate;
                ~Ended() {
                    const std::lock_guard lock(gate.mutex);
                    ++gate.ended;
                    gate.changed.notify_all();
                }
            };
            {
                std::unique_lock lock(mutex);
                ++started;
                changed.notify_all();
                changed.wait(lock, [this] { return open; });
            }
            const Ended counted{*this};
            writePng(path, pixels);
        };
    }
    void hold() { setOpen(false); }
    void release() { setOpen(true); }
    void waitUntilStarted(int count) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return started >= count; });
    }
    void waitUntilEnded(int count) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return ended >= count; });
    }

private:
    void setOpen(bool value) {
        const std::lock_guard lock(mutex);
        open = value;
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool open = true;
    int started = 0;
    int ended = 0;
};

constexpr std::size_t width = 64, height = 36, bytesPerRow = width * 4 + 16;

// BGRA: blue n, green 2n, red 3n, into the same memory for every frame.
void paint(std::vector<std::uint8_t>& frame, int n) {
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t x = 0; x < width; ++x) {
            std::uint8_t* pixel = frame.data() + y * bytesPerRow + x * 4;
            pixel[0] = std::uint8_t(n), pixel[1] = std::uint8_t(2 * n), pixel[2] = std::uint8_t(3 * n);
        }
}

std::vector<std::uint8_t> painted(int n) {
    return {std::uint8_t(3 * n), std::uint8_t(2 * n), std::uint8_t(n)};
}

TEST(SnapshotWriter, WritesEverySnapshotQueuedWithThePixelsItHadThen) {
    char pattern[] = "/tmp/ostrel-snapshots-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    std::vector<std::uint8_t> frame(bytesPerRow * height);
    constexpr int count = 8;
    {
        GatedPngEncoder gate;
        SnapshotWriter writer(gate.encoder());
        for (int n = 0; n < count; ++n) {
            paint(frame, n);
            // One that cannot be written is reported and does not stop the rest.
            const std::string path =
                n == 3 ? folder + "/missing/frame.png" : folder + "/frame-" + std::to_string(n) + ".png";
            EXPECT_TRUE(writer.write(path, FrameView{frame.data(), width, height, bytesPerRow}));
            // An idle writer takes every snapshot.
            gate.waitUntilEnded(n + 1);
        }
        EXPECT_EQ(writer.finish(), std::uint64_t(count - 1));
    }
    for (int n = 0; n < count; ++n) {
        if (n == 3)
            continue;
        SCOPED_TRACE("snapshot " + std::to_string(n));
        EXPECT_EQ(firstPixel(folder + "/frame-" + std::to_string(n) + ".png"), painted(n));
    }
    std::filesystem::remove_all(folder);
}

// While one snapshot is being encoded and another waits, the next is
// refused at once: the caller goes on without waiting. The one waiting keeps
// the pixels it was given although the caller has painted over them since.
TEST(SnapshotWriter, RefusesASnapshotWhileBusyAndWritesTheOthers) {
    char pattern[] = "/tmp/ostrel-snapshots-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    auto path = [&](int n) { return folder + "/frame-" + std::to_string(n) + ".png"; };
    std::vector<std::uint8_t> frame(bytesPerRow * height);
    const FrameView view{frame.data(), width, height, bytesPerRow};
    {
        GatedPngEncoder gate;
        gate.hold();
        SnapshotWriter writer(gate.encoder());
        paint(frame, 1);
        ASSERT_TRUE(writer.write(path(1), view));
        gate.waitUntilStarted(1); // the writer is encoding 1 and held there
        paint(frame, 2);
        EXPECT_TRUE(writer.write(path(2), view)) << "one may wait";
        paint(frame, 3);
        EXPECT_FALSE(writer.write(path(3), view)) << "busy: refused";
        EXPECT_FALSE(writer.write(path(4), view)) << "still busy";
        paint(frame, 5);
        gate.release();
        gate.waitUntilEnded(2);
        EXPECT_TRUE(writer.write(path(5), view)) << "idle again";
        EXPECT_EQ(writer.finish(), 3u);
    }
    for (const int n : {1, 2, 5}) {
        SCOPED_TRACE("snapshot " + std::to_string(n));
        EXPECT_EQ(firstPixel(path(n)), painted(n));
    }
    EXPECT_FALSE(std::filesystem::exists(path(3)));
    EXPECT_FALSE(std::filesystem::exists(path(4)));
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace ostrel::tools

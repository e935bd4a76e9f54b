// Writes the decoder fuzzer's seed of every message the protocol declares
// into a folder (the committed corpus, MessageDecoderFuzzer.seeds): each
// seed is the fuzzer's two leading bytes (descriptors that arrive, the size
// of the pieces) and the message's frame with its example body.
//   MessageDecoderSeeds <folder>
#include <OstrelPlatformService/MessageCodec.hpp>
#include <OstrelPlatformService/ProtocolCatalogue.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

using namespace ostrel::platform::service;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: MessageDecoderSeeds <folder>\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::uint64_t id = 1;
    for (const auto& declared : protocol::declaredMessages()) {
        const bool request = declared.kind == MessageKind::request;
        Message message = request ? Message::request(id++, std::string(declared.name), declared.example)
                                  : Message::event(std::string(declared.name), declared.example);
        const auto frame = encodeFrame(message, declared.descriptors);
        const std::string file =
            std::string("declared-") + (request ? "request-" : "event-") + std::string(declared.name);
        std::ofstream out(folder / file, std::ios::binary);
        out.put(static_cast<char>(declared.descriptors));
        out.put(static_cast<char>(0xff));
        out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
        if (!out) {
            std::fprintf(stderr, "MessageDecoderSeeds: cannot write %s\n", (folder / file).c_str());
            return 1;
        }
    }
    return 0;
}

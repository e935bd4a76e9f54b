// Writes the document of the in-process world with our devices (see
// OstrelTesting/ProductWorld.hpp) to the file given, for tests in other
// languages that hand a program an OSTREL_PLATFORM_WORLD setting.
#include <OstrelTesting/ProductWorld.hpp>

#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: ProductWorldDocument <file>\n";
        return 2;
    }
    std::ofstream file(argv[1]);
    file << ostrel::testing::productWorldDocument().dump(2) << "\n";
    return file ? 0 : 1;
}

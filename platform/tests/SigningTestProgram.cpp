// A tiny program for the code-signing tests to copy, sign, damage and run:
// it says "ready" once it runs, then follows its standard input line by
// line ("exec <path>" runs another program in this process) and ends at the
// end of its input, so a test that dies never leaves it behind.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

int main() {
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("exec ", 0) == 0) {
            const std::string path = line.substr(5);
            execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
            std::cout << "exec failed" << std::endl;
        }
    }
    return 0;
}

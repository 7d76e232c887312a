// The process entry of vel_portwell: the argument vector with the
// executable's full path as argv[0], then the guarded program.

#include <string>
#include <vector>

#include "main.h"
#include "plat_process.h"

int main(int argc, char** argv)
{
    std::vector<std::string> words;
    words.push_back(NS_PLAT::executablePath());
    if (words.front().empty() && argc > 0 && argv[0] != nullptr) words.front() = argv[0];
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i] != nullptr ? argv[i] : "");
    std::vector<char*> args;
    for (std::string& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    return guardedMain(static_cast<int>(words.size()), args.data());
}

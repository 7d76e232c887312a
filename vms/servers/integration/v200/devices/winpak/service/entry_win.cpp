// The process entry of vel_portwell on Windows: the argument vector with the
// executable's path as argv[0] (read into a buffer of 260 characters) and
// the words of the command line after it, then the guarded program.

#include <winsock2.h>
#include <windows.h>

#include <string>
#include <vector>

#include "main.h"
#include "plat_process.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR commandLine, int)
{
    std::vector<std::string> words;
    words.push_back(NS_PLAT::executablePathInto(ENTRY_PATH_SIZE));
    for (std::string& w : commandLineWords(commandLine)) words.push_back(std::move(w));
    std::vector<char*> args;
    for (std::string& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    return guardedMain(static_cast<int>(words.size()), args.data());
}

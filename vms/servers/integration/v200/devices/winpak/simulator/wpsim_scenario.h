#pragma once
// Internal: the scenario and command language of the simulator (README.md).
// A line is first checked against the state it would change and turned into
// an action that cannot fail; only then is anything changed, so a bad line
// changes nothing and a good one touches only what it names.

#include "wpsim_simulation.h"

#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace NS_WPSIM {

// What an action works on.
struct LineTarget {
    Config& config;
    std::deque<QueuedEvent>& events;
    size_t eventsBefore = 0; // events queued elsewhere ahead of `events` ("pending" counts them)
    std::string* reply = nullptr;
    bool* resetRequested = nullptr;
};
using LineAction = std::function<void(LineTarget&)>;

// Checks one line against `config`. A blank or comment line gives an empty
// action. `error` gets the reason of a refusal.
bool parseLine(std::string_view line, const Config& config, LineAction* action, std::string* error);

// One line applied to `s`; `reply` gets the text after "ok" (may stay empty).
bool applyLine(Script& s, std::string_view line, std::string* reply, std::string* error, bool* resetRequested);

// Lines applied to `s`; a bad line changes nothing of the whole text and is
// reported in `error` ("line N: ..."). The event queue is never copied.
bool applyText(Script& s, std::string_view text, std::string* error, bool* resetRequested);

bool readTextFile(const std::string& path, std::string* text, std::string* error);

std::string trim(std::string_view s);
// Splits off the first word; `rest` is what follows it (one separator
// removed, the remainder kept as it is).
std::string firstWord(std::string_view line, std::string_view* rest);
std::vector<std::string> words(std::string_view s);

} // namespace NS_WPSIM

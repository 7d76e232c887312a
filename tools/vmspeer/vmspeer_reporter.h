#pragma once
// Reporter: writes what happens on the link to standard output, one line per
// event: a JSON object with --json, else a readable line. Every line is
// flushed at once so that a script or test reading the output sees it as it
// happens.

#include <cstdio>
#include <string>

#include "vmspeer_jsonline.h"

namespace NS_VMSPEER {

class Reporter {
public:
    Reporter(std::FILE* out, bool json) : d_out(out), d_json(json) {}
    virtual ~Reporter() = default;

    bool json() const { return d_json; }
    // One event: the JSON line with --json, else the plain text.
    virtual void event(const JsonLine& line, const std::string& plain);

private:
    std::FILE* d_out;
    bool d_json;
};

} // namespace NS_VMSPEER

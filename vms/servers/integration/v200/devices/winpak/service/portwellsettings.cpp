#include "portwellsettings.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core_dir.h"
#include "plat_process.h"

namespace {

// The carriage return is dropped at the end only, so a file with CRLF line ends parses like one
// with plain newlines.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

std::string PortwellSettings::normaliseFingerprint(std::string_view text)
{
    // Sixteen pairs and fifteen colons make 47 characters. Colons therefore fall at indexes 2, 5
    // and so on up to 44, which are those with i % 3 == 2.
    if (text.size() != 16 * 3 - 1) return std::string();
    std::string out(text);
    for (size_t i = 0; i < out.size(); ++i) {
        if (i % 3 == 2) {
            if (out[i] != ':') return std::string();
        } else {
            if (!isHex(out[i])) return std::string();
            if (out[i] >= 'A' && out[i] <= 'F') out[i] = static_cast<char>(out[i] - 'A' + 'a');
        }
    }
    return out;
}

PortwellSettings PortwellSettings::parse(std::string_view text)
{
    PortwellSettings s;
    bool seen = false;
    int lineNumber = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++lineNumber;
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        if (trim(line.substr(0, eq)) != FINGERPRINT_KEY) continue;
        const std::string_view value = trim(line.substr(eq + 1));
        if (seen) {
            s.fingerprint.clear();
            s.error = "vms_fingerprint is given more than once (line " + std::to_string(lineNumber) + ")";
            return s;
        }
        seen = true;
        s.fingerprint = normaliseFingerprint(value);
        if (s.fingerprint.empty()) {
            s.error =
                "vms_fingerprint on line " + std::to_string(lineNumber) + " is not 16 hexadecimal pairs joined by ':'";
            return s;
        }
    }
    if (!seen) s.error = "no vms_fingerprint line";
    return s;
}

PortwellSettings PortwellSettings::load(const std::string& installationFolder)
{
    const std::string path = installationFolder + "/settings/" + FILE_NAME;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        PortwellSettings s;
        s.path = path;
        s.error = std::string("cannot read the file: ") + std::strerror(errno);
        return s;
    }
    std::ostringstream text;
    text << in.rdbuf();
    PortwellSettings s = parse(text.str());
    s.path = path;
    return s;
}

std::string PortwellSettings::installationFolder()
{
    std::string exe = NS_PLAT::executablePath();
    size_t slash = NS_CORE::Dir::lastSeparator(exe);
    if (slash == std::string::npos) return ".";
    exe.resize(slash); // the executable's folder
    slash = NS_CORE::Dir::lastSeparator(exe);
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    exe.resize(slash);
    return exe;
}

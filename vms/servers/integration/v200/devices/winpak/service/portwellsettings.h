#pragma once
// The service's one setting: the expected fingerprint of the
// video-management server's RSA public key, in "settings/portwell.ini" of
// the installation folder:
//
//     # the server's key, as `vmspeer fingerprint` prints it
//     vms_fingerprint = 0f:1e:...:a9
//
// Sixteen hexadecimal pairs joined by ':' (kept in lower case). Blank lines
// and lines starting with '#' or ';' are ignored, as are other keys. Read
// once at start; without a valid value every encrypted link is refused.

#include <string>
#include <string_view>

struct PortwellSettings {
    static constexpr const char* FILE_NAME = "portwell.ini";
    static constexpr const char* FINGERPRINT_KEY = "vms_fingerprint";

    std::string path;        // the file read
    std::string fingerprint; // empty when missing or malformed
    std::string error;       // why it is empty

    bool valid() const { return !fingerprint.empty(); }

    // Parses the text of the file.
    static PortwellSettings parse(std::string_view text);
    // Reads settings/portwell.ini below installationFolder.
    static PortwellSettings load(const std::string& installationFolder);
    // Sixteen hex pairs joined by ':', lower-cased; empty when text is not one.
    static std::string normaliseFingerprint(std::string_view text);
    // The installation folder of the running executable: the parent of its folder.
    static std::string installationFolder();
};

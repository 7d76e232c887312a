#pragma once
// A file descriptor with the name it was opened with and error reporting.
// Opened for appending (created mode 0600 when missing); write failures are
// logged at WARN unless logErrors is switched off.

#include <cstddef>
#include <cstdint>
#include <string>

namespace NS_UTL {

class File {
public:
    // Bits of the flag word.
    enum : uint32_t {
        ReadAccess = 1,
        WriteAccess = 2,
        AppendMode = 4,
        CommitOnClose = 32, // flush to disk before closing
        CommitOnWrite = 64, // flush to disk after every write
        CreateMode = 128,
        OpenFlags = ReadAccess | WriteAccess | AppendMode | CommitOnClose | CreateMode, // 167
    };
    static constexpr uint32_t OpenMode = 0600; // 384

    File() = default;
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Opens path for reading and appending, created when missing. Only when
    // closed. On failure errno tells why.
    bool open(const std::string& path);
    // One write of the whole range; the count written, or -1 with errno set.
    int64_t write(const void* data, size_t size);
    // Size of the open file, or -1.
    int64_t size() const;
    void close();

    bool isOpen() const { return d_fd >= 0; }
    const std::string& name() const { return d_name; }
    int fd() const { return d_fd; }
    uint32_t flags() const { return d_flags; }
    uint32_t mode() const { return d_mode; }
    uint64_t written() const { return d_written; }
    void setLogErrors(bool on) { d_logErrors = on; }
    void setOwnsFd(bool on) { d_ownsFd = on; }

    // Size of a descriptor from its file status, -1 on failure.
    static int64_t fileSize(int fd);

private:
    void error(const std::string& text) const;

    std::string d_name;
    int32_t d_fd = -1;
    uint32_t d_flags = 0;
    uint32_t d_mode = 0;
    uint64_t d_written = 0;
    bool d_logErrors = true;
    bool d_ownsFd = true;
};

} // namespace NS_UTL

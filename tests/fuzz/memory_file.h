// A file in memory with a path, for readers that take a file name.
#ifndef SVMKIT_FUZZ_MEMORY_FILE_H
#define SVMKIT_FUZZ_MEMORY_FILE_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

// Keeps a copy of the bytes in an anonymous memory file, reachable by path while the object lives.
class MemoryFile {
public:
    MemoryFile(const uint8_t *data, size_t size) : fd(memfd_create("svmkit_fuzz", 0)) {
        if (fd < 0) abort();
        // A write may be partial; size 0 skips the loop, so data may then be null.
        for (size_t done = 0; done < size;) {
            ssize_t n = write(fd, data + done, size - done);
            if (n <= 0) abort();
            done += static_cast<size_t>(n);
        }
    }
    ~MemoryFile() { close(fd); }
    MemoryFile(const MemoryFile &) = delete;
    MemoryFile &operator=(const MemoryFile &) = delete;

    // Opening this path on Linux starts at offset 0, though writing left fd's own offset at the
    // end.
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd); }

private:
    int fd;
};

#endif

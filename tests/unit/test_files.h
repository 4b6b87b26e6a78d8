#ifndef TESTS_UNIT_TEST_FILES_H
#define TESTS_UNIT_TEST_FILES_H

/* Reading a host file whole, for checks on what a program wrote. */

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace test_files {

/* The file's bytes; empty when it cannot be opened. */
inline std::string
read_file(const std::string &path)
{
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return out;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        out.append(buf, (size_t) n);
    }
    close(fd);
    return out;
}

} // namespace test_files

#endif

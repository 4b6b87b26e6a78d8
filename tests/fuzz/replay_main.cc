/*
 * Replays fuzzing inputs without libFuzzer: every file named on the command
 * line, and every file of every folder named there, is handed once to the
 * target's LLVMFuzzerTestOneInput.  The suite runs each target over its
 * corpus this way, so an input that once found a fault stays a test.
 */

#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc,
                                                          char ***argv);

namespace {

bool
read_file(const std::string &name, std::vector<uint8_t> &out)
{
    FILE *f = fopen(name.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    uint8_t chunk[65536];
    size_t n;
    out.clear();
    while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) {
        out.insert(out.end(), chunk, chunk + n);
    }
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

void
collect(const std::string &name, std::vector<std::string> &files)
{
    struct stat st;
    if (stat(name.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        files.push_back(name);
        return;
    }
    DIR *d = opendir(name.c_str());
    if (d == nullptr) {
        files.push_back(name); /* reported when it cannot be read */
        return;
    }
    std::vector<std::string> found;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') {
            found.push_back(name + "/" + e->d_name);
        }
    }
    closedir(d);
    std::sort(found.begin(), found.end());
    for (const std::string &f : found) {
        collect(f, files);
    }
}

} // namespace

int
main(int argc, char **argv)
{
    if (LLVMFuzzerInitialize != nullptr) {
        LLVMFuzzerInitialize(&argc, &argv);
    }

    std::vector<std::string> files;
    for (int i = 1; i < argc; i++) {
        collect(argv[i], files);
    }
    if (files.empty()) {
        fprintf(stderr, "usage: %s FILE-OR-FOLDER...: no inputs\n", argv[0]);
        return 2;
    }

    std::vector<uint8_t> data;
    for (const std::string &name : files) {
        if (!read_file(name, data)) {
            fprintf(stderr, "cannot read %s\n", name.c_str());
            return 2;
        }
        /* an exact-size copy, so that a read past the end is caught */
        uint8_t *copy =
            static_cast<uint8_t *>(malloc(data.empty() ? 1 : data.size()));
        if (copy == nullptr) {
            return 2;
        }
        if (!data.empty()) {
            memcpy(copy, data.data(), data.size());
        }
        fprintf(stderr, "%s\n", name.c_str());
        LLVMFuzzerTestOneInput(copy, data.size());
        free(copy);
    }

    printf("replayed %zu inputs\n", files.size());
    return 0;
}

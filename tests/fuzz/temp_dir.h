#ifndef TARVO_FUZZ_TEMP_DIR_H
#define TARVO_FUZZ_TEMP_DIR_H

/*
 * A private temporary folder for a target's files, removed with everything
 * in it when the process exits normally (a crash leaves it for a look).
 */

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace fuzz {

class TempDir {
  public:
    explicit TempDir(const char *name)
    {
        std::string tmpl = std::string("/tmp/") + name + ".XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) {
            perror("mkdtemp");
            abort();
        }
        path_ = tmpl;
    }

    ~TempDir()
    {
        nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }

    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const
    {
        return path_;
    }

  private:
    static int remove_entry(const char *path, const struct stat *sb, int flag,
                            struct FTW *f)
    {
        (void) sb;
        (void) flag;
        (void) f;
        return remove(path);
    }

    std::string path_;
};

} // namespace fuzz

#endif

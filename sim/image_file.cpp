#include "sim/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "sim/fd.h"
#include "sim/report.h"

namespace sim {

std::string SavePathOf(const Options& options, long reader) {
    const std::string& file = options.saveFile;
    if (!options.readersGiven || file.empty()) {
        return file;
    }
    const auto slash = file.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    auto dot = file.rfind('.');
    if (dot == std::string::npos || dot <= nameStart) {
        dot = file.size();  // no extension (a leading dot starts a name, not an extension)
    }
    return file.substr(0, dot) + "-" + std::to_string(reader) + file.substr(dot);
}

bool CheckSaveFolder(const std::string& file, std::string* error) {
    const auto slash = file.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0) {
        *error = "--save: cannot use the folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        *error = "--save: " + folder + " is not a folder";
        return false;
    }
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        *error = "--save: cannot write in the folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    if (stat(file.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        *error = "--save: " + file + " is a folder, not a file";
        return false;
    }
    return true;
}

// Writes the cut image to `path` by way of a temporary file in the same folder and a rename,
// so a reader of `path` never sees a half-written image. The temporary file is created new
// (O_EXCL, never through a symbolic link) under a name nobody can guess: a name planted in a
// shared folder such as /tmp cannot turn the save into a write to another file.
bool SaveImage(const std::string& path, const SessionResult& result) {
    std::string temp;
    Fd fd;
    std::random_device entropy;
    for (int tries = 0; tries < 16 && fd.get() < 0; ++tries) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".tmp.%08x%08x", entropy(), entropy());
        temp = path + suffix;
        fd.reset(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd.get() < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd.get() < 0) {
        Fail("cannot write " + temp);
        return false;
    }
    const std::size_t count = std::min<std::size_t>(result.image.size(), result.requested);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t put = write(fd.get(), result.image.data() + done, count - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            Fail("cannot write " + temp);
            unlink(temp.c_str());
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    if (fsync(fd.get()) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
        Fail("cannot save " + path);
        unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace sim

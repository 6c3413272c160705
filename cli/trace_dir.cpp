/*
 * Checks the folder a fleet's traces go into and builds each trace's file name. CheckTraceDir
 * refuses a folder before any run. TraceStems turns the readers' names into stems that differ from
 * one another, and TracePath joins folder, stem and attempt number. DescribeLink writes the text
 * of a trace's link note. Only CheckTraceDir touches the file system; the rest is string work.
 */
#include "cli/trace_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "link/device_link.h"
#include "link/serial_names.h"

namespace quill::cli {

Refusal CheckTraceDir(const std::string& dir) {
    const std::string head = "cannot write traces into " + dir + ": ";
    struct stat st {};
    // lstat, not stat, so a symbolic link is seen as itself and refused below rather than followed
    // to its target.
    if (::lstat(dir.c_str(), &st) != 0) {
        return head + std::strerror(errno) + " (--trace-dir takes a folder that exists)";
    }
    if (S_ISLNK(st.st_mode)) {
        return head + "it is a symbolic link; give the folder itself";
    }
    if (!S_ISDIR(st.st_mode)) {
        return head + "it is not a folder";
    }
    if (st.st_uid != ::geteuid()) {
        return head + "the folder belongs to another user (uid " + std::to_string(st.st_uid) +
               "); give a folder of your own";
    }
    // W_OK lets files be created in the folder; X_OK lets them be reached by a path through it.
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        return head + std::strerror(errno);
    }
    return {};
}

std::vector<std::string> TraceStems(const std::vector<FleetReader>& readers) {
    std::vector<std::string> stems;
    std::map<std::string, int> uses;
    for (const FleetReader& reader : readers) {
        std::string stem;
        for (const char c : reader.name) {
            const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                              (c == '.' && !stem.empty());
            stem += keep ? c : '_';
        }
        if (stem.empty()) {
            stem.push_back('_');  // (an assignment of "_" trips a false -Wrestrict in GCC 12)
        }
        ++uses[stem];
        stems.push_back(std::move(stem));
    }
    for (std::size_t i = 0; i < readers.size(); ++i) {
        if (uses[stems[i]] > 1) {
            stems[i] += "-L" + std::to_string(readers[i].line);
        }
    }
    return stems;
}

std::string TracePath(const std::string& dir, const std::string& stem, int attempt) {
    std::string path = dir;
    // A slash is added only when the folder lacks one: "t" and "t/" both give "t/gate.2.trace".
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    return path + stem + "." + std::to_string(attempt) + ".trace";
}

std::string DescribeLink(const LinkSettings& link) {
    if (IsSerial(link.mode)) {
        // When the index gives no rate above 0, the baud part is left out.
        const int rate = BaudRateOfIndex(link.baudIndex);
        return "link: serial " + link.portName +
               (rate > 0 ? " at " + std::to_string(rate) + " baud" : "");
    }
    // A named host is shown as given; otherwise it is shown as the four address bytes.
    return "link: tcp " + (link.host.empty() ? FormatAddress(link.address) : link.host) + ":" +
           std::to_string(link.tcpPort);
}

}  // namespace quill::cli

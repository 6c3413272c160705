// Makes the fake sysfs and /dev of the port discovery tests under ROOT, for the completion test.
#include <cstdio>
#include <filesystem>

#include "fake_sysfs.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: fake_serial_tree ROOT\n", stderr);
        return 2;
    }
    std::filesystem::create_directories(argv[1]);
    const quill::DiscoveryRoots roots = quill::testing::MakeFakeSerialTree(argv[1]);
    std::printf("%s %s\n", roots.sysfs.c_str(), roots.dev.c_str());
    return 0;
}

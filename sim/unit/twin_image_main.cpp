// velkor-twin-image VERSION FILE: writes the twin's application image of that
// version with its trailer, the file velkor update writes into a node of the
// twin that runs the bootloader and application pair.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "twin_image.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: velkor-twin-image VERSION FILE\n");
        return 2;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long version = std::strtoul(argv[1], &end, 0);
    if (argv[1][0] == '\0' || argv[1][0] == '-' || *end != '\0' || errno != 0 ||
        version > 0xFFFFFFFFUL) {
        std::fprintf(stderr,
                     "velkor-twin-image: the version is a whole number from 0 to %u, not '%s'\n",
                     0xFFFFFFFFU, argv[1]);
        return 2;
    }
    const auto image = vsim::TwinAppImage(static_cast<uint32_t>(version));
    FILE* f = std::fopen(argv[2], "wb");
    if (f == nullptr) {
        std::fprintf(stderr, "velkor-twin-image: cannot write '%s': %s\n", argv[2],
                     std::strerror(errno));
        return 1;
    }
    const bool good = std::fwrite(image.data(), 1, image.size(), f) == image.size();
    if (std::fclose(f) != 0 || !good) {
        std::fprintf(stderr, "velkor-twin-image: cannot write '%s'\n", argv[2]);
        return 1;
    }
    return 0;
}

// Stand-in for the system's privacy tool: "tccutil reset SERVICE [BUNDLE_ID]".
// Resetting "AppleEvents" (or "All") clears the user's automation decisions,
// so a refusal set with "osascript --refuse-control" counts one reset down;
// when none is left the Finder accepts control again.

#include <cstdio>
#include <cstring>

#include "tools/FinderStandInState.h"

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4 || std::strcmp(argv[1], "reset") != 0) {
        std::fprintf(stderr, "Usage: tccutil reset SERVICE [BUNDLE_ID]\n");
        return 64;
    }
    const char* service = argv[2];
    if (std::strcmp(service, "AppleEvents") != 0 && std::strcmp(service, "All") != 0) {
        std::fprintf(stderr, "tccutil: Failed to reset %s\n", service);
        return 1;
    }
    // No state file: no decision was ever recorded, nothing to reset.
    standin::StateFile file(false);
    standin::State state = file.load();
    if (state.refusals > 0) --state.refusals;
    if (file.usable() && !file.store(state)) {
        std::fprintf(stderr, "tccutil: Failed to reset %s\n", service);
        return 1;
    }
    if (argc == 4)
        std::printf("Successfully reset %s approval status for %s\n", service, argv[3]);
    else
        std::printf("Successfully reset %s\n", service);
    return 0;
}

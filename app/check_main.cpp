// tsleadin-check FILE...: tells for each file, in one line, what tsleadin
// would do with it now, and changes nothing. No options: every argument
// is a path, as tsleadin takes it.
#include "app/each_argument.h"
#include "leadin/leadin.h"

int main(int argc, char* argv[]) {
    return app::ForEachArgument(argc, argv, "tsleadin-check", leadin::CheckFile);
}

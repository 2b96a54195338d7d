// tsleadin FILE...: masks the lead-in in front of the transport stream in
// each file and renames it with ".ts" appended. No options: every argument
// is a path.
#include "app/each_argument.h"
#include "leadin/leadin.h"

int main(int argc, char* argv[]) { return app::ForEachArgument(argc, argv, "tsleadin", leadin::ConvertFile); }

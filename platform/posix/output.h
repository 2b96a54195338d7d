// Between start-up and standard output, inside the POSIX part.
#pragma once

namespace platform::posix {

// Standard output was closed when the process started; its descriptor now
// holds /dev/null and must not be taken for the user's output.
void ForgetStandardOutput();

}  // namespace platform::posix

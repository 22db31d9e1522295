// The program's start-up sequence: flags, configuration, single instance, save directory, log,
// the service, then the desktop shell or the headless wait.
#pragma once

namespace app {

int runMain(int argc, char** argv);

}  // namespace app

/*
 * Hands the command line to app::runMain and exits with its result.
 */
#include "app/startup.hpp"

int main(int argc, char** argv) { return app::runMain(argc, argv); }

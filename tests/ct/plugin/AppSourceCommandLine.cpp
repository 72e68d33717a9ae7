// The command-line host's app/CommandLine.cpp, compiled into this test program, so that tables of cases that
// check what the host computes (not how its process ends) run here instead of one process each.
#include "app/CommandLine.cpp"

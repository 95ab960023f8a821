/*
 * Hands the process to start_program, which does not return here.
 */
#include "app/startup.hpp"

int main(int argc, char** argv) { orvex::app::start_program(argc, argv); }

/*
 * cli.h - corvane.exe's command line (see main.cpp for the commands).
 */
#ifndef CV_HOST_CLI_H
#define CV_HOST_CLI_H

#include <string>
#include <vector>

/* Run one command; returns the process exit code. */
int cli_main(const std::vector<std::string> &args);

#endif

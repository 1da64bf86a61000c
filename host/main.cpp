/*
 * main.cpp - corvane.exe, the transport host.
 *
 *   corvane [--base DIR] [run]                 the main window
 *   corvane [--base DIR] run --headless [--until-idle | --for SECONDS]
 *   corvane [--base DIR] submit --from ADDR --to ADDR [--to ADDR ...] [FILE]
 *   corvane [--base DIR] queue | reports | stats | etrn | check
 *   corvane [--base DIR] service install [--update] | remove | run [--name NAME]
 *
 * Exit codes: 0 all went well; 1 a job failed or waits for a retry;
 * 2 bad arguments or configuration; 3 the module or a window failed.
 */
#include <string>
#include <vector>

#include "host/cli/cli.h"

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    return cli_main(args);
}

/*
 * genlog.cpp - the general log file (placeholder until it lands).
 */
#include "ui/genlog.h"

void general_log_init() {}

int general_log_write(const char *, long, char, const char *, ...) { return 0; }

/*
 * settings.cpp - the settings block (placeholder until loading lands).
 */
#include "config/settings.h"

int load_settings() { return 1; }
void free_settings() {}

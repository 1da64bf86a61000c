/*
 * dialog.cpp - the configuration dialog (placeholder until it lands).
 */
#include "config/dialog.h"

int run_config_dialog() { return -1; }

extern "C" INT_PTR CALLBACK cvconfig_proc(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

extern "C" BOOL CALLBACK enum_children(HWND, LPARAM) { return TRUE; }

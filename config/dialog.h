/*
 * dialog.h - the configuration dialog CONFIG and the rewrite of the
 * module's INI section.
 */
#ifndef CV_CONFIG_DIALOG_H
#define CV_CONFIG_DIALOG_H

#include <windows.h>

/* 1 after OK, 2 after Cancel, -1 when the dialog cannot be created. */
int run_config_dialog();

extern "C" INT_PTR CALLBACK cvconfig_proc(HWND, UINT, WPARAM, LPARAM);
extern "C" BOOL CALLBACK enum_children(HWND child, LPARAM font);

void write_module_section();
void read_text_setting(HWND dialog, int id, char **setting);
void centre_window(HWND window);
void set_dialog_font(HWND dialog);

#endif

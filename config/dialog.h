/*
 * dialog.h - the configuration dialog CONFIG and the rewrite of the
 * module's INI section.
 */
#ifndef CV_CONFIG_DIALOG_H
#define CV_CONFIG_DIALOG_H

#include <windows.h>

#include "controls/controls.h" /* centre_window, set_dialog_font */

/* 1 after OK, 2 after Cancel, -1 when the dialog cannot be created. */
int run_config_dialog();

extern "C" INT_PTR CALLBACK cvconfig_proc(HWND, UINT, WPARAM, LPARAM);

/* The module's section of CORVANE.INI rewritten from the settings block,
   secrets protected in the SECRETS scope.  1 done; 0 when the file could
   not be written or a secret not protected (the file is left as it was,
   with a console line for the latter). */
int write_module_section();
void read_text_setting(HWND dialog, int id, char **setting);

#endif

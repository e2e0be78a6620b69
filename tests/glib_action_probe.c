/* glib_action_probe.c -- the desktop actions of an entry as GLib reads them, and one started as
 * GLib starts it. */
/* SPDX-License-Identifier: MIT */
/*
 * Usage: glib_action_probe ENTRY [ACTION]. ENTRY is a file, or a desktop id ("corvexia.desktop")
 * that GLib looks up in the applications folders as menus do. Without ACTION, writes each action
 * that GDesktopAppInfo lists, its id and then its name in the language of the environment (as
 * g_get_language_names picks it), each followed by a zero byte. With ACTION, starts that action
 * with g_desktop_app_info_launch_action, as a desktop does on a right-click, and ends: the program
 * it started runs on by itself. Exits 0; 1 when GLib takes no such entry or lists no such action;
 * 2 on bad usage.
 */
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <glib.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    fputs("usage: glib_action_probe ENTRY [ACTION]\n", stderr);
    return 2;
  }
  GDesktopAppInfo* info = strchr(argv[1], '/') != NULL
                              ? g_desktop_app_info_new_from_filename(argv[1])
                              : g_desktop_app_info_new(argv[1]);
  if (info == NULL) {
    fprintf(stderr, "glib_action_probe: GLib takes no entry %s\n", argv[1]);
    return 1;
  }
  const gchar* const* actions = g_desktop_app_info_list_actions(info);
  if (argc == 2) {
    for (; *actions != NULL; ++actions) {
      gchar* name = g_desktop_app_info_get_action_name(info, *actions);
      fwrite(*actions, 1, strlen(*actions) + 1, stdout);
      fwrite(name, 1, strlen(name) + 1, stdout);
      g_free(name);
    }
    return fflush(stdout) == 0 ? 0 : 2;
  }
  if (!g_strv_contains(actions, argv[2])) {
    fprintf(stderr, "glib_action_probe: %s lists no action %s\n", argv[1], argv[2]);
    return 1;
  }
  g_desktop_app_info_launch_action(info, argv[2], NULL);
  return 0;
}

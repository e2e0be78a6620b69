/* glib_exec_probe.c -- prints the command that GLib reads from a desktop entry's Exec line. */
/* SPDX-License-Identifier: MIT */
/*
 * Usage: glib_exec_probe ENTRY. Writes each argument of the command that the entry starts when it
 * is opened without files, each followed by a zero byte: the Exec value as GLib's desktop reader
 * keeps it, its field codes expanded as GLib expands them before it splits the line (for a start
 * without files: "%%" is a "%", the other codes stand for nothing), then split and unquoted by
 * g_shell_parse_argv, the splitter GLib's launch uses. Exits 0 when GDesktopAppInfo takes the
 * entry (the command comes from g_app_info_get_commandline); 3 when it does not, yet the key
 * file holds a command (GLib 2.74 refuses an entry whose program's path holds "%%", since it looks
 * that program up before it expands the codes); 1 when there is no command to read; 2 on bad
 * usage.
 */
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <glib.h>
#include <stdio.h>
#include <string.h>

/* The Exec value of the entry `path` as the key file reader gives it (escapes undone), or NULL. */
static gchar* key_file_exec(const char* path) {
  GKeyFile* key_file = g_key_file_new();
  gchar* exec = NULL;
  if (g_key_file_load_from_file(key_file, path, G_KEY_FILE_NONE, NULL)) {
    exec = g_key_file_get_string(key_file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC,
                                 NULL);
  }
  g_key_file_free(key_file);
  return exec;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fputs("usage: glib_exec_probe ENTRY\n", stderr);
    return 2;
  }
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(argv[1]);
  gchar* exec = info != NULL ? g_strdup(g_app_info_get_commandline(G_APP_INFO(info)))
                             : key_file_exec(argv[1]);
  if (exec == NULL) {
    fprintf(stderr, "glib_exec_probe: %s: no Exec value\n", argv[1]);
    return 1;
  }
  GString* expanded = g_string_new(NULL);
  for (const char* p = exec; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] != '\0') {
      if (p[1] == '%') g_string_append_c(expanded, '%');
      ++p;
    } else {
      g_string_append_c(expanded, *p);
    }
  }
  gint count = 0;
  gchar** args = NULL;
  GError* error = NULL;
  if (!g_shell_parse_argv(expanded->str, &count, &args, &error)) {
    fprintf(stderr, "glib_exec_probe: %s: %s\n", argv[1], error->message);
    return 1;
  }
  for (gint i = 0; i < count; ++i) fwrite(args[i], 1, strlen(args[i]) + 1, stdout);
  if (fflush(stdout) != 0) return 2;
  return info != NULL ? 0 : 3;
}

/*
 * Declares a routine that takes a path, and its command-line counterpart.
 */
#ifndef KXNEWFOLDER_H
#define KXNEWFOLDER_H

int newfolder_function(const char *path);
int newfolder_command(int argc, char **argv);

#endif

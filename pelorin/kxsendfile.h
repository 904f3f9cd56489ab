/*
 * Declares the plain file upload, its usage text and console command.
 */
#ifndef KXSENDFILE_H
#define KXSENDFILE_H

int sendfile_function(const char *from_path, const char *to_path);
void sendfile_usage();
int sendfile_command(int argc, char **argv);

#endif

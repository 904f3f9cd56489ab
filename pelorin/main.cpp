/*
 * Starts the scanner window, or answers one informational option on the console and exits. The
 * arguments are checked before Qt starts, so the options work without a display. It also defines
 * the global device, folder tree and file list that the transfer routines share.
 */
#include "devicestate.h"
#include "mainwindow.h"

#include <QApplication>

#include <cstdio>
#include <cstring>

// The open-device state of the program (see devicestate.h).
LIBMTP_mtpdevice_t *device = nullptr;
// A tree linked by child and sibling, searched by path.
LIBMTP_folder_t *folders = nullptr;
// A flat list linked by next; each entry names its folder through parent_id.
LIBMTP_file_t *files = nullptr;

namespace {
// The maker's notice printed for "--copyright##".
const char kCopyrightNotice[] = "Copyright (C) 2021 Pelorin. All rights reserved.\n";
}

int main(int argc, char **argv)
{
    // The start path must contain "/pelorin": "./pelorin" passes, a bare "pelorin" found through
    // PATH does not.
    if (argc < 1 || argv[0] == nullptr || std::strstr(argv[0], "/pelorin") == nullptr) {
        printf("The program name is incorrect and cannot be executed normally.\n");
        fflush(stdout);
        return -1;
    }
    if (argc > 2) {
        printf("Unrecognized command format.\n");
        fflush(stdout);
        return -1;
    }
    if (argc == 2) {
        if (std::strcmp(argv[1], "--version") == 0) {
            printf("Version:" PELORIN_VERSION " for Linux(x86); Generated at 08:35 on October 30, 2021.\n");
            fflush(stdout);
            return 0;
        }
        if (std::strcmp(argv[1], "--support") == 0) {
            printf("Supported systems:\n");
            printf(" ubuntu(x86)\n");
            printf(" deepin(x86)\n");
            printf(" UOS(x86)\n");
            fflush(stdout);
            return 0;
        }
        if (std::strcmp(argv[1], "--copyright##") == 0) {
            printf("%s", kCopyrightNotice);
            fflush(stdout);
            return 0;
        }
        printf("Bad command format.\n");
        fflush(stdout);
        return -1;
    }

    QApplication a(argc, argv);
    MainWindow w;
    w.setWindowTitle("Pelorin");
    // The flags name no close button, so the window's own exit button does that job. They are set
    // before show, because changing them hides a visible window.
    w.setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint
                     | Qt::WindowMaximizeButtonHint);
    // Equal limits fix the window's size.
    w.setMaximumSize(970, 710);
    w.setMinimumSize(970, 710);
    w.show();
    return a.exec();
}

#include "cfilectrl.h"

int CFileCtrl::ConverterPic(QString, QString, int, int, int, int)
{
    return -1; // filled in with the converter issue
}

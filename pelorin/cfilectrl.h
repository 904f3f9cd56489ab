#ifndef CFILECTRL_H
#define CFILECTRL_H

#include <QDateTime>
#include <QString>

#include <functional>

// Converts the fetched picture into the file the user asked for.
class CFileCtrl
{
public:
    CFileCtrl() = default;
    int ConverterPic(QString strOrgImgPath, QString strUserSetPath, int intCSelFileType,
                     int intCSelSizeType, int intCSelPicQualityType, int intyCSelColorType);
};

// The local time that names the output file. Tests replace it to get a known
// name; an empty function restores the real clock.
using ConverterClock = std::function<QDateTime()>;
void setConverterClock(ConverterClock clock);

#endif

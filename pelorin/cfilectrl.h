#ifndef CFILECTRL_H
#define CFILECTRL_H

#include <QString>

// Converts the fetched picture into the file the user asked for.
class CFileCtrl
{
public:
    CFileCtrl() = default;
    int ConverterPic(QString strOrgImgPath, QString strUserSetPath, int intCSelFileType,
                     int intCSelSizeType, int intCSelPicQualityType, int intyCSelColorType);
};

#endif

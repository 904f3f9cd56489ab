// The status-file rule on any content of the status file's local copy:
// busy (1) or idle (0), never anything else; busy only when the last line
// is "0" without a line break after it.
#include "cmtpctrl.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QTemporaryDir dir;
    const QString path = dir.filePath("scanning.txt");
    const QByteArray content(reinterpret_cast<const char *>(data), int(size));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
            abort();
    }
    const int status = CMtpCtrl::kxReadScanStatus(path);
    if (status != 0 && status != 1)
        abort();
    // Ignoring carriage returns, which text mode may drop.
    QByteArray plain = content;
    plain.replace('\r', QByteArray());
    if (status == 1 && !(plain.endsWith('0') && (plain.size() == 1 || plain[plain.size() - 2] == '\n')))
        abort(); // busy, though the last line is not "0"
    if (content == "0" && status != 1)
        abort();
    return 0;
}

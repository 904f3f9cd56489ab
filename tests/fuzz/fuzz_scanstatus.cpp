// The status-file rule on any content of the status file's local copy:
// busy (1) or idle (0), never anything else, and the device link reading
// the file agrees with the rule the SANE backend applies to the same bytes.
#include "cmtpctrl.h"
#include "scanprotocol.h"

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
    if (content == "0" && status != 1)
        abort();
    // The link reads the copy in text mode, which may drop carriage
    // returns; without them both readings must agree.
    if (!content.contains('\r') && status != (scanprotocol::statusSaysBusy(content.constData(), size_t(size)) ? 1 : 0))
        abort();
    return 0;
}

/*
 * Drives one scan over a libsane handle and turns the raw frame into an encoded page file. The
 * calls go in order: construct, configure(), start(), readPage(); the destructor cancels and
 * closes. A failed open is kept in m_status, which configure() and start() hand back before they
 * touch the handle. cancel() may come from another thread, so the destructor clears m_handle under
 * m_handleMutex. That mutex and saneLock() are not held together anywhere here, so their order
 * cannot cause a deadlock.
 */
#include "sanesession.h"

#include "encode.h"
#include "saneaccess.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace escl {

namespace {

// A page of unknown height larger than this is not taken from the backend.
const size_t kMaxPageBytes = size_t(1) << 30;

struct FileCloser
{
    void operator()(FILE *f) const { std::fclose(f); }
};

} // namespace

bool usableFrame(const SANE_Parameters &p)
{
    if (p.depth != 8 || (p.format != SANE_FRAME_GRAY && p.format != SANE_FRAME_RGB))
        return false;
    // A line must hold its pixels in the frame's own format: three bytes
    // each for RGB.
    const long perPixel = p.format == SANE_FRAME_RGB ? 3 : 1;
    // A line may be longer than its pixels need: 2550 RGB pixels take 7650 bytes, so 7652 pass and
    // 7648 do not. lines has no lower bound, as SANE gives -1 for a height not known yet.
    return p.pixels_per_line > 0 && p.pixels_per_line <= 65500 &&
           long(p.bytes_per_line) >= long(p.pixels_per_line) * perPixel && p.lines <= 65500;
}

SaneSession::SaneSession(const std::string &device)
{
    SANE_Handle h = nullptr;
    {
        std::lock_guard<std::mutex> sane(saneLock());
        m_status = sane_open(device.c_str(), &h);
    }
    if (m_status == SANE_STATUS_GOOD) {
        std::lock_guard<std::mutex> lock(m_handleMutex);
        m_handle = h;
    }
}

SaneSession::~SaneSession()
{
    SANE_Handle h;
    {
        // Once this is null no cancel() reaches the handle.
        std::lock_guard<std::mutex> lock(m_handleMutex);
        h = m_handle;
        m_handle = nullptr;
    }
    if (!h)
        return;
    // Sent after a finished scan too. A cancel() on another thread has either left m_handleMutex
    // by now or will find null, so none can meet the close below.
    sane_cancel(h);
    std::lock_guard<std::mutex> sane(saneLock());
    sane_close(h);
}

void SaneSession::cancel()
{
    // Set before the lock is taken and not reset, so a cancel that comes ahead of start() makes
    // start() return SANE_STATUS_CANCELLED.
    m_canceled = true;
    // sane_cancel only raises the backend's flag: safe beside a read.
    std::lock_guard<std::mutex> lock(m_handleMutex);
    if (m_handle)
        sane_cancel(m_handle);
}

// The first refusal is the one kept in st and failure; the source and the corners are still set
// after it but do not overwrite it. An unsupported mode, source or corner is tolerated, an
// unsupported resolution is not.
SANE_Status SaneSession::configure(const JobRequest &request, bool resolutionSettable, std::string &failure)
{
    if (m_status != SANE_STATUS_GOOD)
        return m_status;
    std::lock_guard<std::mutex> sane(saneLock());
    const SANE_Handle h = m_handle;
    SANE_Status st = SANE_STATUS_GOOD;
    const bool gray = request.mode == ColorMode::Gray;
    SANE_Status o = setString(h, SANE_NAME_SCAN_MODE, gray ? SANE_VALUE_SCAN_MODE_GRAY : SANE_VALUE_SCAN_MODE_COLOR);
    if (o != SANE_STATUS_GOOD && o != SANE_STATUS_UNSUPPORTED)
        st = o, failure = "mode";
    // The platen is the flatbed, where the backend has the option.
    o = setString(h, SANE_NAME_SCAN_SOURCE, "Flatbed");
    if (st == SANE_STATUS_GOOD && o != SANE_STATUS_GOOD && o != SANE_STATUS_UNSUPPORTED)
        st = o, failure = "source";
    if (st == SANE_STATUS_GOOD && resolutionSettable) {
        o = setNumber(h, SANE_NAME_SCAN_RESOLUTION, request.resolution);
        if (o != SANE_STATUS_GOOD)
            st = o, failure = "resolution";
    }
    // The far corner first, so that no step has the corners crossed.
    const struct { const char *name; double value; } edges[] = {
        {SANE_NAME_SCAN_TL_X, 0}, {SANE_NAME_SCAN_TL_Y, 0},
        {SANE_NAME_SCAN_BR_X, request.brx}, {SANE_NAME_SCAN_BR_Y, request.bry},
        {SANE_NAME_SCAN_TL_X, request.tlx}, {SANE_NAME_SCAN_TL_Y, request.tly},
    };
    // Say the last area ran from 100 to 200 and 10 to 50 is wanted: left goes to 0, right to 50,
    // left to 10. Setting right to 50 at once would put it before the old left edge at 100.
    for (const auto &e : edges) {
        o = setNumber(h, e.name, e.value);
        if (st == SANE_STATUS_GOOD && o != SANE_STATUS_GOOD && o != SANE_STATUS_UNSUPPORTED)
            st = o, failure = e.name;
    }
    return st;
}

SANE_Status SaneSession::start()
{
    if (m_status != SANE_STATUS_GOOD)
        return m_status;
    if (m_canceled)
        return SANE_STATUS_CANCELLED;
    return sane_start(m_handle);
}

SANE_Status SaneSession::readPage(const JobRequest &request, const std::string &part, Page &page, std::string &failure)
{
    const SANE_Handle h = m_handle;
    SANE_Parameters p;
    SANE_Status st = sane_get_parameters(h, &p);
    if (st != SANE_STATUS_GOOD)
        return st;
    const int from = p.format == SANE_FRAME_RGB ? 3 : 1;
    if (!usableFrame(p)) {
        failure = "frame format";
        return SANE_STATUS_UNSUPPORTED;
    }
    // The resolution is read back, as the device may have rounded it or may have a fixed one; the
    // request's number serves when that fails.
    double dpi = 0;
    {
        std::lock_guard<std::mutex> sane(saneLock());
        if (!getNumber(h, SANE_NAME_SCAN_RESOLUTION, dpi) || dpi <= 0)
            dpi = request.resolution;
    }
    // The page as the client asked for it: one channel for grey, three for
    // colour; each line converted and encoded into the file as it comes.
    const int to = request.mode == ColorMode::Gray ? 1 : 3;
    const int width = p.pixels_per_line;
    const size_t stride = size_t(width) * to;
    // The x makes fopen fail when the file exists, so no earlier page is overwritten.
    std::unique_ptr<FILE, FileCloser> file(std::fopen(part.c_str(), "wbx"));
    if (!file) {
        failure = "spool file";
        return SANE_STATUS_IO_ERROR;
    }
    // Declared after file, so on an early return it is destroyed first, while the FILE it was
    // given is still open.
    std::unique_ptr<PageWriter> writer;
    std::vector<unsigned char> rows; // only for a frame of unknown height
    if (p.lines > 0) {
        writer = PageWriter::create(request.mime, file.get(), width, p.lines, to, int(dpi + 0.5));
        if (!writer) {
            failure = "encoding";
            return SANE_STATUS_IO_ERROR;
        }
    }
    std::vector<unsigned char> line(size_t(p.bytes_per_line));
    std::vector<unsigned char> row(stride);
    std::vector<unsigned char> buffer(64 * 1024);
    size_t filled = 0;
    int lines = 0;
    bool written = true;
    for (;;) {
        SANE_Int got = 0;
        const SANE_Status r = sane_read(h, buffer.data(), SANE_Int(buffer.size()), &got);
        if (r == SANE_STATUS_EOF)
            break;
        if (r != SANE_STATUS_GOOD) {
            st = r;
            break;
        }
        if (got <= 0) {
            // The backend is still waiting for the printer.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        // Reads do not end on line borders. With 7650 bytes a line and 10000 read, the first pass
        // completes a line and the second leaves filled at 2350; the next read then supplies the
        // missing 5300.
        for (size_t at = 0; at < size_t(got);) {
            const size_t n = std::min(size_t(got) - at, line.size() - filled);
            std::memcpy(line.data() + filled, buffer.data() + at, n);
            filled += n;
            at += n;
            if (filled < line.size())
                continue;
            filled = 0;
            ++lines;
            if (p.lines > 0 && lines > p.lines)
                continue; // counted for the message, not written
            for (int x = 0; x < width; ++x) {
                const unsigned char *s = line.data() + size_t(x) * from;
                unsigned char *d = row.data() + size_t(x) * to;
                // The grey weights add up to 1000 and the 500 rounds: pure red (255, 0, 0) gives
                // 76745 / 1000 = 76, and white stays 255.
                if (from == to)
                    std::copy(s, s + to, d);
                else if (to == 1)
                    d[0] = (unsigned char)((s[0] * 299 + s[1] * 587 + s[2] * 114 + 500) / 1000);
                else
                    d[0] = d[1] = d[2] = s[0];
            }
            if (writer) {
                // After a failed row no more are written, but reading goes on until the backend
                // ends the frame.
                written = written && writer->addRow(row.data());
            } else if (rows.size() + stride > kMaxPageBytes || lines > 65500) {
                // Tested before the row is added: colour rows of 65500 pixels take 196500 bytes,
                // so 5464 of them fit and the next one ends the page.
                failure = "page too large";
                return SANE_STATUS_NO_MEM;
            } else {
                rows.insert(rows.end(), row.begin(), row.end());
            }
        }
    }
    if (st != SANE_STATUS_GOOD)
        return st;
    if (lines == 0) {
        failure = "empty page";
        return SANE_STATUS_IO_ERROR;
    }
    if (p.lines > 0 && lines != p.lines) {
        // The parameters after sane_start are the frame: a page of another
        // height would not be what ScanImageInfo says.
        failure = "frame of " + std::to_string(lines) + " lines, " + std::to_string(p.lines) + " promised";
        return SANE_STATUS_IO_ERROR;
    }
    // The encoder takes the height when it is created, so a page of unknown height waits in rows
    // until its lines have been counted.
    if (!writer) {
        writer = PageWriter::create(request.mime, file.get(), width, lines, to, int(dpi + 0.5));
        for (int y = 0; writer && y < lines; ++y)
            written = written && writer->addRow(rows.data() + size_t(y) * stride);
        std::vector<unsigned char>().swap(rows);
    }
    written = written && writer && writer->finish();
    writer.reset();
    // fflush hands stdio's buffer to the kernel and fsync puts it on disk. The size is taken after
    // that, or it would miss bytes still buffered.
    const bool flushed = std::fflush(file.get()) == 0 && fsync(fileno(file.get())) == 0;
    struct stat info;
    const bool sized = fstat(fileno(file.get()), &info) == 0;
    // Released first, so that the result of fclose can be checked without the deleter closing the
    // file a second time.
    FILE *f = file.release();
    if (std::fclose(f) != 0 || !written || !flushed || !sized) {
        failure = "spool file";
        return SANE_STATUS_IO_ERROR;
    }
    page.width = width;
    page.height = lines;
    page.bytesPerLine = int(stride);
    page.dpi = int(dpi + 0.5);
    page.mime = request.mime;
    page.size = (long long)info.st_size;
    return SANE_STATUS_GOOD;
}

} // namespace escl

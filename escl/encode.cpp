/*
 * Turns rows of 8-bit grey or RGB pixels into a JPEG, a PNG or a one-page PDF, written to a FILE
 * as the rows come. PageWriter::create checks the size and picks the writer by MIME type; the
 * caller then hands over exactly height rows and calls finish. A writer that has failed stays
 * failed, and errors inside the image libraries come back by longjmp to the method that made the
 * call. The encode functions at the end take these steps for an Image held whole in memory, and
 * the string versions collect the output in a memory stream.
 */
#include "encode.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

namespace escl {

// A number for a PDF: no exponent, no trailing zeros.
std::string pdfNumber(double v)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.4f", v);
    std::string s = text;
    // 595.2 prints as 595.2000 and is cut to 595.2. 100 prints as 100.0000 and loses the zeros
    // after the point, then the point; the point ends the search, so the zeros of 100 itself stay.
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.')
        s.pop_back();
    return s;
}

const char kMimeJpeg[] = "image/jpeg";
const char kMimePng[] = "image/png";
const char kMimePdf[] = "application/pdf";

namespace {

// Neither encoder takes more than this along a side.
const int kMaxSide = 65500;

bool validSize(int width, int height, int channels)
{
    return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide && (channels == 1 || channels == 3);
}

// The product is worked out in size_t, since 40000 x 40000 x 3 does not fit a 32-bit int. encodeTo
// relies on this match when it steps through the rows.
bool valid(const Image &image)
{
    return validSize(image.width, image.height, image.channels) &&
           image.pixels.size() == size_t(image.width) * image.height * image.channels;
}

// JPEG straight into the file through a buffer of our own: nothing of the
// library's to free on its error path.
class JpegWriter : public PageWriter
{
public:
    JpegWriter(FILE *out, int width, int height, int channels, int dpi) : m_out(out)
    {
        // The error handler must be in place before jpeg_create_compress, which can already fail.
        m_cinfo.err = jpeg_std_error(&m_err.mgr);
        m_err.mgr.error_exit = fail;
        m_dest.init_destination = initDestination;
        m_dest.empty_output_buffer = emptyBuffer;
        m_dest.term_destination = termDestination;
        // An error in a library call of the constructor lands here; the object then exists, but
        // addRow and finish return false.
        if (setjmp(m_err.jump)) {
            m_failed = true;
            return;
        }
        jpeg_create_compress(&m_cinfo);
        m_created = true;
        m_cinfo.client_data = this;
        // Set only after jpeg_create_compress, which would clear it.
        m_cinfo.dest = &m_dest;
        m_cinfo.image_width = JDIMENSION(width);
        m_cinfo.image_height = JDIMENSION(height);
        m_cinfo.input_components = channels;
        m_cinfo.in_color_space = channels == 3 ? JCS_RGB : JCS_GRAYSCALE;
        // jpeg_set_defaults reads in_color_space and sets a quality of its own, so it must come
        // after the one and before the other.
        jpeg_set_defaults(&m_cinfo);
        jpeg_set_quality(&m_cinfo, 92, TRUE);
        if (dpi > 0 && dpi <= 65535) {
            m_cinfo.density_unit = 1; // dots per inch
            m_cinfo.X_density = UINT16(dpi);
            m_cinfo.Y_density = UINT16(dpi);
        }
        jpeg_start_compress(&m_cinfo, TRUE);
    }

    ~JpegWriter() override
    {
        if (m_created)
            jpeg_destroy_compress(&m_cinfo);
    }

    bool addRow(const unsigned char *row) override
    {
        // A row too many fails the writer for good, so finish() returns false as well.
        if (m_failed || m_cinfo.next_scanline >= m_cinfo.image_height)
            return m_failed = true, false;
        // The jump target is set anew in each method, since the one from an earlier call became
        // invalid when that method returned.
        if (setjmp(m_err.jump))
            return m_failed = true, false;
        JSAMPROW r = const_cast<JSAMPROW>(row);
        jpeg_write_scanlines(&m_cinfo, &r, 1);
        return true;
    }

    bool finish() override
    {
        if (m_failed || m_cinfo.next_scanline != m_cinfo.image_height)
            return m_failed = true, false;
        if (setjmp(m_err.jump))
            return m_failed = true, false;
        jpeg_finish_compress(&m_cinfo);
        return true;
    }

    // Complete only after finish(): until then the last bytes still wait in m_buffer.
    long long written() const { return m_written; }

private:
    // mgr must stay the first member: fail() gets a pointer to it and casts that to Error.
    struct Error
    {
        jpeg_error_mgr mgr;
        jmp_buf jump;
    };

    // The library expects error_exit not to return, so this jumps to the latest setjmp.
    static void fail(j_common_ptr cinfo) { longjmp(reinterpret_cast<Error *>(cinfo->err)->jump, 1); }
    static JpegWriter &self(j_compress_ptr cinfo) { return *static_cast<JpegWriter *>(cinfo->client_data); }

    static void initDestination(j_compress_ptr cinfo)
    {
        JpegWriter &w = self(cinfo);
        w.m_dest.next_output_byte = w.m_buffer;
        w.m_dest.free_in_buffer = sizeof w.m_buffer;
    }

    // The whole buffer is written whatever free_in_buffer says, as the library asks of this
    // callback, and is then offered again as empty.
    static boolean emptyBuffer(j_compress_ptr cinfo)
    {
        JpegWriter &w = self(cinfo);
        if (std::fwrite(w.m_buffer, 1, sizeof w.m_buffer, w.m_out) != sizeof w.m_buffer)
            ERREXIT(cinfo, JERR_FILE_WRITE);
        w.m_written += sizeof w.m_buffer;
        initDestination(cinfo);
        return TRUE;
    }

    static void termDestination(j_compress_ptr cinfo)
    {
        JpegWriter &w = self(cinfo);
        // What the last full write left over: with 60000 bytes free, 65536 - 60000 = 5536 are
        // written.
        const size_t n = sizeof w.m_buffer - w.m_dest.free_in_buffer;
        if (n > 0 && std::fwrite(w.m_buffer, 1, n, w.m_out) != n)
            ERREXIT(cinfo, JERR_FILE_WRITE);
        w.m_written += (long long)n;
    }

    FILE *m_out;
    jpeg_compress_struct m_cinfo;
    Error m_err;
    jpeg_destination_mgr m_dest;
    JOCTET m_buffer[64 * 1024];
    long long m_written = 0;
    bool m_created = false;
    bool m_failed = false;
};

class PngWriter : public PageWriter
{
public:
    PngWriter(FILE *out, int width, int height, int channels, int dpi) : m_out(out), m_height(height)
    {
        m_png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        if (m_png)
            m_info = png_create_info_struct(m_png);
        // png_jmpbuf needs the struct, so the pointers are tested first. With no error function
        // given, libpng jumps there on an error.
        if (!m_png || !m_info || setjmp(png_jmpbuf(m_png))) {
            m_failed = true;
            return;
        }
        png_set_write_fn(m_png, this, write, flush);
        png_set_IHDR(m_png, m_info, png_uint_32(width), png_uint_32(height), 8,
                     channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        if (dpi > 0) {
            // 300 dpi are 300 / 0.0254 = 11811.02 dots per metre, rounded to 11811.
            const auto perMetre = png_uint_32(dpi / 0.0254 + 0.5);
            png_set_pHYs(m_png, m_info, perMetre, perMetre, PNG_RESOLUTION_METER);
        }
        // Clients fetch the page once, over a local network: speed matters more
        // than the last few percent of size (level 6 took seconds for an A4 page).
        png_set_compression_level(m_png, 1);
        png_set_filter(m_png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
        png_write_info(m_png, m_info);
    }

    ~PngWriter() override
    {
        if (m_png)
            png_destroy_write_struct(&m_png, m_info ? &m_info : nullptr);
    }

    bool addRow(const unsigned char *row) override
    {
        if (m_failed || m_rows >= m_height)
            return m_failed = true, false;
        if (setjmp(png_jmpbuf(m_png)))
            return m_failed = true, false;
        png_write_row(m_png, const_cast<png_bytep>(row));
        ++m_rows;
        return true;
    }

    bool finish() override
    {
        if (m_failed || m_rows != m_height)
            return m_failed = true, false;
        if (setjmp(png_jmpbuf(m_png)))
            return m_failed = true, false;
        png_write_end(m_png, m_info);
        return true;
    }

private:
    static void write(png_structp png, png_bytep data, png_size_t length)
    {
        auto *w = static_cast<PngWriter *>(png_get_io_ptr(png));
        // png_error does not return: it jumps to the setjmp of the method that called the library.
        if (std::fwrite(data, 1, length, w->m_out) != length)
            png_error(png, "the file cannot be written");
    }
    // Empty but needed: given a null flush function, libpng would use its own, which takes the io
    // pointer for a FILE, and here that pointer is the PngWriter.
    static void flush(png_structp) {}

    FILE *m_out;
    png_structp m_png = nullptr;
    png_infop m_info = nullptr;
    int m_height;
    int m_rows = 0;
    bool m_failed = false;
};

// One page, one JPEG picture filling it. The JPEG goes into the file as the
// rows come, inside the picture's stream; its length follows as an object
// of its own, so nothing is written twice.
class PdfWriter : public PageWriter
{
public:
    // dpi must be above 0, as create() makes sure. Objects 1, 2, 3 and 5 are written whole, then
    // object 4 is left open inside its stream for the JPEG data. Object 5 goes before it because
    // nothing else may be written until the picture ends.
    PdfWriter(FILE *out, int width, int height, int channels, int dpi) : m_out(out)
    {
        // The page is the scanned area's true size, in points.
        const std::string w = pdfNumber(width * 72.0 / dpi), h = pdfNumber(height * 72.0 / dpi);
        put("%PDF-1.4\n%\xe2\xe3\xcf\xd3\n");
        object(1, "<< /Type /Catalog /Pages 2 0 R >>");
        object(2, "<< /Type /Pages /Kids [ 3 0 R ] /Count 1 >>");
        object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [ 0 0 " + w + " " + h +
                      " ] /Resources << /XObject << /Im0 4 0 R >> >> /Contents 5 0 R >>");
        const std::string content = "q " + w + " 0 0 " + h + " 0 0 cm /Im0 Do Q\n";
        object(5, "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
        m_offsets[4] = m_pos;
        put("4 0 obj\n<< /Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " +
            std::to_string(height) + " /ColorSpace " + (channels == 3 ? "/DeviceRGB" : "/DeviceGray") +
            " /BitsPerComponent 8 /Filter /DCTDecode /Length 6 0 R >>\nstream\n");
        m_jpeg.reset(new JpegWriter(out, width, height, channels, dpi));
    }

    bool addRow(const unsigned char *row) override { return m_ok && m_jpeg->addRow(row); }

    bool finish() override
    {
        if (!m_ok || !m_jpeg->finish())
            return false;
        // The JPEG bytes reached the file without put(), so they are added here; otherwise the
        // offsets of object 6 and of the table would be too small.
        m_pos += m_jpeg->written();
        put("\nendstream\nendobj\n");
        object(6, std::to_string(m_jpeg->written()));
        const long long xref = m_pos;
        put("xref\n0 7\n0000000000 65535 f \n");
        for (int k = 1; k <= 6; ++k) {
            char line[24];
            std::snprintf(line, sizeof line, "%010lld 00000 n \n", m_offsets[k]);
            put(line);
        }
        put("trailer\n<< /Size 7 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n");
        return m_ok;
    }

private:
    // After a failed write nothing more is written and finish() returns false; m_pos goes on
    // counting but no longer matters.
    void put(const std::string &text)
    {
        if (m_ok && std::fwrite(text.data(), 1, text.size(), m_out) != text.size())
            m_ok = false;
        m_pos += (long long)text.size();
    }
    void object(int number, const std::string &body)
    {
        m_offsets[number] = m_pos;
        put(std::to_string(number) + " 0 obj\n" + body + "\nendobj\n");
    }

    FILE *m_out;
    std::unique_ptr<JpegWriter> m_jpeg;
    long long m_offsets[7] = {};
    long long m_pos = 0;
    bool m_ok = true;
};

bool encodeToString(const Image &image, const std::string &mime, std::string &out)
{
    out.clear();
    char *buffer = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buffer, &size);
    if (!f)
        return false;
    const bool ok = encodeTo(image, mime, f);
    // buffer and size can be relied on once the stream is closed, so the close comes before the
    // copy. It can fail too, and then out stays empty. The buffer is ours to free either way.
    const bool closed = std::fclose(f) == 0;
    if (ok && closed)
        out.assign(buffer, size);
    std::free(buffer);
    return ok && closed;
}

} // namespace

// Gives null for a missing FILE, a size or channel count out of range, or an unknown type. A PDF
// also needs a dpi above 0, since its page size is divided by it.
std::unique_ptr<PageWriter> PageWriter::create(const std::string &mime, FILE *out, int width, int height,
                                               int channels, int dpi)
{
    if (!out || !validSize(width, height, channels))
        return nullptr;
    if (mime == kMimeJpeg)
        return std::unique_ptr<PageWriter>(new JpegWriter(out, width, height, channels, dpi));
    if (mime == kMimePng)
        return std::unique_ptr<PageWriter>(new PngWriter(out, width, height, channels, dpi));
    if (mime == kMimePdf && dpi > 0)
        return std::unique_ptr<PageWriter>(new PdfWriter(out, width, height, channels, dpi));
    return nullptr;
}

// On false, out may already hold part of a picture. It is left open in either case.
bool encodeTo(const Image &image, const std::string &mime, FILE *out)
{
    if (!valid(image))
        return false;
    std::unique_ptr<PageWriter> w = PageWriter::create(mime, out, image.width, image.height, image.channels, image.dpi);
    if (!w)
        return false;
    // Rows lie without padding: 100 RGB pixels are 300 bytes, so row 2, counted from 0, starts at
    // byte 600.
    const size_t stride = size_t(image.width) * image.channels;
    for (int y = 0; y < image.height; ++y)
        if (!w->addRow(image.pixels.data() + size_t(y) * stride))
            return false;
    return w->finish();
}

bool encodeJpeg(const Image &image, std::string &out)
{
    return encodeToString(image, kMimeJpeg, out);
}

bool encodePng(const Image &image, std::string &out)
{
    return encodeToString(image, kMimePng, out);
}

bool encodePdf(const Image &image, std::string &out)
{
    return encodeToString(image, kMimePdf, out);
}

bool encode(const Image &image, const std::string &mime, std::string &out)
{
    return encodeToString(image, mime, out);
}

} // namespace escl

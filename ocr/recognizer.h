// Text recognition with Tesseract through its C++ API: a grey or colour
// page in memory to lines of words with their boxes, and the page's
// orientation in quarter turns. One Recognizer is used by one thread at a
// time (Tesseract's own rule); it keeps its models between pages.
#ifndef PELORIN_OCR_RECOGNIZER_H
#define PELORIN_OCR_RECOGNIZER_H

#include "pagetext.h"

#include <memory>
#include <string>

namespace tesseract {
class TessBaseAPI;
}

namespace ocr {

// The languages by default: Chinese (simplified) and English.
extern const char kDefaultLanguages[];

struct Picture
{
    int width = 0, height = 0;
    int channels = 1;        // 1 grey, 3 RGB
    int dpi = 300;
    const unsigned char *pixels = nullptr; // rows top to bottom, no padding
};

class Recognizer
{
public:
    Recognizer();
    ~Recognizer();
    Recognizer(const Recognizer &) = delete;
    Recognizer &operator=(const Recognizer &) = delete;

    // Loads the models of languages ("chi_sim+eng") from dataPath (empty:
    // Tesseract's own folder); false with a sentence saying why.
    bool load(const std::string &languages, const std::string &dataPath, std::string &error);
    const std::string &languages() const { return m_languages; }

    // The page's text; false with a sentence saying why. oneBlock reads the
    // picture as one block of lines (a receipt, a card) instead of finding
    // its columns and blocks first.
    bool recognize(const Picture &picture, PageText &page, std::string &error, bool oneBlock = false);
    // The quarter turns clockwise that make the page upright (0 to 3), or
    // -1 when the orientation model is missing or the page says too little.
    int quarterTurns(const Picture &picture);

private:
    std::unique_ptr<tesseract::TessBaseAPI> m_api;
    std::string m_languages, m_dataPath;
};

} // namespace ocr

#endif

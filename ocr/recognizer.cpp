#include "recognizer.h"

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <cstdlib>
#include <string>
#include <memory>

namespace ocr {

const char kDefaultLanguages[] = "chi_sim+eng";

namespace {

// Tesseract's OpenMP threads were slower than one for a page, and the
// service runs one recognition at a time beside its scans.
struct OneThread
{
    OneThread() { setenv("OMP_THREAD_LIMIT", "1", 0); }
} oneThread;

void setPicture(tesseract::TessBaseAPI &api, const Picture &p)
{
    const int dpi = p.dpi > 0 ? p.dpi : 300;
    // The resolution for every step, the orientation's too (which would
    // otherwise guess one and say so on standard error).
    api.SetVariable("user_defined_dpi", std::to_string(dpi).c_str());
    api.SetImage(p.pixels, p.width, p.height, p.channels, p.width * p.channels);
    api.SetSourceResolution(dpi);
}

// Tesseract's own remarks ("Detected 29 diacritics") stay out of the
// program's standard error.
void quiet(tesseract::TessBaseAPI &api)
{
    api.SetVariable("debug_file", "/dev/null");
}

} // namespace

Recognizer::Recognizer() = default;

Recognizer::~Recognizer()
{
    if (m_api)
        m_api->End();
}

bool Recognizer::load(const std::string &languages, const std::string &dataPath, std::string &error)
{
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    if (api->Init(dataPath.empty() ? nullptr : dataPath.c_str(), languages.c_str(), tesseract::OEM_LSTM_ONLY) != 0) {
        error = "the text models for \"" + languages + "\" could not be loaded (packages tesseract-ocr-chi-sim, "
                "tesseract-ocr-eng)";
        return false;
    }
    quiet(*api);
    // A scanned page: columns and blocks found by the layout analysis.
    api->SetPageSegMode(tesseract::PSM_AUTO);
    m_api = std::move(api);
    m_languages = languages;
    m_dataPath = dataPath;
    return true;
}

bool Recognizer::recognize(const Picture &picture, PageText &page, std::string &error, bool oneBlock)
{
    page = PageText();
    if (!m_api) {
        error = "no text models are loaded";
        return false;
    }
    if (!picture.pixels || picture.width <= 0 || picture.height <= 0 ||
        (picture.channels != 1 && picture.channels != 3)) {
        error = "the page is no picture the recogniser takes";
        return false;
    }
    page.width = picture.width;
    page.height = picture.height;
    m_api->SetPageSegMode(oneBlock ? tesseract::PSM_SINGLE_BLOCK : tesseract::PSM_AUTO);
    setPicture(*m_api, picture);
    if (m_api->Recognize(nullptr) != 0) {
        error = "the text could not be recognised on this page";
        m_api->Clear();
        return false;
    }
    std::unique_ptr<tesseract::ResultIterator> it(m_api->GetIterator());
    if (it) {
        do {
            if (it->Empty(tesseract::RIL_TEXTLINE))
                continue;
            Line line;
            it->BoundingBox(tesseract::RIL_TEXTLINE, &line.box.x0, &line.box.y0, &line.box.x1, &line.box.y1);
            do {
                Word word;
                std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_WORD));
                if (!text)
                    continue;
                word.text = fromUtf8(text.get());
                it->BoundingBox(tesseract::RIL_WORD, &word.box.x0, &word.box.y0, &word.box.x1, &word.box.y1);
                // The characters' own boxes, one for each character.
                tesseract::ResultIterator symbol(*it);
                std::u32string seen;
                do {
                    std::unique_ptr<char[]> one(symbol.GetUTF8Text(tesseract::RIL_SYMBOL));
                    Box b;
                    if (!one || !symbol.BoundingBox(tesseract::RIL_SYMBOL, &b.x0, &b.y0, &b.x1, &b.y1))
                        break;
                    const std::u32string chars = fromUtf8(one.get());
                    seen += chars;
                    word.glyphs.insert(word.glyphs.end(), chars.size(), b);
                } while (!symbol.IsAtFinalElement(tesseract::RIL_WORD, tesseract::RIL_SYMBOL) &&
                         symbol.Next(tesseract::RIL_SYMBOL));
                if (seen != word.text)
                    word.glyphs.clear();
                word.confidence = it->Confidence(tesseract::RIL_WORD);
                if (!word.text.empty())
                    line.words.push_back(std::move(word));
            } while (!it->IsAtFinalElement(tesseract::RIL_TEXTLINE, tesseract::RIL_WORD) &&
                     it->Next(tesseract::RIL_WORD));
            if (!line.words.empty())
                page.lines.push_back(std::move(line));
        } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    m_api->Clear();
    return true;
}

int Recognizer::quarterTurns(const Picture &picture)
{
    // The orientation model is a language of its own.
    tesseract::TessBaseAPI osd;
    if (osd.Init(m_dataPath.empty() ? nullptr : m_dataPath.c_str(), "osd", tesseract::OEM_TESSERACT_ONLY) != 0)
        return -1;
    quiet(osd);
    osd.SetPageSegMode(tesseract::PSM_OSD_ONLY);
    setPicture(osd, picture);
    int degrees = 0;
    float confidence = 0;
    const char *script = nullptr;
    float scriptConfidence = 0;
    const bool found = osd.DetectOrientationScript(&degrees, &confidence, &script, &scriptConfidence);
    osd.End();
    // Tesseract says how far the page is turned clockwise; it is turned
    // back the rest of the way round.
    return found && confidence > 1.0f ? (4 - (degrees / 90) % 4) % 4 : -1;
}

} // namespace ocr

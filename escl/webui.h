// The service's own page at "/": scanning from any browser, a document of
// several pages kept per browser session, and the icons clients show.
#ifndef PELORIN_ESCL_WEBUI_H
#define PELORIN_ESCL_WEBUI_H

#include "config.h"
#include "http.h"
#include "printer.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace escl {

// The icon clients are pointed at (IconURI, the announcement's "representation").
extern const char kIconPath[];
// The request headers the page reads, in lower case.
extern const char *const kPageHeaders[];

// Flat JSON objects: {"key": "text" or a number, ...}. False when the text
// is no such object.
bool parseFlatJson(const std::string &text, std::map<std::string, std::string> &out);
std::string jsonString(const std::string &text);
// "en" or "zh-CN" for an Accept-Language header.
std::string pickLanguage(const std::string &acceptLanguage);

class WebUi
{
public:
    explicit WebUi(const Config &config);
    ~WebUi();
    WebUi(const WebUi &) = delete;
    WebUi &operator=(const WebUi &) = delete;

    // True for the paths the page answers (everything outside the printers').
    static bool owns(const std::string &path);
    Answer handle(const Request &r, const std::vector<std::shared_ptr<Printer>> &printers);
    // Cancels the scans of the page, waits for them and removes every page.
    void stop();

    struct Page;
    struct Scan;
    struct Session;

private:
    Answer page(const Request &r, const std::vector<std::shared_ptr<Printer>> &printers);
    Answer api(const Request &r, const std::vector<std::shared_ptr<Printer>> &printers);
    Answer checkedApi(const Request &r, const std::vector<std::shared_ptr<Printer>> &printers);
    Answer state(Session &s, const std::vector<std::shared_ptr<Printer>> &printers);
    Answer startScan(Session &s, const Request &r, const std::vector<std::shared_ptr<Printer>> &printers);
    Answer document(Session &s);
    Answer edited(const Page &p, bool uncut);
    void collect(std::shared_ptr<Scan> scan);
    // Recognises the text of searchable pages, one at a time, beside the scans.
    void recognizeAll();
    void sweep();
    void dropPage(Session &s, size_t index);
    std::shared_ptr<Session> sessionOf(const Request &r);

    const Config m_config;
    std::map<std::string, std::map<std::string, std::string>> m_texts; // by language
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::map<std::string, std::shared_ptr<Session>> m_sessions; // by cookie value
    std::vector<std::shared_ptr<Scan>> m_scans;                  // with their threads
    struct Refusals
    {
        int count = 0;
        std::chrono::steady_clock::time_point logged;
    };
    std::map<std::string, Refusals> m_refusals; // by address and kind of request
    std::thread m_sweeper;
    // Pages waiting for their text: session id and page id, oldest first.
    std::vector<std::pair<std::string, std::string>> m_toRecognize;
    std::condition_variable m_recognized;
    bool m_ocr = false;          // the service can make searchable PDFs
    std::thread m_recognizer;
};

} // namespace escl

#endif
